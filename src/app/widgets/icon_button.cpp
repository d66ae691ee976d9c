/*
 * Draws a tinted SVG centred on a rounded background and turns a press followed by a release into
 * a click. The setters compare with the current value and invalidate only on a change; paint then
 * combines that state with the hover flag. on_mouse_up runs the callback only if on_mouse_down had
 * set the pressed flag.
 */
#include "app/widgets/icon_button.hpp"

#include "app/widgets/paint_util.hpp"
#include "ui/draw_context.hpp"

namespace quarn::app::widgets {

IconButton::IconButton(std::string_view svg, std::int32_t icon_size) : svg_(svg), icon_size_(icon_size) {}

void IconButton::set_icon(std::string_view svg) {
    // Compares the characters, not the address, so an equal text elsewhere in memory leaves the
    // old view in place.
    if (svg == svg_) return;
    svg_ = svg;
    invalidate();
}

void IconButton::set_active(bool active) {
    if (active == active_) return;
    active_ = active;
    invalidate();
}

void IconButton::set_icon_color(Color c) {
    // Owners set the colour as they paint: only a change asks for another frame.
    if (c == icon_color_) return;
    icon_color_ = c;
    invalidate();
}

// Adds 4 units on each side of the icon: a 16 unit icon asks for 24 by 24 before clamping.
ui::Size IconButton::measure(const ui::Constraints& constraints) {
    return constraints.clamp(icon_size_ + 8, icon_size_ + 8);
}

void IconButton::paint(ui::DrawContext& ctx) {
    const ui::Rect f = frame();
    if (f.is_empty()) return;
    const Style& s = style();
    const ThemeColors& colors = s.colors;
    const Color bg = active_ ? colors.accent_subtle : hovered() ? colors.hover : colors.bg_secondary;
    ctx.fill_rounded_rect(f, s.metrics.radius, bg);
    const Color tint = icon_color_.value_or(active_     ? colors.accent
                                            : hovered() ? colors.text
                                                        : colors.text_secondary);
    ctx.draw_svg_tint(
        svg_, ui::Rect{f.x + (f.w - icon_size_) / 2, f.y + (f.h - icon_size_) / 2, icon_size_, icon_size_},
        tint);
    finish_paint(*this);
}

ui::EventResult IconButton::on_mouse_down(const ui::MouseEvent&) {
    set_pressed(true);
    return ui::EventResult::Consume;
}

ui::EventResult IconButton::on_mouse_up(const ui::MouseEvent&) {
    const bool was = pressed();
    set_pressed(false);
    if (!was) return ui::EventResult::Bubble;
    if (on_click_) {
        // Calls a copy, so a callback that replaces on_click_ or destroys the button does not
        // destroy the function while it runs. No member is touched afterwards.
        auto cb = on_click_;
        cb();
    }
    return ui::EventResult::Consume;
}

}  // namespace quarn::app::widgets
