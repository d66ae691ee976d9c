/*
 * Builds the address byte by byte, so a multi-byte UTF-8 character becomes several percent escapes
 * in a row.
 */
#include "common/file_uri.hpp"

#include <cctype>

namespace quarn::common {

std::string file_uri(std::string_view path) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out = "file://";
    for (const unsigned char c : path) {
        if (std::isalnum(c) || c == '/' || c == '-' || c == '_' || c == '.' || c == '~') {
            out += static_cast<char>(c);
        } else {
            out += '%';
            // High four bits first: a space, 0x20, gives %20.
            out += kHex[c >> 4];
            out += kHex[c & 15];
        }
    }
    return out;
}

}  // namespace quarn::common
