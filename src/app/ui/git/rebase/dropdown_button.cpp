/*
 * Draws a bold label with a chevron at its right edge and turns a left press followed by a release
 * into a click. The pressed and hovered states live in the base component: paint picks its colours
 * from them, and on_mouse_up reads and clears the pressed one to decide whether on_click runs.
 */
#include "app/ui/git/rebase/dropdown_button.hpp"

#include <algorithm>
#include <array>

namespace quarn::app::ui::git::rebase {

void DropdownButton::set_label(std::string label) {
    if (label == label_) return;
    label_ = std::move(label);
    invalidate();
}

Size DropdownButton::measure(const Constraints& c) {
    // The 30 px are 8 before the label and 22 after it, where the chevron spans 18 to 8 px from
    // the right edge. paint subtracts the same 30, so change both together.
    return c.clamp(widgets::measure_text_width(label_, widgets::metrics().small_font_size, true) + 30, 22);
}

void DropdownButton::paint(DrawContext& ctx) {
    const Rect f = frame();
    if (!visible() || f.is_empty()) {
        widgets::finish_paint(*this);
        return;
    }
    const ThemeColors& c = colors();
    const bool active = hovered() || pressed();
    const Color bg = pressed() ? c.active : hovered() ? c.hover : c.bg_sunken;
    ctx.fill_rounded_rect(f, widgets::metrics().field_radius, bg);
    ctx.stroke_rounded_rect(f, widgets::metrics().field_radius, active ? c.border : c.border_subtle);
    const Color text = active ? c.text : c.text_secondary;
    ctx.set_font(std::nullopt, widgets::metrics().small_font_size, true);
    ctx.set_text_color(text);
    ctx.draw_text_ex(label_, Rect{f.x + 8, f.y, std::max(0, f.w - 30), f.h}, 0);
    const float cx = static_cast<float>(f.x + f.w);
    const float cy = static_cast<float>(f.y) + static_cast<float>(f.h) / 2.0f;
    const std::array<fw::PointF, 3> chevron = {fw::PointF{cx - 18, cy - 2.5f}, fw::PointF{cx - 13, cy + 2.5f},
                                               fw::PointF{cx - 8, cy - 2.5f}};
    ctx.stroke_polyline(chevron, text, 1.4f, std::nullopt);
    widgets::finish_paint(*this);
}

EventResult DropdownButton::on_mouse_down(const MouseEvent& e) {
    if (!usable() || !(e.button == MouseButton::left())) return EventResult::Bubble;
    UIComponent::on_mouse_down(e);
    invalidate();
    return EventResult::Consume;
}

EventResult DropdownButton::on_mouse_up(const MouseEvent& e) {
    const bool was_pressed = pressed();
    // Cleared before on_click runs, so the callback finds the button released. A release outside
    // the frame is still consumed after a press but does not click.
    set_pressed(false);
    invalidate();
    if (was_pressed && frame().contains(e.x, e.y) && on_click) on_click();
    return was_pressed ? EventResult::Consume : EventResult::Bubble;
}

}  // namespace quarn::app::ui::git::rebase
