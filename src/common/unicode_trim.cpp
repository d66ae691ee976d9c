#include "common/unicode_trim.hpp"

#include <cstdint>
#include <optional>

namespace quarn::common {
namespace {

constexpr std::string_view kAsciiBlanks = " \t\n\r\f\v";

// Decodes the UTF-8 sequence that starts at text[pos]; nothing when it is malformed.
std::optional<char32_t> decode_at(std::string_view text, std::size_t pos, std::size_t& len) {
    const auto b0 = static_cast<std::uint8_t>(text[pos]);
    char32_t c;
    if (b0 < 0x80) {
        len = 1;
        return b0;
    }
    if ((b0 & 0xE0) == 0xC0) {
        len = 2;
        c = b0 & 0x1F;
    } else if ((b0 & 0xF0) == 0xE0) {
        len = 3;
        c = b0 & 0x0F;
    } else if ((b0 & 0xF8) == 0xF0) {
        len = 4;
        c = b0 & 0x07;
    } else {
        return std::nullopt;
    }
    if (pos + len > text.size()) return std::nullopt;
    for (std::size_t i = 1; i < len; ++i) {
        const auto b = static_cast<std::uint8_t>(text[pos + i]);
        if ((b & 0xC0) != 0x80) return std::nullopt;
        c = (c << 6) | (b & 0x3F);
    }
    return c;
}

}  // namespace

bool is_unicode_whitespace(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
           c == 0x3000;
}

std::string_view trim_unicode_whitespace(std::string_view text) {
    std::size_t begin = 0;
    while (begin < text.size()) {
        std::size_t len = 0;
        const auto c = decode_at(text, begin, len);
        if (!c || !is_unicode_whitespace(*c)) break;
        begin += len;
    }
    std::size_t end = text.size();
    while (end > begin) {
        std::size_t start = end - 1;
        while (start > begin && (static_cast<std::uint8_t>(text[start]) & 0xC0) == 0x80)
            --start;
        std::size_t len = 0;
        const auto c = decode_at(text, start, len);
        if (!c || start + len != end || !is_unicode_whitespace(*c)) break;
        end = start;
    }
    return text.substr(begin, end - begin);
}

std::string_view trim_unicode_whitespace_start(std::string_view text) {
    const std::string_view trimmed = trim_unicode_whitespace(text);
    if (trimmed.empty()) return {};
    return text.substr(static_cast<std::size_t>(trimmed.data() - text.data()));
}

std::string_view trim_unicode_whitespace_end(std::string_view text) {
    const std::string_view trimmed = trim_unicode_whitespace(text);
    if (trimmed.empty()) return {};
    return text.substr(0, static_cast<std::size_t>(trimmed.data() - text.data()) + trimmed.size());
}

std::string_view trim_chars(std::string_view text, std::string_view chars) {
    const auto first = text.find_first_not_of(chars);
    if (first == std::string_view::npos) return {};
    return text.substr(first, text.find_last_not_of(chars) - first + 1);
}

std::string_view trim_ascii_whitespace(std::string_view text) {
    return trim_chars(text, kAsciiBlanks);
}

std::string_view trim_ascii_whitespace_start(std::string_view text) {
    const auto first = text.find_first_not_of(kAsciiBlanks);
    return first == std::string_view::npos ? std::string_view{} : text.substr(first);
}

std::string_view trim_ascii_whitespace_end(std::string_view text) {
    const auto last = text.find_last_not_of(kAsciiBlanks);
    return last == std::string_view::npos ? std::string_view{} : text.substr(0, last + 1);
}

}  // namespace quarn::common
