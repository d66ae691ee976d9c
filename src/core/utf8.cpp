/*
 * Finds the first malformed UTF-8 sequence and makes a repaired copy of bad text. Both walk the
 * text with utf8_sequence_length, which is called only at bytes from 0x80 up and is told how many
 * bytes are left.
 */
#include "core/utf8.hpp"

#include <cstdint>
#include <cstring>

namespace quarn::core {

std::optional<std::size_t> find_invalid_utf8(std::string_view text) {
    const auto* s = reinterpret_cast<const unsigned char*>(text.data());
    const std::size_t n = text.size();
    std::size_t i = 0;
    while (i < n) {
        // Plain ASCII eight bytes at a time: most text is paths and source code.
        if (n - i >= 8) {
            std::uint64_t word;
            std::memcpy(&word, s + i, 8);
            // A top bit set in any of the eight bytes sends this position to the single-character
            // path below.
            if ((word & 0x8080808080808080ULL) == 0) {
                i += 8;
                continue;
            }
        }
        if (s[i] < 0x80) {
            ++i;
            continue;
        }
        const std::size_t len = utf8_sequence_length(s + i, n - i);
        if (len == 0) return i;
        i += len;
    }
    return std::nullopt;
}

std::string lossy_utf8(std::string_view text) {
    if (valid_utf8(text)) return std::string(text);
    const auto* s = reinterpret_cast<const unsigned char*>(text.data());
    std::string out;
    out.reserve(text.size() + 16);
    std::size_t i = 0;
    while (i < text.size()) {
        if (s[i] < 0x80) {
            out.push_back(static_cast<char>(s[i++]));
            continue;
        }
        const std::size_t len = utf8_sequence_length(s + i, text.size() - i);
        if (len == 0) {
            out += "\xEF\xBF\xBD";
            // Only one byte is skipped, so that good text after it survives: E2 82 41 gives two
            // U+FFFD and then A.
            ++i;
        } else {
            out.append(text.substr(i, len));
            i += len;
        }
    }
    return out;
}

}  // namespace quarn::core
