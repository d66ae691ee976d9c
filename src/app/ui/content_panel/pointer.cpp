// The content panel's pointer routing: the overlay first, then dividers, header drags, the drags of
// drags.cpp, and the panes in a fixed order; and the dock target of a tab dragged from another window.

#include <cstdlib>

#include "app/ui/content_panel/content_panel.hpp"
#include "app/ui/content_panel/panel_state.hpp"
#include "app/widgets/paint_util.hpp"

namespace quarn::app::ui::content_panel {

namespace {

// Pixels of horizontal and vertical travel added together, so 3 across and 2 down starts a header
// drag while 4 straight across does not.
constexpr std::int32_t kDragThreshold = 5;

bool is_left(const MouseEvent& e) {
    return e.button == MouseButton::left();
}

}  // namespace

// Picks the component under the point and hands it to the caller's action, so press, move, release
// and wheel share one order. The special views answer for their whole area and their result is
// returned as it is. Only the child loop at the end goes on to the next candidate.
EventResult ContentPanel::route(std::int32_t x, std::int32_t y,
                                const std::function<EventResult(UIComponent&)>& to) {
    UIComponent& primary = file_editor_.visible() ? static_cast<UIComponent&>(file_editor_) : git_diff_view_;
    if (tab_empty_state_.visible() && tab_empty_state_.frame().contains(x, y)) return to(tab_empty_state_);
    if (rebase_view_.visible() && terminal_rect().contains(x, y)) return to(rebase_view_);
    if (conflict_view_.visible()) {
        if (conflict_primary_rect().contains(x, y)) return to(conflict_view_);
        if (conflict_terminal_rect().contains(x, y)) return to(*terminal_);
    }
    // A point between the two panes matches neither rectangle and falls through to the children
    // below.
    if (content_split_active()) {
        if (primary_pane_rect().contains(x, y)) return to(primary);
        if (secondary_terminal_rect().contains(x, y)) return to(*terminal_);
    }
    if (primary_pane_fullscreen() && terminal_rect().contains(x, y)) return to(primary);
    for (UIComponent* child : children()) {
        if (!child->visible() || !child->enabled() || !child->frame().contains(x, y)) continue;
        // Any answer other than Consume lets the next child under the point try, and if none
        // consumes, the result is Bubble.
        if (to(*child) == EventResult::Consume) return EventResult::Consume;
    }
    return EventResult::Bubble;
}

// which: 0 press, 1 move, 2 release.
EventResult ContentPanel::overlay_mouse(const MouseEvent& e, int which) {
    widgets::Button& retry = connection_overlay_.retry_button();
    // The button reacts only while the status is 2; in other states the overlay still swallows the
    // event.
    const bool over =
        connection_overlay_.status() == 2 && connection_overlay_.retry_btn_rect().contains(e.x, e.y);
    if (which == 0 && over) retry.on_mouse_down(e);
    if (which == 1) retry.set_hovered(over);
    if (which == 2) {
        // A release counts only on the button. Elsewhere the pressed look is dropped without
        // passing the release on, so sliding off the button cancels the click.
        if (over) {
            retry.on_mouse_up(e);
        } else {
            retry.set_pressed(false);
        }
    }
    return EventResult::Consume;
}

EventResult ContentPanel::on_mouse_down(const MouseEvent& e) {
    if (!connected()) return overlay_mouse(e, 0);
    if (tab_empty_state_.visible() && tab_empty_state_.frame().contains(e.x, e.y))
        return tab_empty_state_.on_mouse_down(e);
    // The dividers are tested before the panes, so a press on one starts a resize and never
    // reaches route.
    if (left_panel_.visible() && left_panel_divider_rect().contains(e.x, e.y)) {
        // Keeps the pointer position and width at the press. Moves work from these two values
        // instead of adding up small steps, so a drag that hits the minimum width and comes back
        // follows the pointer again.
        divider_drag_ = DividerDrag{e.x, left_panel_width_, DividerWhich::Left};
        set_dragged(true);
        left_divider_.on_mouse_down(e);
        return EventResult::Consume;
    }
    if (chat_panel_.visible() && chat_divider_rect().contains(e.x, e.y)) {
        divider_drag_ = DividerDrag{e.x, chat_panel_width_, DividerWhich::Chat};
        set_dragged(true);
        chat_divider_.on_mouse_down(e);
        return EventResult::Consume;
    }
    if (content_split_divider_active() && content_split_divider_rect().contains(e.x, e.y)) {
        content_split_dragging_ = true;
        set_dragged(true);
        content_split_divider_.on_mouse_down(e);
        return EventResult::Consume;
    }
    if (is_left(e)) {
        if (content_split_active() && primary_pane_rect().contains(e.x, e.y)) {
            const Rect title =
                file_editor_.visible() ? file_editor_.title_rect() : git_diff_view_.title_rect();
            // Only noted as pending: the press still goes on to the pane below, so a plain click
            // on the title works as usual. on_mouse_move turns it into a drag once the pointer has
            // gone far enough.
            if (title.contains(e.x, e.y)) header_drag_ = HeaderDrag{e.x, e.y, HeaderDragState::Pending};
        }
        capture_selection(e);
    }
    return route(e.x, e.y, [&](UIComponent& c) { return c.on_mouse_down(e); });
}

EventResult ContentPanel::on_mouse_move(const MouseEvent& e) {
    if (!connected()) return overlay_mouse(e, 1);
    // Stands before the early returns below, so the git panel also hears of moves made during a
    // divider or header drag. It is given screen coordinates.
    if (!left_panel_.visible() || !left_panel_rect().contains(e.x, e.y))
        left_panel_.git_panel().pointer_elsewhere(e.screen_x, e.screen_y);
    if (tab_empty_state_.visible() && tab_empty_state_.frame().contains(e.x, e.y))
        return tab_empty_state_.on_mouse_move(e);
    if (divider_drag_) {
        const std::int32_t dx = e.x - divider_drag_->start_x;
        // The left panel grows with the pointer and the chat panel shrinks: after moving 40 pixels
        // right, widths of 220 and 300 both become 260.
        if (divider_drag_->which == DividerWhich::Left) {
            left_panel_width_ = dragged_width(divider_drag_->start_width, dx, true);
            invalidate();
            arrange_children();
            left_divider_.apply_cursor();
        } else {
            chat_panel_width_ = dragged_width(divider_drag_->start_width, dx, false);
            invalidate();
            arrange_children();
            chat_divider_.apply_cursor();
        }
        return EventResult::Consume;
    }
    if (content_split_dragging_) {
        // The ratio belongs to the tab in the model, so it is posted as an intent rather than kept
        // here. Nothing is posted when the terminal area has no width.
        if (const auto p = split_percent_at(terminal_rect(), e.x, tab_content_split_primary_right()))
            post_ui(model::um::SetContentSplitRatio{window_, *p});
        arrange_children();
        content_split_divider_.apply_cursor();
        invalidate();
        return EventResult::Consume;
    }
    if (header_drag_) {
        if (header_drag_->state == HeaderDragState::Pending &&
            std::abs(e.x - header_drag_->start_x) + std::abs(e.y - header_drag_->start_y) >= kDragThreshold) {
            header_drag_->state = HeaderDragState::Dragging;
            set_dragged(true);
            widgets::set_pointer_shape(widgets::CursorKind::Shape8);
        }
        // A drag still pending does not consume the move; it goes on to the code below as an
        // ordinary one.
        if (header_drag_->state == HeaderDragState::Dragging) {
            const bool over = secondary_terminal_rect().contains(e.x, e.y);
            // Repaints only when the pointer crosses the secondary pane's border, not on every
            // move.
            if (over != header_drag_over_secondary_) {
                header_drag_over_secondary_ = over;
                invalidate();
            }
            return EventResult::Consume;
        }
    }
    if (drag_on_move(e)) return EventResult::Consume;
    const bool over_terminal = terminal_rect().contains(e.x, e.y);
    // The terminal's leave is sent from here because leave_panes passes over it.
    if (pointer_over_terminal_ && !over_terminal) terminal_->on_mouse_leave();
    pointer_over_terminal_ = over_terminal;
    update_divider_hover(e);
    // Runs before route, so the pane left behind drops its hover before the new one is marked. The
    // mark set in route's action below is what leave_panes looks for on later moves.
    leave_panes(e.x, e.y, false);
    return route(e.x, e.y, [&](UIComponent& c) {
        c.set_mouse_over(true);
        return c.on_mouse_move(e);
    });
}

// Moves reach only the pane under the pointer, so a pane it left hears of it here; otherwise a hover
// drawn inside it (a sidebar tab, a row) would stay lit. The terminal and the dividers keep their own
// tracking above.
void ContentPanel::leave_panes(std::int32_t x, std::int32_t y, bool all) {
    for (UIComponent* child : children()) {
        if (child == terminal_.get() || child == &left_divider_ || child == &chat_divider_ ||
            child == &content_split_divider_ || !child->mouse_over())
            continue;
        // With all set, the position is ignored and every marked pane is told. Without it, a
        // marked pane that has been hidden is told even if the pointer is still within its frame.
        if (!all && child->visible() && child->frame().contains(x, y)) continue;
        child->set_mouse_over(false);
        child->on_mouse_leave();
    }
}

// Enter and leave are sent once per crossing. A divider being dragged keeps its hover although the
// pointer may run ahead of it.
void ContentPanel::update_divider_hover(const MouseEvent& e) {
    for (widgets::PaneDivider* d : {&left_divider_, &chat_divider_, &content_split_divider_}) {
        const bool inside = d->visible() && d->frame().contains(e.x, e.y);
        if (inside && !d->hovered()) {
            d->set_hovered(true);
            d->on_mouse_enter();
        } else if (!inside && d->hovered() && !d->is_dragging()) {
            d->set_hovered(false);
            d->on_mouse_leave();
        }
    }
}

EventResult ContentPanel::on_mouse_up(const MouseEvent& e) {
    if (!connected()) return overlay_mouse(e, 2);
    if (tab_empty_state_.visible() && tab_empty_state_.frame().contains(e.x, e.y))
        return tab_empty_state_.on_mouse_up(e);
    selection_drag_start_.reset();
    // Any button's release is consumed during a drag, but only the left one drops; after another
    // button the drag goes on.
    if (drag_) {
        if (is_left(e)) drop(e);
        return EventResult::Consume;
    }
    if (divider_drag_) {
        // Copied first because reset destroys the value it is read from.
        const DividerWhich which = divider_drag_->which;
        divider_drag_.reset();
        set_dragged(false);
        (which == DividerWhich::Left ? left_divider_ : chat_divider_).on_mouse_up(e);
        return EventResult::Consume;
    }
    if (content_split_dragging_) {
        content_split_dragging_ = false;
        set_dragged(false);
        content_split_divider_.on_mouse_up(e);
        return EventResult::Consume;
    }
    if (header_drag_) {
        const HeaderDrag ended = *header_drag_;
        header_drag_.reset();
        // A drag that never passed the threshold was a click, so its release falls through to the
        // pane that got the press.
        if (ended.state == HeaderDragState::Dragging) {
            set_dragged(false);
            widgets::set_pointer_shape(widgets::CursorKind::Arrow);
            // Reads the flag and clears it in one step, so the next drag starts without it. The
            // sides swap only if the drag ended over the secondary pane.
            if (std::exchange(header_drag_over_secondary_, false)) {
                post_ui(model::um::SwapContentSplitSides{window_});
            }
            invalidate();
            return EventResult::Consume;
        }
    }
    return route(e.x, e.y, [&](UIComponent& c) { return c.on_mouse_up(e); });
}

EventResult ContentPanel::on_mouse_wheel(const WheelEvent& e) {
    if (!connected()) return EventResult::Consume;
    // The empty state has nothing to scroll, but the wheel must not reach the panes beneath it.
    if (tab_empty_state_.visible() && tab_empty_state_.frame().contains(e.x, e.y))
        return EventResult::Consume;
    return route(e.x, e.y, [&](UIComponent& c) { return c.on_mouse_wheel(e); });
}

void ContentPanel::on_mouse_leave() {
    if (!connected()) {
        connection_overlay_.retry_button().set_hovered(false);
        return;
    }
    tab_empty_state_.on_mouse_leave();
    // The coordinates are unused because all is true.
    leave_panes(0, 0, true);
    for (widgets::PaneDivider* d : {&left_divider_, &chat_divider_, &content_split_divider_}) {
        if (d->hovered() && !d->is_dragging()) {
            d->set_hovered(false);
            d->on_mouse_leave();
        }
    }
}

void ContentPanel::update_tab_dock_target(std::int32_t x, std::int32_t y) {
    const Rect t = terminal_rect();
    // Stays without placement when the point is outside the terminal area or the tab has no
    // layout, which takes an earlier mark away.
    TabDockTarget target;
    if (t.contains(x, y)) {
        model::read_tab(window_, [&](const model::TabInfo* tab) {
            if (tab && tab->layout) target = tab_dock_target_in_layout(*tab->layout, t, x, y);
        });
    }
    // Stored in both cases, since two targets without placement count as the same even if their
    // other fields differ; only a difference that same_as reports asks for a repaint.
    if (!target.same_as(tab_dock_target_)) {
        tab_dock_target_ = target;
        invalidate();
    } else {
        tab_dock_target_ = target;
    }
}

void ContentPanel::clear_tab_dock_target() {
    if (!tab_dock_target_.placement) return;
    // The session and rectangle stay behind, which is harmless to same_as: without placement it
    // ignores them.
    tab_dock_target_.placement.reset();
    invalidate();
}

}  // namespace quarn::app::ui::content_panel
