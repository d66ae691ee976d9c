#include "server/relay/tunnel.hpp"

#include <fmt/format.h>

#include <boost/asio/this_coro.hpp>
#include <chrono>

#include "common/async/select.hpp"
#include "common/async/spawn_on.hpp"
#include "common/ws/client_tls.hpp"
#include "common/ws/websocket.hpp"
#include "core/protocol/messages.hpp"
#include "server/relay/capability.hpp"
#include "server/relay/log.hpp"
#include "server/relay/manager.hpp"
#include "server/relay/upstream.hpp"

namespace quarn::server::relay {

namespace proto = core::protocol;
namespace ws = common::ws;

namespace {

struct Texts {
    const char* no_endpoint;
    const char* needs_encryption;
    const char* open_failed;
    const char* established;
    const char* client_failed;
    const char* to_shared_failed;
    const char* shared_failed;
    const char* to_client_failed;
    const char* primary_changed;
};

constexpr Texts kTerminalTexts{
    "Shared server {} has no terminal endpoint",
    "Transparent relayed terminals require message encryption",
    "Failed to open shared terminal tunnel: {}",
    "Transparent terminal tunnel established for session {} via {}",
    "Client terminal tunnel failed: {}",
    "Failed to forward terminal frame to shared server: {}",
    "Shared terminal tunnel failed: {}",
    "Failed to forward terminal frame to client: {}",
    "Primary terminal tunnel state changed unexpectedly",
};

constexpr Texts kRequestTexts{
    "Shared server {} has no request endpoint",
    "Transparent relayed requests require message encryption",
    "Failed to open shared request tunnel: {}",
    "Transparent request tunnel established for shared server {} via {}",
    "Client request tunnel failed: {}",
    "Failed to forward request frame to shared server: {}",
    "Shared request tunnel failed: {}",
    "Failed to forward request frame to client: {}",
    "Primary request tunnel state changed unexpectedly",
};

const Texts& texts_of(TunnelKind kind) {
    return kind == TunnelKind::Terminal ? kTerminalTexts : kRequestTexts;
}

// How one direction of a tunnel ended.
enum class Ended {
    Gone,    // its side ended without a Close, or the other went away
    Closed,  // its side sent a Close: the other side is closed too
};

// Copies the frames that `from` receives to `to`, one at a time, until `from` ends.
Async<expected<Ended, std::string>> pump_one_way(ws::WebSocket& from, ws::WebSocket& to, const char* read_failed,
                                                 const char* send_failed) {
    for (;;) {
        std::optional<ws::WsRead> item = co_await from.incoming().receive();
        if (!item) co_return Ended::Gone;
        if (!*item) {
            if (item->error().kind == ws::WsReadError::Kind::PeerGone) co_return Ended::Gone;
            co_return unexpected(fmt::format(fmt::runtime(read_failed), item->error().message));
        }
        auto& frame = **item;
        switch (frame.kind) {
            case ws::FrameKind::Text:
            case ws::FrameKind::Binary:
                frame.received_at = {};
                if (auto sent = co_await to.send(std::move(frame)); !sent)
                    co_return unexpected(fmt::format(fmt::runtime(send_failed), sent.error()));
                break;
            case ws::FrameKind::Ping:
            case ws::FrameKind::Pong:
                break;
            case ws::FrameKind::Close:
                co_return Ended::Closed;
        }
    }
}

// Runs `body` on `target`'s strand when it has one, so that its sends there need no hop.
template <class T>
Async<T> on_strand_of(ws::WebSocket& target, Async<T> body) {
    if (auto strand = target.executor()) co_return co_await common::async::spawn_on(*strand, std::move(body));
    co_return co_await std::move(body);
}

// Ends when the primary closes (the watch's sender gone or false) or its state changes otherwise.
Async<bool> primary_closed(common::async::WatchReceiver<bool>& primary_alive) {
    const bool changed = co_await primary_alive.changed();
    co_return !changed || !*primary_alive.borrow();
}

TunnelResult failed(std::string text) {
    return TunnelResult{TunnelResult::Kind::Failed, std::move(text)};
}

// Connects to the route's endpoint, introduces the client and pumps until the tunnel ends.
Async<TunnelResult> run_tunnel(std::shared_ptr<RelayManager> relay, ws::WebSocket& client,
                               const proto::Hello& hello, RelayManager::TunnelRoute route, TunnelKind kind,
                               std::string target_text, common::async::WatchReceiver<bool> primary_alive) {
    const Texts& t = texts_of(kind);
    if (!route.endpoint) co_return failed(fmt::format(fmt::runtime(t.no_endpoint), route.server_id));
    if (!hello.supports_message_encryption) co_return failed(t.needs_encryption);
    const std::string& endpoint = *route.endpoint;
    std::string capability =
        kind == TunnelKind::Terminal
            ? build_terminal_capability(*hello.target_session_id, route.tunnel_key, unix_time_secs())
            : build_request_capability(route.server_id, route.tunnel_key, unix_time_secs());

    auto connector = tunnel_tls_connector(endpoint, route.pin);
    if (!connector) co_return failed(std::move(connector.error()));
    // One attempt, and at most 10 s for TCP, TLS and the upgrade together.
    ws::ConnectLimits limits;
    limits.tcp_attempts = 1;
    limits.tcp_attempt_timeout = std::chrono::seconds(5);
    limits.upgrade_timeout = std::chrono::seconds(5);
    const auto executor = co_await boost::asio::this_coro::executor;
    auto connected = co_await ws::connect_websocket(executor, endpoint, *connector, limits);
    if (!connected) {
        if (route.pin && connected.error().starts_with("server identity changed"))
            co_return failed(
                fmt::format("Shared server {} presented a different server key", route.server_id));
        co_return failed(std::move(connected.error()));
    }
    auto shared = connected->socket;
    if (!route.pin && connected->server_key)
        relay->pin_tunnel_key(route.server_id, route.tunnel_key, *connected->server_key);

    auto text = proto::Message(introducing_hello(hello, kind, std::move(capability))).to_text();
    expected<void, std::string> sent =
        text ? co_await shared->send(ws::WsFrame::text(*text)) : unexpected(text.error().message);
    if (!sent) {
        co_await shared->close();
        co_return failed(fmt::format(fmt::runtime(t.open_failed), sent.error()));
    }
    relay_log()->info(fmt::runtime(t.established), target_text, endpoint);

    auto pumped = co_await pump_tunnel(client, *shared, std::move(primary_alive), kind);
    co_await shared->close();
    if (!pumped) co_return failed(std::move(pumped.error()));
    co_return TunnelResult{TunnelResult::Kind::Ended, {}};
}

// The connection logs its handshake failures only when tracing: a tunnel says why it failed itself.
Async<TunnelResult> run_logged(std::shared_ptr<RelayManager> relay, ws::WebSocket& client,
                               const proto::Hello& hello, RelayManager::TunnelRoute route, TunnelKind kind,
                               std::string target_text, common::async::WatchReceiver<bool> primary_alive) {
    auto result = co_await run_tunnel(std::move(relay), client, hello, std::move(route), kind,
                                      std::move(target_text), std::move(primary_alive));
    if (result.kind == TunnelResult::Kind::Failed) relay_log()->warn("{}", result.error);
    co_return result;
}

}  // namespace

proto::Hello introducing_hello(const proto::Hello& client, TunnelKind kind, std::string capability) {
    proto::Hello hello;
    hello.protocol_version = client.protocol_version;
    hello.client_version = client.client_version;
    hello.supports_binary_output = client.supports_binary_output;
    hello.supports_message_encryption = client.supports_message_encryption;
    if (kind == TunnelKind::Terminal) {
        hello.connection_kind = core::ConnectionKind::Terminal;
        hello.target_session_id = client.target_session_id;
        hello.relay_terminal_capability = std::move(capability);
    } else {
        hello.connection_kind = core::ConnectionKind::RelayRequest;
        hello.target_server_id = client.target_server_id;
        hello.relay_request_capability = std::move(capability);
    }
    return hello;
}

Async<expected<void, std::string>> pump_tunnel(ws::WebSocket& client, ws::WebSocket& shared,
                                               common::async::WatchReceiver<bool> primary_alive,
                                               TunnelKind kind) {
    const Texts& t = texts_of(kind);
    // Each direction runs on the strand of the socket it writes to, so that a frame is written on as
    // soon as it is read, without a hop; the first to end ends the tunnel.
    auto event = co_await common::async::select(
        on_strand_of(shared, pump_one_way(client, shared, t.client_failed, t.to_shared_failed)),
        on_strand_of(client, pump_one_way(shared, client, t.shared_failed, t.to_client_failed)),
        primary_closed(primary_alive));
    switch (event.index()) {
        case 0:
        case 1: {
            auto& ended = event.index() == 0 ? std::get<0>(event) : std::get<1>(event);
            if (!ended) co_return unexpected(std::move(ended.error()));
            // A Close from one side closes the other.
            ws::WebSocket& other = event.index() == 0 ? shared : client;
            if (*ended == Ended::Closed) co_await other.close();
            co_return expected<void, std::string>{};
        }
        default:
            if (std::get<2>(event)) co_return expected<void, std::string>{};
            co_return unexpected(std::string(t.primary_changed));
    }
}

Async<TunnelResult> proxy_remote_terminal(std::shared_ptr<RelayManager> relay, ws::WebSocket& client,
                                          proto::Message message,
                                          common::async::WatchReceiver<bool> primary_alive) {
    const auto* hello = message.get_if<proto::Hello>();
    if (!hello || !hello->target_session_id) co_return TunnelResult{TunnelResult::Kind::NotMapped, {}};
    auto route = relay->tunnel_route_for_session(*hello->target_session_id);
    // Gone meanwhile: the session is served here, as any local one.
    if (!route) co_return TunnelResult{TunnelResult::Kind::NotMapped, {}};
    co_return co_await run_logged(relay, client, *hello, std::move(*route), TunnelKind::Terminal,
                                  hello->target_session_id->to_string(), std::move(primary_alive));
}

Async<TunnelResult> proxy_remote_request(std::shared_ptr<RelayManager> relay, ws::WebSocket& client,
                                         proto::Message message,
                                         common::async::WatchReceiver<bool> primary_alive) {
    const auto* hello = message.get_if<proto::Hello>();
    if (!hello || !hello->target_server_id) co_return TunnelResult{TunnelResult::Kind::Unavailable, {}};
    auto route = relay->tunnel_route_for_server(*hello->target_server_id);
    if (!route) co_return TunnelResult{TunnelResult::Kind::Unavailable, {}};
    const std::string id = route->server_id;
    co_return co_await run_logged(relay, client, *hello, std::move(*route), TunnelKind::Request, id,
                                  std::move(primary_alive));
}

}  // namespace quarn::server::relay
