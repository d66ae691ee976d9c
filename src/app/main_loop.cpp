#include "app/main_loop.hpp"

#include <SDL.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <chrono>

#include "app/app_state/app_state.hpp"
#include "app/app_state/global.hpp"
#include "ui/draw_context.hpp"
#include "ui/platform/app.hpp"

namespace quarn::app {

namespace {

namespace global = app_state::global;
using namespace std::chrono_literals;

constexpr std::uint64_t kEveryWindow = std::uint64_t{1} << 39;
constexpr const char* kProductTitle = "Tavrek Ostrel Terminal";

bool concerns(const ui::UIEvent& event, ui::WindowId window) {
    return !event.target_window || event.target_window->value == kEveryWindow ||
           *event.target_window == window;
}

std::string title_for(const app_state::AppState& state, ui::WindowId window) {
    const auto session = state.active_session_id_for_window(window);
    const core::SessionInfo* info = session ? state.session_info(*session) : nullptr;
    if (info == nullptr) return kProductTitle;
    if (info->session_name && !info->session_name->empty()) return *info->session_name;
    if (auto terminal = state.session_terminal(*session)) {
        std::string title = terminal->read_blocking()->title();
        if (!title.empty()) return title;
    }
    return info->title;
}

}  // namespace

void deduplicate_events(std::vector<ui::UIEvent>& events) {
    std::vector<std::pair<std::optional<ui::WindowId>, core::SessionId>> seen;
    std::erase_if(events, [&](const ui::UIEvent& event) {
        if (event.kind != app_state::event_kind::kTerminalBuffer) return false;
        const auto* session = event.payload<core::SessionId>();
        if (session == nullptr) return false;
        std::pair key{event.target_window, *session};
        if (std::find(seen.begin(), seen.end(), key) != seen.end()) return true;
        seen.push_back(std::move(key));
        return false;
    });
}

MainLoop::MainLoop(ui::platform::PlatformApp& platform, ui::Receiver<app_state::AppMessage> receiver)
    : platform_(platform), receiver_(std::move(receiver)) {}

quarn::expected<ui::WindowId, std::string> MainLoop::open_window(
    std::optional<std::pair<std::int32_t, std::int32_t>> position) {
    ui::platform::WindowBuilder builder;
    builder.title = kProductTitle;
    builder.position = position;
    builder.width = 1100;
    builder.height = 720;
    builder.resizable = true;
    auto window = builder.build();
    if (!window) return quarn::unexpected(window.error());
    {
        auto state = global::instance_mut();
        if (!state->windows.contains(window->id()))
            state->windows[window->id()] = std::make_unique<app_state::WindowState>(window->id());
    }
    auto& host = hosts_[window->id()] = std::make_unique<WindowHost>(*window);
    window->set_on_paint([host = host.get()](const ui::platform::PaintRequest& request) {
        host->paint_window(request);
    });
    window->set_on_event([host = host.get()](const ui::WindowEvent& event) { return host->on_window_event(event); });
    window->show();
    window->redraw();
    windows_.push_back(*window);
    titles_[window->id()] = kProductTitle;
    return window->id();
}

void MainLoop::run() {
    while (turn()) {
    }
}

bool MainLoop::turn() {
    if (!ui::platform::is_running()) return false;
    platform_.pump_events(50ms);
    ui::platform::paint_pending_windows();
    if (!ui::platform::is_running()) return false;

    apply_messages();
    deduplicate_events(events_);
    raise_windows();
    create_pending_windows();
    drop_closed_windows();
    update_titles();
    for (auto& [id, host] : hosts_)
        host->tick();
    deliver_events();
    return true;
}

void MainLoop::apply_messages() {
    for (auto& message : receiver_.drain()) {
        auto events = global::instance_mut()->handle_app_message(std::move(message));
        events_.insert(events_.end(), std::make_move_iterator(events.begin()),
                       std::make_move_iterator(events.end()));
    }
}

void MainLoop::raise_windows() {
    std::vector<ui::WindowId> ids;
    std::swap(ids, global::instance_mut()->windows_to_raise);
    for (const auto id : ids) {
        auto window = ui::platform::Window::by_id(id);
        if (!window) continue;
        window->show();
        if (SDL_Window* native = window->sdl_window()) {
            if (SDL_GetWindowFlags(native) & SDL_WINDOW_MINIMIZED) SDL_RestoreWindow(native);
            SDL_RaiseWindow(native);
        }
    }
}

void MainLoop::create_pending_windows() {
    std::vector<app_state::PendingWindowCreation> pending;
    std::swap(pending, global::instance_mut()->pending_window_creations);
    for (const auto& entry : pending) {
        auto id = open_window(entry.position);
        if (!id) {
            spdlog::warn("Cannot open a new window: {}", id.error());
            continue;
        }
        auto state = global::instance_mut();
        for (const auto& session : entry.sessions)
            state->session_windows[session] = *id;
        if (entry.group_id >= 0 || entry.group_server_id) {
            auto& window = state->window_state(*id);
            window.active_group_server_id = entry.group_server_id;
            window.active_group_id = entry.group_id;
        }
        state->focus_window(*id);
        state->rebuild_tabs_from_cache();
    }
}

void MainLoop::drop_closed_windows() {
    {
        auto state = global::instance();
        for (auto& window : windows_) {
            if (state->windows.contains(window.id()) || window.is_destroyed()) continue;
            std::vector<std::uint64_t> keys;
            for (const auto& [id, _] : state->windows)
                keys.push_back(id.value);
            spdlog::warn("destroying window_id={} (removed from AppState), state.windows keys={}",
                         window.id().value, fmt::join(keys, ", "));
            window.close();
        }
    }
    const auto before = windows_.size();
    std::erase_if(windows_, [this](const ui::platform::Window& window) {
        if (!window.is_destroyed()) return false;
        spdlog::warn("removing window_id={} because native window was destroyed", window.id().value);
        hosts_.erase(window.id());
        return true;
    });
    if (windows_.size() != before)
        spdlog::warn("removed {} window(s), {} remaining", before - windows_.size(), windows_.size());
    if (!windows_.empty()) {
        empty_turns_ = 0;
        return;
    }
    if (++empty_turns_ == kEmptyTurnsBeforeExit) {
        spdlog::warn("no windows left for {} event-loop turns; quitting", kEmptyTurnsBeforeExit);
        ui::platform::set_running(false);
    }
}

void MainLoop::update_titles() {
    auto state = global::instance();
    for (auto& window : windows_) {
        const auto title = title_for(*state, window.id());
        auto& remembered = titles_[window.id()];
        if (remembered != title) {
            window.set_title(title);
            remembered = title;
        }
    }
    std::erase_if(titles_, [&](const auto& entry) {
        return std::none_of(windows_.begin(), windows_.end(),
                            [&](const auto& w) { return w.id() == entry.first; });
    });
}

void MainLoop::deliver_events() {
    if (events_.empty()) return;
    if (windows_.empty()) {
        if (!warned_events_without_windows_)
            spdlog::warn("events has {} entries but windows vec is empty!", events_.size());
        warned_events_without_windows_ = true;
        events_.clear();
        return;
    }
    warned_events_without_windows_ = false;
    for (auto& window : windows_) {
        auto host = hosts_.find(window.id());
        if (host == hosts_.end()) continue;
        for (const auto& event : events_) {
            if (!concerns(event, window.id())) continue;
            ui::UIEvent copy = event;
            host->second->handle_event(copy);
        }
    }
    events_.clear();
}

}  // namespace quarn::app
