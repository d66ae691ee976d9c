// Server messages and connection events applied to the model.

#include <spdlog/spdlog.h>

#include <algorithm>
#include <cctype>

#include "app/app_state/app_state.hpp"
#include "core/protocol/messages.hpp"

namespace quarn::app::app_state {

namespace cc = client::connection;
namespace protocol = core::protocol;
using i18n::t_fmt1;
using i18n::t_fmt2;

namespace {

std::string lower(std::string_view text) {
    std::string out(text);
    std::transform(out.begin(), out.end(), out.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return out;
}

template <class... F>
struct Overloaded : F... {
    using F::operator()...;
};

}  // namespace

UiEvents AppState::handle_streaming_message(cc::StreamingMessage message) {
    const WindowId focused = focused_window_id;
    return std::visit(
        Overloaded{
            [&](cc::streaming::Connected&) {
                UiEvents events = full_sync_events(focused);
                append_events(events,
                              status_message_events(focused, StatusLevel::Success,
                                                    t_fmt1("status.connected", current_server_address())));
                return events;
            },
            [&](cc::streaming::Disconnected&) {
                connection_state = ConnectionState::Failed;
                reset_remote_state(StatusLevel::Warning,
                                   t_fmt1("status.disconnected", current_server_address()));
                UiEvents events = full_sync_events(focused_window_id);
                events.push_back(window_event(focused_window_id, event_kind::kConnectionState));
                return events;
            },
            [&](cc::streaming::StreamError& e) {
                if (!client) return status_message_events(focused, StatusLevel::Error, e.error);
                connection_state = ConnectionState::Failed;
                reset_remote_state(StatusLevel::Error,
                                   t_fmt2("status.disconnected_error", current_server_address(), e.error));
                UiEvents events = full_sync_events(focused_window_id);
                events.push_back(window_event(focused_window_id, event_kind::kConnectionState));
                return events;
            },
            [&](cc::streaming::RequestFailed& e) {
                spdlog::warn("Request failed (non-fatal): kind={} error={}", e.kind, e.error);
                // Only the request that failed is affected: a lost history page may be asked for again.
                if (e.kind == "FetchHistoryRaw" && e.session_id) {
                    if (auto it = session_runtimes.find(*e.session_id); it != session_runtimes.end())
                        it->second.history_request_in_flight = false;
                }
                return status_message_events(focused, StatusLevel::Warning,
                                             t_fmt2("status.request_failed", e.kind, e.error));
            },
            [&](cc::streaming::TerminalConnectionClosed&) { return UiEvents{}; },
            [&](cc::streaming::ProtocolMismatch& e) {
                return status_message_events(
                    focused, StatusLevel::Warning,
                    t_fmt2("status.protocol_mismatch",
                           std::to_string(e.server_protocol) + " (server " + e.server_version + ")",
                           std::to_string(e.client_protocol)));
            },
            [&](cc::streaming::Message& m) { return handle_server_message(std::move(m.message)); },
        },
        message);
}

UiEvents AppState::handle_error_message(const protocol::Error& error) {
    const std::string text = t_fmt2("status.error", core::error_code_text(error.code), error.message);
    for (auto& [_, w] : windows) {
        for (auto& tab : w->tabs)
            tab.explorer_pending.reset();
    }
    WindowState* waiting = nullptr;
    for (auto& [_, w] : windows) {
        if (const TabInfo* tab = w->active_tab_info(); tab && tab->refresh_after_listing) {
            waiting = w.get();
            break;
        }
    }
    const std::string message = lower(error.message);
    const bool about_git =
        (error.code == core::ErrorCode::InvalidMessage || error.code == core::ErrorCode::ServerError) &&
        (message.find("git") != std::string::npos || message.find("repository") != std::string::npos ||
         message.find("working path") != std::string::npos);
    UiEvents events;
    if ((waiting || about_git) && message.find("index.lock") == std::string::npos) {
        const WindowId window = waiting ? waiting->window_id : focused_window_id;
        if (WindowState* w = find_window(window)) {
            if (TabInfo* tab = w->active_tab_info()) {
                auto keep = tab->refresh_after_listing;
                tab->clear_git_panel_data();
                tab->refresh_after_listing = std::move(keep);
            }
        }
        sync_focused_window_cache();
        if (find_window(window)) events = git_files_events(window);
    } else {
        events = terminal_buffer_events(focused_window_id);
    }
    append_events(events, status_message_events(focused_window_id, StatusLevel::Error, text));
    return events;
}

UiEvents AppState::handle_server_message(protocol::Message message) {
    using K = protocol::MessageKind;
    switch (message.kind()) {
        case K::SessionList:
            return handle_session_list(std::move(message.get<protocol::SessionList>().sessions));
        case K::SessionCreated:
            return handle_session_created(message.get<protocol::SessionCreated>().session_id);
        case K::SessionClosed:
            return handle_session_closed(message.get<protocol::SessionClosed>().session_id);
        case K::TabGroupList:
            return handle_tab_group_list(std::move(message.get<protocol::TabGroupList>().groups));
        case K::TabInfoList:
            return handle_tab_info_list(std::move(message.get<protocol::TabInfoList>().tabs));
        case K::TerminalProfileList:
            profiles = std::move(message.get<protocol::TerminalProfileList>().profiles);
            return terminal_profiles_events(focused_window_id);
        case K::RelayServerList: {
            relay_servers = std::move(message.get<protocol::RelayServerList>().servers);
            UiEvents events = terminal_profiles_events(focused_window_id);
            events.push_back(window_event(kAllWindows, event_kind::kTabStripAndGroups));
            return events;
        }
        case K::ServerInfo: {
            auto& m = message.get<protocol::ServerInfo>();
            server_infos[server_list_key(m.server_id)] = m.info;
            return {};
        }
        case K::KnownAppList: {
            auto& m = message.get<protocol::KnownAppList>();
            known_apps[server_list_key(m.server_id)] = std::move(m.apps);
            return {};
        }
        case K::RecentProjectDirectoryList: {
            auto& m = message.get<protocol::RecentProjectDirectoryList>();
            recent_project_dirs[server_list_key(m.server_id)] = std::move(m.directories);
            return {window_event(focused_window_id, event_kind::kRecentProjects)};
        }
        case K::TerminalCommandHistoryList: {
            auto& m = message.get<protocol::TerminalCommandHistoryList>();
            command_histories[server_list_key(m.server_id)] = std::move(m.commands);
            return {window_event(focused_window_id, event_kind::kRecentCommands)};
        }
        case K::ViewerJoined: {
            const auto& m = message.get<protocol::ViewerJoined>();
            return handle_viewer_count(m.session_id, m.viewer_count);
        }
        case K::ViewerLeft: {
            const auto& m = message.get<protocol::ViewerLeft>();
            return handle_viewer_count(m.session_id, m.viewer_count);
        }
        case K::TerminalAttentionRequired: {
            auto& attention = message.get<protocol::TerminalAttentionRequired>().attention;
            const SessionId id = attention.session_id;
            return handle_attention(id, std::move(attention));
        }
        case K::TerminalAttentionResolved:
            return handle_attention(message.get<protocol::TerminalAttentionResolved>().session_id,
                                    std::nullopt);
        case K::Error:
            return handle_error_message(message.get<protocol::Error>());
        default:
            // Answers of the explorer, editor, git, screen and debug panels are applied by their own
            // handlers; requests the application only sends are dropped.
            return {};
    }
}

}  // namespace quarn::app::app_state
