#pragma once
// Small helpers the widgets share: rounding of measured widths, alpha scaling, the pointer shape and
// the end of a paint.

#include <cmath>
#include <cstdint>
#include <string_view>

#include "ui/draw_context.hpp"
#include "ui/platform/cursor.hpp"
#include "ui/uicomponent.hpp"

namespace quarn::app::widgets {

using CursorKind = ui::platform::CursorIcon::Kind;

inline std::int32_t ceil_i32(float v) {
    return static_cast<std::int32_t>(std::ceil(v));
}

// Width of `text` in the interface font (or `family`) at `size`, rounded up.
std::int32_t text_width(ui::DrawContext& ctx, std::string_view text, float size, bool bold = false,
                        ui::FontFamily family = std::nullopt);
// The same with a temporary measuring context.
std::int32_t measure_text_width(std::string_view text, float size, bool bold = false,
                                ui::FontFamily family = std::nullopt);

// The colour with its alpha multiplied by `factor`, rounded to nearest and capped at 255.
ui::Color scale_alpha(ui::Color c, float factor);
ui::Color with_alpha(ui::Color c, std::uint8_t alpha);

// Clears the damage and the dirty flag after a paint.
inline void finish_paint(ui::UIComponent& c) {
    c.state().damage.reset();
    c.state().dirty = false;
}

// Marks the whole frame damaged and asks for a repaint.
inline void repaint(ui::UIComponent& c) {
    c.invalidate();
}

// Sets the pointer shape (the platform's current cursor) and remembers it.
void set_pointer_shape(CursorKind kind);
CursorKind last_pointer_shape();

}  // namespace quarn::app::widgets
