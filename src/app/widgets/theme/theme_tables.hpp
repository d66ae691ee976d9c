#pragma once
// Compile-time parsing of the "#rrggbb" literals the colour tables are written in.

#include <string_view>

#include "ui/types.hpp"

namespace quarn::app::widgets::detail {

constexpr int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// A byte pair that is missing or not hexadecimal gives 0 for its channel; alpha is always 0xff.
constexpr ui::Color parse_hex(std::string_view hex) {
    while (!hex.empty() && hex.front() == '#')
        hex.remove_prefix(1);
    auto channel = [&](std::size_t i) -> std::uint8_t {
        if (hex.size() < i + 2) return 0;
        const int hi = hex_digit(hex[i]), lo = hex_digit(hex[i + 1]);
        return hi < 0 || lo < 0 ? 0 : static_cast<std::uint8_t>(hi * 16 + lo);
    };
    return ui::Color::rgba(channel(0), channel(2), channel(4), 0xff);
}

}  // namespace quarn::app::widgets::detail
