#pragma once
// Strict UTF-8 checks shared by everything that takes text from outside: no overlong forms, no
// surrogates, nothing above U+10FFFF.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace quarn::core {

// Length of the well-formed sequence at p whose lead byte is >= 0x80, or 0 when it is not one.
inline std::size_t utf8_sequence_length(const unsigned char* p, std::size_t avail) {
    const unsigned char c = p[0];
    std::size_t n;
    unsigned char lo = 0x80, hi = 0xBF;  // range of the second byte
    if (c < 0xC2) return 0;
    if (c < 0xE0) {
        n = 2;
    } else if (c < 0xF0) {
        n = 3;
        if (c == 0xE0) lo = 0xA0;  // overlong
        if (c == 0xED) hi = 0x9F;  // surrogates
    } else if (c < 0xF5) {
        n = 4;
        if (c == 0xF0) lo = 0x90;  // overlong
        if (c == 0xF4) hi = 0x8F;  // above U+10FFFF
    } else {
        return 0;
    }
    if (avail < n || p[1] < lo || p[1] > hi) return 0;
    for (std::size_t i = 2; i < n; ++i)
        if ((p[i] & 0xC0) != 0x80) return 0;
    return n;
}

// Byte offset of the first malformed sequence, or nothing when the text is valid.
std::optional<std::size_t> find_invalid_utf8(std::string_view text);

inline bool valid_utf8(std::string_view text) {
    return !find_invalid_utf8(text);
}

// Every malformed byte replaced by U+FFFD.
std::string lossy_utf8(std::string_view text);

}  // namespace quarn::core
