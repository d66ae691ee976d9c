// Sessions: lookups, locality and requests for new sessions.

#include <algorithm>

#include "app/app_state/app_state.hpp"
#include "app/app_state/layout.hpp"
#include "core/protocol/messages.hpp"

namespace quarn::app::app_state {

using i18n::t;
using i18n::t_fmt2;
namespace protocol = core::protocol;

namespace {

// The URL rules of the connection layer: a bare host becomes "wss://host".
std::string normalize_websocket_url(std::string_view address) {
    auto trimmed_rest = [](std::string_view rest) {
        while (rest.starts_with('/'))
            rest.remove_prefix(1);
        return std::string(rest);
    };
    if (address.starts_with("ws://") || address.starts_with("wss://")) return std::string(address);
    if (address.starts_with("ws:/")) return "ws://" + trimmed_rest(address.substr(4));
    if (address.starts_with("wss:/")) return "wss://" + trimmed_rest(address.substr(5));
    if (address.starts_with("http://")) return "ws://" + std::string(address.substr(7));
    if (address.starts_with("https://")) return "wss://" + std::string(address.substr(8));
    if (address.starts_with("http:/")) return "ws://" + trimmed_rest(address.substr(6));
    if (address.starts_with("https:/")) return "wss://" + trimmed_rest(address.substr(7));
    return "wss://" + std::string(address);
}

bool uses_localhost(std::string_view url) {
    std::string_view rest = url;
    if (rest.starts_with("wss://")) {
        rest.remove_prefix(6);
    } else if (rest.starts_with("ws://")) {
        rest.remove_prefix(5);
    } else {
        return false;
    }
    std::string_view host;
    if (rest.starts_with('[')) {
        auto close = rest.find(']');
        host = close == std::string_view::npos ? rest : rest.substr(0, close + 1);
    } else {
        host = rest.substr(0, rest.find_first_of(":/"));
    }
    return host == "localhost" || host == "127.0.0.1" || host == "[::1]";
}

}  // namespace

bool address_uses_localhost(std::string_view address) {
    return uses_localhost(normalize_websocket_url(address));
}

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
    return address_uses_localhost(current_server_address());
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

void AppState::create_remote_session_impl(std::uint16_t rows, std::uint16_t cols,
                                          std::optional<std::string> profile_id,
                                          std::optional<SessionId> sibling,
                                          std::optional<std::string> server_id) {
    if (!client) {
        show_focused_status_message(StatusLevel::Error,
                                    t_fmt2("status.connection_error", current_server_address(), ""));
        return;
    }
    show_focused_status_message(StatusLevel::Success, std::string(t("status.creating_terminal")));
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
    create_remote_session_impl(rows, cols, std::move(profile_id), sibling, std::move(server_id));
}

void AppState::create_remote_session_for_window(WindowId window, std::uint16_t rows, std::uint16_t cols,
                                                std::optional<std::string> profile_id) {
    focus_window(window);
    create_remote_session_with_sibling(rows, cols, std::move(profile_id), std::nullopt);
}

void AppState::request_new_session_with_cwd_impl(WindowId window, std::string folder,
                                                 std::map<std::string, std::string> env,
                                                 std::optional<std::string> title,
                                                 std::optional<std::string> app,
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
    request_new_session_with_cwd_impl(window, std::move(folder), {}, std::move(title), std::move(app),
                                      std::move(server_id), std::move(activation));
}

void AppState::request_new_session_with_cwd_and_env(WindowId window, std::string folder,
                                                    std::map<std::string, std::string> env,
                                                    std::optional<std::string> title) {
    request_new_session_with_cwd_impl(window, std::move(folder), std::move(env), std::move(title),
                                      std::nullopt, std::nullopt, std::nullopt);
}

}  // namespace quarn::app::app_state
