/*
 * Measures text widths rounded up to whole pixels, rewrites colour alpha, and passes pointer
 * shapes to the platform while keeping the last one per thread.
 */
#include "app/widgets/paint_util.hpp"

#include <algorithm>

namespace quarn::app::widgets {

namespace {
thread_local CursorKind g_last_shape = CursorKind::Arrow;
}

std::int32_t text_width(ui::DrawContext& ctx, std::string_view text, float size, bool bold,
                        ui::FontFamily family) {
    // The font stays set on the caller's context afterwards.
    ctx.set_font(family, size, bold);
    return ceil_i32(ctx.measure_text(text).width);
}

std::int32_t measure_text_width(std::string_view text, float size, bool bold, ui::FontFamily family) {
    auto ctx = ui::DrawContext::new_measuring();
    return text_width(ctx, text, size, bold, family);
}

ui::Color scale_alpha(ui::Color c, float factor) {
    // Clamping precedes the narrowing cast because 200 × 1.5 = 300 does not fit in eight bits; it
    // becomes 255.
    const float a = std::round(static_cast<float>(c.a()) * factor);
    return with_alpha(c, static_cast<std::uint8_t>(std::clamp(a, 0.0f, 255.0f)));
}

ui::Color with_alpha(ui::Color c, std::uint8_t alpha) {
    return ui::Color::rgba(c.r(), c.g(), c.b(), alpha);
}

void set_pointer_shape(CursorKind kind) {
    g_last_shape = kind;
    ui::platform::set_cursor(ui::platform::CursorIcon::of(kind));
}

CursorKind last_pointer_shape() {
    return g_last_shape;
}

}  // namespace quarn::app::widgets
