// Tab, tab group, layout and profile requests.

#include <spdlog/spdlog.h>

#include "common/async/async.hpp"
#include "core/protocol/messages.hpp"
#include "server/features/sessions_rows.hpp"
#include "server/session/relay_manager.hpp"
#include "server/session/session_manager.hpp"

namespace quarn::server::features {

using core::protocol::Message;
namespace proto = core::protocol;

namespace {

// A request that carries a server id other than this server's is addressed to a shared server.
bool addressed_elsewhere(const std::optional<std::string>& server_id, const std::string& own_id) {
    return server_id && *server_id != own_id;
}

// Forwards to a shared server by its id: false when it is not registered.
Async<quarn::expected<bool, HandlerError>> forward_to_server(SessionConnection& connection,
                                                             std::string server_id, Message message,
                                                             std::string_view failure) {
    std::optional<Viewer> no_creator;
    const auto forwarded = co_await connection.relay_manager()->forward_to_shared_server(
        std::move(server_id), std::move(message), no_creator);
    if (forwarded == session::RelayManager::Forwarded::Unknown) co_return false;
    if (forwarded == session::RelayManager::Forwarded::Closed)
        co_return quarn::unexpected(detail::handler_error(std::string(failure)));
    co_return true;
}

// Sends a request addressed to a shared server on to it, without its server id; answers `unknown` when
// that server is not registered.
template <class Request>
Async<HandlerResult> forward_elsewhere(SessionConnection& connection, Request request,
                                       std::string_view failure, std::string_view unknown) {
    std::string server_id = *request.server_id;
    request.server_id.reset();
    Message forward = std::move(request);
    auto forwarded =
        co_await forward_to_server(connection, std::move(server_id), std::move(forward), failure);
    if (!forwarded) co_return quarn::unexpected(forwarded.error());
    if (!*forwarded) connection.send_error(core::ErrorCode::InvalidMessage, std::string(unknown));
    co_return HandlerResult{};
}

Async<HandlerResult> list_tab_groups(SessionConnection& connection) {
    auto groups = co_await connection.relay_manager()->list_tab_groups();
    co_return connection.send_message(proto::TabGroupList{std::move(groups)});
}

Async<HandlerResult> list_terminal_profiles(SessionConnection& connection) {
    auto profiles = co_await connection.relay_manager()->list_terminal_profiles();
    co_return connection.send_message(proto::TerminalProfileList{std::move(profiles)});
}

Async<HandlerResult> get_tab_info_list(SessionConnection& connection, std::optional<std::string> server_id) {
    const auto own_id = co_await detail::own_server_id(connection);
    if (!server_id) {
        auto tabs = co_await connection.relay_manager()->list_all_tab_infos();
        co_return connection.send_message(proto::TabInfoList{std::nullopt, std::move(tabs)});
    }
    if (*server_id == own_id) {
        auto tabs = co_await connection.session_manager()->list_tab_infos();
        co_return connection.send_message(proto::TabInfoList{server_id, std::move(tabs)});
    }
    auto all = co_await connection.relay_manager()->list_all_tab_infos();
    std::vector<core::TabInfo> tabs;
    for (auto& tab : all)
        if (tab.server_id == server_id) tabs.push_back(std::move(tab));
    co_return connection.send_message(proto::TabInfoList{server_id, std::move(tabs)});
}

Async<HandlerResult> create_tab_group(SessionConnection& connection, proto::CreateTabGroup request) {
    const auto own_id = co_await detail::own_server_id(connection);
    bool initial_remote = false;
    if (request.initial_session_id)
        initial_remote = co_await connection.relay_manager()->is_remote_session(*request.initial_session_id);
    if (addressed_elsewhere(request.server_id, own_id)) {
        co_return co_await forward_elsewhere(connection, std::move(request),
                                             "Failed to forward create terminal group request",
                                             "Cannot create a terminal group on an unknown server");
    }
    if (initial_remote) {
        connection.send_error(core::ErrorCode::InvalidMessage,
                              "Cannot create a terminal group on a different server");
        co_return HandlerResult{};
    }
    auto created = co_await connection.session_manager()->create_tab_group(std::move(request.name),
                                                                           request.initial_session_id);
    if (!created) co_return quarn::unexpected(detail::handler_error(created.error()));
    co_return HandlerResult{};
}

Async<HandlerResult> delete_tab_group(SessionConnection& connection, proto::DeleteTabGroup request) {
    const auto own_id = co_await detail::own_server_id(connection);
    if (addressed_elsewhere(request.server_id, own_id)) {
        co_return co_await forward_elsewhere(connection, std::move(request),
                                             "Failed to forward delete terminal group request",
                                             "Cannot delete a terminal group on an unknown server");
    }
    auto deleted = co_await connection.session_manager()->delete_tab_group(request.group_id);
    if (!deleted) co_return quarn::unexpected(detail::handler_error(deleted.error()));
    co_return HandlerResult{};
}

Async<HandlerResult> rename_tab_group(SessionConnection& connection, proto::RenameTabGroup request) {
    const auto own_id = co_await detail::own_server_id(connection);
    if (addressed_elsewhere(request.server_id, own_id)) {
        co_return co_await forward_elsewhere(connection, std::move(request),
                                             "Failed to forward rename terminal group request",
                                             "Cannot rename a terminal group on an unknown server");
    }
    auto renamed =
        co_await connection.session_manager()->rename_tab_group(request.group_id, std::move(request.name));
    if (!renamed) co_return quarn::unexpected(detail::handler_error(renamed.error()));
    co_return HandlerResult{};
}

Async<HandlerResult> move_tab_to_group(SessionConnection& connection, proto::MoveTabToGroup request) {
    constexpr std::string_view kRefusal = "Cannot move a terminal to a group on a different server";
    const auto own_id = co_await detail::own_server_id(connection);
    auto relay = connection.relay_manager();
    if (addressed_elsewhere(request.server_id, own_id)) {
        const auto owner = co_await relay->remote_server_for_session(request.session_id);
        if (owner && owner == request.server_id) {
            std::string server_id = *request.server_id;
            request.server_id.reset();
            Message forward = std::move(request);
            auto forwarded = co_await forward_to_server(connection, std::move(server_id), std::move(forward),
                                                        "Failed to forward move terminal group request");
            if (!forwarded) co_return quarn::unexpected(forwarded.error());
            if (*forwarded) co_return HandlerResult{};
        }
        connection.send_error(core::ErrorCode::InvalidMessage, std::string(kRefusal));
        co_return HandlerResult{};
    }
    if (co_await relay->is_remote_session(request.session_id)) {
        connection.send_error(core::ErrorCode::InvalidMessage, std::string(kRefusal));
        co_return HandlerResult{};
    }
    auto moved =
        co_await connection.session_manager()->move_terminal_to_group(request.session_id, request.group_id);
    if (!moved) co_return quarn::unexpected(detail::handler_error(moved.error()));
    co_return HandlerResult{};
}

Async<HandlerResult> move_session_to_tab(SessionConnection& connection, proto::MoveSessionToTab request) {
    constexpr std::string_view refusal = "Cannot move a session to a tab on a different server";
    const auto own_id = co_await detail::own_server_id(connection);
    auto relay = connection.relay_manager();
    const std::optional<std::string> requested =
        addressed_elsewhere(request.server_id, own_id) ? request.server_id : std::nullopt;
    const auto session_owner = co_await relay->remote_server_for_session(request.session_id);
    const auto tab_owner = co_await relay->remote_server_for_session(request.tab_id);
    const std::optional<std::string> common_owner =
        session_owner && tab_owner && *session_owner == *tab_owner ? session_owner : std::nullopt;
    const auto target = requested ? requested : common_owner;
    if (target) {
        if (session_owner == target && tab_owner == target) {
            request.server_id.reset();
            Message forward = std::move(request);
            auto forwarded = co_await forward_to_server(connection, *target, std::move(forward),
                                                        "Failed to forward move session to tab request");
            if (!forwarded) co_return quarn::unexpected(forwarded.error());
            if (*forwarded) co_return HandlerResult{};
        }
        connection.send_error(core::ErrorCode::InvalidMessage, std::string(refusal));
        co_return HandlerResult{};
    }
    bool remote = co_await relay->is_remote_session(request.session_id);
    if (!remote) remote = co_await relay->is_remote_session(request.tab_id);
    if (remote) {
        connection.send_error(core::ErrorCode::InvalidMessage, std::string(refusal));
        co_return HandlerResult{};
    }
    auto moved =
        co_await connection.session_manager()->move_session_to_tab(request.session_id, request.tab_id);
    if (!moved) co_return quarn::unexpected(detail::handler_error(moved.error()));
    co_return HandlerResult{};
}

// Forwards a tab request to the shared server that owns the tab; an Error when none does.
Async<HandlerResult> forward_tab_request(SessionConnection& connection, SessionId tab_id, Message message,
                                         std::string_view failure) {
    auto relay = connection.relay_manager();
    auto forwarded = session::RelayManager::Forwarded::Unknown;
    if (auto owner = co_await relay->remote_server_for_session(tab_id)) {
        std::optional<Viewer> no_creator;
        forwarded = co_await relay->forward_to_shared_server(*owner, std::move(message), no_creator);
    }
    if (forwarded == session::RelayManager::Forwarded::Unknown) {
        connection.send_error(core::ErrorCode::UnknownSession, "Session not found");
        co_return HandlerResult{};
    }
    if (forwarded == session::RelayManager::Forwarded::Closed)
        co_return quarn::unexpected(detail::handler_error(std::string(failure)));
    co_return HandlerResult{};
}

Async<HandlerResult> update_terminal_layout(SessionConnection& connection,
                                            proto::UpdateTerminalLayout request) {
    const SessionId tab_id = request.tab_id;
    if (co_await connection.relay_manager()->is_remote_session(tab_id)) {
        Message forward = std::move(request);
        co_return co_await forward_tab_request(connection, tab_id, std::move(forward),
                                               "Failed to forward terminal layout update");
    }
    auto manager = connection.session_manager();
    auto updated = co_await manager->update_tab_layout(tab_id, std::move(request.layout));
    if (!updated) co_return quarn::unexpected(detail::handler_error(updated.error()));
    const auto own_id = co_await detail::own_server_id(connection);
    auto tabs = co_await manager->list_tab_infos();
    co_return connection.send_message(proto::TabInfoList{own_id, std::move(tabs)});
}

Async<HandlerResult> close_tab(SessionConnection& connection, SessionId tab_id) {
    if (co_await connection.relay_manager()->is_remote_session(tab_id)) {
        Message forward = proto::CloseTab{tab_id};
        co_return co_await forward_tab_request(connection, tab_id, std::move(forward),
                                               "Failed to forward close tab request");
    }
    auto closed = co_await connection.session_manager()->close_tab(tab_id);
    if (!closed) co_return quarn::unexpected(detail::handler_error(closed.error()));
    auto watcher = connection.fs_watcher_manager();
    for (const auto& id : *closed) {
        if (watcher) co_await watcher->remove_session(id);
        connection.fs_watch_sessions().erase(id);
        connection.stream_sessions().erase(id);
    }
    spdlog::info("Tab closed: {} ({} sessions) by {}", tab_id.short_string(), closed->size(),
                 connection.peer_address());
    co_return HandlerResult{};
}

}  // namespace

namespace detail {

Async<HandlerResult> handle_tab_request(SessionConnection& connection, Message& message) {
    switch (message.kind()) {
        case proto::MessageKind::ListTabGroups:
            co_return co_await list_tab_groups(connection);
        case proto::MessageKind::ListTerminalProfiles:
            co_return co_await list_terminal_profiles(connection);
        case proto::MessageKind::GetTabInfoList:
            co_return co_await get_tab_info_list(connection, message.get<proto::GetTabInfoList>().server_id);
        case proto::MessageKind::CreateTabGroup:
            co_return co_await create_tab_group(connection, std::move(message.get<proto::CreateTabGroup>()));
        case proto::MessageKind::DeleteTabGroup:
            co_return co_await delete_tab_group(connection, std::move(message.get<proto::DeleteTabGroup>()));
        case proto::MessageKind::RenameTabGroup:
            co_return co_await rename_tab_group(connection, std::move(message.get<proto::RenameTabGroup>()));
        case proto::MessageKind::MoveTabToGroup:
            co_return co_await move_tab_to_group(connection, std::move(message.get<proto::MoveTabToGroup>()));
        case proto::MessageKind::MoveSessionToTab:
            co_return co_await move_session_to_tab(connection,
                                                   std::move(message.get<proto::MoveSessionToTab>()));
        case proto::MessageKind::UpdateTerminalLayout:
            co_return co_await update_terminal_layout(connection,
                                                      std::move(message.get<proto::UpdateTerminalLayout>()));
        case proto::MessageKind::CloseTab:
            co_return co_await close_tab(connection, message.get<proto::CloseTab>().tab_id);
        default:
            log_unhandled(message);
            co_return HandlerResult{};
    }
}

}  // namespace detail

}  // namespace quarn::server::features
