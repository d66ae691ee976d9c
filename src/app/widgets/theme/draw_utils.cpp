/*
 * Blends colours, strokes rounded rectangles and picks a colour for each server name. A name in
 * the configured list takes the colour at its position; any other name is hashed, so it gets the
 * same colour on every call without stored state.
 */
#include "app/widgets/theme/draw_utils.hpp"

#include <algorithm>
#include <array>
#include <cmath>

#include "app/widgets/theme/theme_tables.hpp"

namespace quarn::app::widgets::draw_utils {

namespace {

constexpr std::array<ui::Color, 10> kServerPalette = {
    detail::parse_hex("#4f8cf5"), detail::parse_hex("#6cb03a"), detail::parse_hex("#e05ac9"),
    detail::parse_hex("#f28c28"), detail::parse_hex("#00b3a4"), detail::parse_hex("#8b5cf6"),
    detail::parse_hex("#ec4b4b"), detail::parse_hex("#14b8a6"), detail::parse_hex("#d946ef"),
    detail::parse_hex("#3b82f6"),
};

// With a = 200, b = 100 and t = 0.25 the sum is 50 + 75 = 125. A `t` outside 0–1 can push it past
// a byte, and the two bounds keep the cast defined.
std::uint8_t mix(std::uint8_t a, std::uint8_t b, float t) {
    const float v = t * static_cast<float>(a) + (1.0f - t) * static_cast<float>(b);
    if (!(v > 0.0f)) return 0;  // also NaN
    return static_cast<std::uint8_t>(std::min(std::trunc(v), 255.0f));
}

}  // namespace

ui::Color blend_colors(ui::Color a, ui::Color b, float t) {
    return ui::Color::rgba(mix(a.r(), b.r(), t), mix(a.g(), b.g(), t), mix(a.b(), b.b(), t), 0xff);
}

void draw_rounded_rect_stroke(ui::DrawContext& ctx, ui::Rect rect, ui::Color color) {
    if (rect.w < 1 || rect.h < 1) return;
    ctx.stroke_rounded_rect(rect, 6, color);
}

std::span<const ui::Color> server_palette() {
    return kServerPalette;
}

std::uint32_t fnv1a32(std::string_view bytes) {
    std::uint32_t h = 0x811c9dc5u;
    for (unsigned char c : bytes) {
        h ^= c;
        h *= 16777619u;
    }
    return h;
}

ui::Color server_palette_color_ranked(std::string_view name, std::span<const std::string> names) {
    const auto it = std::find(names.begin(), names.end(), name);
    // Ranks wrap: the eleventh name has index 10 and shares the first colour.
    const std::size_t index =
        it != names.end() ? static_cast<std::size_t>(it - names.begin()) : fnv1a32(name);
    return kServerPalette[index % kServerPalette.size()];
}

}  // namespace quarn::app::widgets::draw_utils
