/*
 * Holds the panes of a tab as a binary tree: a node is empty, a leaf owning one TerminalView, or a
 * split owning two child containers and a divider. The tree is built from a TerminalLayout, and
 * the end of a divider drag turns it back into one, which is merged into the active tab's layout
 * and posted as a message. Arranging, painting and mouse events recurse from the root, and a split
 * looks at its divider before its children. The model decides which session is active; keyboard
 * focus and highlight are brought in line with it on arrange and on mouse presses. Building does
 * not register or arrange the new nodes, so register_children and arrange have to follow.
 */
#include "app/ui/terminal/terminal_container.hpp"

#include <spdlog/spdlog.h>

#include "app/app_state/app_state.hpp"
#include "app/i18n/i18n.hpp"
#include "app/widgets/menu/context_menu.hpp"
#include "core/records/records.hpp"
#include "ui/draw_context.hpp"
#include "ui/focus_manager.hpp"

// Last: it opens quarn::app::ui, which would hide the framework's `ui::` from the headers above.
#include "app/ui/post.hpp"

namespace quarn::app::terminal {

using quarn::ui::MouseEvent;

namespace {
widgets::PaneDivider::Orientation orientation_of(TerminalLayoutDirection d) {
    // Horizontal is the axis along which the panes follow one another, so this divider stands
    // between a left and a right pane.
    return d == TerminalLayoutDirection::Horizontal ? widgets::PaneDivider::Orientation::SideBySide
                                                    : widgets::PaneDivider::Orientation::Stacked;
}
}  // namespace

TerminalContainer::TerminalContainer(quarn::ui::WindowId window) : window_(window) {
    state().window_id = window;
}

TerminalContainer::TerminalContainer(quarn::ui::WindowId window, const TerminalLayout& layout)
    : TerminalContainer(window) {
    build_from_layout(layout);
}

// The new subtree is complete before the old one is touched, so an exception while building leaves
// the existing panes in place.
void TerminalContainer::build_from_layout(const TerminalLayout& layout) {
    // A node that is still empty replaces nothing. The child containers constructed further down
    // are in that state, so they do not close a menu themselves.
    if (!std::holds_alternative<std::monostate>(kind_)) widgets::force_hide_active_menu();
    Kind next;
    if (const auto* leaf = std::get_if<TerminalLayout::Terminal>(&layout)) {
        auto view = std::make_unique<TerminalView>(leaf->session_id);
        view->state().window_id = window_;
        next = std::move(view);
    } else {
        const auto& s = std::get<TerminalLayout::Split>(layout);
        Split split;
        split.direction = s.direction;
        split.first_percent = s.first_percent;
        split.first = std::make_unique<TerminalContainer>(window_, *s.first);
        split.divider = std::make_unique<widgets::PaneDivider>(orientation_of(s.direction));
        split.divider->state().window_id = window_;
        split.second = std::make_unique<TerminalContainer>(window_, *s.second);
        next = std::move(split);
    }
    // The child list holds plain pointers into the old tree, and the assignment below destroys
    // that tree, so the list has to be emptied first.
    state().clear_children();
    kind_ = std::move(next);
}

void TerminalContainer::clear_kind() {
    // Same order as in build_from_layout: the pointers go before the objects they refer to.
    state().clear_children();
    kind_ = std::monostate{};
}

// An empty node anywhere below makes the whole result nullopt, so a half-built tree is not turned
// into a layout. A leaf without a session throws instead.
std::optional<TerminalLayout> TerminalContainer::to_layout() const {
    if (const auto* leaf = std::get_if<Leaf>(&kind_)) {
        if (!(*leaf)->session_id())
            throw std::logic_error("TerminalView in layout tree must have a session_id");
        return TerminalLayout{TerminalLayout::Terminal{*(*leaf)->session_id()}};
    }
    if (const auto* split = std::get_if<Split>(&kind_)) {
        auto first = split->first->to_layout();
        auto second = split->second->to_layout();
        if (!first || !second) return std::nullopt;
        TerminalLayout::Split out;
        out.direction = split->direction;
        out.first_percent = split->first_percent;
        out.first = std::move(*first);
        out.second = std::move(*second);
        return TerminalLayout{std::move(out)};
    }
    return std::nullopt;
}

std::optional<float> TerminalContainer::first_percent() const {
    if (const auto* split = std::get_if<Split>(&kind_)) return split->first_percent;
    return std::nullopt;
}

// This container may be just a part of the tab's tree, since a nested split handles its own
// divider. Its layout is therefore put in place of the matching subtree of the whole layout, and
// the whole is posted.
void TerminalContainer::send_current_layout() {
    auto mine = to_layout();
    if (!mine) return;
    std::optional<core::SessionId> tab_id;
    TerminalLayout merged;
    {
        const auto& s = ui::model();
        const auto* window = s.find_window(window_);
        const auto* tab = window ? window->active_tab_info() : nullptr;
        if (!tab || !tab->layout || !tab->tab_id) return;
        tab_id = tab->tab_id;
        // A copy: the merge edits this one, and the model learns of the change through the
        // message.
        merged = *tab->layout;
    }
    // Without a match, for instance when another tab has become active, nothing is posted, so the
    // layout of an unrelated tab is not overwritten.
    if (!replace_matching_layout_subtree(merged, *mine)) {
        spdlog::warn("Skipped terminal layout sync: local container is not part of the active tab layout");
        return;
    }
    ui::post_ui(app_state::ui_message::PaneLayoutChanged{*tab_id, std::move(merged)});
}

template <class Fn>
void TerminalContainer::for_each_view(Fn&& fn) {
    // Visits the first side before the second, so views come in order from left to right or top to
    // bottom. fn is passed on as an lvalue because both sides use the same callable.
    if (auto* leaf = std::get_if<Leaf>(&kind_)) {
        fn(**leaf);
    } else if (auto* split = std::get_if<Split>(&kind_)) {
        split->first->for_each_view(fn);
        split->second->for_each_view(fn);
    }
}

// Works on the frames of the last arrange. A point on a divider lies in no leaf and gives nullopt.
std::optional<SessionId> TerminalContainer::session_at(int x, int y) const {
    if (const auto* leaf = std::get_if<Leaf>(&kind_))
        return (*leaf)->frame().contains(x, y) ? (*leaf)->session_id() : std::nullopt;
    if (const auto* split = std::get_if<Split>(&kind_)) {
        if (auto s = split->first->session_at(x, y)) return s;
        return split->second->session_at(x, y);
    }
    return std::nullopt;
}

TerminalView* TerminalContainer::view_for_session(const SessionId& id) {
    TerminalView* found = nullptr;
    for_each_view([&](TerminalView& v) {
        // The walk cannot stop early, so the test on found keeps the first match.
        if (!found && v.session_id() == id) found = &v;
    });
    return found;
}

TerminalView* TerminalContainer::first_view() {
    if (auto* leaf = std::get_if<Leaf>(&kind_)) return leaf->get();
    if (auto* split = std::get_if<Split>(&kind_)) return split->first->first_view();
    return nullptr;
}

std::optional<SessionId> TerminalContainer::active_session_id() const {
    const auto& s = ui::model();
    const auto* window = s.find_window(window_);
    if (!window) return std::nullopt;
    // The session focused in the window takes precedence over the active tab's own session.
    if (window->focused_session) return window->focused_session;
    return window->active_session_id();
}

TerminalView* TerminalContainer::active_view() {
    if (auto id = active_session_id())
        if (auto* v = view_for_session(*id)) return v;
    // The active session may belong to a tree other than this one; text and focus requests then go
    // to the first pane.
    return first_view();
}

bool TerminalContainer::has_focused_view() const {
    bool any = false;
    // The cast is there because for_each_view is not const; the lambda just reads the views.
    const_cast<TerminalContainer*>(this)->for_each_view([&](TerminalView& v) { any = any || v.focused(); });
    return any;
}

std::vector<Rect> TerminalContainer::cursor_rows() const {
    std::vector<Rect> rows;
    const_cast<TerminalContainer*>(this)->for_each_view([&](TerminalView& v) {
        // A view with an empty frame has no place on screen, so its cursor row is left out.
        if (auto row = v.cursor_row(); row && !v.frame().is_empty()) rows.push_back(*row);
    });
    return rows;
}

void TerminalContainer::set_active_session_at(int x, int y) {
    auto id = session_at(x, y);
    if (id && ui::model().visible_terminal_sessions_for_window(window_).contains(*id)) {
        ui::post_ui(app_state::ui_message::FocusSession{window_, *id});
        // Uses the clicked id directly, because the model may not have handled the message yet and
        // would still name the previous pane.
        set_highlight_session(id);
        return;
    }
    // A point on a divider, or a session the model does not count as visible, leaves the active
    // pane as it is and restores its highlight.
    sync_focus_highlight();
}

void TerminalContainer::set_highlight_session(const std::optional<SessionId>& id) {
    bool split_tab = false;
    const auto& s = ui::model();
    if (const auto* window = s.find_window(window_))
        if (const auto* tab = window->active_tab_info(); tab && tab->layout)
            split_tab = count_terminal_sessions(*tab->layout) > 1;
    for_each_view(
        [&](TerminalView& v) { v.set_highlighted(split_tab && id && v.session_id() == id, split_tab); });
    // The keys follow the active pane while they are in this tree (or nowhere): a pane the model made
    // active (a new split, a click) is the one that draws the focus and the one that gets the keys.
    TerminalView* target = id ? view_for_session(*id) : nullptr;
    if (target == nullptr || target->focused() || !target->usable()) return;
    // Focus held by a component outside this tree stays there, so arranging the panes does not
    // take the keys away from another control in the window.
    UIComponent* holder = quarn::ui::focused_component(window_);
    bool ours = holder == nullptr;
    for_each_view([&](TerminalView& v) { ours = ours || holder == &v; });
    if (ours) target->request_focus();
}

void TerminalContainer::sync_focus_highlight() {
    set_highlight_session(active_session_id());
}

void TerminalContainer::send_text(std::string_view text) {
    if (auto* v = active_view()) v->send_text(text);
}

void TerminalContainer::send_text_at(int x, int y, std::string_view text) {
    // The text goes to the pane under the point, which need not be the active one. Without a pane
    // there it is dropped, whereas send_text falls back on the first view.
    if (auto id = session_at(x, y))
        if (auto* v = view_for_session(*id)) v->send_text(text);
}

void TerminalContainer::invalidate_all() {
    for_each_view([](TerminalView& v) { v.invalidate(); });
    invalidate();
}

void TerminalContainer::request_focus_active() {
    if (auto* v = active_view()) v->request_focus();
}

// Reaches both sides of a split wherever the pointer was, and clears the hover records so that the
// next move starts afresh and sends no second leave to the old child.
void TerminalContainer::route_mouse_leave() {
    if (auto* leaf = std::get_if<Leaf>(&kind_)) {
        (*leaf)->on_mouse_leave();
    } else if (auto* split = std::get_if<Split>(&kind_)) {
        split->first->route_mouse_leave();
        split->divider_hovered = false;
        split->divider->set_hovered(false);
        split->divider->on_mouse_leave();
        split->second->route_mouse_leave();
        split->pointer_child = nullptr;
    }
}

Color TerminalContainer::default_background() {
    if (auto* v = first_view()) return v->terminal_palette().background;
    return Color::rgba(0, 0, 0);
}

std::optional<std::chrono::steady_clock::time_point> TerminalContainer::poll_selection_autoscroll(
    std::chrono::steady_clock::time_point now) {
    std::optional<std::chrono::steady_clock::time_point> due;
    for_each_view([&](TerminalView& v) {
        // Polls each view, even after a due time is known, and keeps the earliest answer: from 30
        // ms and 10 ms the caller gets 10 ms.
        if (const auto next = v.poll_selection_autoscroll(now); next && (!due || *next < *due)) due = next;
    });
    return due;
}

void TerminalContainer::arrange_split(Split& split) {
    // Works from the stored area, so a drag can move the divider without a new arrange from the
    // parent.
    const auto rects = split_rects(split.area, split.direction, split.first_percent);
    split.first->arrange(rects.first);
    split.divider->arrange(rects.divider);
    split.divider->set_visible(true);
    split.divider->invalidate();
    split.second->arrange(rects.second);
}

void TerminalContainer::arrange(const Rect& rect) {
    set_frame(rect);
    // The root does this before it arranges its children, so focus is first settled with the whole
    // tree in sight; a nested container then judges by its own subtree.
    sync_focus_highlight();
    if (auto* leaf = std::get_if<Leaf>(&kind_)) {
        (*leaf)->arrange(rect);
    } else if (auto* split = std::get_if<Split>(&kind_)) {
        split->area = rect;
        arrange_split(*split);
    }
}

void TerminalContainer::paint(DrawContext& ctx) {
    const Rect f = state().frame;
    if (!visible() || f.is_empty()) {
        // Damage is taken on this early exit as well as after painting, so a hidden or empty
        // container does not hold on to it.
        take_damage();
        return;
    }
    ctx.push_clip(f);
    if (auto* leaf = std::get_if<Leaf>(&kind_)) {
        (*leaf)->paint(ctx);
    } else if (auto* split = std::get_if<Split>(&kind_)) {
        split->first->paint(ctx);
        split->second->paint(ctx);
        // The divider comes after both panes so that it lies on top of them.
        split->divider->paint(ctx);
    } else {
        ctx.fill_rect(f, default_background());
    }
    ctx.pop_clip();
    take_damage();
}

void TerminalContainer::register_children() {
    state().clear_children();
    if (auto* leaf = std::get_if<Leaf>(&kind_)) {
        register_child(leaf->get());
    } else if (auto* split = std::get_if<Split>(&kind_)) {
        register_child(split->first.get());
        split->first->register_children();
        register_child(split->divider.get());
        register_child(split->second.get());
        split->second->register_children();
    }
    // Makes sure that some pane gets the keys when nothing in the window has focus. A nested
    // container whose subtree already holds the focused view skips the lookup.
    if (parent_ptr() == nullptr || !has_focused_view()) {
        bool window_has_focus = false;
        // If the lookup throws, the window counts as having no focus, and the first view asks for
        // it.
        try {
            window_has_focus = quarn::ui::focused_component(window_) != nullptr;
        } catch (const std::exception&) {
        }
        if (!window_has_focus)
            if (auto* v = first_view()) v->request_focus();
    }
}

// Looks one level down; the handlers of the child continue from there. Null means the divider, a
// point outside, or a node that is no split.
TerminalContainer* TerminalContainer::child_at(int x, int y) {
    auto* split = std::get_if<Split>(&kind_);
    if (!split) return nullptr;
    if (split->first->frame().contains(x, y)) return split->first.get();
    if (split->second->frame().contains(x, y)) return split->second.get();
    return nullptr;
}

EventResult TerminalContainer::on_mouse_down(const MouseEvent& e) {
    if (!usable()) return EventResult::Bubble;
    // Runs before the press is passed on, so the pane is already made active when its view handles
    // the click.
    set_active_session_at(e.x, e.y);
    invalidate();
    if (auto* leaf = std::get_if<Leaf>(&kind_)) {
        (*leaf)->on_mouse_down(e);
        return EventResult::Consume;
    }
    if (auto* split = std::get_if<Split>(&kind_)) {
        if (split->divider->frame().contains(e.x, e.y)) {
            split->divider->on_mouse_down(e);
            set_dragged(true);  // moves and the release come here even outside the frame
            return EventResult::Consume;
        }
        if (auto* child = child_at(e.x, e.y)) return child->on_mouse_down(e);
    }
    return EventResult::Bubble;
}

EventResult TerminalContainer::on_mouse_move(const MouseEvent& e) {
    if (!usable()) return EventResult::Bubble;
    if (auto* leaf = std::get_if<Leaf>(&kind_)) return (*leaf)->on_mouse_move(e);
    auto* split = std::get_if<Split>(&kind_);
    if (!split) return EventResult::Bubble;
    // Tested before the hit tests, because during a drag the pointer may run ahead of the divider
    // and over a pane. The move is consumed even when it yields no new percentage.
    if (split->divider->is_dragging()) {
        if (auto p = dragged_percent(split->area, split->direction, e.x, e.y)) {
            split->first_percent = *p;
            split->divider->apply_cursor();
            arrange_split(*split);
            invalidate();
        }
        return EventResult::Consume;
    }
    if (split->divider->frame().contains(e.x, e.y)) {
        // The flag limits enter and leave to one call per crossing, although moves keep coming
        // while the pointer rests on the divider.
        if (!split->divider_hovered) {
            split->divider_hovered = true;
            split->divider->on_mouse_enter();
            split->divider->set_hovered(true);
        }
        split->divider->apply_cursor();
        return EventResult::Consume;
    }
    if (split->divider_hovered) {
        split->divider_hovered = false;
        split->divider->set_hovered(false);
        split->divider->on_mouse_leave();
    }
    auto* child = child_at(e.x, e.y);
    // When the pointer crosses from one child to the other, or into neither, the old subtree is
    // told, so that hover state deep inside it does not linger.
    if (split->pointer_child && split->pointer_child != child) split->pointer_child->route_mouse_leave();
    split->pointer_child = child;
    if (child) return child->on_mouse_move(e);
    return EventResult::Bubble;
}

EventResult TerminalContainer::on_mouse_up(const MouseEvent& e) {
    if (!usable()) return EventResult::Bubble;
    if (auto* leaf = std::get_if<Leaf>(&kind_)) return (*leaf)->on_mouse_up(e);
    auto* split = std::get_if<Split>(&kind_);
    if (!split) return EventResult::Bubble;
    if (split->divider->is_dragging()) {
        split->divider->on_mouse_up(e);
        set_dragged(false);
        // The layout is sent once, at the release; the moves before it changed the local
        // percentage alone.
        send_current_layout();
        invalidate();
        return EventResult::Consume;
    }
    if (auto* child = child_at(e.x, e.y)) return child->on_mouse_up(e);
    return EventResult::Bubble;
}

EventResult TerminalContainer::on_mouse_wheel(const quarn::ui::WheelEvent& e) {
    if (!usable()) return EventResult::Bubble;
    if (auto* leaf = std::get_if<Leaf>(&kind_)) {
        // The wheel needs the pointer over the view, whereas a leaf passes moves and releases on
        // without a frame test.
        if ((*leaf)->frame().contains(e.x, e.y)) return (*leaf)->on_mouse_wheel(e);
        return EventResult::Bubble;
    }
    if (auto* child = child_at(e.x, e.y)) return child->on_mouse_wheel(e);
    return EventResult::Bubble;
}

}  // namespace quarn::app::terminal
