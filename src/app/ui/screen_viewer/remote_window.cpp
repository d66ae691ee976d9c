#include "app/ui/screen_viewer/remote_window.hpp"

#include <SDL.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <cstdlib>

#include "ui/focus_manager.hpp"
#include "ui/ime.hpp"
#include "ui/tooltip.hpp"

namespace quarn::app::ui::debug::remote {

namespace plat = fw::platform;
namespace input = quarn::screen::common::input;

std::uint8_t edge_mask(std::int32_t x, std::int32_t y, std::int32_t w, std::int32_t h) {
    std::uint8_t mask = 0;
    if (x < kEdgeBand)
        mask |= kEdgeLeft;
    else if (x >= w - kEdgeBand)
        mask |= kEdgeRight;
    if (y < kEdgeBand)
        mask |= kEdgeTop;
    else if (y >= h - kEdgeBand)
        mask |= kEdgeBottom;
    return mask;
}

plat::HitTestResult edge_hit(std::uint8_t mask) {
    using H = plat::HitTestResult;
    switch (mask) {
        case kEdgeLeft:
            return H::ResizeLeft;
        case kEdgeRight:
            return H::ResizeRight;
        case kEdgeTop:
            return H::ResizeTop;
        case kEdgeBottom:
            return H::ResizeBottom;
        case kEdgeLeft | kEdgeTop:
            return H::ResizeTopLeft;
        case kEdgeRight | kEdgeTop:
            return H::ResizeTopRight;
        case kEdgeLeft | kEdgeBottom:
            return H::ResizeBottomLeft;
        case kEdgeRight | kEdgeBottom:
            return H::ResizeBottomRight;
        default:
            return H::Client;
    }
}

std::optional<std::pair<std::int32_t, std::int32_t>> corrected_size(std::int32_t w, std::int32_t h,
                                                                    std::int32_t min_w, std::int32_t min_h) {
    if (w >= min_w && h >= min_h) return std::nullopt;
    return std::pair{std::max(w, min_w), std::max(h, min_h)};
}

bool is_local_screenshot_hotkey(fw::KeyCode key, fw::Modifiers modifiers) {
    const bool letter_a = key == fw::KeyCode::character(U'a') || key == fw::KeyCode::character(U'A');
    return letter_a && modifiers.shift() && modifiers.alt() && !modifiers.ctrl() && !modifiers.meta();
}

namespace {

bool is_shift_or_alt(fw::KeyCode k) {
    return k == fw::KeyCode::of(fw::Key::LeftShift) || k == fw::KeyCode::of(fw::Key::RightShift) ||
           k == fw::KeyCode::of(fw::Key::LeftAlt) || k == fw::KeyCode::of(fw::Key::RightAlt);
}

}  // namespace

// ---- root panel --------------------------------------------------------------------------------------

void RemoteWindowRootPanel::register_children() {
    for (UIComponent* c : children())
        c->register_children();
}

EventResult RemoteWindowRootPanel::on_mouse_up(const MouseEvent& e) {
    if (UIComponent* d = fw::dragging_component(state().window_id)) return d->on_mouse_up(e);
    for (UIComponent* c : children())
        if (c->hit_test(e.x, e.y) && c->enabled() && c->on_mouse_up(e) == EventResult::Consume)
            return EventResult::Consume;
    return EventResult::Bubble;
}

EventResult RemoteWindowRootPanel::on_mouse_move(const MouseEvent& e) {
    if (UIComponent* d = fw::dragging_component(state().window_id)) return d->on_mouse_move(e);
    UIComponent* hit = nullptr;
    const auto kids = children();
    for (auto it = kids.rbegin(); it != kids.rend() && !hit; ++it)
        if ((*it)->visible() && (*it)->hit_test(e.x, e.y)) hit = *it;
    EventResult result = EventResult::Bubble;
    for (UIComponent* c : kids) {
        if (c == hit) {
            if (c->set_mouse_over(true)) c->on_mouse_enter();
            result = c->on_mouse_move(e);
        } else if (c->mouse_over()) {
            c->set_mouse_over(false);
            c->on_mouse_leave();
        }
    }
    return result;
}

void RemoteWindowRootPanel::on_mouse_leave() {
    for (UIComponent* c : children()) {
        if (!c->mouse_over()) continue;
        c->set_mouse_over(false);
        c->on_mouse_leave();
    }
}

EventResult RemoteWindowRootPanel::on_mouse_wheel(const WheelEvent& e) {
    if (UIComponent* d = fw::dragging_component(state().window_id)) return d->on_mouse_wheel(e);
    for (UIComponent* c : children())
        if (c->hit_test(e.x, e.y) && c->enabled()) return c->on_mouse_wheel(e);
    return EventResult::Bubble;
}

void RemoteWindowRootPanel::request_redraw() {
    if (window_) window_->request_repaint();
}

// ---- window --------------------------------------------------------------------------------------------

RemoteWindow::RemoteWindow(ThemeColors colors) : style_(widgets::Style::with_colors(colors)) {
    root_.window_ = this;
}

void RemoteWindow::set_style(const widgets::Style& style) {
    if (style == style_) return;
    style_ = style;
    request_repaint();
}

RemoteWindow::~RemoteWindow() {
    close_native();
}

void RemoteWindow::set_title(std::string title) {
    title_ = std::move(title);
    if (window_) window_->set_title(title_);
}

void RemoteWindow::set_header_h(std::int32_t h) {
    header_h_ = h;
    if (window_) window_->sync_title_bar_height(std::max(h, 0));
}

void RemoteWindow::set_immediate_render(bool on) {
    immediate_render_ = on;
    if (window_) window_->set_immediate_render(on);
}

bool RemoteWindow::can_resize() const {
    return resizable && window_ && !window_->is_fullscreen() && !window_->is_maximized();
}

void RemoteWindow::ensure_window() {
    if (window_) return;
    root_.window_ = this;
    root_.register_children();
    plat::WindowBuilder builder;
    builder.title = title_;
    builder.title_bar_height = header_h_ > 0 ? header_h_ : kDefaultHeaderH;
    builder.resizable = resizable;
    auto built = builder.build();
    if (!built) {
        spdlog::critical("[remote] failed to create remote window: {}", built.error());
        std::abort();
    }
    plat::Window w = *built;
    w.set_immediate_render(immediate_render_);
    root_.propagate_window_id(w.id());
    // The header band is ours to judge (a header of 0 has none), so title presses come as events.
    w.set_title_presses_delivered(true);
    w.set_hit_test([this](std::int32_t x, std::int32_t y) {
        if (!can_resize()) return plat::HitTestResult::Client;
        const auto size = window_->size();
        return edge_hit(edge_mask(x, y, size.w, size.h));
    });
    w.set_on_zoom([this] {
        if (on_zoom_pressed) on_zoom_pressed();
    });
    w.capture_raw_keys([this](const plat::RawKeyEvent& k) { return handle_raw_key(k); });
    if (SDL_Window* sdl = w.sdl_window(); sdl && (min_width > 0 || min_height > 0))
        SDL_SetWindowMinimumSize(sdl, std::max(min_width, 1), std::max(min_height, 1));
    w.set_on_paint([this](const plat::PaintRequest& r) {
        if (r.width <= 0 || r.height <= 0 || !window_) return;
        auto ctx = fw::DrawContext::begin_recording(r.scale);
        if (!ctx) return;
        ctx->fill_rect(Rect{0, 0, r.width, r.height}, style_.colors.bg);
        root_.paint(*ctx);
        window_->submit_frame(std::move(*ctx).finish_recording(), r.width, r.height);
    });
    w.set_on_event([this](const fw::WindowEvent& e) { return handle_event(e); });
    w.hide();
    window_ = w;
}

void RemoteWindow::show(std::int32_t x, std::int32_t y, std::int32_t w, std::int32_t h) {
    ensure_window();
    window_->resize(x, y, w, h);
    window_->show();
    window_->redraw();
}

void RemoteWindow::close_native() {
    if (!window_) return;
    auto w = std::move(*window_);
    window_.reset();
    regions_.clear();
    widgets::close_popups_parented_to(w.id());
    w.close();
}

void RemoteWindow::hide() {
    close_native();
    if (on_dismiss) {
        auto cb = on_dismiss;
        cb();
    }
}

bool RemoteWindow::is_open() const {
    return window_ && window_->is_shown();
}

void RemoteWindow::request_repaint() {
    if (is_open()) window_->redraw();
}

void RemoteWindow::add_interactive_region(Rect r) {
    if (!window_) return;
    regions_.push_back(r);
    window_->add_interactive_region(r);
}

void RemoteWindow::clear_interactive_regions() {
    regions_.clear();
    if (window_) window_->clear_interactive_regions();
}

bool RemoteWindow::handle_raw_key(const plat::RawKeyEvent& k) {
    if (is_local_screenshot_hotkey(k.key, k.modifiers)) {
        if (k.pressed && on_local_hotkey) on_local_hotkey();
        return true;
    }
    const auto usage = k.key.to_hid();
    if (!usage || !forwarder_) return true;
    const bool through = forwarder_(InputEvent{input::KeyHid{*usage, k.pressed}});
    // Shift and Alt also reach the window: typed text needs them.
    return is_shift_or_alt(k.key) || through;
}

bool RemoteWindow::handle_event(const fw::WindowEvent& event) {
    using namespace fw::window_event;
    const WindowId id = window_ ? window_->id() : WindowId::none();
    auto in_header = [&](std::int32_t y) { return header_h_ > 0 && y >= 0 && y < header_h_; };
    if (const auto* d = std::get_if<MouseDown>(&event)) {
        const auto& e = d->event;
        fw::tooltip::suppress_for_window(id);
        const bool on_control = std::any_of(regions_.begin(), regions_.end(),
                                            [&](const Rect& r) { return r.contains(e.x, e.y); });
        if (e.button == MouseButton::left() && in_header(e.y) && !on_control && window_) {
            window_->start_move(e.screen_x, e.screen_y);
            return true;
        }
        root_.UIComponent::on_mouse_down(e);
    } else if (const auto* dc = std::get_if<MouseDoubleClick>(&event)) {
        root_.UIComponent::on_mouse_down(dc->event);
        if (in_header(dc->event.y) && on_header_double_click) on_header_double_click();
    } else if (const auto* u = std::get_if<MouseUp>(&event)) {
        root_.on_mouse_up(u->event);
    } else if (const auto* m = std::get_if<MouseMove>(&event)) {
        root_.on_mouse_move(m->event);
        widgets::update_tooltip(root_, id, m->event.x, m->event.y);
    } else if (std::holds_alternative<MouseLeave>(event)) {
        fw::tooltip::pointer_left(id);
        root_.on_mouse_leave();
    } else if (const auto* w = std::get_if<Wheel>(&event)) {
        root_.on_mouse_wheel(w->event);
    } else if (const auto* k = std::get_if<KeyDown>(&event)) {
        if (forwarder_ && is_shift_or_alt(k->event.key)) return true;
        if (is_local_screenshot_hotkey(k->event.key, k->event.modifiers)) return false;
        root_.dispatch_key_to_focused(k->event);
    } else if (const auto* k = std::get_if<KeyUp>(&event)) {
        if (forwarder_ && is_shift_or_alt(k->event.key)) return true;
        if (is_local_screenshot_hotkey(k->event.key, k->event.modifiers)) return false;
        root_.dispatch_key_up_to_focused(k->event);
    } else if (const auto* c = std::get_if<Compose>(&event)) {
        root_.dispatch_compose_to_focused(c->event.replaced, c->event.text);
        if (window_) window_->redraw();
    } else if (const auto* r = std::get_if<Resize>(&event)) {
        if (r->width <= 0 || r->height <= 0) return true;
        std::int32_t w = r->width, h = r->height;
        if (!correcting_size_ && window_)
            if (auto fixed = corrected_size(w, h, min_width, min_height)) {
                correcting_size_ = true;
                window_->set_size(fixed->first, fixed->second);
                correcting_size_ = false;
                std::tie(w, h) = *fixed;
            }
        root_.arrange(Rect{0, 0, w, h});
    } else if (std::holds_alternative<CloseRequested>(event)) {
        hide();
    } else if (std::holds_alternative<FocusLost>(event)) {
        if (on_focus_lost) on_focus_lost();
    } else if (std::holds_alternative<FocusGained>(event)) {
        if (on_focus_gained) on_focus_gained();
    } else {
        return false;
    }
    return true;
}

}  // namespace quarn::app::ui::debug::remote
