// handle_message: the connection's restrictions, then exactly one route per message kind; and the
// handlers that belong to the connection layer itself (ping, relay administration, reverse proxies, AI
// conversations, translation).

#include <fmt/format.h>

#include "common/async/spawn_blocking.hpp"
#include "common/unicode_trim.hpp"
#include "core/protocol/messages.hpp"
#include "server/config/store.hpp"
#include "server/connection/connection.hpp"
#include "server/connection/log.hpp"
#include "server/connection/random_key.hpp"

namespace quarn::server::connection {

namespace protocol = core::protocol;
using core::ConnectionKind;
using core::ErrorCode;

namespace {

auto log() {
    return connection_log();
}

std::string normalize_server_name(const std::string& name) {
    const auto trimmed = common::trim_unicode_whitespace(name);
    return trimmed.empty() ? std::string("Shared Server") : std::string(trimmed);
}

}  // namespace

bool admitted_on(ConnectionKind kind, const protocol::Message& message) {
    using protocol::Admission;
    const Admission admission = protocol::facts_of(message.kind()).admission;
    switch (kind) {
        case ConnectionKind::Primary:
        case ConnectionKind::RelayPrimary:
            return admission == Admission::Primary || admission == Admission::PrimaryDebug;
        case ConnectionKind::Terminal:
            return admission == Admission::Terminal || admission == Admission::TerminalDebug;
        case ConnectionKind::Request:
        case ConnectionKind::RelayRequest:
            return admission == Admission::Request;
        case ConnectionKind::Debug:
            return admission == Admission::PrimaryDebug || admission == Admission::TerminalDebug;
    }
    return false;
}

Async<Status> Connection::handle_message(protocol::Message message) {
    // A relayed terminal may only address its one session.
    if (authorized_session_) {
        if (const auto session = message.session_id(); session && *session != *authorized_session_) {
            log()->warn(
                "Rejected relayed terminal message from {} for unauthorized session {} (authorized={})",
                peer_text_, session->to_string(), authorized_session_->to_string());
            co_await send_error(ErrorCode::AuthenticationFailed,
                                "Relayed terminal is not authorized for this session");
            co_return Status{};
        }
    }

    // A registered shared server talks to the relay hub only.
    if (auto server = shared_server_id()) {
        if (!services_.relay) co_return Status{};
        co_return co_await services_.relay->handle_shared_server_message(*server, std::move(message));
    }

    // Each kind of connection accepts only what is meant for it.
    if (!admitted_on(kind_, message)) {
        log()->warn("Rejected {} connection message from {}: {}", connection_kind_name(kind_), peer_text_,
                    message.msg_name());
        co_await send_error(ErrorCode::InvalidMessage, fmt::format("Message is not allowed on {} connection",
                                                                   connection_kind_name(kind_)));
        co_return Status{};
    }

    // Exactly one route.
    switch (route_of(message.kind())) {
        case Route::Sessions:
            if (!services_.sessions) break;
            co_return co_await services_.sessions->handle_session_message(*this, std::move(message));
        case Route::Git:
            co_return co_await route_to(services_.git, std::move(message));
        case Route::Files:
            co_return co_await route_to(services_.files, std::move(message));
        case Route::DebugTools:
            co_return co_await route_to(services_.debug_tools, std::move(message));
        case Route::Simulators:
            co_return co_await route_to(services_.simulators, std::move(message));
        case Route::Screens:
            co_return co_await route_to(services_.screens, std::move(message));
        case Route::Voice:
            co_return co_await route_to(services_.voice, std::move(message));
        case Route::AiConversations:
            co_return co_await handle_ai_conversation_message(std::move(message));
        case Route::RelayAdmin:
            co_return co_await handle_relay_admin_message(std::move(message));
        case Route::ReverseProxies:
            co_return co_await handle_port_forward_message(std::move(message));
        case Route::Translation:
            co_return co_await handle_translation_message(std::move(message));
        case Route::Ping:
            co_return co_await handle_ping();
        case Route::Ignored:
            co_return Status{};
        case Route::Unhandled:
            log()->warn("Unhandled message: {}", message.msg_name());
            co_return Status{};
    }
    // The feature's service is not part of this server.
    co_await send_error(ErrorCode::ServerError,
                        fmt::format("{} is not available on this server", message.msg_name()));
    co_return Status{};
}

Async<Status> Connection::route_to(const FeatureHandler& handler, protocol::Message message) {
    if (!handler) {
        co_await send_error(ErrorCode::ServerError,
                            fmt::format("{} is not available on this server", message.msg_name()));
        co_return Status{};
    }
    co_return co_await handler(*this, std::move(message));
}

// ---- the connection layer's own handlers ----------------------------------------------------------

Async<Status> Connection::handle_ping() {
    log()->info("Client {} sent protocol ping", peer_text_);
    co_return co_await send_message(protocol::Pong{});
}

Async<Status> Connection::handle_relay_admin_message(protocol::Message message) {
    const auto& relay = services_.relay;
    if (message.is<protocol::ListRelayServers>()) {
        std::vector<core::RelayServerInfo> servers;
        if (relay) servers = co_await relay->relay_server_list();
        protocol::Message reply = protocol::RelayServerList{std::move(servers)};
        co_return co_await send_message(std::move(reply));
    }
    const auto& request = message.get<protocol::RelayRegisterServer>();
    if (kind_ != ConnectionKind::RelayPrimary) {
        co_await send_error(ErrorCode::InvalidMessage,
                            "RelayRegisterServer is only allowed on RelayPrimary connections");
        co_return Status{};
    }
    if (!relay) {
        co_await send_error(ErrorCode::ServerError, "RelayRegisterServer is not available on this server");
        co_return Status{};
    }
    const std::string server_id = core::SessionId::new_random().to_string();
    const std::string tunnel_key = simple_uuid() + simple_uuid();
    std::optional<std::string> endpoint;
    if (request.request_port)
        endpoint = peer_.is_v6 ? fmt::format("wss://[{}]:{}", peer_.ip, *request.request_port)
                               : fmt::format("wss://{}:{}", peer_.ip, *request.request_port);
    const std::string name = normalize_server_name(request.name);
    RelayFeature::SharedServerRegistration registration{server_id,  name,     tunnel_key,
                                                        peer_text_, endpoint, outbound()};
    co_await relay->register_shared_server(std::move(registration));
    log()->info("Shared server '{}' registered from {} as {} (terminal_endpoint={})", name, peer_text_,
                server_id, endpoint.value_or("unavailable"));
    co_await relay->broadcast_session_list();
    co_await relay->broadcast_relay_server_list();
    {
        std::lock_guard lock(tables_mutex_);
        shared_server_id_ = server_id;
    }
    protocol::Message reply = protocol::RelayServerRegistered{server_id, tunnel_key};
    co_return co_await send_message(std::move(reply));
}

Async<Status> Connection::handle_port_forward_message(protocol::Message message) {
    if (const auto* request = message.get_if<protocol::RequestReverseProxy>()) {
        const std::uint16_t target = request->target_port;
        if (!has_valid_auth_token(request->auth_token)) {
            log()->warn(
                "Rejected port forwarding request from {} for target port {} due to invalid auth token",
                peer_text_, target);
            co_await send_error(ErrorCode::AuthenticationFailed, "Invalid authentication token");
            co_return Status{};
        }
        log()->info("Authenticated port forwarding request from {} for target port {}", peer_text_, target);
        expected<PortForwardFeature::Forward, std::string> forward =
            unexpected(std::string("Port forwarding is not available on this server"));
        // A client on this machine reaches the settings port as it is: no forward, only a ticket, and
        // the port the Web UI is really served on.
        if (request->purpose == core::ReverseProxyPurpose::ServerSettings && peer_.is_loopback())
            forward =
                PortForwardFeature::Forward{services_.config_port ? services_.config_port : target, false};
        else if (services_.port_forwards)
            forward = co_await services_.port_forwards->ensure_forward(target);
        protocol::ReverseProxyReady ready{target, 0, false, std::nullopt, std::nullopt};
        if (forward) {
            log()->info(
                "Port forwarding ready for {}: target port {} mapped to proxy port {} (reused_existing={})",
                peer_text_, target, forward->proxy_port, forward->reused_existing);
            ready.proxy_port = forward->proxy_port;
            ready.reused_existing = forward->reused_existing;
            if (request->purpose == core::ReverseProxyPurpose::ServerSettings && auth_token_ &&
                services_.issue_settings_ticket) {
                if (auto ticket = services_.issue_settings_ticket(*auth_token_))
                    ready.settings_ticket = *ticket;
                else
                    ready.error = ticket.error();
            }
        } else {
            log()->warn("Port forwarding request from {} for target port {} failed: {}", peer_text_, target,
                        forward.error());
            ready.error = forward.error();
        }
        protocol::Message reply = std::move(ready);
        co_return co_await send_message(std::move(reply));
    }
    const auto& listing = message.get<protocol::ListReverseProxies>();
    if (!has_valid_auth_token(listing.auth_token)) {
        log()->warn("Rejected port forwarding listing request from {} due to invalid auth token", peer_text_);
        co_await send_error(ErrorCode::AuthenticationFailed, "Invalid authentication token");
        co_return Status{};
    }
    std::vector<core::PortForwardInfo> proxies;
    if (services_.port_forwards) proxies = co_await services_.port_forwards->list_forwards();
    log()->info("Sending {} port forward mappings to {}", proxies.size(), peer_text_);
    protocol::Message reply = protocol::ReverseProxyList{std::move(proxies)};
    co_return co_await send_message(std::move(reply));
}

Async<Status> Connection::handle_ai_conversation_message(protocol::Message message) {
    const core::SessionId session = *message.session_id();
    auto access = co_await ensure_session_access(session);
    if (!access) co_return unexpected(access.error());
    if (!*access) co_return Status{};

    const auto& sessions = services_.sessions;
    const auto& history = services_.agent_history;
    std::optional<SessionFeature::AgentView> view;
    if (sessions) view = co_await sessions->agent_view(session);
    const bool readable = view && view->current_working_path && history;

    if (message.is<protocol::ListAiConversations>()) {
        std::vector<core::AiConversationInfo> conversations;
        if (readable) {
            auto read = [history, app = view->agent_app, folder = *view->current_working_path] {
                return history->list_ai_conversations(app, folder);
            };
            auto listed = co_await common::async::spawn_blocking_expected(std::move(read));
            if (listed)
                conversations = std::move(*listed);
            else
                log()->warn("[ai] listing conversations failed: {}", listed.error().message);
        }
        protocol::Message reply = protocol::AiConversationList{session, std::move(conversations)};
        co_return co_await send_message(std::move(reply));
    }

    if (const auto* read_request = message.get_if<protocol::ReadAiConversation>()) {
        std::vector<core::AiConversationMessage> messages;
        if (view && view->current_working_path) {
            log()->info("activated ai conversation (session={}, conversation={})", session.to_string(),
                        read_request->conversation_id);
            if (history) {
                auto read = [history, app = view->agent_app, folder = *view->current_working_path,
                             id = read_request->conversation_id] {
                    return history->read_ai_conversation(app, folder, id);
                };
                auto read_back = co_await common::async::spawn_blocking_expected(std::move(read));
                if (read_back)
                    messages = std::move(*read_back);
                else
                    log()->warn("[ai] reading a conversation failed: {}", read_back.error().message);
            }
            co_await sessions->set_active_conversation(session, read_request->conversation_id,
                                                       messages.size());
        }
        protocol::Message reply =
            protocol::AiConversationMessages{session, read_request->conversation_id, std::move(messages)};
        co_return co_await send_message(std::move(reply));
    }

    const auto& stop = message.get<protocol::StopWatchingAiConversation>();
    if (sessions && co_await sessions->clear_active_conversation(session, stop.conversation_id))
        log()->debug("stopped watching ai conversation (session={}, conversation={})", session.to_string(),
                     stop.conversation_id);
    co_return Status{};
}

Async<Status> Connection::handle_translation_message(protocol::Message message) {
    auto& request = message.get<protocol::TranslateMessage>();
    auto access = co_await ensure_session_access(request.session_id);
    if (!access) co_return unexpected(access.error());
    if (!*access) co_return Status{};

    expected<std::string, std::string> outcome =
        unexpected(std::string("Translation is not available on this server"));
    if (const auto& history = services_.agent_history) {
        auto snapshot = co_await services_.config->snapshot();
        auto job = [history, snapshot = std::move(snapshot), text = request.text,
                    source = request.source_file] { return history->translate(snapshot, text, source); };
        auto translated = co_await common::async::spawn_blocking_expected(std::move(job));
        if (translated) {
            outcome = std::move(*translated);
        } else {
            log()->warn("[translate] spawn blocking task failed: {}", translated.error().message);
            outcome = unexpected(translated.error().message);
        }
    }
    protocol::TranslateMessageResult result{request.window_id,  request.component_id, request.session_id,
                                            request.message_id, std::nullopt,         std::nullopt};
    if (outcome)
        result.translation = std::move(*outcome);
    else
        result.error = std::move(outcome.error());
    protocol::Message reply = std::move(result);
    co_return co_await send_message(std::move(reply));
}

}  // namespace quarn::server::connection
