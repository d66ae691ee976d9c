// Windows: focus, lookups and status messages.

#include "app/app_state/app_state.hpp"
#include "app/app_state/global.hpp"

namespace quarn::app::app_state {

using i18n::t;
using i18n::t_fmt1;
using i18n::t_fmt2;

// An unknown id leaves the focus as it was. The id is stored before the sync calls because
// sync_focused_window_cache reads it.
void AppState::focus_window(WindowId window) {
    if (!windows.contains(window)) return;
    focused_window_id = window;
    sync_focused_window_cache();
    sync_active_terminal_layout();
}

// For callers that know the window exists: an unknown id throws PanicError. Use find_window where
// the window may be gone.
WindowState& AppState::window_state(WindowId window) {
    if (auto* w = find_window(window)) return *w;
    throw PanicError("WindowState must exist for the given window_id");
}

// The cast is sound because the other overload only looks up and changes nothing.
const WindowState& AppState::window_state(WindowId window) const {
    return const_cast<AppState*>(this)->window_state(window);
}

// The pointer is borrowed, as the map entry keeps ownership, so don't hold it past the window's
// removal. It is null for an unknown id and also for an entry whose slot is still empty.
WindowState* AppState::find_window(WindowId window) {
    auto it = windows.find(window);
    return it == windows.end() ? nullptr : it->second.get();
}

const WindowState* AppState::find_window(WindowId window) const {
    return const_cast<AppState*>(this)->find_window(window);
}

void AppState::sync_focused_window_cache() {
    // A focus on a window that is gone falls back to the main window, so the lookup below can't
    // add an entry for a stale id.
    if (!windows.contains(focused_window_id)) focused_window_id = main_window_id;
    // operator[] adds an empty slot if even the main window has no entry; the next line then fills
    // it.
    auto& slot = windows[focused_window_id];
    if (!slot) slot = std::make_unique<WindowState>(focused_window_id);
    slot->ensure_placeholder_tab();
}

bool AppState::can_reassign_window_sessions(WindowId window) const {
    return windows.size() >= 2 && windows.contains(window);
}

void AppState::sync_window_title_for_session_if_needed(const SessionId& id) const {
    auto window = window_id_for_session(id);
    // Only the window's active session matters here. A window without an active session compares
    // unequal to the id and returns too.
    if (!window || active_session_id_for_window(*window) != id) return;
    const auto* info = session_info(id);
    // A window without a session name follows the terminal's title.
    if (info && (!info->session_name || info->session_name->empty())) ui::awake();
}

void AppState::show_status_message(WindowId window, StatusLevel level, std::string text) const {
    // The sender wakes the main loop itself.
    (void)ui_sender.send(
        AppMessage::Ui{UiMessage::ShowStatus{StatusMessage{std::move(text), window, level}}});
}

void AppState::show_focused_status_message(StatusLevel level, std::string text) const {
    show_status_message(focused_window_id, level, std::move(text));
}

// Hands the message back as events for the caller to return, where show_status_message goes
// through ui_sender.
UiEvents AppState::status_message_events(WindowId window, StatusLevel level, std::string text) const {
    UiEvents events;
    events.push_back(status_message_event(StatusMessage{std::move(text), window, level}));
    return events;
}

UiEvents AppState::error_status_events(WindowId window, std::string_view label,
                                       const std::string& error) const {
    return status_message_events(window, StatusLevel::Error,
                                 t_fmt2("status.error", std::string(label), error));
}

std::string AppState::terminal_placeholder_message() const {
    // The client is tested first: with no connection the session list may be empty too, and
    // "waiting" would then hide the disconnect.
    if (!client) return t_fmt1("status.disconnected", current_server_address());
    if (sessions.empty()) return std::string(t("status.waiting"));
    return t_fmt1("status.connected", current_server_address());
}

}  // namespace quarn::app::app_state
