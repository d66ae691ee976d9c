/*
 * Keeps this server registered with a hub over one WebSocket link and reconnects when that link
 * ends. run_upstream_connector repeats attempts with a growing pause, and an attempt goes through
 * TLS, the handshake and registration before LinkLoop takes over. LinkLoop waits for one event at
 * a time, so queued messages, hub commands, settings changes and timers are handled strictly one
 * after another. In a link's result a value means it ended in good order and an error carries the
 * reason, and the connector retries after both. Relay settings are compared by value, so other
 * configuration changes do not drop the link.
 */
#include "server/relay/upstream.hpp"

#include <fmt/format.h>

#include <boost/asio/this_coro.hpp>

#include "common/async/select.hpp"
#include "common/async/timer.hpp"
#include "common/tls.hpp"
#include "common/unicode_trim.hpp"
#include "common/ws/client_handshake.hpp"
#include "common/ws/client_tls.hpp"
#include "common/ws/codec.hpp"
#include "core/protocol/messages.hpp"
#include "server/config/store.hpp"
#include "server/connection/limits.hpp"
#include "server/connection/writer.hpp"
#include "server/relay/local_network.hpp"
#include "server/relay/log.hpp"
#include "server/relay/manager.hpp"
#include "server/relay/pins.hpp"
#include "server/relay/upstream_commands.hpp"
#include "server/runtime/env.hpp"

namespace quarn::server::relay {

namespace proto = core::protocol;
namespace ws = common::ws;
using core::protocol::Message;
using Clock = common::async::Clock;

// Gives the host without scheme, path or port: "hub:8443/x" becomes "hub". A bracketed IPv6 host
// is cut at its bracket, not at the first colon, and keeps both brackets. The scheme may be
// missing, and a bracket that is never closed returns everything before the path.
std::string relay_url_host(std::string_view url) {
    if (auto scheme = url.find("://"); scheme != std::string_view::npos) url.remove_prefix(scheme + 3);
    url = url.substr(0, url.find('/'));
    if (url.starts_with('[')) {
        const auto end = url.find(']');
        return std::string(end == std::string_view::npos ? url : url.substr(0, end + 1));
    }
    return std::string(url.substr(0, url.find(':')));
}

namespace {

// Divides a nominal time by the speed factor, so a speed of 10 turns 5 s into 500 ms. Log texts
// and the on_wait callback get nominal values, so they differ from the real wait unless the speed
// is 1.
Clock::duration scaled(std::chrono::milliseconds nominal, const ConnectorTiming& timing) {
    return std::chrono::duration_cast<Clock::duration>(nominal / timing.speed);
}

// The match is exact: "true" does not count as "1", and an unset variable matches nothing, not
// even an empty value.
bool env_is(const char* name, std::string_view value) {
    const char* v = std::getenv(name);
    return v != nullptr && value == v;
}

// The four settings a link is built from; a change of any of them rebuilds the link.
struct RelaySettings {
    std::string address;
    std::string secret_key;
    bool strict = false;
    std::string ca_pem;
    bool operator==(const RelaySettings&) const = default;
};

// Trimming happens before any comparison, so adding blanks around a value does not rebuild the
// link, and an address made of blanks counts as empty, which the connector takes as no hub
// configured. The values are filled in by position and must follow the order of the fields.
RelaySettings relay_settings(const config::TerminalServerConfig& config) {
    return {std::string(common::trim_ascii_whitespace(config.server.relay_address)),
            std::string(common::trim_ascii_whitespace(config.server.relay_secret_key)),
            config.server.relay_strict_tls,
            std::string(common::trim_ascii_whitespace(config.server.relay_ca_pem))};
}

using ws::TlsConnector;

// How the hub's certificate is checked: against the configured CA in strict mode; else against the
// system roots when TERMINAL_GUI_TLS_STRICT=1 (or TERMINAL_GUI_TLS_INSECURE=0); not at all when
// TERMINAL_GUI_TLS_INSECURE=1; otherwise by the key pinned at the first registered link.
expected<std::optional<TlsConnector>, std::string> relay_tls_connector(const std::string& url,
                                                                       const RelaySettings& settings,
                                                                       std::optional<std::string> pinned) {
    if (settings.strict) {
        if (!url.starts_with("wss://"))
            return unexpected(std::string("Strict CA verification requires a wss:// relay URL"));
        ws::TlsOptions options;
        options.ca_pem = settings.ca_pem;
        options.strict = true;
        options.loopback_is_local = false;
        return ws::tls_connector_for_url(url, options);
    }
    if (!url.starts_with("wss://")) return std::optional<TlsConnector>();
    if (env_is("TERMINAL_GUI_TLS_INSECURE", "1")) {
        relay_log()->warn("TLS client for {} accepts any certificate (TERMINAL_GUI_TLS_INSECURE=1)", url);
        auto config = common::insecure_client_tls_config();
        if (!config)
            return unexpected(fmt::format("Failed to build relay TLS connector: {}", config.error()));
        return std::optional<TlsConnector>(TlsConnector{*config, ws::TrustMode::ChainAndName, {}});
    }
    ws::TlsOptions options;
    // Empty until a key has been stored for this hub. run_single_upstream_connection stores one
    // after the first successful registration, and later attempts pass it in here.
    options.pinned_key = std::move(pinned);
    options.loopback_is_local = false;
    auto connector = ws::tls_connector_for_url(url, options);
    if (!connector)
        return unexpected(fmt::format("Failed to build relay TLS connector: {}", connector.error()));
    return connector;
}

}  // namespace

// Default settings have strict off, so the configured CA plays no part for tunnels: the URL
// scheme, the environment and the given pin decide.
expected<std::optional<TlsConnector>, std::string> tunnel_tls_connector(const std::string& url,
                                                                        std::optional<std::string> pinned) {
    return relay_tls_connector(url, RelaySettings{}, std::move(pinned));
}

namespace {

// One received protocol message; `closed` is the text used when the stream ends.
struct Received {
    // Message with an empty `message` means that the frame was fine but gave nothing to act on, so
    // the caller just reads on. Ended is a peer that went away, and `error` is filled for Failed
    // only.
    enum class Kind { Message, Ended, Failed } kind;
    std::optional<Message> message;
    std::string error;
};

Received failed(std::string text) {
    return {Received::Kind::Failed, std::nullopt, std::move(text)};
}

// Turns one read result into a Received without sending anything. The same decoder is passed from
// registration on into LinkLoop, since a binary frame need not give a message by itself.
Received decode_frame(ws::WsRead item, const std::shared_ptr<ws::SharedCrypto>& crypto,
                      proto::TransportBinaryFrameDecoder& decoder, bool pings_as_pong) {
    if (!item) {
        if (item.error().kind == ws::WsReadError::Kind::PeerGone)
            return {Received::Kind::Ended, std::nullopt, {}};
        return failed(fmt::format("Relay transport error: {}", item.error().message));
    }
    auto& frame = *item;
    switch (frame.kind) {
        case ws::FrameKind::Text: {
            // Text frames carry plain messages. Once keys are agreed such a frame is an error,
            // otherwise an unencrypted message would be taken as if it had come through the
            // encrypted channel.
            if (crypto) return failed("Unencrypted text frame from relay after encryption was negotiated");
            auto parsed = Message::deserialize(frame.data);
            if (!parsed)
                return failed(fmt::format("Failed to decode relay text message: {}", parsed.error().message));
            return {Received::Kind::Message, std::move(*parsed), {}};
        }
        case ws::FrameKind::Binary: {
            auto decoded = ws::decode_websocket_binary_frame(frame.data, crypto, decoder);
            if (!decoded)
                return failed(
                    fmt::format("Failed to decode relay binary message: {}", decoded.error().message));
            // Two layers: the outer one failed to decode, the inner one is empty when the frame
            // completed no message.
            if (!*decoded) return {Received::Kind::Message, std::nullopt, {}};
            return {Received::Kind::Message, std::move(**decoded), {}};
        }
        case ws::FrameKind::Ping:
        case ws::FrameKind::Pong:
            // In the running link a ping or pong becomes a Pong message, so it passes through the
            // command handler and is followed by a state sync. During registration it counts as
            // nothing, and next_message goes on waiting.
            if (pings_as_pong) return {Received::Kind::Message, Message(proto::Pong{}), {}};
            return {Received::Kind::Message, std::nullopt, {}};
        // A close frame counts as a failure, unlike a peer that is simply gone, so the connector
        // logs the link as failed and passes this text to the block hint.
        case ws::FrameKind::Close:
            return failed("Relay connection closed");
    }
    return failed("Unexpected relay WebSocket frame");
}

// The next message during registration.
Async<Received> next_message(ws::WebSocket& socket, const std::shared_ptr<ws::SharedCrypto>& crypto,
                             proto::TransportBinaryFrameDecoder& decoder, const std::string& closed) {
    // Skips frames that hold no message and turns Ended into Failed. A caller therefore has two
    // cases only: Failed, or a result whose `message` is set, which register_server relies on when
    // it dereferences it.
    for (;;) {
        auto item = co_await socket.incoming().receive();
        if (!item) co_return failed(closed);
        auto received = decode_frame(std::move(*item), crypto, decoder, false);
        if (received.kind == Received::Kind::Ended) co_return failed(closed);
        if (received.kind == Received::Kind::Failed || received.message) co_return received;
    }
}

// `failure` becomes the prefix of the error text. It is a view and the other references are not
// copied either, so all of them must stay alive until the send has finished; callers await it
// directly.
Async<LinkStatus> send_message(ws::WebSocket& socket, const std::shared_ptr<ws::SharedCrypto>& crypto,
                               Message message, std::string_view failure) {
    auto frames = ws::encode_websocket_messages(std::move(message), crypto, true);
    if (!frames) co_return unexpected(fmt::format("{}: {}", failure, frames.error().message));
    auto sent = co_await socket.send_all(std::move(*frames));
    if (!sent) co_return unexpected(fmt::format("{}: {}", failure, sent.error()));
    co_return LinkStatus{};
}

// What a queued message costs: the link carries lists more than output, so a message without a bulky
// payload weighs its JSON text.
std::size_t upstream_weight(const Message& message) {
    // A weight above 256 is taken as it is, which spares serializing bulky messages. Below that
    // the larger of weight and text length counts: a list weighing 100 with 5000 bytes of JSON
    // costs 5000. If the text cannot be made, the plain weight stands.
    const std::size_t weight = connection::queued_weight(message);
    if (weight > 256) return weight;
    auto text = message.to_text();
    return text ? std::max(weight, text->size()) : weight;
}

// The outcome of one round of next_event. Besides `kind` at most one field has meaning, and the
// timer kinds use none.
struct LinkEvent {
    enum class Kind { Outbound, Inbound, Config, LocalState, SyncTick, PingTick, Idle } kind;
    std::optional<Message> outbound;    // Outbound: nothing once the queue closed
    std::optional<ws::WsRead> inbound;  // Inbound: nothing once the reader ended
    bool channel_open = true;           // Config / LocalState
};

}  // namespace

namespace {

// TCP, TLS and the WebSocket upgrade. A hub whose key is not the one pinned is refused before any proof
// is sent, and the key it showed is kept for the owner to accept.
Async<expected<ws::ConnectedWebSocket, std::string>> open_relay_socket(
    const std::string& url, const std::optional<TlsConnector>& connector, const ConnectorTiming& timing,
    const std::optional<RelayPins>& pins, const std::string& pin_name, bool pinned) {
    const auto executor = co_await boost::asio::this_coro::executor;
    ws::ConnectLimits limits;
    // Only the pause between TCP attempts follows the speed factor; the other limits keep their
    // defaults. The limit is held in milliseconds, hence the cast back from the clock's unit.
    limits.tcp_retry_delay =
        std::chrono::duration_cast<std::chrono::milliseconds>(scaled(limits.tcp_retry_delay, timing));
    auto connected = co_await ws::connect_websocket(executor, url, connector, limits);
    // The mismatch is recognised by the start of the error text, so rewording that text where it
    // is made would turn this branch off. Success, other errors and attempts without a pin pass
    // through unchanged. `pinned` also implies that `pins` is set, which the path in the message
    // below depends on.
    if (connected || !pinned || !connected.error().starts_with("server identity changed"))
        co_return connected;
    // "server identity changed: expected {pin}, got {key}": the owner is shown both.
    const std::string& error = connected.error();
    // Takes what follows the last ", got ", whose length is 6: from "expected A, got B" it keeps
    // "B". Without that marker no key is noted, but the connection is refused all the same.
    if (const auto at = error.rfind(", got "); at != std::string::npos)
        note_refused_key(pin_name, error.substr(at + 6));
    co_return unexpected(
        fmt::format("Upstream relay {} presented a different server key than the one pinned for {} "
                    "in {}; refusing "
                    "to send the login proof. If the hub's identity changed on purpose, accept its "
                    "new key in the "
                    "Web UI's server settings (Relay)",
                    url, pin_name, pins->path().string()));
}

// Registers this server with the hub and checks the acknowledgement; the socket is closed when that
// fails.
Async<expected<proto::RelayServerRegistered, std::string>> register_server(
    ws::WebSocket& socket, const std::shared_ptr<ws::SharedCrypto>& crypto,
    proto::TransportBinaryFrameDecoder& decoder, const std::string& name, std::uint16_t request_port) {
    Message registration = proto::RelayRegisterServer{name, request_port};
    if (auto sent = co_await send_message(socket, crypto, std::move(registration),
                                          "Failed to register shared server");
        !sent) {
        // The caller returns on an error without closing the socket, so each failure path in this
        // method has to close it first.
        co_await socket.close();
        co_return unexpected(sent.error());
    }
    auto answer =
        co_await next_message(socket, crypto, decoder, "Relay server closed before registration completed");
    if (answer.kind == Received::Kind::Failed) {
        co_await socket.close();
        co_return unexpected(answer.error);
    }
    // The first message must be the acknowledgement. Any other type ends the attempt, and its text
    // goes into the error.
    const auto* registered = answer.message->get_if<proto::RelayServerRegistered>();
    if (!registered) {
        co_await socket.close();
        co_return unexpected(fmt::format("Expected relay registration acknowledgement, received {}",
                                         answer.message->debug_text()));
    }
    // The caller hands this key to the manager without testing it again, so a registration without
    // one must not get past here.
    if (!registered->terminal_tunnel_key) {
        co_await socket.close();
        co_return unexpected(std::string("Relay did not provide a transparent terminal tunnel key"));
    }
    co_return *registered;
}

// A registered link until it ends: the outbound queue, the hub's commands, configuration and local state
// changes, and the sync, ping and idle timers. A handler returns the link's end, or nothing to go on.
struct LinkLoop {
    std::shared_ptr<RelayManager> relay;
    // This and the other references point into the coroutine that started the link, so the loop
    // must finish before that coroutine does. It awaits run() to its end for that reason.
    const RelaySettings& settings;
    const ConnectorTiming& timing;
    ws::WebSocket& socket;
    std::shared_ptr<ws::SharedCrypto> crypto;
    proto::TransportBinaryFrameDecoder& decoder;
    UpstreamSender& out;
    common::async::Receiver<Message>& out_rx;
    std::shared_ptr<std::atomic<bool>> overflowed;
    config::ConfigReceiver config_rx;
    common::async::WatchReceiver<std::uint64_t> local_rx;
    std::shared_ptr<spdlog::logger> log;
    // Passed to each state sync of this link. A new link starts with a default one, so nothing is
    // carried over from an earlier connection.
    Snapshots last{};
    // Moved forward by incoming traffic only. Our own pings and writes do not count, so a hub that
    // never answers still runs into the idle limit.
    Clock::time_point last_activity = Clock::now();
    Clock::duration idle_limit = scaled(timing.idle_limit, timing);
    Clock::time_point next_sync = Clock::now() + scaled(timing.sync_interval, timing);
    Clock::time_point next_ping = Clock::now();  // the first ping goes out at once

    // Sends the local state once before waiting, so that the hub need not wait for the first sync
    // tick. After that it handles events until a handler returns a result.
    Async<LinkStatus> run() {
        if (auto synced = co_await send_local_state_if_changed(relay, out, last); !synced) co_return synced;
        for (;;) {
            LinkEvent e = co_await next_event();
            if (auto end = co_await handle(e)) co_return std::move(*end);
        }
    }

    Async<LinkEvent> next_event() {
        const auto idle_at = last_activity + idle_limit;
        // The first wait to finish wins and all of them are started again in the next round. The
        // timers sleep until fixed instants rather than for a duration, so a steady flow of
        // messages does not push back a ping, a sync or the idle limit.
        auto event = co_await common::async::select(
            [&]() -> Async<LinkEvent> {
                auto m = co_await out_rx.receive();
                co_return LinkEvent{LinkEvent::Kind::Outbound, std::move(m), std::nullopt, true};
            }(),
            [&]() -> Async<LinkEvent> {
                auto item = co_await socket.incoming().receive();
                co_return LinkEvent{LinkEvent::Kind::Inbound, std::nullopt, std::move(item), true};
            }(),
            [&]() -> Async<LinkEvent> {
                const bool open = co_await config_rx.changed();
                co_return LinkEvent{LinkEvent::Kind::Config, std::nullopt, std::nullopt, open};
            }(),
            [&]() -> Async<LinkEvent> {
                const bool open = co_await local_rx.changed();
                co_return LinkEvent{LinkEvent::Kind::LocalState, std::nullopt, std::nullopt, open};
            }(),
            [&]() -> Async<LinkEvent> {
                // One sleep serves both timers. If both are due at 10 s, the ping is reported
                // first; next_sync then lies in the past, so the next sleep has nothing to wait
                // for and the sync can follow.
                co_await common::async::sleep_until(std::min(next_sync, next_ping));
                co_return LinkEvent{
                    Clock::now() >= next_ping ? LinkEvent::Kind::PingTick : LinkEvent::Kind::SyncTick,
                    std::nullopt, std::nullopt, true};
            }(),
            [&]() -> Async<LinkEvent> {
                co_await common::async::sleep_until(idle_at);
                co_return LinkEvent{LinkEvent::Kind::Idle, std::nullopt, std::nullopt, true};
            }());
        // All alternatives have the same type, so the visitor can return a plain reference, and
        // `kind` tells which wait won.
        co_return std::move(std::visit([](auto& v) -> LinkEvent& { return v; }, event));
    }

    // An empty result keeps the link going. A LinkStatus ends it, even one that holds success.
    Async<std::optional<LinkStatus>> handle(LinkEvent& e) {
        switch (e.kind) {
            case LinkEvent::Kind::Outbound:
                co_return co_await send_outbound(e.outbound);
            case LinkEvent::Kind::Inbound:
                co_return co_await receive_inbound(e.inbound);
            case LinkEvent::Kind::Config: {
                if (!e.channel_open) co_return LinkStatus{};
                const auto current = relay_settings(*config_rx.borrow_and_update());
                // Ending with success is enough to apply new settings: run_upstream_connector
                // compares them again after the link and reconnects without a pause. Any other
                // change only leads to a state sync.
                if (current != settings) {
                    log->info("Upstream relay configuration changed; reconnecting to apply new settings");
                    co_return LinkStatus{};
                }
                co_return co_await sync_local_state();
            }
            case LinkEvent::Kind::LocalState:
                if (!e.channel_open) co_return LinkStatus{};
                (void)local_rx.borrow_and_update();
                co_return co_await sync_local_state();
            case LinkEvent::Kind::SyncTick:
                // Counts from now, not from the time it was due. With an interval of 2 s, a tick
                // due at 10 s but handled at 13 s is next due at 15 s, so missed ticks do not pile
                // up.
                next_sync = Clock::now() + scaled(timing.sync_interval, timing);
                co_return co_await sync_local_state();
            case LinkEvent::Kind::PingTick: {
                next_ping = Clock::now() + scaled(timing.ping_interval, timing);
                auto sent = co_await socket.send(ws::WsFrame{ws::FrameKind::Ping, {}});
                if (!sent)
                    co_return unexpected(fmt::format("Failed to ping upstream relay: {}", sent.error()));
                co_return std::nullopt;
            }
            case LinkEvent::Kind::Idle:
                log->warn("Upstream relay connection idle for {}s without heartbeat; reconnecting",
                          timing.idle_limit.count() / 1000);
                co_return LinkStatus{};
        }
        co_return std::nullopt;
    }

    // A message for the hub; the queue's end closes the link, in error when it overflowed.
    Async<std::optional<LinkStatus>> send_outbound(std::optional<Message>& message) {
        if (!message) {
            // The end of the queue alone does not tell why it ended; the flag set by the queue's
            // overflow callback does. The shift by 20 turns bytes into MiB.
            if (overflowed->load())
                co_return unexpected(fmt::format("Upstream relay outbound queue exceeded {} MiB",
                                                 connection::kOutboundQueueLimit >> 20));
            co_return LinkStatus{};
        }
        auto frames = ws::encode_websocket_messages(std::move(*message), crypto, true);
        if (!frames) co_return unexpected(frames.error().message);
        // A hub that stops reading holds the write at most until the idle limit.
        auto sent = co_await common::async::with_deadline(last_activity + idle_limit,
                                                          socket.send_all(std::move(*frames)));
        // An empty outer result means that the deadline passed, the inner one holds the socket's
        // own error. No frame is handled during the write, so the deadline stays fixed: with a
        // limit of 30 s and the last frame 20 s ago, the write gets 10 s.
        if (!sent) {
            log->warn("Upstream relay connection idle for {}s without heartbeat; reconnecting",
                      timing.idle_limit.count() / 1000);
            co_return LinkStatus{};
        }
        if (!*sent) co_return unexpected(fmt::format("Failed to write to upstream relay: {}", sent->error()));
        co_return std::nullopt;
    }

    // A frame from the hub: a command is carried out, then the local state is synced.
    Async<std::optional<LinkStatus>> receive_inbound(std::optional<ws::WsRead>& item) {
        if (!item) co_return LinkStatus{};
        // Set before decoding, so a ping or a frame that completes no message also counts as a
        // sign of life.
        last_activity = Clock::now();
        auto received = decode_frame(std::move(*item), crypto, decoder, true);
        if (received.kind == Received::Kind::Ended) co_return LinkStatus{};
        if (received.kind == Received::Kind::Failed) co_return unexpected(received.error);
        if (!received.message) co_return std::nullopt;
        if (auto handled = co_await handle_upstream_command(relay, out, std::move(*received.message));
            !handled)
            co_return handled;
        co_return co_await sync_local_state();
    }

    // Translates success into "go on". Returning `synced` directly would give a filled optional,
    // and run() would end the link after every successful sync.
    Async<std::optional<LinkStatus>> sync_local_state() {
        if (auto synced = co_await send_local_state_if_changed(relay, out, last); !synced) co_return synced;
        co_return std::nullopt;
    }
};

}  // namespace

// One link: TLS, handshake, registration, then commands and snapshots until it ends.
Async<LinkStatus> run_single_upstream_connection(std::shared_ptr<RelayManager> relay,
                                                 const RelaySettings& settings, std::string name,
                                                 std::uint16_t request_port, const ConnectorTiming& timing) {
    auto log = relay_log();
    const std::string url = normalize_relay_url(settings.address);
    auto pins = RelayPins::in_home();
    const std::string pin_name = relay_pin_name(url);
    std::optional<std::string> pinned;
    // Without a pin store nothing is pinned and nothing is recorded later, but the link is still
    // attempted.
    if (pins) pinned = pins->get(pin_name);
    auto connector = relay_tls_connector(url, settings, pinned);
    if (!connector) co_return unexpected(connector.error());
    auto connected = co_await open_relay_socket(url, *connector, timing, pins, pin_name, pinned.has_value());
    if (!connected) co_return unexpected(connected.error());
    auto socket = connected->socket;

    ws::HandshakeRequest request;
    request.label = url;
    request.secret_key = settings.secret_key;
    request.kind = core::ConnectionKind::RelayPrimary;
    auto handshake = co_await ws::perform_handshake(*socket, std::move(request));
    if (!handshake) {
        co_await socket->close();
        co_return unexpected(handshake.error());
    }
    auto crypto = handshake->crypto;
    proto::TransportBinaryFrameDecoder decoder;
    auto registered = co_await register_server(*socket, crypto, decoder, name, request_port);
    if (!registered) co_return unexpected(registered.error());
    // The key is stored only after the handshake and the registration have succeeded, so a hub
    // that fails either is not remembered. An existing pin is never replaced here, and a failed
    // write costs only a warning.
    if (pins && !pinned && connected->server_key) {
        if (auto stored = pins->set(pin_name, *connected->server_key); !stored)
            log->warn("Could not record the key of upstream relay {}: {}", url, stored.error());
    }
    log->info("Registered shared server '{}' with upstream relay {} as {}", name, url, registered->server_id);

    // The outbound queue, bounded like a client connection's.
    auto overflowed = std::make_shared<std::atomic<bool>>(false);
    auto [out_tx, out_rx] =
        common::async::make_weighed_channel<Message>(connection::kOutboundQueueLimit, upstream_weight,
                                                     [overflowed](std::size_t) { overflowed->store(true); });
    // Copied before the original is moved into the manager. The loop's own messages and those of
    // the manager thus enter the same queue and count against the same limit.
    UpstreamSender out = out_tx;
    relay->set_upstream_link(*registered->terminal_tunnel_key, relay_url_host(url), std::move(out_tx));

    auto config_rx = relay->config()->subscribe();
    (void)config_rx.borrow_and_update();
    LinkLoop link{.relay = relay,
                  .settings = settings,
                  .timing = timing,
                  .socket = *socket,
                  .crypto = crypto,
                  .decoder = decoder,
                  .out = out,
                  .out_rx = out_rx,
                  .overflowed = overflowed,
                  .config_rx = std::move(config_rx),
                  .local_rx = relay->subscribe_local_state(),
                  .log = log};
    auto result = co_await link.run();
    // Undoes set_upstream_link and comes before the socket is shut down, so that the manager does
    // not keep a sender whose queue is no longer read. An early return added between the two calls
    // would skip it.
    relay->clear_upstream_link();
    socket->abort();
    co_await socket->close();
    co_return result;
}

namespace {

std::string announced_name(const config::TerminalServerConfig& config) {
    std::string name(common::trim_ascii_whitespace(config.server.name));
    return name.empty() ? std::string("Shared Server") : name;
}

// The client port this server listens on: PORT overrides the setting, as at start-up.
std::uint16_t announced_port(const config::TerminalServerConfig& config) {
    return runtime::read_env_u16("PORT").value_or(config.server.relay_port);
}

}  // namespace

// Makes a single attempt and does not retry. The settings live in this coroutine and are passed on
// by reference, so it has to await the connection itself.
Async<expected<void, std::string>> run_upstream_link(std::shared_ptr<RelayManager> relay,
                                                     ConnectorTiming timing) {
    const auto config = relay->config()->current();
    const auto settings = relay_settings(config);
    co_return co_await run_single_upstream_connection(relay, settings, announced_name(config),
                                                      announced_port(config), timing);
}

Async<void> run_upstream_connector(std::shared_ptr<RelayManager> relay, ConnectorTiming timing) {
    auto log = relay_log();
    auto changes = relay->config()->subscribe();
    auto accepted_pins = pin_changes();
    auto backoff = timing.initial_backoff;
    local_network::BlockHint hint;
    for (;;) {
        (void)changes.borrow_and_update();
        const auto config = relay->config()->current();
        const auto settings = relay_settings(config);
        auto delay = backoff;
        // Without an address no attempt is made, but the wait below still runs, so an address
        // entered later is picked up at once.
        if (!settings.address.empty()) {
            const auto started = Clock::now();
            auto link = co_await run_single_upstream_connection(relay, settings, announced_name(config),
                                                                announced_port(config), timing);
            if (link) {
                log->warn("Upstream relay connection to {} closed", settings.address);
                hint.on_success();
            } else {
                log->warn("Upstream relay connection to {} failed: {}", settings.address, link.error());
                hint.on_failure(link.error(), settings.address, Clock::now() - started);
            }
            if (Clock::now() - started >= scaled(timing.stable_link, timing))
                backoff = timing.initial_backoff;
            // The settings may have changed while the link was up or being built. The wait is
            // skipped then and the pause starts over, because earlier failures say nothing about
            // the new settings.
            if (relay_settings(relay->config()->current()) != settings) {
                backoff = timing.initial_backoff;
                continue;
            }
            // While the failures look like a Local Network block, retries come every 5 s.
            if (hint.active()) delay = timing.initial_backoff;
            log->info("Retrying upstream relay connection to {} in {}s", settings.address,
                      std::chrono::duration_cast<std::chrono::seconds>(delay).count());
        }
        // Waits out the delay; a change of the relay settings ends the wait at once.
        const auto deadline = Clock::now() + scaled(delay, timing);
        // Receives the nominal delay, before the speed factor is applied.
        if (timing.on_wait) timing.on_wait(delay);
        bool relevant = false;
        // Each round waits for the same deadline, so unrelated changes do not lengthen the pause:
        // with 20 s to wait and other settings saved after 5 s and 12 s, the next attempt still
        // comes at 20 s.
        for (;;) {
            // A key the owner accepted is tried at once, like new settings.
            auto waiting = common::async::with_deadline(
                deadline, common::async::select(changes.changed(), accepted_pins.changed()));
            auto changed = co_await std::move(waiting);
            if (!changed) break;
            // Index 1 is the second wait in the select, the one for accepted keys; index 0 is the
            // configuration.
            if (changed->index() == 1) {
                (void)accepted_pins.borrow_and_update();
                relevant = true;
                break;
            }
            if (!std::get<0>(*changed)) co_return;  // the configuration manager is gone
            if (relay_settings(*changes.borrow_and_update()) != settings) {
                relevant = true;
                break;
            }
        }
        // A pause that ran its full length doubles the next one up to the cap: starting at 5 s
        // with a cap of 60 s gives 5, 10, 20, 40, 60 and then stays at 60. A relevant change goes
        // back to the start.
        if (relevant)
            backoff = timing.initial_backoff;
        else
            backoff = std::min(backoff * 2, timing.max_backoff);
    }
}

}  // namespace quarn::server::relay
