/*
 * Draws the bell and turns mouse events into one callback. The active flag gates everything: while
 * it is off the bell is drawn muted and lets presses and clicks bubble to whatever lies behind it.
 */
#include "app/ui/notification/bell_button.hpp"

#include "app/widgets/paint_util.hpp"

namespace quarn::app::ui::notification {

namespace {

constexpr std::string_view kBellIcon =
    R"(<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 16 16" fill="none" stroke="#ffffff" stroke-width="1.5"><path d="M4 6a4 4 0 018 0v3l1.5 2H2.5L4 9V6z" stroke-linejoin="round"/><path d="M6 13a2 2 0 004 0" stroke-linecap="round"/></svg>)";

}  // namespace

void BellButton::set_active(bool active) {
    // Repeated calls with the same state cost no repaint.
    if (active == active_) return;
    active_ = active;
    invalidate();
}

void BellButton::paint(DrawContext& ctx) {
    const Rect f = frame();
    if (f.is_empty()) return;
    ctx.push_clip(f);
    if (active_ && hovered()) ctx.fill_rounded_rect(f, widgets::metrics().radius, colors().error);
    // Centres the icon: a size of 16 in a 30 wide frame starts 7 points in.
    ctx.draw_svg_tint(
        kBellIcon, Rect{f.x + (f.w - icon_size_) / 2, f.y + (f.h - icon_size_) / 2, icon_size_, icon_size_},
        active_ ? colors().error : colors().text_muted);
    // Drawn after the icon so that the dot lies on top of it, 5 points from the right edge.
    if (active_)
        ctx.fill_rounded_rect(Rect{f.x + f.w - 13, f.y + 1, 8, 8}, widgets::metrics().field_radius,
                              colors().error);
    ctx.pop_clip();
    (void)take_damage();
}

EventResult BellButton::on_mouse_down(const MouseEvent&) {
    return active_ ? EventResult::Consume : EventResult::Bubble;
}

EventResult BellButton::on_mouse_up(const MouseEvent&) {
    if (!active_) return EventResult::Bubble;
    if (on_click_) on_click_();
    return EventResult::Consume;
}

void BellButton::on_mouse_enter() {
    if (!active_) return;
    set_hovered(true);
    widgets::set_pointer_shape(widgets::CursorKind::Hand);
}

void BellButton::on_mouse_leave() {
    // Tests the hover flag, not the active one: a bell switched off under the pointer must still
    // give the arrow back.
    if (!hovered()) return;
    set_hovered(false);
    widgets::set_pointer_shape(widgets::CursorKind::Arrow);
}

}  // namespace quarn::app::ui::notification
