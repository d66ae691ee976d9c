// The opening exchange of every client connection: Hello, AuthChallenge, AuthResponse when a nonce was
// issued, the Noise handshake when the peer supports message encryption, and HelloAck.

#include <fmt/format.h>

#include "common/async/timer.hpp"
#include "common/login_challenge.hpp"
#include "common/unicode_trim.hpp"
#include "core/protocol/messages.hpp"
#include "server/config/store.hpp"
#include "server/connection/codec.hpp"
#include "server/connection/connection.hpp"
#include "server/connection/limits.hpp"
#include "server/connection/local_peer.hpp"
#include "server/connection/log.hpp"
#include "server/connection/random_key.hpp"
#include "server/connection/registry.hpp"
#include "server/connection/websocket.hpp"

namespace quarn::server::connection {

namespace protocol = core::protocol;
namespace async = common::async;
using core::ConnectionKind;
using core::ErrorCode;

namespace {

auto log() {
    return connection_log();
}

Async<expected<std::optional<WsRead>, async::TimedOut>> next_frame(WebSocket& socket) {
    co_return co_await async::with_timeout(kHandshakeFrameTimeout, socket.incoming().receive());
}

expected<protocol::Message, std::string> parse_frame_message(const WsFrame& frame) {
    auto parsed = protocol::Message::deserialize(frame.data);
    if (!parsed) return unexpected(parsed.error().message);
    return std::move(*parsed);
}

}  // namespace

Async<Status> Connection::send_handshake_error(WebSocket& socket, ErrorCode code, std::string_view text) {
    auto json = protocol::Message(protocol::Error{code, std::string(text)}).to_text();
    if (!json) co_return unexpected(fmt::format("Failed to send handshake error: {}", json.error().message));
    WsFrame frame = WsFrame::text(*json);
    if (auto sent = co_await socket.send(std::move(frame)); !sent)
        co_return unexpected(fmt::format("Failed to send handshake error: {}", sent.error()));
    co_return Status{};
}

Async<std::string> Connection::reject_auth(WebSocket& socket, std::string reason) {
    services_.registry->record_failure(peer_.ip);
    log()->warn("Handshake authentication failed for {}: {}", peer_text_, reason);
    (void)co_await send_handshake_error(socket, ErrorCode::AuthenticationFailed, "Authentication failed");
    co_return fmt::format("Authentication failed for {}: {}", peer_text_, reason);
}

Async<expected<Connection::HandshakeOutcome, std::string>> Connection::perform_handshake(WebSocket& socket) {
    using Result = expected<HandshakeOutcome, std::string>;
    auto& registry = *services_.registry;

    // 1. Nothing is read from a locked-out address.
    if (registry.is_auth_limited(peer_.ip)) {
        (void)co_await send_handshake_error(socket, ErrorCode::RateLimited,
                                            "Too many authentication failures; retry later");
        co_return Result(unexpected(fmt::format("Auth failure lockout active for {}", peer_text_)));
    }

    // 2. Hello.
    std::optional<protocol::Message> first;
    {
        auto next = co_await next_frame(socket);
        if (!next)
            co_return Result(unexpected(fmt::format("Handshake first frame timed out for {}", peer_text_)));
        if (!*next || (!**next && (**next).error().kind == WsReadError::Kind::PeerGone))
            co_return Result(unexpected(std::string("Client disconnected before handshake completed")));
        if (!**next)
            co_return Result(unexpected(fmt::format("Failed to read handshake frame from {}: {}", peer_text_,
                                                    (**next).error().message)));
        const WsFrame& frame = ***next;
        switch (frame.kind) {
            case FrameKind::Close:
                co_return Result(unexpected(std::string("Client closed the connection during handshake")));
            case FrameKind::Ping:
            case FrameKind::Pong:
                co_return Result(unexpected(std::string("Unexpected WebSocket frame during handshake")));
            case FrameKind::Binary:
            case FrameKind::Text: {
                auto parsed = parse_frame_message(frame);
                if (!parsed) {
                    if (frame.kind == FrameKind::Binary)
                        co_return Result(
                            unexpected(fmt::format("Failed to decode binary handshake from {} ({} bytes): {}",
                                                   peer_text_, frame.data.size(), parsed.error())));
                    co_return Result(unexpected(fmt::format(
                        "Failed to decode plaintext handshake from {}: {}", peer_text_, parsed.error())));
                }
                first = std::move(*parsed);
                break;
            }
        }
    }
    const auto* hello_ptr = first->get_if<protocol::Hello>();
    // Rejected messages are named, never shown: they may carry secrets.
    if (!hello_ptr)
        co_return Result(unexpected(fmt::format("Expected hello message, received {}", first->msg_name())));
    const protocol::Hello hello = *hello_ptr;

    // 3. A version mismatch never refuses a client.
    if (hello.protocol_version != kProtocolVersion)
        log()->warn("Client {} uses protocol version {} but server requires {}; continuing anyway",
                    peer_text_, hello.protocol_version, kProtocolVersion);
    const ConnectionKind kind = hello.connection_kind.value_or(ConnectionKind::Primary);

    // 4, 5, 6.
    const auto snapshot = co_await services_.config->snapshot();
    const bool local_peer = snapshot.server.trust_local_peers && is_local_peer(peer_, socket.local());
    if (!local_peer && !hello.supports_message_encryption) {
        (void)co_await send_handshake_error(socket, ErrorCode::InvalidMessage,
                                            "Message encryption is required");
        co_return Result(unexpected(fmt::format("Rejected plaintext handshake from {}", peer_text_)));
    }

    const auto& relay = services_.relay;
    bool capability_accepted = false;
    bool request_capability = false;
    std::optional<core::SessionId> authorized_session;

    // 7. A relayed terminal capability admits one session.
    if (kind == ConnectionKind::Terminal && hello.target_session_id && hello.relay_terminal_capability) {
        const bool ok = relay && co_await relay->consume_terminal_capability(*hello.relay_terminal_capability,
                                                                             *hello.target_session_id);
        if (!ok)
            co_return Result(unexpected(
                co_await reject_auth(socket, fmt::format("invalid relayed terminal capability for session {}",
                                                         hello.target_session_id->to_string()))));
        capability_accepted = true;
        authorized_session = hello.target_session_id;
    }

    // 8. Relayed requests: a capability, or a tunnel to the shared server.
    if (kind == ConnectionKind::RelayRequest) {
        if (hello.target_server_id && hello.relay_request_capability) {
            const bool ok = relay && co_await relay->consume_request_capability(
                                         *hello.relay_request_capability, *hello.target_server_id);
            if (!ok)
                co_return Result(unexpected(co_await reject_auth(
                    socket, fmt::format("invalid relayed request capability for server {}",
                                        *hello.target_server_id))));
            capability_accepted = true;
            request_capability = true;
        } else {
            if (!hello.target_server_id) {
                (void)co_await send_handshake_error(socket, ErrorCode::InvalidMessage,
                                                    "Missing shared server route");
                co_return Result(unexpected(std::string("RelayRequest omitted target_server_id")));
            }
            if (!hello.auth_token)
                co_return Result(
                    unexpected(co_await reject_auth(socket, "RelayRequest omitted primary token")));
            auto alive = registry.validate_child(*hello.auth_token);
            if (!alive)
                co_return Result(
                    unexpected(co_await reject_auth(socket, "RelayRequest used an invalid primary token")));
            RelayFeature::TunnelResult tunnel{RelayFeature::TunnelResult::Kind::Unavailable, {}};
            if (relay) tunnel = co_await relay->proxy_remote_request(socket, *first, std::move(*alive));
            switch (tunnel.kind) {
                case RelayFeature::TunnelResult::Kind::Ended:
                    co_return Result(HandshakeOutcome{true, nullptr});
                case RelayFeature::TunnelResult::Kind::Unavailable:
                case RelayFeature::TunnelResult::Kind::NotMapped:
                    (void)co_await send_handshake_error(socket, ErrorCode::InvalidMessage,
                                                        "Shared server is unavailable");
                    co_return Result(unexpected(
                        fmt::format("Unknown or unavailable shared server {}", *hello.target_server_id)));
                case RelayFeature::TunnelResult::Kind::Failed:
                    co_return Result(unexpected(tunnel.error));
            }
        }
    }

    // 9. A session of a shared server is reached through a tunnel.
    if (kind == ConnectionKind::Terminal && !capability_accepted && !hello.relay_terminal_capability &&
        hello.target_session_id && relay && co_await relay->is_remote_session(*hello.target_session_id)) {
        if (!hello.auth_token)
            co_return Result(unexpected(
                co_await reject_auth(socket, "remote terminal connection omitted its primary token")));
        auto alive = registry.validate_child(*hello.auth_token);
        if (!alive)
            co_return Result(unexpected(
                co_await reject_auth(socket, "remote terminal connection used an invalid primary token")));
        auto tunnel = co_await relay->proxy_remote_terminal(socket, *first, std::move(*alive));
        if (tunnel.kind == RelayFeature::TunnelResult::Kind::Ended)
            co_return Result(HandshakeOutcome{true, nullptr});
        if (tunnel.kind == RelayFeature::TunnelResult::Kind::Failed)
            co_return Result(unexpected(tunnel.error));
        // Not mapped any more: served as a local session.
    }

    // 10. The stored key's hash, unless no proof is needed.
    std::optional<std::string> key_hash;
    if (!capability_accepted && !local_peer) {
        const std::string secret(common::trim_unicode_whitespace(snapshot.server.secret_key));
        std::string error;
        if (secret.empty()) {
            error = "Server secret key is not configured; refusing unauthenticated non-local peer";
        } else if (secret.starts_with("sha256:")) {
            key_hash = secret.substr(7);
        } else if (secret.starts_with("enc-v")) {
            error = "Server secret key is protected but could not be decrypted";
        } else {
            key_hash = common::hash_secret_key(secret);
        }
        if (!error.empty()) {
            log()->error("Refusing handshake from {}: {}", peer_text_, error);
            (void)co_await send_handshake_error(socket, ErrorCode::AuthenticationFailed,
                                                "Authentication failed");
            co_return Result(unexpected(error));
        }
    }

    // 11. The challenge.
    std::optional<std::string> nonce;
    if (key_hash) nonce = simple_uuid() + simple_uuid();
    {
        auto json =
            protocol::Message(protocol::AuthChallenge{nonce, hello.supports_message_encryption}).to_text();
        if (!json)
            co_return Result(
                unexpected(fmt::format("Failed to send authentication challenge: {}", json.error().message)));
        WsFrame challenge = WsFrame::text(*json);
        if (auto sent = co_await socket.send(std::move(challenge)); !sent)
            co_return Result(
                unexpected(fmt::format("Failed to send authentication challenge: {}", sent.error())));
    }

    // 12. The proof.
    if (nonce) {
        auto next = co_await next_frame(socket);
        if (!next) co_return Result(unexpected(std::string("Authentication response timed out")));
        if (!*next || (!**next && (**next).error().kind == WsReadError::Kind::PeerGone))
            co_return Result(unexpected(std::string("Peer disconnected during handshake")));
        if (!**next)
            co_return Result(
                unexpected(fmt::format("Failed to read handshake frame: {}", (**next).error().message)));
        const WsFrame& frame = ***next;
        if (frame.kind == FrameKind::Close)
            co_return Result(unexpected(std::string("Peer closed during handshake")));
        if (frame.kind == FrameKind::Ping || frame.kind == FrameKind::Pong)
            co_return Result(unexpected(std::string("Unexpected WebSocket frame during handshake")));
        auto parsed = parse_frame_message(frame);
        if (!parsed) co_return Result(unexpected(parsed.error()));
        const auto* response = parsed->get_if<protocol::AuthResponse>();
        if (!response)
            co_return Result(unexpected(co_await reject_auth(
                socket, fmt::format("expected authentication response, received {}", parsed->msg_name()))));
        const std::string expected_proof = common::secret_key_challenge_response_from_hash(*key_hash, *nonce);
        std::optional<std::string_view> received;
        if (response->proof) received = *response->proof;
        if (!common::verify_secret_key_challenge_response(expected_proof, received))
            co_return Result(unexpected(co_await reject_auth(socket, "secret key proof mismatch")));
    }

    // 13. The auth token.
    std::optional<std::string> token;
    std::optional<async::WatchReceiver<bool>> primary_alive;
    if (!capability_accepted) {
        switch (kind) {
            case ConnectionKind::Primary:
                token = core::SessionId::new_random().to_string();
                registry.register_primary(*token, peer_.ip);
                issued_primary_token_ = true;
                auth_token_ = token;
                log()->info("Primary connection from {} issued auth token {}", peer_text_,
                            token_log_id(*token));
                break;
            case ConnectionKind::Terminal:
            case ConnectionKind::Request:
            case ConnectionKind::Debug: {
                if (!hello.auth_token)
                    co_return Result(unexpected(co_await reject_auth(
                        socket, fmt::format("{} connection did not provide a primary auth token",
                                            connection_kind_name(kind)))));
                primary_alive = registry.validate_child(*hello.auth_token);
                if (!primary_alive)
                    co_return Result(unexpected(co_await reject_auth(
                        socket, fmt::format("{} connection provided an invalid primary auth token",
                                            connection_kind_name(kind)))));
                token = hello.auth_token;
                break;
            }
            case ConnectionKind::RelayPrimary:
            case ConnectionKind::RelayRequest:
                break;
        }
    }

    // 14. Success clears the address's failures.
    registry.clear_failures(peer_.ip);
    auth_token_ = token;
    primary_alive_ = std::move(primary_alive);
    kind_ = request_capability ? ConnectionKind::Request : kind;
    relayed_request_ = request_capability;
    supports_binary_output_ = hello.supports_binary_output;
    authorized_session_ = authorized_session;

    // 15. Noise, when the peer supports it.
    std::shared_ptr<SharedCrypto> crypto;
    if (hello.supports_message_encryption) {
        auto responder = core::crypto::MessageCryptoHandshake::responder();
        if (!responder) co_return Result(unexpected(responder.error().message));
        auto read_handshake_frame = [&socket](std::string label) -> Async<expected<Bytes, std::string>> {
            auto next = co_await next_frame(socket);
            if (!next) co_return unexpected(label + " timed out");
            if (!*next || (!**next && (**next).error().kind == WsReadError::Kind::PeerGone))
                co_return unexpected(std::string("Client closed during encryption handshake"));
            if (!**next)
                co_return unexpected(
                    fmt::format("Failed to read encryption handshake: {}", (**next).error().message));
            if ((***next).kind != FrameKind::Binary)
                co_return unexpected(fmt::format("Unexpected encryption handshake frame: {} frame",
                                                 frame_kind_name((***next).kind)));
            co_return std::move((***next).data);
        };
        auto message1 = co_await read_handshake_frame("encryption handshake");
        if (!message1) co_return Result(unexpected(message1.error()));
        if (auto ok = responder->read_frame(*message1); !ok) co_return Result(unexpected(ok.error().message));
        auto message2 = responder->write_frame();
        if (!message2) co_return Result(unexpected(message2.error().message));
        WsFrame reply = WsFrame::binary(std::move(*message2));
        if (auto sent = co_await socket.send(std::move(reply)); !sent)
            co_return Result(
                unexpected(fmt::format("Failed to send encryption handshake: {}", sent.error())));
        auto message3 = co_await read_handshake_frame("final encryption handshake");
        if (!message3) co_return Result(unexpected(message3.error()));
        if (auto ok = responder->read_frame(*message3); !ok) co_return Result(unexpected(ok.error().message));
        auto transport = std::move(*responder).into_transport();
        if (!transport) co_return Result(unexpected(transport.error().message));
        crypto = std::make_shared<SharedCrypto>(std::move(*transport));
    }

    // 16. HelloAck, encrypted when encryption was negotiated.
    auto frames = encode_websocket_messages(
        protocol::HelloAck{kProtocolVersion, std::string(kServerVersion), token, snapshot.server.server_id,
                           hello.supports_message_encryption},
        crypto, false);
    if (!frames) co_return Result(unexpected(codec_error_text(frames.error())));
    if (frames->empty())
        co_return Result(unexpected(std::string("Handshake response encoding produced no frames")));
    if (auto sent = co_await socket.send(std::move(frames->front())); !sent)
        co_return Result(unexpected(fmt::format("Failed to send handshake response: {}", sent.error())));
    co_return Result(HandshakeOutcome{false, std::move(crypto)});
}

}  // namespace quarn::server::connection
