#pragma once
// A strict reader of PEM text (RFC 7468 blocks with optional RFC 1421 headers). Its error texts are
// the ones certificate and key loading report.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/expected.hpp"

namespace quarn::common {

struct PemBlock {
    std::string label;  // "CERTIFICATE", "PRIVATE KEY", ...
    std::vector<std::uint8_t> contents;
};

// The first block of the text; "missing BEGIN tag" when there is none.
expected<PemBlock, std::string> parse_pem(std::string_view text);
// Every block of the text, in order; none is an empty list, a malformed one an error.
expected<std::vector<PemBlock>, std::string> parse_pem_many(std::string_view text);

std::string encode_pem(std::string_view label, const std::vector<std::uint8_t>& contents);

}  // namespace quarn::common
