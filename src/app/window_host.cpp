/*
 * Connects one window to the terminals of its active tab. Window events enter through
 * on_window_event and go to the container, to the component being dragged or to the focused one,
 * while layout changes arrive as model events and rebuild the container's contents. Painting
 * records the whole window and submits it at the size the request names.
 */
#include "app/window_host.hpp"

#include <chrono>
#include <optional>

#include "app/app_state/global.hpp"
#include "app/app_state/messages.hpp"
#include "ui/draw_context.hpp"
#include "ui/focus_manager.hpp"

namespace quarn::app {

namespace {

namespace global = app_state::global;
namespace event_kind = app_state::event_kind;

widgets::ThemeColors colors_of_model() {
    auto state = global::instance();
    // The model's and the widget kit's theme enumerations list the same members in the same order.
    return widgets::ThemeColors::for_mode(static_cast<widgets::ThemeModeConfig>(state->theme_mode),
                                          static_cast<widgets::WindowThemeConfig>(
                                              window_theme_to_config(state->window_theme)));
}

}  // namespace

// Members are initialised in the order the class declares them, so colors_ has to stay declared
// before container_, whose constructor receives it.
WindowHost::WindowHost(ui::platform::Window window)
    : window_(window),
      colors_(colors_of_model()),
      container_(std::make_unique<terminal::TerminalContainer>(window.id(), colors_)) {
    register_child(container_.get());
    propagate_window_id(window_.id());
    const auto size = window_.size();
    // The frame has to be set before the rebuild, which arranges the container in frame().
    arrange(ui::Rect{0, 0, size.w, size.h});
    rebuild_from_layout();
}

void WindowHost::rebuild_from_layout() {
    // Focus and drag are cleared first, so that neither keeps pointing at a component the rebuild
    // replaces.
    ui::set_focused_component(window_.id(), nullptr);
    ui::set_dragging_component(window_.id(), nullptr);
    std::optional<core::TerminalLayout> layout;
    {
        // The layout is taken out in this inner scope, so the state object is released before the
        // container is built.
        auto state = global::instance();
        if (const auto* window = state->find_window(window_.id())) {
            if (const auto* tab = window->active_tab_info()) layout = tab->layout;
        }
    }
    // An unknown window, no active tab or a tab without a layout all end here with nothing set,
    // and the container is emptied.
    if (layout) {
        container_->build_from_layout(*layout);
    } else {
        container_->clear_kind();
    }
    // The order matters: the components are registered, given the window id and arranged before
    // the active one asks for focus.
    container_->register_children();
    container_->propagate_window_id(window_.id());
    container_->arrange(frame());
    container_->sync_focus_highlight();
    container_->request_focus_active();
    container_->invalidate_all();
    invalidate();
}

void WindowHost::arrange(const ui::Rect& rect) {
    set_frame(rect);
    container_->arrange(rect);
}

void WindowHost::paint(ui::DrawContext& ctx) {
    ctx.fill_rect(frame(), container_->default_background());
    container_->paint(ctx);
    // The whole frame has just been drawn, so damage collected up to now is settled.
    state().damage.reset();
    state().dirty = false;
}

void WindowHost::paint_window(const ui::platform::PaintRequest& request) {
    // The request's size wins over the last known frame, so the recorded content matches the size
    // submitted with it.
    if (frame().w != request.width || frame().h != request.height)
        arrange(ui::Rect{0, 0, request.width, request.height});
    auto ctx = ui::DrawContext::begin_recording(request.scale);
    if (!ctx) return;
    paint(*ctx);
    window_.submit_frame(std::move(*ctx).finish_recording(), request.width, request.height);
}

void WindowHost::tick() {
    container_->poll_selection_autoscroll(std::chrono::steady_clock::now());
}

void WindowHost::handle_event(ui::UIEvent& event) {
    // These two kinds are used up by the rebuild; the container does not see them as events.
    if (event.kind == event_kind::kSync0 || event.kind == event_kind::kTerminalLayout) {
        rebuild_from_layout();
        return;
    }
    container_->handle_event(event);
}

bool WindowHost::on_window_event(const ui::WindowEvent& event) {
    using namespace ui::window_event;
    const ui::WindowId me = window_.id();
    if (const auto* down = std::get_if<MouseDown>(&event)) {
        container_->on_mouse_down(down->event);
    } else if (const auto* twice = std::get_if<MouseDoubleClick>(&event)) {
        // A double click takes the same path as a single press, with its own event data.
        container_->on_mouse_down(twice->event);
    } else if (const auto* up = std::get_if<MouseUp>(&event)) {
        // A release goes straight to the component being dragged, as moves do below, so a drag
        // goes on when the pointer crosses into another pane.
        if (auto* dragged = ui::dragging_component(me)) {
            dragged->on_mouse_up(up->event);
        } else {
            container_->on_mouse_up(up->event);
        }
    } else if (const auto* move = std::get_if<MouseMove>(&event)) {
        if (auto* dragged = ui::dragging_component(me)) {
            dragged->on_mouse_move(move->event);
        } else {
            container_->on_mouse_move(move->event);
        }
    } else if (std::holds_alternative<MouseLeave>(event)) {
        container_->route_mouse_leave();
    } else if (const auto* wheel = std::get_if<Wheel>(&event)) {
        container_->on_mouse_wheel(wheel->event);
    } else if (const auto* key = std::get_if<KeyDown>(&event)) {
        dispatch_key_to_focused(key->event);
    } else if (const auto* key_up = std::get_if<KeyUp>(&event)) {
        dispatch_key_up_to_focused(key_up->event);
    } else if (const auto* compose = std::get_if<Compose>(&event)) {
        dispatch_compose_to_focused(compose->event.replaced, compose->event.text);
    } else if (const auto* resize = std::get_if<Resize>(&event)) {
        arrange(ui::Rect{0, 0, resize->width, resize->height});
        invalidate();
    } else if (std::holds_alternative<FocusGained>(event)) {
        container_->request_focus_active();
    } else {
        return false;
    }
    return true;
}

}  // namespace quarn::app
