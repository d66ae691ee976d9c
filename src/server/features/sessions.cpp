#include "server/features/sessions.hpp"

#include <spdlog/spdlog.h>

#include "common/async/async.hpp"
#include "core/protocol/messages.hpp"
#include "server/config/store.hpp"
#include "server/features/sessions_rows.hpp"
#include "server/session/session_manager.hpp"

namespace quarn::server::features {

using core::protocol::Message;
using core::protocol::MessageKind;

HandlerResult SessionConnection::send_message(Message message) {
    auto channel = outgoing();
    if (!channel.send(std::move(message)))
        return quarn::unexpected(HandlerError{"Failed to send message", true});
    return {};
}

void SessionConnection::send_error(core::ErrorCode code, std::string message) {
    (void)send_message(core::protocol::Error{code, std::move(message)});
}

std::string_view connection_kind_name(core::ConnectionKind kind) {
    switch (kind) {
        case core::ConnectionKind::Primary:
            return "Primary";
        case core::ConnectionKind::Terminal:
            return "Terminal";
        case core::ConnectionKind::Request:
            return "Request";
        case core::ConnectionKind::Debug:
            return "Debug";
        case core::ConnectionKind::RelayPrimary:
            return "RelayPrimary";
        case core::ConnectionKind::RelayRequest:
            return "RelayRequest";
    }
    return "Unknown";
}

namespace {

enum class Family { Lifecycle, Tabs, Terminal, History, RecentProjects, None };

Family family_of(MessageKind kind) {
    switch (kind) {
        case MessageKind::CreateSession:
        case MessageKind::SplitTerminal:
        case MessageKind::ListSessions:
        case MessageKind::CloseSession:
        case MessageKind::RenameSession:
        case MessageKind::DetachSession:
        case MessageKind::StreamStart:
        case MessageKind::StreamEnd:
            return Family::Lifecycle;
        case MessageKind::ListTabGroups:
        case MessageKind::CreateTabGroup:
        case MessageKind::DeleteTabGroup:
        case MessageKind::RenameTabGroup:
        case MessageKind::MoveTabToGroup:
        case MessageKind::GetTabInfoList:
        case MessageKind::UpdateTerminalLayout:
        case MessageKind::MoveSessionToTab:
        case MessageKind::ListTerminalProfiles:
        case MessageKind::CloseTab:
            return Family::Tabs;
        case MessageKind::SetNotificationEnabled:
        case MessageKind::SetAutoConfirmEnabled:
        case MessageKind::SetSessionEncoding:
        case MessageKind::ClearSessionScreen:
        case MessageKind::Input:
        case MessageKind::Resize:
        case MessageKind::ConfirmSession:
            return Family::Terminal;
        case MessageKind::FetchHistoryRaw:
        case MessageKind::ExportSessionRawHistory:
        case MessageKind::ApplyEnvironment:
            return Family::History;
        case MessageKind::RemoveRecentProjectDirectory:
            return Family::RecentProjects;
        default:
            return Family::None;
    }
}

}  // namespace

bool is_session_message(const Message& message) {
    return family_of(message.kind()) != Family::None;
}

Async<HandlerResult> handle_session_message(SessionConnection& connection, Message message) {
    switch (family_of(message.kind())) {
        case Family::Lifecycle:
            co_return co_await detail::handle_session_lifecycle(connection, message);
        case Family::Tabs:
            co_return co_await detail::handle_tab_request(connection, message);
        case Family::Terminal:
            co_return co_await detail::handle_terminal_request(connection, message);
        case Family::History:
            co_return co_await detail::handle_history_request(connection, message);
        case Family::RecentProjects:
            co_return co_await detail::handle_recent_project_request(connection, message);
        case Family::None:
            break;
    }
    detail::log_unhandled(message);
    co_return HandlerResult{};
}

namespace detail {

void log_unhandled(const Message& message) {
    spdlog::warn("Unhandled session message: {}", message.msg_name());
}

HandlerError handler_error(const session::SessionError& error) {
    return HandlerError{error.message(), false};
}

HandlerError handler_error(std::string text) {
    return HandlerError{std::move(text), false};
}

Async<std::string> own_server_id(SessionConnection& connection) {
    const auto config = co_await connection.config_manager()->snapshot();
    co_return config.server.server_id;
}

std::string connection_label(const SessionConnection& connection) {
    return std::string(connection_kind_name(connection.kind())) + " connection " + connection.peer_address();
}

// The folder is removed from this server's list, whatever server the request names.
Async<HandlerResult> handle_recent_project_request(SessionConnection& connection, Message& message) {
    const auto own_id = co_await own_server_id(connection);
    auto answer = session::remove_recent_project_directory(
        connection.session_manager()->recent_projects(),
        message.get<core::protocol::RemoveRecentProjectDirectory>(), own_id);
    co_return connection.send_message(std::move(answer));
}

}  // namespace detail

}  // namespace quarn::server::features
