/*
 * Lays out, paints and handles clicks on a centred placeholder made of an icon button, a title and
 * a subtitle. The rectangles are chained, the title hanging from the button and the subtitle from
 * the title, and both painting and hit testing derive them afresh from the current frame. A press
 * records whether it began inside the clickable area, and the release runs the callback if it ends
 * there too. While the component is hidden, the mouse handlers let events bubble.
 */
#include "app/ui/tab_empty_state.hpp"

#include <algorithm>

#include "app/i18n/i18n.hpp"
#include "app/widgets/paint_util.hpp"

namespace quarn::app::ui {
namespace {

constexpr std::string_view kTerminalIcon =
    R"(<svg xmlns="http://www.w3.org/2000/svg" width="28" height="28" viewBox="0 0 28 28" fill="none" stroke="currentColor" stroke-width="2" stroke-linecap="round" stroke-linejoin="round"><path d="M6 8l6 6-6 6"/><path d="M14 21h8"/></svg>)";

}  // namespace

Rect TabEmptyState::button_rect() const {
    const Rect f = frame();
    // 110 is the height of the whole stack: button 56, gap 14, title 18, gap 6, subtitle 16. A
    // frame 310 high at y 0 puts the button at y 100.
    return Rect{f.x + f.w / 2 - 28, f.y + (f.h - 110) / 2, 56, 56};
}

Rect TabEmptyState::title_rect() const {
    const Rect f = frame();
    return Rect{f.x + f.w / 2 - 200, button_rect().bottom() + 14, 400, 18};
}

Rect TabEmptyState::subtitle_rect() const {
    const Rect f = frame();
    // Leaves 48 on both sides, but stays at least 200 wide: a frame of 600 gives 504, one of 250
    // gives 200.
    const std::int32_t sw = std::max(f.w - 96, 200);
    return Rect{f.x + f.w / 2 - sw / 2, title_rect().bottom() + 6, sw, 16};
}

Rect TabEmptyState::interactive_rect() const {
    const Rect b = button_rect();
    const Rect s = subtitle_rect();
    return Rect{std::min(b.x, s.x), b.y, std::max(b.w, s.w), s.bottom() - b.y};
}

EventResult TabEmptyState::on_mouse_down(const MouseEvent& e) {
    if (!visible()) return EventResult::Bubble;
    // The click area is wider than the button, yet the pressed look follows the button alone.
    press_in_area_ = interactive_rect().contains(e.x, e.y);
    set_pressed(button_rect().contains(e.x, e.y));
    return EventResult::Consume;
}

EventResult TabEmptyState::on_mouse_move(const MouseEvent& e) {
    if (!visible()) return EventResult::Bubble;
    set_hovered(button_rect().contains(e.x, e.y));
    return EventResult::Consume;
}

EventResult TabEmptyState::on_mouse_up(const MouseEvent& e) {
    if (!visible()) return EventResult::Bubble;
    // Cleared before the callback runs, so one press gives at most one click.
    const bool pressed_in_area = std::exchange(press_in_area_, false);
    set_pressed(false);
    if (pressed_in_area && interactive_rect().contains(e.x, e.y) && on_click_) on_click_();
    return EventResult::Consume;
}

void TabEmptyState::on_mouse_leave() {
    if (!visible()) return;
    set_hovered(false);
    // A press that leaves and comes back no longer counts as a click.
    press_in_area_ = false;
}

void TabEmptyState::paint(DrawContext& ctx) {
    const Rect f = frame();
    if (visible() && !f.is_empty()) {
        ctx.push_clip(f);
        ctx.fill_rect(f, colors().bg);
        const bool hot = hovered() || pressed();
        const Rect b = button_rect();
        ctx.fill_rounded_rect(b, widgets::metrics().panel_radius,
                              hot ? colors().accent_subtle : colors().bg_elevated);
        ctx.stroke_rounded_rect(b, widgets::metrics().panel_radius, hot ? colors().accent : colors().border);
        ctx.draw_svg_tint(kTerminalIcon, Rect{b.x + 14, b.y + 14, 28, 28},
                          hot ? colors().accent : colors().text_muted);
        ctx.set_font(std::nullopt, widgets::metrics().heading_font_size, false);
        ctx.set_text_color(colors().text);
        ctx.draw_text_ex(i18n::t("tab.empty_title"), title_rect(), 1);
        ctx.set_font(std::nullopt, widgets::metrics().font_size, false);
        ctx.set_text_color(colors().text_muted);
        ctx.draw_text_ex(i18n::t("tab.empty_subtitle"), subtitle_rect(), 1);
        ctx.pop_clip();
    }
    widgets::finish_paint(*this);
}

}  // namespace quarn::app::ui
