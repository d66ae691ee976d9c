#include "common/shell_quote.hpp"

#include <fmt/format.h>

#include "core/utf8.hpp"

namespace quarn::common {
namespace {

bool is_control(char32_t c) {
    return c < 0x20 || (c >= 0x7F && c <= 0x9F);
}

bool is_bidi_control(char32_t c) {
    return (c >= 0x202A && c <= 0x202E) || (c >= 0x2066 && c <= 0x2069);
}

// The character at text[i] and its length in bytes; a malformed byte is no character (nothing, length 1).
std::optional<char32_t> character_at(std::string_view text, std::size_t i, std::size_t& len) {
    const auto* s = reinterpret_cast<const unsigned char*>(text.data());
    len = 1;
    if (s[i] < 0x80) return s[i];
    const std::size_t n = core::utf8_sequence_length(s + i, text.size() - i);
    if (n == 0) return std::nullopt;
    char32_t c = s[i] & (0x7F >> n);
    for (std::size_t k = 1; k < n; ++k)
        c = (c << 6) | (s[i + k] & 0x3F);
    len = n;
    return c;
}

template <typename Pred>
std::optional<char32_t> find_character(std::string_view text, Pred pred) {
    std::size_t len = 1;
    for (std::size_t i = 0; i < text.size(); i += len) {
        const auto c = character_at(text, i, len);
        if (c && pred(*c)) return c;
    }
    return std::nullopt;
}

bool is_unsafe_in_name(char32_t c) {
    return is_control(c) || is_bidi_control(c);
}

}  // namespace

std::string shell_single_quote(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (const char c : text) {
        if (c == '\'')
            out += "'\\''";
        else
            out += c;
    }
    return out;
}

std::optional<char32_t> find_control_character(std::string_view text) {
    return find_character(text, is_control);
}

std::optional<char32_t> find_unsafe_name_character(std::string_view text) {
    return find_character(text, is_unsafe_in_name);
}

std::string unsafe_character_reason(char32_t c) {
    return fmt::format("it holds the {} U+{:04X}",
                       is_control(c) ? "control character" : "bidirectional control",
                       static_cast<std::uint32_t>(c));
}

std::string escape_unsafe_characters(std::string_view text) {
    const std::string valid = core::lossy_utf8(text);
    std::string out;
    out.reserve(valid.size());
    std::size_t len = 1;
    for (std::size_t i = 0; i < valid.size(); i += len) {
        const auto c = character_at(valid, i, len);
        if (c && is_unsafe_in_name(*c))
            out += fmt::format("\\u{{{:x}}}", static_cast<std::uint32_t>(*c));
        else
            out.append(valid, i, len);
    }
    return out;
}

quarn::expected<std::string, std::string> shell_quoted_path(std::string_view path) {
    if (const auto c = find_control_character(path)) {
        return quarn::unexpected(fmt::format("The path \"{}\" cannot be typed into a terminal: {}.",
                                             escape_unsafe_characters(path), unsafe_character_reason(*c)));
    }
    return "'" + shell_single_quote(path) + "'";
}

std::string shell_typed_path(std::string_view path) {
    if (!find_control_character(path)) return "'" + shell_single_quote(path) + "'";
    std::string out = "$'";
    for (std::size_t i = 0; i < path.size(); ++i) {
        const auto b = static_cast<unsigned char>(path[i]);
        const bool c1 = b == 0xC2 && i + 1 < path.size() && static_cast<unsigned char>(path[i + 1]) >= 0x80 &&
                        static_cast<unsigned char>(path[i + 1]) <= 0x9F;
        if (b == '\n') {
            out += "\\n";
        } else if (b == '\t') {
            out += "\\t";
        } else if (b == '\'' || b == '\\') {
            out += '\\';
            out += static_cast<char>(b);
        } else if (b < 0x20 || b == 0x7F) {
            out += fmt::format("\\x{:02x}", b);
        } else if (c1) {
            // A C1 control is two bytes in UTF-8; both are written escaped.
            out += fmt::format("\\x{:02x}\\x{:02x}", b, static_cast<unsigned char>(path[i + 1]));
            ++i;
        } else {
            out += static_cast<char>(b);  // UTF-8 continuation bytes are never below 0x80
        }
    }
    out += "'";
    return out;
}

}  // namespace quarn::common
