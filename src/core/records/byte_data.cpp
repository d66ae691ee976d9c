#include "core/records/byte_data.hpp"

#include "core/json/reader.hpp"
#include "core/json/writer.hpp"

namespace quarn::core {

bool json_read(json::Reader& r, ByteData& out) {
    return r.read_byte_list(out.bytes);
}

void json_write(json::Writer& w, const ByteData& data) {
    w.byte_list(data.bytes);
}

void json_debug(std::string& out, const ByteData& data) {
    out += '<';
    out += std::to_string(data.bytes.size());
    out += " bytes>";
}

}  // namespace quarn::core
