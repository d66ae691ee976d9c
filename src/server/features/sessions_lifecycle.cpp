// Session lifecycle requests, attaching to a session's output and the session access check.

#include <spdlog/spdlog.h>

#include "common/async/async.hpp"
#include "core/protocol/messages.hpp"
#include "server/config/store.hpp"
#include "server/features/sessions_rows.hpp"
#include "server/session/relay_manager.hpp"
#include "server/session/session_manager.hpp"

namespace quarn::server::features {

using core::protocol::Message;
namespace proto = core::protocol;

namespace {

std::string_view placement_name(core::TabSplitPlacement placement) {
    switch (placement) {
        case core::TabSplitPlacement::Left:
            return "Left";
        case core::TabSplitPlacement::Right:
            return "Right";
        case core::TabSplitPlacement::Top:
            return "Top";
        case core::TabSplitPlacement::Bottom:
            return "Bottom";
    }
    return "Left";
}

// Sends `message` to the shared server that owns `id`: false when no owner is registered, an error when
// its channel is closed.
Async<quarn::expected<bool, HandlerError>> forward_to_owner(SessionConnection& connection, SessionId id,
                                                            Message message, std::string_view failure) {
    auto relay = connection.relay_manager();
    auto owner = co_await relay->remote_server_for_session(id);
    if (!owner) co_return false;
    std::optional<Viewer> no_creator;
    const auto forwarded = co_await relay->forward_to_shared_server(*owner, std::move(message), no_creator);
    if (forwarded == session::RelayManager::Forwarded::Unknown) co_return false;
    if (forwarded == session::RelayManager::Forwarded::Closed)
        co_return quarn::unexpected(detail::handler_error(std::string(failure)));
    co_return true;
}

namespace {

// A creation refused by the session limit is answered, so that the client learns why; other failures
// go to the log only.
void refuse_past_limit(SessionConnection& connection, const session::SessionError& error) {
    if (error.kind == session::SessionError::Kind::LimitReached)
        connection.send_error(core::ErrorCode::ServerError, error.message());
}

}  // namespace

Async<HandlerResult> create_session(SessionConnection& connection, proto::CreateSession request) {
    const auto own_id = co_await detail::own_server_id(connection);
    if (request.server_id && *request.server_id != own_id) {
        std::string server_id = *request.server_id;
        request.server_id.reset();
        // Named first: GCC 12 destroys a temporary built inside a co_await expression twice.
        Message forward = std::move(request);
        std::optional<Viewer> creator = connection.outgoing();
        const auto forwarded = co_await connection.relay_manager()->forward_to_shared_server(
            std::move(server_id), std::move(forward), std::move(creator));
        if (forwarded == session::RelayManager::Forwarded::Unknown) {
            connection.send_error(core::ErrorCode::UnknownSession, "Shared server not found");
            co_return HandlerResult{};
        }
        if (forwarded == session::RelayManager::Forwarded::Closed) {
            co_return quarn::unexpected(detail::handler_error("Failed to forward create session request"));
        }
        co_return HandlerResult{};
    }
    auto args = create_session_args(std::move(request));
    auto created = co_await connection.session_manager()->create_session(std::move(args));
    if (!created) {
        refuse_past_limit(connection, created.error());
        co_return quarn::unexpected(detail::handler_error(created.error()));
    }
    auto sent = connection.send_message(proto::SessionCreated{*created});
    if (!sent) co_return sent;
    spdlog::info("Session created: {} by {}", created->short_string(), connection.peer_address());
    co_return HandlerResult{};
}

Async<HandlerResult> split_terminal(SessionConnection& connection, proto::SplitTerminal request) {
    auto relay = connection.relay_manager();
    if (co_await relay->is_remote_session(request.target_session_id)) {
        auto forwarded = session::RelayManager::Forwarded::Unknown;
        if (auto owner = co_await relay->remote_server_for_session(request.target_session_id)) {
            Message forward = std::move(request);
            std::optional<Viewer> creator = connection.outgoing();
            forwarded =
                co_await relay->forward_to_shared_server(*owner, std::move(forward), std::move(creator));
        }
        if (forwarded == session::RelayManager::Forwarded::Unknown) {
            connection.send_error(core::ErrorCode::UnknownSession, "Session not found");
            co_return HandlerResult{};
        }
        if (forwarded == session::RelayManager::Forwarded::Closed) {
            co_return quarn::unexpected(detail::handler_error("Failed to forward split terminal request"));
        }
        co_return HandlerResult{};
    }
    auto created = co_await connection.session_manager()->split_terminal(
        request.target_session_id, request.placement, request.size, request.profile_id);
    if (!created) {
        refuse_past_limit(connection, created.error());
        co_return quarn::unexpected(detail::handler_error(created.error()));
    }
    auto sent = connection.send_message(proto::SessionCreated{*created});
    if (!sent) co_return sent;
    spdlog::info("Terminal split: target={} new={} placement={} by {}",
                 request.target_session_id.short_string(), created->short_string(),
                 placement_name(request.placement), connection.peer_address());
    co_return HandlerResult{};
}

Async<HandlerResult> list_sessions(SessionConnection& connection) {
    auto sessions = co_await connection.relay_manager()->list_sessions();
    if (!sessions) co_return quarn::unexpected(detail::handler_error(sessions.error()));
    co_return connection.send_message(proto::SessionList{std::move(*sessions)});
}

Async<HandlerResult> close_session(SessionConnection& connection, SessionId id) {
    if (co_await connection.relay_manager()->is_remote_session(id)) {
        Message forward = proto::CloseSession{id};
        auto forwarded = co_await forward_to_owner(connection, id, std::move(forward),
                                                   "Failed to forward close session request");
        if (!forwarded) co_return quarn::unexpected(forwarded.error());
    } else {
        auto closed = co_await connection.session_manager()->close_session(id);
        if (!closed) co_return quarn::unexpected(detail::handler_error(closed.error()));
    }
    connection.stream_sessions().erase(id);
    if (auto watcher = connection.fs_watcher_manager()) co_await watcher->remove_session(id);
    connection.fs_watch_sessions().erase(id);
    spdlog::info("Session closed: {} by {}", id.short_string(), connection.peer_address());
    co_return HandlerResult{};
}

Async<HandlerResult> rename_session(SessionConnection& connection, proto::RenameSession request) {
    const SessionId id = request.session_id;
    if (co_await connection.relay_manager()->is_remote_session(id)) {
        Message forward = std::move(request);
        auto forwarded = co_await forward_to_owner(connection, id, std::move(forward),
                                                   "Failed to forward rename session request");
        if (!forwarded) co_return quarn::unexpected(forwarded.error());
        co_return HandlerResult{};
    }
    auto renamed = co_await connection.session_manager()->rename_session(id, std::move(request.session_name));
    if (!renamed && renamed.error().kind == session::SessionError::Kind::InvalidName) {
        // The client's own mistake: it hears why, and the old name stays.
        connection.send_error(core::ErrorCode::InvalidMessage, renamed.error().message());
        co_return HandlerResult{};
    }
    if (!renamed) co_return quarn::unexpected(detail::handler_error(renamed.error()));
    co_return HandlerResult{};
}

Async<HandlerResult> detach_session(SessionConnection& connection, SessionId id) {
    if (co_await connection.relay_manager()->is_remote_session(id)) {
        Message forward = proto::DetachSession{id};
        auto forwarded = co_await forward_to_owner(connection, id, std::move(forward),
                                                   "Failed to forward detach session request");
        if (!forwarded) co_return quarn::unexpected(forwarded.error());
    } else {
        auto detached = co_await connection.session_manager()->detach_session(id);
        if (!detached) co_return quarn::unexpected(detail::handler_error(detached.error()));
    }
    spdlog::info("Session detached: {} by {}", id.short_string(), connection.peer_address());
    co_return HandlerResult{};
}

Async<HandlerResult> stream_start(SessionConnection& connection, proto::StreamStart request) {
    spdlog::info("{} started stream for session {}", detail::connection_label(connection),
                 request.session_id.short_string());
    if (connection.kind() == core::ConnectionKind::Debug) {
        connection.stream_sessions().insert(request.session_id);
        co_return HandlerResult{};
    }
    co_return co_await start_session_stream(connection, request.session_id, request.initial_size);
}

Async<HandlerResult> stream_end(SessionConnection& connection, SessionId id) {
    const auto label = detail::connection_label(connection);
    spdlog::info("{} ended stream for session {}", label, id.short_string());
    const bool was_streaming = connection.stream_sessions().erase(id) > 0;
    if (connection.kind() == core::ConnectionKind::Debug) co_return HandlerResult{};
    if (!was_streaming) {
        spdlog::info("{} stream end ignored for inactive stream session {}", label, id.short_string());
        co_return HandlerResult{};
    }
    auto removed = co_await connection.session_manager()->remove_viewer(id, connection.outgoing());
    if (!removed) co_return quarn::unexpected(detail::handler_error(removed.error()));
    if (auto watcher = connection.fs_watcher_manager())
        co_await watcher->remove_session_if_owner(id, connection.outgoing());
    connection.fs_watch_sessions().erase(id);
    spdlog::info("{} removed terminal viewer for session {}", label, id.short_string());
    co_return HandlerResult{};
}

}  // namespace

session::CreateSessionArgs create_session_args(proto::CreateSession request) {
    session::CreateSessionArgs args;
    args.shell = std::move(request.shell);
    args.profile_id = std::move(request.profile_id);
    args.cwd = std::move(request.cwd);
    args.title = std::move(request.title);
    args.app = std::move(request.app);
    args.tab_group_id = request.tab_group_id;
    args.env = std::move(request.env);
    args.size = request.size;
    args.sibling_session_id = request.sibling_session_id;
    args.duplicate_session_id = request.duplicate_session_id;
    return args;
}

namespace detail {

Async<HandlerResult> handle_session_lifecycle(SessionConnection& connection, Message& message) {
    switch (message.kind()) {
        case proto::MessageKind::CreateSession:
            co_return co_await create_session(connection, std::move(message.get<proto::CreateSession>()));
        case proto::MessageKind::SplitTerminal:
            co_return co_await split_terminal(connection, std::move(message.get<proto::SplitTerminal>()));
        case proto::MessageKind::ListSessions:
            co_return co_await list_sessions(connection);
        case proto::MessageKind::CloseSession:
            co_return co_await close_session(connection, message.get<proto::CloseSession>().session_id);
        case proto::MessageKind::RenameSession:
            co_return co_await rename_session(connection, std::move(message.get<proto::RenameSession>()));
        case proto::MessageKind::DetachSession:
            co_return co_await detach_session(connection, message.get<proto::DetachSession>().session_id);
        case proto::MessageKind::StreamStart:
            co_return co_await stream_start(connection, std::move(message.get<proto::StreamStart>()));
        case proto::MessageKind::StreamEnd:
            co_return co_await stream_end(connection, message.get<proto::StreamEnd>().session_id);
        default:
            log_unhandled(message);
            co_return HandlerResult{};
    }
}

}  // namespace detail

Async<quarn::expected<bool, HandlerError>> ensure_session_access(SessionConnection& connection,
                                                                 SessionId id) {
    switch (connection.kind()) {
        case core::ConnectionKind::Primary:
        case core::ConnectionKind::Request:
        case core::ConnectionKind::RelayPrimary:
        case core::ConnectionKind::RelayRequest:
            co_return true;
        case core::ConnectionKind::Debug:
            co_return connection.stream_sessions().contains(id);
        case core::ConnectionKind::Terminal:
            break;
    }
    if (connection.stream_sessions().contains(id)) co_return true;
    spdlog::info("Terminal connection {} implicitly starting stream for session {} before terminal operation",
                 connection.peer_address(), id.short_string());
    auto started = co_await start_session_stream(connection, id, std::nullopt);
    if (!started) co_return quarn::unexpected(started.error());
    co_return connection.stream_sessions().contains(id);
}

Async<HandlerResult> start_session_stream(SessionConnection& connection, SessionId id,
                                          std::optional<core::TerminalSize> initial_size) {
    auto manager = connection.session_manager();
    if (connection.stream_sessions().contains(id)) {
        // Already attached: only the screen is replayed.
        auto session = co_await manager->get_session(id);
        if (!session)
            co_return quarn::unexpected(
                detail::handler_error(session::SessionError::session_not_found(id.to_string())));
        std::vector<Message> replay;
        {
            auto guard = co_await (*session)->lock();
            replay = guard->attach_messages();
        }
        for (auto& message : replay) {
            if (auto sent = connection.send_message(std::move(message)); !sent) co_return sent;
        }
        co_return HandlerResult{};
    }

    const Viewer viewer = connection.outgoing();
    auto session = co_await manager->get_session(id);
    if (!session) {
        connection.send_error(core::ErrorCode::UnknownSession, "Session not found");
        co_return HandlerResult{};
    }
    std::optional<std::uint64_t> generation;
    std::size_t replay_count = 0;
    HandlerResult replay_sent;
    {
        auto guard = co_await (*session)->lock();
        const bool known = std::any_of(guard->viewers.begin(), guard->viewers.end(),
                                       [&](const Viewer& v) { return session::same_viewer(v, viewer); });
        if (!known) {
            guard->viewers.push_back(viewer);
            guard->viewer_sizes.emplace_back(viewer, guard->size);
        }
        const auto count = guard->viewers.size();
        spdlog::info("Added viewer to session {} ({} viewers)", id.short_string(), count);
        if (count > 4) {
            spdlog::warn("Session {} has {} viewers \u2014 possible leaked viewer registrations",
                         id.short_string(), count);
        }
        if (initial_size) {
            guard->update_viewer_size(viewer, initial_size->rows, initial_size->cols);
            generation = guard->defer_resize(initial_size->rows, initial_size->cols);
        }
        // The replay is queued under the session's mutex, so no live output can reach the viewer first.
        auto replay = guard->attach_messages();
        replay_count = replay.size();
        for (auto& message : replay) {
            replay_sent = connection.send_message(std::move(message));
            if (!replay_sent) break;
        }
    }
    if (generation) manager->spawn_deferred_resize_task(id, *session, *generation);
    if (auto listed = co_await manager->broadcast_session_list(); !listed) {
        connection.send_error(core::ErrorCode::UnknownSession, "Session not found");
        co_return HandlerResult{};
    }
    connection.stream_sessions().insert(id);
    spdlog::info("{} added local terminal viewer for session {} initial_messages={}",
                 detail::connection_label(connection), id.short_string(), replay_count);
    if (!replay_sent) co_return replay_sent;

    Message commands = proto::QuickCommandListResult{id, std::nullopt, {}, std::nullopt};
    if (auto lister = co_await manager->quick_command_lister())
        commands = co_await lister->command_list(manager, id);
    co_return connection.send_message(std::move(commands));
}

}  // namespace quarn::server::features
