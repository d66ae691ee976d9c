#pragma once
// ByteData: the protocol's byte string. JSON: an array of integers 0 to 255 ([104,105]); diagnostics
// show only its length ("<2 bytes>"), never its contents.

#include <cstdint>
#include <string>
#include <vector>

namespace quarn::core {

namespace json {
class Reader;
class Writer;
}  // namespace json

struct ByteData {
    std::vector<std::uint8_t> bytes;
    bool operator==(const ByteData&) const = default;
};

bool json_read(json::Reader& r, ByteData& out);
void json_write(json::Writer& w, const ByteData& data);
void json_debug(std::string& out, const ByteData& data);

}  // namespace quarn::core
