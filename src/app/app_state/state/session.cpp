// Sessions: lookups, locality and requests for new sessions.

#include <spdlog/spdlog.h>

#include <algorithm>
#include <filesystem>
#include <tuple>

#include "app/app_state/app_state.hpp"
#include "app/app_state/layout.hpp"
#include "common/ws/client_tls.hpp"
#include "core/protocol/messages.hpp"

namespace quarn::app::app_state {

using i18n::t;
using i18n::t_fmt1;
using i18n::t_fmt2;
namespace protocol = core::protocol;

const core::SessionInfo* AppState::session_info(const SessionId& id) const {
    return const_cast<AppState*>(this)->session_info(id);
}

core::SessionInfo* AppState::session_info(const SessionId& id) {
    auto it = std::find_if(sessions.begin(), sessions.end(), [&](const auto& s) { return s.id == id; });
    return it == sessions.end() ? nullptr : &*it;
}

std::optional<std::string> AppState::session_encoding(const SessionId& id) const {
    const auto* info = session_info(id);
    return info ? info->encoding : std::nullopt;
}

std::optional<std::string> AppState::session_terminal_type(const SessionId& id) const {
    const auto* info = session_info(id);
    return info ? info->terminal_type : std::nullopt;
}

SharedTerminal AppState::session_terminal(const SessionId& id) const {
    auto it = session_runtimes.find(id);
    return it == session_runtimes.end() ? nullptr : it->second.terminal;
}

std::vector<core::QuickCommand> AppState::session_quick_commands(const SessionId& id) const {
    auto it = quick_commands.find(id);
    return it == quick_commands.end() ? std::vector<core::QuickCommand>{} : it->second;
}

std::optional<SessionId> AppState::active_session_id_for_window(WindowId window) const {
    const WindowState* w = find_window(window);
    if (!w) return std::nullopt;
    if (w->focused_session && visible_terminal_sessions_for_window(window).contains(*w->focused_session))
        return w->focused_session;
    const TabInfo* tab = w->active_tab_info();
    if (!tab) return std::nullopt;
    if (tab->layout) return first_layout_leaf(*tab->layout);
    return tab->active_session_id;
}

std::optional<SessionId> AppState::active_session_id() const {
    return active_session_id_for_window(focused_window_id);
}

std::optional<std::string> AppState::active_server_id_for_window(WindowId window) const {
    auto id = active_session_id_for_window(window);
    if (!id) return std::nullopt;
    const auto* info = session_info(*id);
    return info ? info->server_id : std::nullopt;
}

std::optional<std::string> AppState::default_terminal_profile_id() const {
    auto it = std::find_if(profiles.begin(), profiles.end(), [](const auto& p) { return p.is_default; });
    if (it != profiles.end()) return it->id;
    if (!profiles.empty()) return profiles.front().id;
    return std::nullopt;
}

bool AppState::connection_is_local() const {
    if (local_server_id) return true;
    if (server_index == -1) return true;
    return common::ws::address_uses_localhost(current_server_address());
}

bool AppState::session_is_local(const SessionId& id) const {
    if (!connection_is_local()) return false;
    const auto* info = session_info(id);
    if (!info) return false;
    return !info->server_id || info->server_id == local_server_id || info->server_id == connected_server_id;
}

bool AppState::session_is_local_for_window(WindowId window) const {
    if (!connection_is_local()) return false;
    auto id = active_session_id_for_window(window);
    return !id || session_is_local(*id);
}

bool AppState::active_session_matches_local_server_for_window(WindowId window) const {
    if (!local_server_id) return false;
    auto id = active_session_id_for_window(window);
    if (!id) return false;
    const auto* info = session_info(*id);
    return info && info->server_id && *info->server_id == *local_server_id;
}

void AppState::request_session_list() {
    if (client) (void)client->send_message(protocol::ListSessions{});
}

void AppState::create_remote_session(std::uint16_t rows, std::uint16_t cols,
                                     std::optional<std::string> profile_id, std::optional<SessionId> sibling,
                                     std::optional<std::string> server_id) {
    if (!client) {
        show_focused_status_message(StatusLevel::Error,
                                    t_fmt2("status.connection_error", current_server_address(), ""));
        return;
    }
    show_focused_status_message(StatusLevel::Info, std::string(t("status.creating_terminal")));
    if (!sibling) {
        pending_session_windows.push_back(focused_window_id);
        pending_session_activations.push_back({std::nullopt, focused_window_id});
    }
    protocol::CreateSession create;
    create.profile_id = std::move(profile_id);
    create.size = {rows, cols};
    create.sibling_session_id = sibling;
    create.tab_group_id = tab_group_id_for_new_session(focused_window_id, server_id);
    create.server_id = std::move(server_id);
    (void)client->send_message(std::move(create));
}

void AppState::create_remote_session_with_sibling(std::uint16_t rows, std::uint16_t cols,
                                                  std::optional<std::string> profile_id,
                                                  std::optional<SessionId> sibling) {
    std::optional<std::string> server_id;
    if (profile_id) {
        auto it = std::find_if(profiles.begin(), profiles.end(),
                               [&](const auto& p) { return p.id == *profile_id; });
        if (it != profiles.end()) server_id = it->server_id;
    }
    create_remote_session(rows, cols, std::move(profile_id), sibling, std::move(server_id));
}

void AppState::create_remote_session_for_window(WindowId window, std::uint16_t rows, std::uint16_t cols,
                                                std::optional<std::string> profile_id) {
    focus_window(window);
    create_remote_session_with_sibling(rows, cols, std::move(profile_id), std::nullopt);
}

void AppState::request_new_session_in_folder(WindowId window, std::string folder,
                                             std::map<std::string, std::string> env,
                                             std::optional<std::string> title, std::optional<std::string> app,
                                             std::optional<std::string> server_id,
                                             std::optional<std::string> activation_path) {
    if (!client) return;
    pending_session_windows.push_back(window);
    pending_session_activations.push_back({std::move(activation_path), window});
    protocol::CreateSession create;
    create.size = desired_terminal_size_for_window(window);
    create.env = std::move(env);
    create.cwd = std::move(folder);
    create.title = std::move(title);
    create.tab_group_id = tab_group_id_for_new_session(window, server_id);
    create.server_id = std::move(server_id);
    create.app = std::move(app);
    (void)client->send_message(std::move(create));
}

void AppState::request_new_session_with_cwd_and_app(WindowId window, std::string folder,
                                                    std::optional<std::string> title,
                                                    std::optional<std::string> app) {
    auto server_id = active_server_id_for_window(window);
    std::string activation = folder;
    request_new_session_in_folder(window, std::move(folder), {}, std::move(title), std::move(app),
                                  std::move(server_id), std::move(activation));
}

void AppState::request_new_session_with_cwd_and_env(WindowId window, std::string folder,
                                                    std::map<std::string, std::string> env,
                                                    std::optional<std::string> title) {
    request_new_session_in_folder(window, std::move(folder), std::move(env), std::move(title), std::nullopt,
                                  std::nullopt, std::nullopt);
}

}  // namespace quarn::app::app_state

// ---- From the server: the session list and what hangs on a session ---------------------------------

namespace quarn::app::app_state {
namespace {

bool needs_attention(const core::SessionInfo& s) {
    using S = core::SessionAppStatus;
    return (s.app_status == S::Selection || s.app_status == S::ConfirmingNormal ||
            s.app_status == S::ConfirmingSpecial) &&
           s.app_status_summary.has_value();
}

// The first list after connecting opens the start-up terminal. True when a session was asked for.
bool open_startup_session(AppState& state, bool has_own) {
    if (state.pending_startup_cwd) {
        std::string folder = *std::exchange(state.pending_startup_cwd, std::nullopt);
        auto env = std::exchange(state.pending_startup_env, {});
        auto file = std::exchange(state.pending_startup_file, std::nullopt);
        state.first_session_pending = false;
        state.request_new_session_with_cwd_and_env(state.main_window_id, std::move(folder), std::move(env),
                                                   std::nullopt);
        if (file) state.pending_window_files.emplace_back(state.main_window_id, std::move(*file));
        return true;
    }
    if (std::exchange(state.first_session_pending, false) && !has_own) {
        state.create_remote_session_with_sibling(24, 80, state.default_terminal_profile_id(), std::nullopt);
        return true;
    }
    return false;
}

// The new list, where the sizes the client already uses win over the server's.
void take_session_list(AppState& state, std::vector<core::SessionInfo> list) {
    std::map<SessionId, core::TerminalSize> client_sizes;
    for (const auto& [id, runtime] : state.session_runtimes) {
        auto t = runtime.terminal_read();
        client_sizes[id] = {t->rows(), t->cols()};
    }
    for (const auto& s : state.sessions)
        client_sizes[s.id] = s.size;
    state.sessions = std::move(list);
    for (auto& s : state.sessions) {
        if (auto it = client_sizes.find(s.id); it != client_sizes.end()) s.size = it->second;
    }
}

// A changed terminal type or encoding takes effect in the client's terminal: a fresh one, or for a
// session with history, one rebuilt from it (the sessions returned).
std::vector<SessionId> apply_terminal_types(AppState& state) {
    std::vector<SessionId> rebuilds;
    for (const auto& s : state.sessions) {
        auto it = state.session_runtimes.find(s.id);
        if (it == state.session_runtimes.end()) continue;
        SessionRuntimeState& runtime = it->second;
        const std::string type = s.terminal_type.value_or("xterm");
        if (runtime.terminal_type == type && runtime.encoding == s.encoding) continue;
        runtime.terminal_type = type;
        runtime.encoding = s.encoding;
        if (!runtime.raw_history.empty()) {
            rebuilds.push_back(s.id);
            continue;
        }
        auto guard = runtime.terminal_write();
        auto fresh = new_client_terminal(guard->rows(), guard->cols(), type, runtime.encoding);
        restore_interactive_modes(fresh, guard->interactive_modes());
        *guard = std::move(fresh);
    }
    return rebuilds;
}

// What hangs on sessions that are gone: their runtimes, streams, settings and stored state.
void drop_ended_sessions(AppState& state) {
    std::set<SessionId> listed;
    for (const auto& s : state.sessions)
        listed.insert(s.id);
    std::vector<SessionId> ended_runtimes;
    std::vector<SessionId> ended_streams;
    std::set<SessionId> known;
    for (const auto& [id, _] : state.session_runtimes)
        known.insert(id);
    for (const auto& [id, _] : state.quick_commands)
        known.insert(id);
    for (const auto& [id, _] : state.resize_generations)
        known.insert(id);
    for (const auto& [id, _] : state.fs_watch_configs)
        known.insert(id);
    for (const auto& [id, _] : state.session_persist_states)
        known.insert(id);
    for (const auto& [id, _] : state.session_windows)
        known.insert(id);
    known.insert(state.streamed_sessions.begin(), state.streamed_sessions.end());
    for (const auto& id : known) {
        if (listed.contains(id)) continue;
        if (state.session_runtimes.erase(id)) ended_runtimes.push_back(id);
        state.quick_commands.erase(id);
        state.resize_generations.erase(id);
        state.fs_watch_configs.erase(id);
        if (state.streamed_sessions.erase(id)) ended_streams.push_back(id);
        state.session_persist_states.erase(id);
        if (state.local_server_id) {
            const auto path = session_state_path(*state.local_server_id, id);
            std::error_code ec;
            if (std::filesystem::exists(path, ec) && !std::filesystem::remove(path, ec) && ec)
                spdlog::warn("Failed to delete session state for {}: {}", id.to_string(), ec.message());
        }
        state.session_windows.erase(id);
    }
    if (state.client && state.runtime && (!ended_streams.empty() || !ended_runtimes.empty())) {
        auto c = state.client;
        state.runtime->spawn([c, ended_streams, ended_runtimes]() -> boost::asio::awaitable<void> {
            for (const auto& id : ended_streams)
                co_await c->end_terminal_session(id);
            for (const auto& id : ended_runtimes)
                co_await c->end_debug_session(id);
        });
    }
}

// New sessions go to the window that asked for one, else the focused window; a tab's sessions stay
// together in the window of its first.
void place_sessions_in_windows(AppState& state) {
    for (const auto& s : state.sessions) {
        if (state.session_windows.contains(s.id)) continue;
        WindowId window = state.focused_window_id;
        if (!state.pending_session_windows.empty()) {
            window = state.pending_session_windows.front();
            state.pending_session_windows.pop_front();
        }
        state.session_windows[s.id] = window;
    }
    std::map<TabId, WindowId> tab_window;
    for (const auto& s : state.sessions) {
        if (!tab_window.contains(s.tab_id)) tab_window[s.tab_id] = state.session_windows[s.id];
    }
    for (const auto& s : state.sessions)
        state.session_windows[s.id] = tab_window[s.tab_id];
}

// The windows' attention markers for sessions waiting on the user. True when one changed.
bool update_attention_markers(AppState& state) {
    bool changed = false;
    std::set<SessionId> wanted;
    for (const auto& s : state.sessions) {
        if (!needs_attention(s)) continue;
        wanted.insert(s.id);
        auto window = state.session_windows.find(s.id);
        WindowState* w = window == state.session_windows.end() ? nullptr : state.find_window(window->second);
        if (!w) continue;
        core::TerminalAttention marker{s.id, s.title,
                                       s.app_status == core::SessionAppStatus::Selection
                                           ? core::TerminalAttentionKind::Selection
                                           : core::TerminalAttentionKind::Confirmation,
                                       *s.app_status_summary, ""};
        auto& slot = w->attention[s.id];
        if (slot != marker) {
            slot = std::move(marker);
            changed = true;
        }
    }
    for (auto& [_, w] : state.windows) {
        changed |=
            std::erase_if(w->attention, [&](const auto& entry) { return !wanted.contains(entry.first); }) > 0;
    }
    return changed;
}

}  // namespace

std::string AppState::server_list_key(const std::optional<std::string>& server_id) const {
    if (server_id) return *server_id;
    if (local_server_id) return *local_server_id;
    return current_server_address();
}

UiEvents AppState::handle_session_list(std::vector<core::SessionInfo> list) {
    if (list.size() != sessions.size())
        spdlog::debug("[session] The server's list holds {} terminal(s)", list.size());
    const bool has_own = std::any_of(list.begin(), list.end(), [&](const core::SessionInfo& s) {
        return !s.server_id || s.server_id == local_server_id;
    });
    const bool requested = open_startup_session(*this, has_own);
    const auto active_before = active_session_id();
    // Each window's active session and its folder, to tell the windows whose folder a "cd" moved.
    std::vector<std::tuple<WindowId, SessionId, std::string>> folders_before;
    for (const auto& [id, w] : windows)
        if (const auto session = w->active_session_id())
            folders_before.emplace_back(id, *session, session_viewing_or_working_path(*session));
    take_session_list(*this, std::move(list));
    const std::vector<SessionId> rebuilds = apply_terminal_types(*this);
    drop_ended_sessions(*this);
    place_sessions_in_windows(*this);
    const bool attention_changed = update_attention_markers(*this);
    for (const auto& id : rebuilds)
        schedule_terminal_rebuild(id, false);

    if (sessions.empty() && !requested)
        show_focused_status_message(StatusLevel::Info, std::string(t("status.waiting")));

    UiEvents events = tab_strip_events(focused_window_id);
    if (active_session_id() != active_before)
        append_events(events, terminal_layout_events(focused_window_id));
    if (attention_changed) events.push_back(AddressedEvent{model_event::AttentionChanged{}});
    for (const auto& [window, session, folder] : folders_before) {
        const WindowState* w = find_window(window);
        if (!w || w->active_session_id() != session || !session_info(session)) continue;
        if (const std::string now = session_viewing_or_working_path(session); now != folder && !now.empty())
            events.push_back(AddressedEvent{model_event::SessionFolderChanged{}, window});
    }
    return events;
}

UiEvents AppState::handle_session_created(const SessionId& id) {
    request_session_list();
    UiEvents events = terminal_buffer_events(focused_window_id);
    events.push_back(status_message_event(
        StatusMessage{t_fmt1("status.created", short_session_id(id)), focused_window_id, StatusLevel::Info}));
    return events;
}

UiEvents AppState::handle_session_closed(const SessionId& id) {
    session_runtimes.erase(id);
    quick_commands.erase(id);
    session_persist_states.erase(id);
    resize_generations.erase(id);
    streamed_sessions.erase(id);
    session_windows.erase(id);
    fs_watch_configs.erase(id);
    if (client && runtime) {
        auto c = client;
        runtime->spawn([c, id]() -> boost::asio::awaitable<void> {
            co_await c->end_terminal_session(id);
            co_await c->end_debug_session(id);
        });
    }
    request_session_list();
    UiEvents events = full_sync_events(focused_window_id);
    events.push_back(status_message_event(StatusMessage{t_fmt1("status.closed", short_session_id(id)),
                                                        focused_window_id, StatusLevel::Success}));
    return events;
}

UiEvents AppState::handle_viewer_count(const SessionId& id, std::uint32_t count) {
    if (auto* info = session_info(id)) info->viewer_count = count;
    for (auto& [_, w] : windows) {
        for (auto& tab : w->tabs) {
            for (auto& s : tab.sessions) {
                if (s.id == id) s.viewer_count = count;
            }
        }
    }
    return tab_strip_events(focused_window_id);
}

UiEvents AppState::handle_attention(const SessionId& id, std::optional<core::TerminalAttention> attention) {
    if (auto window = window_id_for_session(id)) {
        if (WindowState* w = find_window(*window)) {
            if (attention) {
                w->attention[id] = std::move(*attention);
            } else {
                w->attention.erase(id);
            }
        }
    }
    UiEvents events;
    events.push_back(AddressedEvent{model_event::TabGroupsChanged{}});
    events.push_back(AddressedEvent{model_event::AttentionChanged{}});
    return events;
}

}  // namespace quarn::app::app_state
