/*
 * Runs a scrollable row list inside a pop-up window, while derived classes supply the sizes, the
 * row lookup and the action for a chosen row. A press either starts a scrollbar drag or arms a row
 * choice, and the release ends whichever began. Scrolling by drag or wheel goes through one
 * clamped setter, which repaints only on a change.
 */
#include "app/ui/editor/popup_list.hpp"

#include <algorithm>
#include <cmath>

#include "app/widgets/paint_util.hpp"

namespace quarn::app::ui::editor {

PopupList::~PopupList() {
    popup_.close();
}

void PopupList::open(fw::WindowId owner, std::int32_t x, std::int32_t y) {
    popup_.ensure_window(&widgets::ThemeColors::bg_elevated);
    // The root keeps this child between openings, so it is registered only the first time.
    if (popup_.root().state().child_count() == 0) popup_.root().register_child(this);
    hovered_.reset();
    popup_.root().arrange(fw::Rect{0, 0, view_width(), view_height()});
    popup_.set_on_dismiss([this] { hide(); });
    popup_.modal = true;
    popup_.show(owner, x, y, static_cast<std::uint32_t>(view_width()),
                static_cast<std::uint32_t>(view_height()));
}

void PopupList::hide() {
    hovered_.reset();
    dragging_ = false;
    set_pressed(false);
    popup_.hide();
}

bool PopupList::hide_if_outside(std::int32_t x, std::int32_t y) {
    // False also when already closed, so true means this call closed the list.
    if (!popup_.is_open() || popup_.contains_screen_point(x, y)) return false;
    hide();
    return true;
}

// The grab strip is the rightmost 9 pixels, less 6 at top and bottom: a 200 by 300 view accepts x
// 191 to 199 and y 6 to 293.
bool PopupList::scrollbar_hit_test(std::int32_t x, std::int32_t y) const {
    return is_scrollbar_visible() && x >= view_width() - 9 && x < view_width() && y >= 6 &&
           y < view_height() - 6;
}

void PopupList::set_scroll(std::int32_t offset) {
    offset = std::clamp(offset, 0, max_scroll_offset());
    if (offset == scroll_) return;
    scroll_ = offset;
    popup_.request_repaint();
    invalidate();
}

void PopupList::set_scroll_offset_from_y(std::int32_t y) {
    const auto [track, thumb] = scrollbar_metrics();
    // At least 1, so a thumb filling the track cannot cause a division by zero.
    const std::int32_t range = std::max(track - thumb, 1);
    const double max = max_scroll_offset();
    // Centres the thumb on the pointer: with track 200, thumb 40, maximum 320 and y 106, the
    // offset is 320 * 80 / 160 = 160. Overshoot is clamped by set_scroll.
    set_scroll(static_cast<std::int32_t>(max * (y - 6 - thumb / 2.0) / range));
}

fw::EventResult PopupList::on_mouse_down(const fw::MouseEvent& e) {
    if (scrollbar_hit_test(e.x, e.y)) {
        dragging_ = true;
        set_scroll_offset_from_y(e.y);
    } else {
        set_pressed(true);
    }
    return fw::EventResult::Consume;
}

fw::EventResult PopupList::on_mouse_move(const fw::MouseEvent& e) {
    if (dragging_) {
        set_scroll_offset_from_y(e.y);
        return fw::EventResult::Consume;
    }
    const auto row = row_at(e.x, e.y);
    widgets::set_pointer_shape(row ? widgets::CursorKind::Hand : widgets::CursorKind::Arrow);
    if (row != hovered_) {
        hovered_ = row;
        popup_.request_repaint();
        invalidate();
    }
    return fw::EventResult::Consume;
}

fw::EventResult PopupList::on_mouse_up(const fw::MouseEvent& e) {
    if (dragging_) {
        dragging_ = false;
        return fw::EventResult::Consume;
    }
    const bool was = pressed();
    set_pressed(false);
    if (was && e.button == fw::MouseButton::left()) {
        if (const auto row = row_at(e.x, e.y)) {
            // Hiding comes first, so chosen runs with the list closed; row is a local copy that
            // outlives the hover reset.
            hide();
            chosen(*row);
        }
    }
    return fw::EventResult::Consume;
}

void PopupList::on_mouse_leave() {
    if (!hovered_) return;
    hovered_.reset();
    popup_.request_repaint();
}

fw::EventResult PopupList::on_mouse_wheel(const fw::WheelEvent& e) {
    if (!is_scrollbar_visible()) return fw::EventResult::Bubble;
    set_scroll(scroll_ - e.wheel_pixels(static_cast<float>(row_height())));
    return fw::EventResult::Consume;
}

}  // namespace quarn::app::ui::editor
