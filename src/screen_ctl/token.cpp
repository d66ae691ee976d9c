#include "screen_ctl/token.hpp"

#include "common/unicode_trim.hpp"

namespace quarn::screen_ctl {

namespace {

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

}  // namespace

std::string token_to_hex(const StreamToken& token) {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string out;
    out.reserve(32);
    for (const std::uint8_t b : token) {
        out += kDigits[b >> 4];
        out += kDigits[b & 0x0F];
    }
    return out;
}

std::optional<StreamToken> token_from_hex(std::string_view text) {
    text = common::trim_unicode_whitespace(text);
    if (text.size() != 32) return std::nullopt;
    StreamToken token{};
    for (std::size_t i = 0; i < token.size(); ++i) {
        const int hi = hex_value(text[2 * i]);
        const int lo = hex_value(text[2 * i + 1]);
        if (hi < 0 || lo < 0) return std::nullopt;
        token[i] = static_cast<std::uint8_t>(hi << 4 | lo);
    }
    return token;
}

}  // namespace quarn::screen_ctl
