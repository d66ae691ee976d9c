#include "server/features/screen.hpp"

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <boost/asio/this_coro.hpp>

#include "common/async/runtime.hpp"
#include "common/async/task.hpp"
#include "common/logging.hpp"
#include "core/protocol/messages.hpp"
#include "screen_ctl/token.hpp"
#include "server/config/store.hpp"
#include "server/connection/connection.hpp"
#include "server/screen/supervisor.hpp"

namespace quarn::server::features {

namespace protocol = core::protocol;
namespace async = common::async;
namespace sc = quarn::screen_ctl;
using connection::Connection;
using connection::Status;

namespace {

auto log() {
    static auto logger = common::logger_for("quarn_server::features::screen");
    return logger;
}

// Without a relay there are no shared servers to reach.
std::string no_relay(const std::string& server_id) {
    return fmt::format("unknown shared server {}", server_id);
}

// This server's own identity, and whether the request names another server.
Async<bool> is_remote(Connection& connection, const std::optional<std::string>& server_id, std::string& own) {
    if (connection.services().config) {
        const config::TerminalServerConfig config = co_await connection.services().config->snapshot();
        own = config.server.server_id;
    }
    co_return server_id.has_value() && *server_id != own;
}

std::string debug_option(const std::optional<std::string>& value) {
    return value ? fmt::format("Some(\"{}\")", *value) : "None";
}

protocol::ScreenStreamReady failed_start(std::string source, std::optional<std::string> server_id,
                                         std::string error) {
    protocol::ScreenStreamReady reply;
    reply.source = std::move(source);
    reply.server_id = std::move(server_id);
    reply.endpoint = core::StreamEndpoint::Direct{"", 0};
    reply.codec.clear();
    reply.format.clear();
    reply.error = std::move(error);
    return reply;
}

Async<Status> list_sources(const std::shared_ptr<screen::ScreenServerSupervisor>& supervisor,
                           Connection& connection, protocol::ListScreenSources request) {
    std::string own;
    const bool remote = co_await is_remote(connection, request.server_id, own);
    log()->info("ListScreenSources from {}: server_id={}, local={}, is_shared={}", connection.peer_text(),
                debug_option(request.server_id), own, remote);
    protocol::ScreenSourcesResult reply;
    reply.server_id = request.server_id;
    if (remote) {
        log()->info("Client {} listing screen sources from shared server {}", connection.peer_text(),
                    *request.server_id);
        const auto& relay = connection.services().relay;
        if (!relay) {
            reply.error = no_relay(*request.server_id);
        } else {
            std::string server_id = *request.server_id;
            auto sources = co_await relay->request_screen_sources(std::move(server_id));
            if (sources)
                reply.sources = std::move(*sources);
            else
                reply.error = std::move(sources.error());
        }
        protocol::Message message(std::move(reply));
        co_return co_await connection.send_message(std::move(message));
    }
    auto sources = co_await supervisor->list_sources();
    if (!sources) {
        reply.error = std::move(sources.error());
    } else {
        reply.sources.reserve(sources->size());
        for (auto& entry : *sources)
            reply.sources.push_back(screen::source_info(std::move(entry)));
    }
    protocol::Message message(std::move(reply));
    co_return co_await connection.send_message(std::move(message));
}

Async<void> end_relayed(Connection& connection, const connection::ScreenStreamGrant& grant) {
    if (!grant.relayed() || !connection.services().relay) co_return;
    std::string server = *grant.shared_server, token = *grant.remote_token, pairing = *grant.pairing;
    co_await connection.services().relay->end_relayed_screen_stream(std::move(server), std::move(token),
                                                                    std::move(pairing));
}

// The shared server grants the token; the viewer's datagrams reach its screen server through a hub
// pairing that only the viewer's address can pin.
Async<Status> start_relayed_stream(Connection& connection, protocol::StartScreenStream request,
                                   std::string label) {
    const auto& relay = connection.services().relay;
    std::string server_id = *request.server_id;
    if (!relay) {
        auto reply =
            failed_start(std::move(request.source), std::move(request.server_id), no_relay(server_id));
        protocol::Message message(std::move(reply));
        co_return co_await connection.send_message(std::move(message));
    }
    std::string source = request.source;
    auto token = co_await relay->request_screen_token(server_id, std::move(source), std::move(label));
    if (!token) {
        auto reply =
            failed_start(std::move(request.source), std::move(request.server_id), std::move(token.error()));
        protocol::Message message(std::move(reply));
        co_return co_await connection.send_message(std::move(message));
    }
    std::string client_ip = connection.peer_addr().ip;
    auto pairing =
        co_await relay->allocate_screen_pairing(server_id, token->screen_udp_port, std::move(client_ip));
    if (!pairing) {
        std::string no_pairing;
        co_await relay->end_relayed_screen_stream(server_id, token->token, std::move(no_pairing));
        auto reply =
            failed_start(std::move(request.source), std::move(request.server_id), std::move(pairing.error()));
        protocol::Message message(std::move(reply));
        co_return co_await connection.send_message(std::move(message));
    }
    // A second start of the same source replaces the first stream, which must not linger.
    if (auto previous = connection.take_screen_grant(request.source))
        co_await end_relayed(connection, *previous);
    connection.put_screen_grant(request.source,
                                connection::ScreenStreamGrant{{}, pairing->pairing, server_id, token->token});
    protocol::ScreenStreamReady reply;
    reply.source = std::move(request.source);
    reply.server_id = std::move(request.server_id);
    reply.endpoint = core::StreamEndpoint::Relay{"", pairing->port, pairing->pairing};
    reply.token = std::move(token->token);
    reply.codec = "h264";
    reply.format = "nv12";
    protocol::Message message(std::move(reply));
    co_return co_await connection.send_message(std::move(message));
}

Async<Status> start_stream(const std::shared_ptr<screen::ScreenServerSupervisor>& supervisor,
                           Connection& connection, protocol::StartScreenStream request) {
    log()->info("Client {} requested screen stream source={}", connection.peer_text(), request.source);
    std::string label = connection.peer_text();
    std::string own;
    if (co_await is_remote(connection, request.server_id, own)) {
        log()->info("Relay-coordinated screen stream for shared server {} source={}", *request.server_id,
                    request.source);
        co_return co_await start_relayed_stream(connection, std::move(request), std::move(label));
    }
    // Arguments are named first: GCC 12 destroys temporaries inside a co_await expression twice.
    std::optional<std::string> address = connection.peer_addr().ip;
    auto grant = co_await supervisor->start_stream(request.source, std::move(label), std::move(address),
                                                   request.viewer_display, request.viewer_host);
    if (!grant) {
        auto reply =
            failed_start(std::move(request.source), std::move(request.server_id), std::move(grant.error()));
        protocol::Message message(std::move(reply));
        co_return co_await connection.send_message(std::move(message));
    }
    connection.put_screen_grant(request.source, connection::ScreenStreamGrant{grant->token, {}, {}, {}});
    ensure_screen_stats_forwarder(supervisor, connection);
    protocol::ScreenStreamReady reply;
    reply.source = std::move(request.source);
    reply.server_id = std::move(request.server_id);
    reply.endpoint = core::StreamEndpoint::Direct{"", grant->udp_port};
    reply.token = sc::token_to_hex(grant->token);
    reply.codec = "h264";
    reply.format = "nv12";
    protocol::Message message(std::move(reply));
    co_return co_await connection.send_message(std::move(message));
}

Async<Status> stop_stream(const std::shared_ptr<screen::ScreenServerSupervisor>& supervisor,
                          Connection& connection, protocol::StopScreenStream request) {
    protocol::ScreenStreamStopped reply;
    reply.source = request.source;
    reply.server_id = std::move(request.server_id);
    auto grant = connection.take_screen_grant(request.source);
    if (grant && !grant->relayed()) {
        if (auto stopped = co_await supervisor->stop_stream(grant->token); !stopped)
            reply.error = std::move(stopped.error());
    } else if (grant) {
        co_await end_relayed(connection, *grant);
    }
    protocol::Message message(std::move(reply));
    co_return co_await connection.send_message(std::move(message));
}

// Passes the screen server's statistics to the client until its queue or the broadcast closes.
Async<void> forward_stats(screen::EventReceiver events, connection::Outbound out) {
    for (;;) {
        auto event = co_await events.receive();
        if (!event) {
            if (event.error().kind == async::BroadcastReceiveError::Kind::Lagged) continue;
            co_return;
        }
        const auto* stats = std::get_if<sc::Stats>(&*event);
        if (!stats) continue;
        protocol::ScreenStreamStats message{stats->frames,    stats->avg_pickup_us, stats->avg_encode_ms,
                                            stats->delivered, stats->dropped,       stats->avg_net_ms};
        if (!out.send(protocol::Message(std::move(message)))) co_return;
    }
}

}  // namespace

void ensure_screen_stats_forwarder(const std::shared_ptr<screen::ScreenServerSupervisor>& supervisor,
                                   Connection& connection) {
    if (connection.has_background_task()) return;
    connection::Outbound out = connection.outbound();
    if (!out.channel_id()) return;
    auto* runtime = async::Runtime::current();
    if (!runtime) return;
    connection.set_background_task(
        async::spawn(runtime->executor(), forward_stats(supervisor->subscribe_events(), std::move(out))));
}

Async<Status> handle_screen_message(const std::shared_ptr<screen::ScreenServerSupervisor>& supervisor,
                                    Connection& connection, protocol::Message message) {
    if (auto* list = message.get_if<protocol::ListScreenSources>())
        co_return co_await list_sources(supervisor, connection, std::move(*list));
    if (auto* start = message.get_if<protocol::StartScreenStream>())
        co_return co_await start_stream(supervisor, connection, std::move(*start));
    if (auto* stop = message.get_if<protocol::StopScreenStream>())
        co_return co_await stop_stream(supervisor, connection, std::move(*stop));
    log()->warn("Unhandled screen message: {}", message.msg_name());
    co_return Status{};
}

connection::FeatureHandler screen_feature_handler(
    std::shared_ptr<screen::ScreenServerSupervisor> supervisor) {
    return [supervisor = std::move(supervisor)](Connection& connection,
                                                protocol::Message message) -> Async<Status> {
        co_return co_await handle_screen_message(supervisor, connection, std::move(message));
    };
}

}  // namespace quarn::server::features
