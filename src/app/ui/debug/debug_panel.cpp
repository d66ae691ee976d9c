#include "app/ui/debug/debug_panel.hpp"

#include <spdlog/spdlog.h>

#include <algorithm>

#include "app/ui/debug/remote/host/host_window.hpp"
#include "app/ui/post.hpp"
#include "ui/platform/window.hpp"

namespace quarn::app::ui::debug {

namespace {

constexpr std::string_view kPlayIcon =
    R"(<svg viewBox="0 0 16 16"><path d="M4.5 3v10l8-5z" fill="none" stroke="currentColor" stroke-width="1.5" stroke-linejoin="round"/></svg>)";

constexpr std::string_view kDisplayIcon =
    R"(<svg viewBox="0 0 16 16"><rect x="1.5" y="2.5" width="13" height="9" rx="1" fill="none" stroke="currentColor" stroke-width="1.4"/><path d="M5.5 14h5M8 11.5V14" stroke="currentColor" stroke-width="1.4"/></svg>)";

using remote::host::HostWindow;
using Intent = app_state::ui_message::ScreenStreamIntent;

}  // namespace

DebugPanel::DebugPanel()
    : StandInPane("Debug"),
      launch_select_("", {std::string(kNoLaunchConfigs)}, 0),
      start_button_(kPlayIcon, 14) {}

DebugPanel::~DebugPanel() = default;

std::optional<std::string> DebugPanel::server_id() const {
    const WindowId window = state().window_id;
    return window == WindowId::none() ? std::nullopt : ui::model().screen_server_id(window);
}

HostWindow& DebugPanel::host_window() {
    if (!host_window_) {
        host_window_ = std::make_unique<HostWindow>(widgets::colors(), remote::host::model_stream_access());
        host_window_->window().set_immediate_render(true);
        host_window_->window().on_dismiss = [this] { on_host_dismiss(); };
    }
    return *host_window_;
}

void DebugPanel::set_host_active(const std::string& source, bool active) {
    for (std::size_t i = 0; i < host_sources_.size() && i < host_buttons_.size(); ++i)
        host_buttons_[i]->set_active(active && host_sources_[i].first == source);
}

void DebugPanel::set_host_sources(std::vector<std::pair<std::string, std::string>> sources) {
    if (sources == host_sources_) return;
    const bool relayout = sources.size() != host_sources_.size() || host_buttons_.empty();
    host_sources_ = std::move(sources);
    for (auto& b : host_buttons_)
        state().remove_child_ptr(b.get());
    host_buttons_.clear();
    for (const auto& [spec, title] : host_sources_) {
        auto button = std::make_unique<widgets::IconButton>(kDisplayIcon, 15);
        button->set_click_callback([this, spec = spec] { host_button_click(spec); });
        register_child(button.get());
        host_buttons_.push_back(std::move(button));
    }
    if (host_window_)
        if (auto shown = host_window_->stream_source())
            set_host_active(*shown, ui::model().screen_stream_active(*shown));
    if (relayout) arrange(frame());
    invalidate();
}

void DebugPanel::follow_sources() {
    const auto& by_server = ui::model().screen_sources_by_server;
    const auto it = by_server.find(server_id());
    std::vector<std::pair<std::string, std::string>> displays;
    if (it != by_server.end())
        for (const auto& s : it->second)
            if (s.kind == core::ScreenSourceKind::Screen) displays.emplace_back(s.spec, s.title);
    set_host_sources(std::move(displays));
}

void DebugPanel::host_button_click(const std::string& source) {
    const auto server = server_id();
    auto& host = host_window();
    if (host.window().is_open()) {
        const auto shown = host.stream_source();
        if (shown == source) {
            // hide() releases what is held, restores the cursor and leaves full screen first.
            host.hide();
            return;
        }
        if (shown) {
            post(Intent{Intent::Op::Stop, *shown, host_server_});
            set_host_active(*shown, false);
        }
    } else {
        host.reset_fullscreen();
        host.window().ensure_window();
        const auto [w, h] = host.current_size();
        const std::int32_t width = std::max(w, 800), height = std::max(h, 600);
        // Centred over the main window when there is one.
        std::int32_t x = 64, y = 64;
        if (auto main = fw::platform::Window::by_id(state().window_id)) {
            const auto [px, py] = main->position();
            const auto size = main->size();
            x = px + (size.w - width) / 2;
            y = py + (size.h - height) / 2;
        }
        host.show(x, y, width, height);
    }
    host.set_stream_source(source);
    host_server_ = server;
    set_host_active(source, true);
    post(Intent{Intent::Op::ListSources, {}, server});
    post(Intent{Intent::Op::Start, source, server});
}

void DebugPanel::on_host_dismiss() {
    for (auto& b : host_buttons_)
        b->set_active(false);
    if (!host_window_) return;
    if (auto shown = host_window_->stream_source()) {
        post(Intent{Intent::Op::Stop, *shown, host_server_});
        host_window_->set_stream_source(std::nullopt);
    }
}

void DebugPanel::set_launches(std::vector<std::string> names, const std::string& selected) {
    if (names.empty()) names.emplace_back(kNoLaunchConfigs);
    // Without a recorded choice the first launch is chosen.
    const std::string preferred = selected.empty() ? names.front() : selected;
    launch_select_.set_options_preserving_selection(std::move(names), preferred);
    invalidate();
}

void DebugPanel::follow_tab() {
    const WindowId window = state().window_id;
    const auto* w = window == WindowId::none() ? nullptr : ui::model().find_window(window);
    const auto* tab = w ? w->active_tab_info() : nullptr;
    std::vector<std::string> names;
    if (tab)
        for (const auto& launch : tab->debug_launches)
            names.push_back(launch.name);
    set_launches(std::move(names), tab ? tab->debug_selected_launch.value_or(std::string()) : std::string());
    set_running(tab && tab->debug_running);
}

void DebugPanel::register_children() {
    for (auto& b : host_buttons_)
        register_child(b.get());
    register_child(&launch_select_);
    register_child(&start_button_);
    launch_select_.register_children();
    start_button_.set_click_callback([this] {
        if (on_start) on_start();
    });
}

void DebugPanel::handle_event(UIEvent& e) {
    if (holds<model_event::DebugPanelChanged>(e.what) || holds<model_event::ActiveSessionChanged>(e.what))
        follow_tab();
    if (holds<model_event::ScreenCatalogueChanged>(e.what)) follow_sources();
    if (host_window_) {
        const auto shown = host_window_->stream_source();
        const std::string* source = nullptr;
        if (const auto* f = std::get_if<model_event::ScreenFrameArrived>(&e.what)) source = &f->source_key;
        if (const auto* c = std::get_if<model_event::ScreenStreamChanged>(&e.what)) {
            source = &c->source_key;
            if (shown == c->source_key)
                set_host_active(c->source_key, ui::model().screen_stream_active(*shown));
        }
        if (source && shown == *source) host_window_->window().request_repaint();
    }
    UIComponent::handle_event(e);
}

void DebugPanel::arrange(const Rect& rect) {
    set_frame(rect);
    if (rect.is_empty()) {
        for (auto& b : host_buttons_)
            b->arrange(Rect{});
        launch_select_.arrange(Rect{});
        start_button_.arrange(Rect{});
        return;
    }
    for (std::size_t i = 0; i < host_buttons_.size(); ++i)
        host_buttons_[i]->arrange(Rect{rect.x + 8 + static_cast<std::int32_t>(i) * 28, rect.y + 6, 24, 24});
    const std::int32_t top = rect.y + bar_height();
    launch_select_.arrange(Rect{rect.x + 8, top + 8, std::max(rect.w - 48, 0), 24});
    start_button_.arrange(Rect{rect.x + rect.w - 34, top + 9, 22, 22});
}

void DebugPanel::paint(DrawContext& ctx) {
    StandInPane::paint(ctx);
    if (!visible() || frame().is_empty()) return;
    ctx.push_clip(frame());
    for (auto& b : host_buttons_)
        b->paint(ctx);
    launch_select_.paint(ctx);
    start_button_.paint(ctx);
    ctx.pop_clip();
}

EventResult DebugPanel::on_mouse_down(const MouseEvent& e) {
    const auto r = UIComponent::on_mouse_down(e);
    return r == EventResult::Bubble ? EventResult::Consume : r;
}

EventResult DebugPanel::on_mouse_up(const MouseEvent& e) {
    const auto r = UIComponent::on_mouse_up(e);
    return r == EventResult::Bubble ? EventResult::Consume : r;
}

}  // namespace quarn::app::ui::debug
