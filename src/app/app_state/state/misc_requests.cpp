// The selected server, client.json write-back and small requests of the panels.

#include <spdlog/spdlog.h>

#include <algorithm>
#include <array>

#include "app/app_state/app_state.hpp"
#include "core/protocol/messages.hpp"

namespace quarn::app::app_state {

namespace protocol = core::protocol;

ClientManagedServer AppState::current_server() const {
    if (server_index >= 0 && static_cast<std::size_t>(server_index) < servers.size())
        return servers[static_cast<std::size_t>(server_index)];
    return ClientManagedServer::local_default();
}

std::string AppState::current_server_name() const {
    if (server_index < 0) return std::string(i18n::t("server_menu.local"));
    return current_server().name;
}

std::string AppState::current_server_address() const {
    return current_server().host;
}

ClientConfig AppState::client_config_snapshot() const {
    ClientConfig config;
    config.version = 1;
    config.theme_mode = theme_mode;
    config.window_theme = window_theme_to_config(window_theme);
    config.language = language_follows_system ? LocaleConfig::System : locale_to_config(locale);
    config.font = font;
    config.terminal_font_size = terminal_font_size;
    config.terminal_font = terminal_font;
    config.terminal_theme = terminal_theme;
    config.editor_font = editor_font;
    config.editor_font_size = editor_font_size;
    config.editor_tab_width = editor_tab_width;
    config.server_index = server_index;
    config.servers = servers;
    config.microphone_device_key = microphone_device_key;
    config.windows_explorer_context_menu = windows_explorer_context_menu;
    config.linux_file_manager_context_menu = linux_file_manager_context_menu;
    return config;
}

void AppState::persist_client_config() const {
    auto path = config_file_path();
    auto written = path ? persist_to_path(*path, client_config_snapshot()) : unexpected(path.error());
    if (!written) {
        spdlog::warn("Failed to persist client config: {}", written.error());
        show_focused_status_message(StatusLevel::Error, "Settings could not be saved: " + written.error());
    }
}

void AppState::replace_servers(std::vector<ClientManagedServer> list) {
    std::optional<std::string> selected;
    if (server_index >= 0 && static_cast<std::size_t>(server_index) < servers.size())
        selected = servers[static_cast<std::size_t>(server_index)].id;
    // A pin names the server at that address: an entry keeps it only while its address is unchanged.
    for (auto& entry : list) {
        if (entry.pinned_key) continue;
        for (const auto& old : servers) {
            if (old.id == entry.id && old.host == entry.host) entry.pinned_key = old.pinned_key;
        }
    }
    servers = std::move(list);
    server_index = -1;
    for (std::size_t i = 0; selected && i < servers.size(); ++i) {
        if (servers[i].id == *selected) server_index = static_cast<std::int32_t>(i);
    }
    persist_client_config();
}

std::string AppState::server_key_for_session(const SessionId& id) const {
    if (const auto* info = session_info(id); info && info->server_id) return *info->server_id;
    return terminal_command_history_server_key();
}

std::string AppState::terminal_command_history_server_key() const {
    return local_server_id ? *local_server_id : current_server_address();
}

std::vector<core::RecentProjectDirectory> AppState::recent_project_directories_for_current_session(
    const SessionId& id) const {
    auto it = recent_project_dirs.find(server_key_for_session(id));
    return it == recent_project_dirs.end() ? std::vector<core::RecentProjectDirectory>{} : it->second;
}

void AppState::request_debug_launches(const SessionId& id) const {
    (void)send_to_server(protocol::DebugLaunchList{id});
}

void AppState::request_ai_conversations(const SessionId& id) const {
    static constexpr std::array<std::string_view, 7> kTools = {"claude", "codex",    "kimi", "qwen",
                                                               "pi",     "opencode", "brenn"};
    const auto* info = session_info(id);
    if (!info || std::find(kTools.begin(), kTools.end(), info->app.name) == kTools.end()) return;
    if (!info->current_working_path || info->current_working_path->empty()) return;
    (void)send_to_server(protocol::ListAiConversations{id});
}

void AppState::request_ai_conversation_messages(const SessionId& id, std::string conversation_id) const {
    (void)send_to_server(protocol::ReadAiConversation{id, std::move(conversation_id)});
}

void AppState::stop_watching_ai_conversation(const SessionId& id, std::string conversation_id) const {
    (void)send_to_server(protocol::StopWatchingAiConversation{id, std::move(conversation_id)});
}

void AppState::request_translate_message(WindowId window, std::uint64_t component_id, const SessionId& id,
                                         std::string message_id, std::string text,
                                         std::optional<std::string> source_file) const {
    (void)send_to_server(protocol::TranslateMessage{window.value, component_id, id, std::move(message_id),
                                                    std::move(text), std::move(source_file)});
}

}  // namespace quarn::app::app_state
