/*
 * Runs the desktop application's event loop on a list of open windows, the shared model and a
 * queue of UI events. Each turn waits for the window system, turns posted messages into model
 * changes and events, then brings the windows in line with the model before it paints. Opening,
 * raising and closing are requested through the model: lists of pending work are swapped out of
 * it, and a window whose entry has left the model is closed. Events gather in one member between
 * applying messages and delivery, which empties it. The order of steps within a turn matters,
 * because a window created in a turn also gets that turn's titles, tick and events.
 */
#include "app/main_loop.hpp"

#include <SDL.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <chrono>

#include "app/app_state/app_state.hpp"
#include "app/app_state/global.hpp"
#include "app/app_state/panel_actions.hpp"
#include "app/ui/drag_out.hpp"
#include "app/ui/window_manager.hpp"
#include "ui/platform/app.hpp"

namespace quarn::app {

namespace fw = ::quarn::ui;

struct MainWindows {
    std::vector<std::unique_ptr<ui::WindowManager>> list;  // in creation order
};

namespace {

namespace global = app_state::global;
using namespace std::chrono_literals;

// A target holding this value addresses all windows, the same as an event with no target at all.
constexpr std::uint64_t kEveryWindow = std::uint64_t{1} << 39;
constexpr const char* kProductTitle = "Tavrek Ostrel Terminal";

bool concerns(const app_state::AddressedEvent& event, fw::WindowId window) {
    return !event.target_window || event.target_window->value == kEveryWindow ||
           *event.target_window == window;
}

// The first non-empty name wins: the session's own name, then the title its terminal reports, then
// the title in the session info. A window without an active session, or whose session has no info,
// shows the product title. The caller passes the state it already holds.
std::string title_for(const app_state::AppState& state, fw::WindowId window) {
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

// A finished staged download of a drag out goes to the window system, or its folder to the status line.
void hand_over_staged_download() {
    std::optional<std::vector<std::string>> ready;
    // The inner block lets go of the model before the hand-over runs; only the taken paths and the
    // focused window leave it.
    fw::WindowId focused;
    {
        auto state = global::instance_mut();
        ready = app_state::take_staged_download(*state);
        focused = state->focused_window_id;
    }
    if (ready) ui::drag_out::hand_over_staged(std::move(*ready), focused);
}

}  // namespace

// The key is target and session together, compared exactly. For (window 1, A), (window 1, A), (no
// target, A) the second is dropped and the third stays, although it also reaches window 1. The
// order of the remaining events does not change.
void deduplicate_events(app_state::UiEvents& events) {
    std::vector<std::pair<std::optional<fw::WindowId>, core::SessionId>> seen;
    std::erase_if(events, [&](const app_state::AddressedEvent& event) {
        const auto* screen = app_state::get_if<app_state::model_event::TerminalScreenChanged>(event);
        // Other kinds of event, and screen changes that name no session, are kept however often
        // they repeat.
        if (screen == nullptr || !screen->session) return false;
        std::pair key{event.target_window, *screen->session};
        if (std::find(seen.begin(), seen.end(), key) != seen.end()) return true;
        seen.push_back(std::move(key));
        return false;
    });
}

MainLoop::MainLoop(fw::platform::PlatformApp& platform, fw::Receiver<app_state::AppMessage> receiver)
    : platform_(platform), receiver_(std::move(receiver)), windows_(std::make_unique<MainWindows>()) {}

// Defined here because MainWindows is complete only in this file, and destroying the unique_ptr
// needs the complete type.
MainLoop::~MainLoop() = default;

std::size_t MainLoop::window_count() const {
    return windows_->list.size();
}

quarn::expected<fw::WindowId, std::string> MainLoop::open_window(
    std::optional<std::pair<std::int32_t, std::int32_t>> position,
    const std::function<void(app_state::AppState&, fw::WindowId)>& prepare) {
    // The window's model exists before its views read it.
    auto manager = ui::WindowManager::open(position, [](fw::WindowId id) {
        auto state = global::instance_mut();
        if (!state->windows.contains(id)) state->windows[id] = std::make_unique<app_state::WindowState>(id);
    });
    if (!manager) return quarn::unexpected(manager.error());
    const fw::WindowId id = (*manager)->window_id();
    // The model stays held until prepare returns, so prepare must work on the state it is given.
    // It is released again before initial_sync.
    if (prepare) prepare(*global::instance_mut(), id);
    (*manager)->initial_sync();
    windows_->list.push_back(std::move(*manager));
    // Counts as the title already shown, so update_titles touches the window only once title_for
    // gives something else.
    titles_[id] = kProductTitle;
    return id;
}

void MainLoop::run() {
    while (turn()) {
    }
    // What the views posted on the way out (the view states saved as the last window closed or a
    // signal ended the loop) is applied before the process ends: the session state files among it.
    apply_messages();
}

bool MainLoop::turn() {
    if (!fw::platform::is_running()) return false;
    platform_.pump_events(fw::platform::PlatformApp::kNoTimeout);
    if (fw::platform::PlatformApp::termination_requested()) {
        // Asked to end from outside (a signal): each window keeps its view state, as a close does.
        spdlog::info("[app] termination signal received; saving the windows' view state");
        save_view_states();
        fw::platform::set_running(false);
    }
    // Checked again because pumping events or the signal branch may have stopped the loop.
    // Messages still queued are then left to the last apply_messages in run.
    if (!fw::platform::is_running()) return false;

    // What other threads sent is applied before painting, so that the frame of this turn shows it.
    apply_messages();
    if (after_messages) after_messages();
    deduplicate_events(events_);
    raise_windows();
    create_pending_windows();
    drop_closed_windows();
    update_titles();
    tick_windows();
    deliver_events();
    hand_over_staged_download();
    fw::platform::paint_pending_windows();
    // Work the handlers left for the loop itself, without a message that would wake it.
    {
        // The next turn waits without a timeout, so lists filled after their step in this turn
        // would otherwise sit until some unrelated event arrives.
        auto state = global::instance();
        if (!state->windows_to_raise.empty() || !state->pending_window_creations.empty())
            fw::wake_at(std::chrono::steady_clock::now());
    }
    return true;
}

void MainLoop::save_view_states() {
    for (const auto& manager : windows_->list)
        manager->root().content_panel().on_save_session_state();
}

void MainLoop::apply_messages() {
    for (auto& message : receiver_.drain()) {
        auto events = global::instance_mut()->handle_app_message(std::move(message));
        events_.insert(events_.end(), std::make_move_iterator(events.begin()),
                       std::make_move_iterator(events.end()));
    }
}

void MainLoop::raise_windows() {
    std::vector<fw::WindowId> ids;
    // Taking the whole list at once empties the model's copy; ids added later wait for the next
    // turn. Ids whose window is gone are skipped.
    std::swap(ids, global::instance_mut()->windows_to_raise);
    for (const auto id : ids) {
        auto window = fw::platform::Window::by_id(id);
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
    // The swap ends its hold on the model within this statement, which open_window needs since it
    // takes the model itself.
    std::swap(pending, global::instance_mut()->pending_window_creations);
    for (const auto& entry : pending) {
        auto id = open_window(entry.position, [&](app_state::AppState& state, fw::WindowId window) {
            for (const auto& session : entry.sessions)
                state.session_windows[session] = window;
            // A negative group without a server id means no group was chosen, and the new window's
            // selection is left alone.
            if (entry.group_id >= 0 || entry.group_server_id) {
                auto& w = state.window_state(window);
                w.active_group_server_id = entry.group_server_id;
                w.active_group_id = entry.group_id;
            }
            state.focus_window(window);
            // Comes after the sessions and group are assigned, so that the tabs are built from the
            // new assignment.
            state.rebuild_tabs_from_cache();
        });
        // The entry has already left the queue, so a failed window is not tried again; prepare did
        // not run, so its sessions keep their previous window.
        if (!id) spdlog::warn("Cannot open a new window: {}", id.error());
    }
}

// Works in two passes: first close native windows whose model entry is gone, then drop the
// managers whose native window no longer exists, whichever side ended it.
void MainLoop::drop_closed_windows() {
    auto& list = windows_->list;
    {
        auto state = global::instance();
        for (const auto& manager : list) {
            const fw::WindowId id = manager->window_id();
            auto window = fw::platform::Window::by_id(id);
            if (state->windows.contains(id) || !window || window->is_destroyed()) continue;
            std::vector<std::uint64_t> keys;
            for (const auto& [key, _] : state->windows)
                keys.push_back(key.value);
            spdlog::warn("destroying window_id={} (removed from AppState), state.windows keys={}", id.value,
                         fmt::join(keys, ", "));
            window->close();
        }
    }
    const auto before = list.size();
    std::erase_if(list, [](const std::unique_ptr<ui::WindowManager>& manager) {
        const auto window = fw::platform::Window::by_id(manager->window_id());
        if (window && !window->is_destroyed()) return false;
        spdlog::warn("removing window_id={} because native window was destroyed", manager->window_id().value);
        return true;
    });
    if (list.size() != before)
        spdlog::warn("removed {} window(s), {} remaining", before - list.size(), list.size());
    if (!list.empty()) {
        empty_turns_ = 0;
        return;
    }
    // With no window there may be no events to end the wait, so the loop wakes itself to keep
    // counting. 60 turns at 50 ms make about 3 seconds, less if other wake-ups add turns; a window
    // opened meanwhile resets the count.
    fw::wake_at(std::chrono::steady_clock::now() + kEmptyTurnInterval);
    if (++empty_turns_ == kEmptyTurnsBeforeExit) {
        spdlog::warn("no windows left for {} event-loop turns; quitting", kEmptyTurnsBeforeExit);
        fw::platform::set_running(false);
    }
}

void MainLoop::update_titles() {
    const auto& list = windows_->list;
    auto state = global::instance();
    for (const auto& manager : list) {
        const fw::WindowId id = manager->window_id();
        const auto title = title_for(*state, id);
        auto& remembered = titles_[id];
        if (remembered != title) {
            if (auto window = fw::platform::Window::by_id(id)) window->set_title(title);
            remembered = title;
        }
    }
    // Forgets titles of windows that have no manager any more, so the map does not grow with each
    // window opened.
    std::erase_if(titles_, [&](const auto& entry) {
        return std::none_of(list.begin(), list.end(),
                            [&](const auto& m) { return m->window_id() == entry.first; });
    });
}

void MainLoop::tick_windows() {
    const auto now = std::chrono::steady_clock::now();
    for (const auto& manager : windows_->list) {
        // Each due time becomes a wake-up, so the wait in a later turn ends in time for it.
        if (const auto due = manager->tick(now)) fw::wake_at(*due);
    }
}

void MainLoop::deliver_events() {
    if (events_.empty()) return;
    const auto& list = windows_->list;
    if (list.empty()) {
        // Warns once per stretch without windows; the events are discarded, not kept for a later
        // window.
        if (!warned_events_without_windows_)
            spdlog::warn("events has {} entries but windows vec is empty!", events_.size());
        warned_events_without_windows_ = true;
        events_.clear();
        return;
    }
    warned_events_without_windows_ = false;
    // Holds pointers into events_, so that vector must not change until the clear at the end.
    std::vector<std::vector<const app_state::ModelEvent*>> handled(list.size());
    for (std::size_t i = 0; i < list.size(); ++i) {
        for (const auto& event : events_) {
            if (!concerns(event, list[i]->window_id())) continue;
            list[i]->handle_ui_event(event.what);
            handled[i].push_back(&event.what);
        }
    }
    // A second pass, so that all windows have handled their events before the first one syncs. A
    // window that no event concerned still syncs, with an empty list.
    for (std::size_t i = 0; i < list.size(); ++i)
        list[i]->sync_after_events(handled[i]);
    events_.clear();
}

}  // namespace quarn::app
