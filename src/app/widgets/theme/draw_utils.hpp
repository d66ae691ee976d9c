#pragma once
// Small drawing helpers shared by many widgets, and the per-server colour marks.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "ui/draw_context.hpp"
#include "ui/types.hpp"

namespace quarn::app::widgets {

namespace draw_utils {

// Per channel t·a + (1−t)·b, truncated and clamped to 0–255; alpha 0xff. `t` weighs the first colour.
ui::Color blend_colors(ui::Color a, ui::Color b, float t);

// Strokes `rect` with corner radius 6; nothing when it is narrower or lower than 1.
void draw_rounded_rect_stroke(ui::DrawContext& ctx, ui::Rect rect, ui::Color color);

// The ten server colours, in order.
std::span<const ui::Color> server_palette();

// FNV-1a 32-bit of the bytes (offset basis 0x811c9dc5, prime 16777619).
std::uint32_t fnv1a32(std::string_view bytes);

// A configured server's colour by its rank in `names` (first exact match, modulo 10); any other
// name by the FNV-1a hash of its bytes, modulo 10.
ui::Color server_palette_color_ranked(std::string_view name, std::span<const std::string> names);

}  // namespace draw_utils

namespace terminal_palette {
// Cache key of a foreground and background pair, alpha ignored: fg red in bits 40–47 ... bg blue in 0–7.
constexpr std::uint64_t pack_color_key(ui::Color fg, ui::Color bg) {
    return std::uint64_t{fg.r()} << 40 | std::uint64_t{fg.g()} << 32 | std::uint64_t{fg.b()} << 24 |
           std::uint64_t{bg.r()} << 16 | std::uint64_t{bg.g()} << 8 | std::uint64_t{bg.b()};
}
}  // namespace terminal_palette

}  // namespace quarn::app::widgets
