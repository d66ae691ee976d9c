#include "transport/detail/bytes.hpp"

namespace quarn::transport::detail {

namespace {

// Length of the well-formed UTF-8 sequence at the start of `s`, or 0 when it is malformed.
std::size_t sequence_length(std::span<const std::uint8_t> s) {
    const std::uint8_t b0 = s[0];
    if (b0 < 0x80) return 1;
    std::size_t len = 0;
    std::uint8_t lo = 0x80, hi = 0xbf;
    if (b0 >= 0xc2 && b0 <= 0xdf) {
        len = 2;
    } else if (b0 >= 0xe0 && b0 <= 0xef) {
        len = 3;
        if (b0 == 0xe0) lo = 0xa0;
        if (b0 == 0xed) hi = 0x9f;
    } else if (b0 >= 0xf0 && b0 <= 0xf4) {
        len = 4;
        if (b0 == 0xf0) lo = 0x90;
        if (b0 == 0xf4) hi = 0x8f;
    } else {
        return 0;
    }
    if (s.size() < len) return 0;
    if (s[1] < lo || s[1] > hi) return 0;
    for (std::size_t i = 2; i < len; ++i)
        if (s[i] < 0x80 || s[i] > 0xbf) return 0;
    return len;
}

// Length of the maximal prefix of a malformed sequence, consumed as one replacement character.
std::size_t malformed_length(std::span<const std::uint8_t> s) {
    const std::uint8_t b0 = s[0];
    std::size_t want = 0;
    std::uint8_t lo = 0x80, hi = 0xbf;
    if (b0 >= 0xc2 && b0 <= 0xdf) {
        want = 2;
    } else if (b0 >= 0xe0 && b0 <= 0xef) {
        want = 3;
        if (b0 == 0xe0) lo = 0xa0;
        if (b0 == 0xed) hi = 0x9f;
    } else if (b0 >= 0xf0 && b0 <= 0xf4) {
        want = 4;
        if (b0 == 0xf0) lo = 0x90;
        if (b0 == 0xf4) hi = 0x8f;
    } else {
        return 1;
    }
    std::size_t n = 1;
    while (n < want && n < s.size()) {
        const std::uint8_t b = s[n];
        const std::uint8_t l = n == 1 ? lo : 0x80;
        const std::uint8_t h = n == 1 ? hi : 0xbf;
        if (b < l || b > h) break;
        ++n;
    }
    return n;
}

}  // namespace

std::string lossy_utf8(std::span<const std::uint8_t> bytes) {
    std::string out;
    out.reserve(bytes.size());
    std::size_t i = 0;
    while (i < bytes.size()) {
        const auto rest = bytes.subspan(i);
        if (const std::size_t n = sequence_length(rest); n > 0) {
            out.append(reinterpret_cast<const char*>(rest.data()), n);
            i += n;
        } else {
            out.append("\xEF\xBF\xBD");
            i += malformed_length(rest);
        }
    }
    return out;
}

std::string_view utf8_prefix(std::string_view text, std::size_t max) {
    if (text.size() <= max) return text;
    std::size_t end = max;
    // Back off over continuation bytes to the start of the sequence that the cut would split.
    while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xc0) == 0x80 && max - end < 3)
        --end;
    if ((static_cast<unsigned char>(text[end]) & 0xc0) == 0x80) end = max;  // not UTF-8 anyway
    return text.substr(0, end);
}

}  // namespace quarn::transport::detail
