// Requests that act on one session's terminal: input, resize, confirm and the per-session switches.

#include <spdlog/spdlog.h>

#include "common/async/async.hpp"
#include "core/protocol/messages.hpp"
#include "server/features/sessions_rows.hpp"
#include "server/session/session_manager.hpp"

namespace quarn::server::features {

using core::protocol::Message;
namespace proto = core::protocol;

namespace {

std::optional<std::string> error_text(const session::Result<void>& result) {
    if (result) return std::nullopt;
    return result.error().message();
}

Async<HandlerResult> input(SessionConnection& connection, proto::Input request) {
    auto access = co_await ensure_session_access(connection, request.session_id);
    if (!access) co_return quarn::unexpected(access.error());
    if (!*access) {
        spdlog::warn("{} rejected terminal input for inactive stream session {}",
                     detail::connection_label(connection), request.session_id.short_string());
        co_return HandlerResult{};
    }
    auto written =
        co_await connection.session_manager()->forward_input(request.session_id, std::move(request.data));
    // The sender learns that its input was dropped; the connection goes on.
    if (!written && written.error().kind == session::SessionError::Kind::InputFull)
        co_return connection.send_message(proto::Error{
            core::ErrorCode::RateLimited,
            fmt::format("Session {}: {}", request.session_id.to_string(), written.error().message())});
    if (!written) co_return quarn::unexpected(detail::handler_error(written.error()));
    co_return HandlerResult{};
}

Async<HandlerResult> resize(SessionConnection& connection, proto::Resize request) {
    auto access = co_await ensure_session_access(connection, request.session_id);
    if (!access) co_return quarn::unexpected(access.error());
    if (!*access) co_return HandlerResult{};
    auto resized = co_await connection.session_manager()->resize_session(
        request.session_id, connection.outgoing(), request.size.rows, request.size.cols);
    if (!resized) co_return quarn::unexpected(detail::handler_error(resized.error()));
    co_return HandlerResult{};
}

Async<HandlerResult> confirm(SessionConnection& connection, SessionId id) {
    auto access = co_await ensure_session_access(connection, id);
    if (!access) co_return quarn::unexpected(access.error());
    if (!*access) {
        spdlog::warn("{} rejected confirm for inaccessible session {}", detail::connection_label(connection),
                     id.short_string());
        co_return HandlerResult{};
    }
    spdlog::info("Client {} confirmed session {} (writing \\r to PTY)", connection.peer_address(),
                 id.short_string());
    std::vector<std::uint8_t> carriage_return{0x0D};
    auto written = co_await connection.session_manager()->forward_input(id, std::move(carriage_return));
    co_return connection.send_message(proto::ConfirmSessionResult{id, error_text(written)});
}

template <class ResultMessage>
Async<HandlerResult> switch_request(SessionConnection& connection, SessionId id, bool enabled,
                                    bool notification) {
    auto access = co_await ensure_session_access(connection, id);
    if (!access) co_return quarn::unexpected(access.error());
    if (!*access) co_return HandlerResult{};
    auto manager = connection.session_manager();
    session::Result<void> changed;
    if (notification) {
        changed = co_await manager->set_notification_enabled(id, enabled);
    } else {
        changed = co_await manager->set_auto_confirm(id, enabled);
    }
    co_return connection.send_message(ResultMessage{id, error_text(changed)});
}

Async<HandlerResult> set_encoding(SessionConnection& connection, proto::SetSessionEncoding request) {
    auto access = co_await ensure_session_access(connection, request.session_id);
    if (!access) co_return quarn::unexpected(access.error());
    if (!*access) co_return HandlerResult{};
    auto changed = co_await connection.session_manager()->set_session_encoding(request.session_id,
                                                                               std::move(request.encoding));
    co_return connection.send_message(
        proto::SetSessionEncodingResult{request.session_id, error_text(changed)});
}

Async<HandlerResult> clear_screen(SessionConnection& connection, SessionId id) {
    auto access = co_await ensure_session_access(connection, id);
    if (!access) co_return quarn::unexpected(access.error());
    if (!*access) co_return HandlerResult{};
    auto cleared = co_await connection.session_manager()->clear_session_screen(id);
    co_return connection.send_message(proto::ClearSessionScreenResult{id, error_text(cleared)});
}

}  // namespace

namespace detail {

Async<HandlerResult> handle_terminal_request(SessionConnection& connection, Message& message) {
    switch (message.kind()) {
        case proto::MessageKind::Input:
            co_return co_await input(connection, std::move(message.get<proto::Input>()));
        case proto::MessageKind::Resize:
            co_return co_await resize(connection, message.get<proto::Resize>());
        case proto::MessageKind::ConfirmSession:
            co_return co_await confirm(connection, message.get<proto::ConfirmSession>().session_id);
        case proto::MessageKind::SetNotificationEnabled: {
            const auto& request = message.get<proto::SetNotificationEnabled>();
            co_return co_await switch_request<proto::SetNotificationEnabledResult>(
                connection, request.session_id, request.enabled, true);
        }
        case proto::MessageKind::SetAutoConfirmEnabled: {
            const auto& request = message.get<proto::SetAutoConfirmEnabled>();
            co_return co_await switch_request<proto::SetAutoConfirmEnabledResult>(
                connection, request.session_id, request.enabled, false);
        }
        case proto::MessageKind::SetSessionEncoding:
            co_return co_await set_encoding(connection, std::move(message.get<proto::SetSessionEncoding>()));
        case proto::MessageKind::ClearSessionScreen:
            co_return co_await clear_screen(connection, message.get<proto::ClearSessionScreen>().session_id);
        default:
            log_unhandled(message);
            co_return HandlerResult{};
    }
}

}  // namespace detail

}  // namespace quarn::server::features
