/*
 * Runs a modal window whose content hangs under one root panel. handle_event turns each window
 * event into a call on the root, which hands it to its children, to the component being dragged or
 * to the focused one. ensure_window builds the window once and must come before show, which does
 * nothing without it; show_body does both in order. Painting and event handling both run under the
 * style of the window in owner_. Escape and close requests share one path, where the content
 * reacts first and escape_close_filter decides afterwards.
 */
#include "app/widgets/dialogs/dialog.hpp"

#include <spdlog/spdlog.h>

#include <algorithm>
#include <cstdlib>
#include <utility>

#include "app/widgets/paint_util.hpp"
#include "app/widgets/tooltip_host.hpp"
#include "ui/draw_context.hpp"
#include "ui/focus_manager.hpp"
#include "ui/ime.hpp"
#include "ui/platform/app.hpp"
#include "ui/tooltip.hpp"

namespace quarn::app::widgets {

namespace {

bool is_usable(const ui::UIComponent& c) {
    return c.visible() && c.enabled();
}

// True for either Control key when it carries no text and neither Shift nor Alt is held, so
// Control+Shift does not count as a tap.
bool is_bare_control(const ui::KeyEvent& e) {
    const bool ctrl_key =
        e.key == ui::KeyCode::of(ui::Key::LeftCtrl) || e.key == ui::KeyCode::of(ui::Key::RightCtrl);
    return ctrl_key && e.text.empty() && !e.modifiers.shift() && !e.modifiers.alt();
}

}  // namespace

// ---- Root panel ------------------------------------------------------------------------------------

void DialogRootPanel::register_children() {
    for (ui::UIComponent* c : children())
        c->register_children();
}

ui::EventResult DialogRootPanel::on_key_down(const ui::KeyEvent& e) {
    // Children are asked in order and the first to consume the key ends the search. Dialog::escape
    // sends Escape this way, past the focus.
    for (ui::UIComponent* c : children()) {
        if (c->on_key_down(e) == ui::EventResult::Consume) return ui::EventResult::Consume;
    }
    return ui::EventResult::Bubble;
}

ui::EventResult DialogRootPanel::on_mouse_up(const ui::MouseEvent& e) {
    // A component being dragged gets the release wherever the pointer is, so it can end its drag
    // outside its own bounds.
    if (ui::UIComponent* d = ui::dragging_component(state().window_id)) return d->on_mouse_up(e);
    for (ui::UIComponent* c : children()) {
        if (c->hit_test(e.x, e.y) && c->enabled() && c->on_mouse_up(e) == ui::EventResult::Consume)
            return ui::EventResult::Consume;
    }
    return ui::EventResult::Bubble;
}

ui::EventResult DialogRootPanel::on_mouse_move(const ui::MouseEvent& e) {
    if (ui::UIComponent* d = ui::dragging_component(state().window_id)) return d->on_mouse_move(e);
    const auto kids = children();
    ui::UIComponent* hit = nullptr;
    // Only the first usable child under the pointer counts as hit; a sibling overlapped by it is
    // treated as left.
    for (ui::UIComponent* c : kids) {
        if (c->hit_test(e.x, e.y) && is_usable(*c)) {
            hit = c;
            break;
        }
    }
    bool answered = false;
    for (ui::UIComponent* c : kids) {
        if (c == hit) {
            if (c->set_mouse_over(true)) c->on_mouse_enter();
            const auto r = c->on_mouse_move(e);
            if (r == ui::EventResult::Consume) return r;
            // An answer other than Consume or Bubble is remembered and reported as Handled after
            // the loop.
            if (r != ui::EventResult::Bubble) answered = true;
        } else if (c->mouse_over()) {
            // The flag is cleared even on a child that has since been hidden or disabled, but such
            // a child gets no on_mouse_leave.
            c->set_mouse_over(false);
            if (is_usable(*c)) c->on_mouse_leave();
        }
    }
    return answered ? ui::EventResult::Handled : ui::EventResult::Bubble;
}

void DialogRootPanel::on_mouse_leave() {
    // Hover is kept during a drag, whether the window's dragging component is set or a child
    // itself reports being dragged.
    if (ui::dragging_component(state().window_id) != nullptr) return;
    const auto kids = children();
    if (std::any_of(kids.begin(), kids.end(), [](ui::UIComponent* c) { return c->dragged(); })) return;
    for (ui::UIComponent* c : kids) {
        if (!c->mouse_over()) continue;
        c->set_mouse_over(false);
        c->on_mouse_leave();
    }
}

// Each enabled child under the pointer gets the wheel, not just the first, and the event counts as
// consumed even if there was none.
ui::EventResult DialogRootPanel::on_mouse_wheel(const ui::WheelEvent& e) {
    for (ui::UIComponent* c : children()) {
        if (c->hit_test(e.x, e.y) && c->enabled()) c->on_mouse_wheel(e);
    }
    return ui::EventResult::Consume;
}

void DialogRootPanel::request_redraw() {
    if (dialog_ != nullptr) dialog_->request_repaint();
}

// ---- Dialog ----------------------------------------------------------------------------------------

Dialog::Dialog() {
    root_.dialog_ = this;
}

// Modality is released before the window closes. window_ is emptied before close, so a callback
// that runs during it takes its no-window branch.
Dialog::~Dialog() {
    if (!window_) return;
    window_->make_modal(false);
    auto w = std::move(*window_);
    window_.reset();
    w.close();
}

// A negative height is kept in header_h_ but reaches the window as 0.
void Dialog::set_header_h(std::int32_t h) {
    header_h_ = h;
    if (window_) window_->sync_title_bar_height(std::max(h, 0));
}

// The rectangles are kept even with no window yet, and ensure_window applies them later. The old
// regions are cleared first, so a new set replaces them instead of adding to them.
void Dialog::set_header_controls(const std::vector<ui::Rect>& rects) {
    header_controls_ = rects;
    if (!window_) return;
    window_->clear_interactive_regions();
    for (const auto& r : rects)
        window_->add_interactive_region(r);
}

// Only the first call builds the window. Later calls just change background_, which the paint
// callback reads on each frame.
void Dialog::ensure_window(ColorRole background) {
    background_ = background;
    if (window_) return;
    root_.dialog_ = this;
    root_.register_children();
    ui::platform::WindowBuilder builder;
    builder.title = "";
    builder.style = ui::platform::WindowStyle::Dialog;
    builder.title_bar_height = std::max(header_h_, 0);
    // Placeholder size; show resizes the window before it appears.
    builder.width = 100;
    builder.height = 100;
    // A failed build ends the process, so callers can count on window_ being set once this
    // returns.
    auto built = builder.build();
    if (!built) {
        spdlog::critical("[dialog] failed to create dialog window: {}", built.error());
        std::abort();
    }
    window_ = *built;
    // The children were registered before the window existed, so its id is handed down to them
    // now.
    root_.propagate_window_id(window_->id());
    set_header_controls(header_controls_);
    // Both callbacks hold this, so the Dialog has to stay at its address; its deleted copy
    // operations also rule out moving it.
    window_->set_on_paint([this](const ui::platform::PaintRequest& r) {
        if (r.width <= 0 || r.height <= 0 || !window_) return;
        auto ctx = ui::DrawContext::begin_recording(r.scale);
        if (!ctx) return;
        // Has to stay alive until the content is painted, since colors() is read under it.
        StyleScope scope(window_style(owner_));
        ctx->fill_rect(ui::Rect{0, 0, r.width, r.height}, colors().*background_);
        root_.paint(*ctx);
        // Drawn after the content, so that text being composed lies on top.
        ui::draw_ime_preedit_overlay(*ctx, window_->id());
        window_->submit_frame(std::move(*ctx).finish_recording(), r.width, r.height);
    });
    window_->set_on_event([this](const ui::WindowEvent& e) { return handle_event(e); });
    window_->hide();
}

void Dialog::show(ui::WindowId owner, std::int32_t owner_x, std::int32_t owner_y, std::int32_t owner_w,
                  std::int32_t owner_h, std::int32_t width, std::int32_t height) {
    if (!window_) return;
    // An owner at x 100 and 800 wide with a dialog 360 wide gives (800 - 360) / 2 + 100 = 320. A
    // dialog larger than its owner sticks out on both sides.
    const std::int32_t x = (owner_w - width) / 2 + owner_x;
    const std::int32_t y = (owner_h - height) / 2 + owner_y;
    window_->resize(x, y, width, height);
    // Set before the redraw, because the paint callback takes its style from owner_.
    owner_ = owner;
    window_->set_owner_by_id(owner);
    window_->make_modal(true);
    window_->show();
    window_->redraw();
}

void Dialog::show_body(ui::UIComponent& body, const BodyLayout& layout, ColorRole background,
                       const std::function<void()>& opening, std::function<void()> closing,
                       ui::WindowId owner, std::int32_t owner_x, std::int32_t owner_y, std::int32_t owner_w,
                       std::int32_t owner_h) {
    // Header height and controls come first, so a window built just below starts with them; an
    // existing window is updated at once.
    set_header_h(layout.header_h);
    set_header_controls({layout.header_control});
    ensure_window(background);
    // The body is registered only while the root has no child, so reopening does not add it twice.
    if (root_.state().child_count() == 0) {
        root_.register_child(&body);
        body.register_children();
    }
    on_hide = std::move(closing);
    // Runs once the window and the body's registration exist but before layout, so what it changes
    // in the body is there when the root is arranged.
    opening();
    root_.arrange(ui::Rect{0, 0, layout.width, layout.height});
    show(owner, owner_x, owner_y, owner_w, owner_h, layout.width, layout.height);
}

// on_hide runs on each call, even if the window was not shown. It is called through a copy, so it
// may replace itself.
void Dialog::hide() {
    if (window_) {
        window_->make_modal(false);
        window_->hide();
    }
    if (on_hide) {
        auto cb = on_hide;
        cb();
    }
}

bool Dialog::escape_allows_close() const {
    return escape_close_filter ? escape_close_filter() : true;
}

bool Dialog::is_open() const {
    return window_ && window_->is_shown();
}

void Dialog::request_repaint() {
    if (is_open()) window_->redraw();
}

// Two bare Control releases less than 300 ms apart make a double tap, and any other key between
// them cancels it. Releases at 0 and 250 ms fire; the pair is then forgotten, so one at 400 ms
// starts a new count. After Ctrl+C, the release of Control is only a first tap.
void Dialog::track_control(const ui::KeyEvent& e, bool down) {
    if (!is_bare_control(e)) {
        last_ctrl_release_.reset();
        return;
    }
    if (down) return;
    const ui::KeyTime now{clock(), ui::platform::current_key_server_ms()};
    if (last_ctrl_release_ && now.since(*last_ctrl_release_) < std::chrono::milliseconds(300)) {
        last_ctrl_release_.reset();
        if (on_double_ctrl) {
            auto cb = on_double_ctrl;
            cb();
        }
        return;
    }
    last_ctrl_release_ = now;
}

void Dialog::escape() {
    // The content sees Escape even when the filter then refuses to close the dialog.
    root_.on_key_down(ui::KeyEvent{"\x1b", ui::KeyCode::of(ui::Key::Escape), {}});
    // The content may have closed the dialog itself (a confirmation's cancel does).
    if (is_open() && escape_allows_close()) hide();
}

bool Dialog::handle_event(const ui::WindowEvent& event) {
    using namespace ui::window_event;
    StyleScope scope(window_style(owner_));
    const ui::WindowId id = window_ ? window_->id() : ui::WindowId::none();
    if (const auto* d = std::get_if<MouseDown>(&event)) {
        const auto& e = d->event;
        const ui::Size size = window_ ? window_->size() : ui::Size{};
        // Coordinates are relative to this window, and the far edges are outside: at width 360, x
        // 359 is inside and x 360 is not.
        if (e.x < 0 || e.y < 0 || e.x >= size.w || e.y >= size.h) {
            // A press on another of the application's windows while this one is modal: it ends as a
            // release outside the content, which dialogs treat as a click outside.
            for (ui::UIComponent* c : root_.children())
                c->on_mouse_up(e);
            return true;
        }
        ui::tooltip::suppress_for_window(id);
        // The qualified call runs UIComponent's own handler and skips any override in the root's
        // classes. A double click below is handled as one more press.
        root_.UIComponent::on_mouse_down(e);
    } else if (const auto* dc = std::get_if<MouseDoubleClick>(&event)) {
        root_.UIComponent::on_mouse_down(dc->event);
    } else if (const auto* u = std::get_if<MouseUp>(&event)) {
        root_.on_mouse_up(u->event);
    } else if (const auto* m = std::get_if<MouseMove>(&event)) {
        root_.on_mouse_move(m->event);
        update_tooltip(root_, id, m->event.x, m->event.y);
    } else if (std::holds_alternative<MouseLeave>(event)) {
        ui::tooltip::pointer_left(id);
        root_.on_mouse_leave();
    } else if (const auto* w = std::get_if<Wheel>(&event)) {
        ui::tooltip::hide_for_window(id);
        root_.on_mouse_wheel(w->event);
    } else if (const auto* k = std::get_if<KeyDown>(&event)) {
        track_control(k->event, true);
        if (k->event.key == ui::KeyCode::of(ui::Key::Escape)) {
            // Escape goes to escape() instead of the focused component.
            if (is_open()) escape();
        } else {
            root_.dispatch_key_to_focused(k->event);
        }
    } else if (const auto* k = std::get_if<KeyUp>(&event)) {
        track_control(k->event, false);
        root_.dispatch_key_up_to_focused(k->event);
    } else if (const auto* c = std::get_if<Compose>(&event)) {
        root_.dispatch_compose_to_focused(c->event.replaced, c->event.text);
        // The composed text is drawn by the paint callback, so the window is redrawn whatever the
        // focused component did with it.
        if (window_) window_->redraw();
    } else if (const auto* r = std::get_if<Resize>(&event)) {
        // An empty size is ignored, so the content keeps its last layout.
        if (r->width > 0 && r->height > 0) root_.arrange(ui::Rect{0, 0, r->width, r->height});
    } else if (std::holds_alternative<CloseRequested>(event)) {
        // The request does not close the window by itself; the content and the filter have their
        // say as with Escape.
        escape();
    } else if (const auto* de = std::get_if<DndEnter>(&event)) {
        // For drags the result tells whether the content took them, unlike the pointer and key
        // events above, which report true regardless.
        return root_.on_dnd_enter(de->info) != ui::EventResult::Bubble;
    } else if (const auto* dm = std::get_if<DndMove>(&event)) {
        return root_.on_dnd_move(dm->info) != ui::EventResult::Bubble;
    } else if (const auto* dd = std::get_if<DndDrop>(&event)) {
        return root_.on_dnd_drop(dd->info) != ui::EventResult::Bubble;
    } else if (std::holds_alternative<DndLeave>(event)) {
        root_.on_dnd_leave();
    } else if (std::holds_alternative<Ignored>(event)) {
        return false;
    }
    return true;
}

}  // namespace quarn::app::widgets
