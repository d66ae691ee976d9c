#include "common/ws/client_handshake.hpp"

#include <fmt/format.h>

#include "common/async/timer.hpp"
#include "common/login_challenge.hpp"
#include "common/ws/client_log.hpp"
#include "common/ws/codec.hpp"
#include "core/crypto/message_crypto.hpp"
#include "core/protocol/handshake_messages.hpp"

namespace quarn::common::ws {

namespace protocol = core::protocol;
using boost::asio::awaitable;

namespace {

// One received item of the handshake: a frame, the end of the stream, or a read error.
struct Received {
    enum class Kind { Frame, Ended, Failed } kind;
    WsFrame frame;
    std::string error;
};

awaitable<Received> next_frame(WebSocket& socket) {
    auto item = co_await socket.incoming().receive();
    if (!item) co_return Received{Received::Kind::Ended, {}, {}};
    if (!*item) {
        if (item->error().kind == WsReadError::Kind::PeerGone)
            co_return Received{Received::Kind::Ended, {}, item->error().message};
        co_return Received{Received::Kind::Failed, {}, item->error().message};
    }
    co_return Received{Received::Kind::Frame, std::move(**item), {}};
}

std::string frame_debug(const WsFrame& frame) {
    return fmt::format("{}({} bytes)", frame_kind_name(frame.kind), frame.data.size());
}

expected<protocol::Message, std::string> parse_plain(const WsFrame& frame) {
    auto parsed = protocol::Message::deserialize(frame.data);
    if (!parsed) return unexpected(parsed.error().message);
    return std::move(*parsed);
}

std::string rejected(const protocol::Error& error) {
    return fmt::format("Server rejected handshake: {}: {}", core::error_code_text(error.code), error.message);
}

awaitable<expected<void, std::string>> send_text(WebSocket& socket, const protocol::Message& message,
                                                 const char* failure) {
    auto text = message.to_text();
    if (!text) co_return unexpected(fmt::format("{}: {}", failure, text.error().message));
    auto frame = WsFrame::text(*text);
    auto sent = co_await socket.send(std::move(frame));
    if (!sent) co_return unexpected(fmt::format("{}: {}", failure, sent.error()));
    co_return expected<void, std::string>{};
}

// When a send fails, the server has usually refused the login and closed: its Error, already received,
// says why. Looks through what arrives before the stream ends (at most a second).
awaitable<std::string> refusal_or(WebSocket& socket, std::string failure) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(1);
    for (;;) {
        auto next = co_await common::async::with_deadline(deadline, next_frame(socket));
        if (!next || next->kind != Received::Kind::Frame) co_return failure;
        if (next->frame.kind != FrameKind::Text) continue;
        if (auto message = parse_plain(next->frame); message && message->is<protocol::Error>())
            co_return rejected(message->get<protocol::Error>());
    }
}

// Step 2: the challenge.
awaitable<expected<protocol::AuthChallenge, std::string>> read_challenge(WebSocket& socket,
                                                                         const std::string& label) {
    auto received = co_await next_frame(socket);
    if (received.kind == Received::Kind::Ended)
        co_return unexpected(fmt::format("Server {} closed during handshake", label));
    if (received.kind == Received::Kind::Failed)
        co_return unexpected(fmt::format("Failed to read handshake response: {}", received.error));
    const auto& frame = received.frame;
    if (frame.kind == FrameKind::Close)
        co_return unexpected(fmt::format("Server {} closed during handshake", label));
    if (frame.kind != FrameKind::Text && frame.kind != FrameKind::Binary)
        co_return unexpected(std::string("Unexpected WebSocket frame during handshake"));
    auto message = parse_plain(frame);
    if (!message) co_return unexpected(message.error());
    if (const auto* error = message->get_if<protocol::Error>()) co_return unexpected(rejected(*error));
    if (const auto* challenge = message->get_if<protocol::AuthChallenge>()) {
        if (!challenge->message_encryption)
            co_return unexpected(std::string("Server did not negotiate message encryption"));
        co_return *challenge;
    }
    co_return unexpected(fmt::format("Unexpected authentication challenge: {}", message->debug_text()));
}

// Step 5: HelloAck, encrypted.
awaitable<expected<protocol::HelloAck, std::string>> read_hello_ack(
    WebSocket& socket, const std::string& label, const std::shared_ptr<SharedCrypto>& crypto) {
    protocol::TransportBinaryFrameDecoder decoder;
    for (;;) {
        auto received = co_await next_frame(socket);
        if (received.kind == Received::Kind::Ended)
            co_return unexpected(fmt::format("Server {} closed before completing handshake", label));
        if (received.kind == Received::Kind::Failed)
            co_return unexpected(fmt::format("Failed to read handshake response: {}", received.error));
        const auto& frame = received.frame;
        switch (frame.kind) {
            case FrameKind::Close:
                co_return unexpected(fmt::format("Server {} closed during handshake", label));
            case FrameKind::Ping:
            case FrameKind::Pong:
                co_return unexpected(std::string("Unexpected WebSocket frame during handshake"));
            case FrameKind::Text:
                co_return unexpected(std::string("Server sent unencrypted handshake response"));
            case FrameKind::Binary:
                break;
        }
        if (!core::crypto::is_encrypted_message_frame(frame.data))
            co_return unexpected(std::string("Server sent unencrypted binary handshake response"));
        auto decoded = decode_websocket_binary_frame(frame.data, crypto, decoder);
        if (!decoded) co_return unexpected(std::move(decoded.error().message));
        if (!*decoded) continue;  // a fragment; the rest follows
        const auto& message = **decoded;
        if (const auto* error = message.get_if<protocol::Error>()) co_return unexpected(rejected(*error));
        if (const auto* ack = message.get_if<protocol::HelloAck>()) co_return *ack;
        co_return unexpected(fmt::format("Unexpected handshake response: {}", message.debug_text()));
    }
}

}  // namespace

std::string login_proof(std::string_view secret_key, std::string_view nonce) {
    std::string_view key = secret_key;
    while (!key.empty() && std::isspace(static_cast<unsigned char>(key.front())))
        key.remove_prefix(1);
    while (!key.empty() && std::isspace(static_cast<unsigned char>(key.back())))
        key.remove_suffix(1);
    if (key.starts_with("sha256:"))
        return common::secret_key_challenge_response_from_hash(key.substr(7), nonce);
    return common::secret_key_challenge_response(secret_key, nonce);
}

awaitable<expected<std::shared_ptr<SharedCrypto>, std::string>>
perform_message_encryption_handshake_initiator(WebSocket& socket) {
    using Result = expected<std::shared_ptr<SharedCrypto>, std::string>;
    auto noise = core::crypto::MessageCryptoHandshake::initiator();
    if (!noise) co_return Result(unexpected(noise.error().message));
    auto first = noise->write_frame();
    if (!first) co_return Result(unexpected(first.error().message));
    auto first_frame = WsFrame::binary(std::move(*first));
    if (auto sent = co_await socket.send(std::move(first_frame)); !sent) {
        auto failure = fmt::format("Failed to send encryption handshake: {}", sent.error());
        co_return Result(unexpected(co_await refusal_or(socket, std::move(failure))));
    }

    auto received = co_await next_frame(socket);
    if (received.kind == Received::Kind::Ended)
        co_return Result(unexpected(std::string("Server closed during encryption handshake")));
    if (received.kind == Received::Kind::Failed)
        co_return Result(unexpected(fmt::format("Failed to read encryption handshake: {}", received.error)));
    const auto& frame = received.frame;
    if (frame.kind == FrameKind::Close)
        co_return Result(unexpected(std::string("Server closed during encryption handshake")));
    if (frame.kind != FrameKind::Binary) {
        // A server that refuses the proof answers here, in clear, with its Error.
        if (frame.kind == FrameKind::Text) {
            if (auto message = parse_plain(frame); message && message->is<protocol::Error>())
                co_return Result(unexpected(rejected(message->get<protocol::Error>())));
        }
        co_return Result(
            unexpected(fmt::format("Unexpected encryption handshake frame: {}", frame_debug(frame))));
    }
    if (auto read = noise->read_frame(frame.data); !read) co_return Result(unexpected(read.error().message));
    auto third = noise->write_frame();
    if (!third) co_return Result(unexpected(third.error().message));
    auto third_frame = WsFrame::binary(std::move(*third));
    if (auto sent = co_await socket.send(std::move(third_frame)); !sent)
        co_return Result(unexpected(fmt::format("Failed to finish encryption handshake: {}", sent.error())));
    auto transport = std::move(*noise).into_transport();
    if (!transport) co_return Result(unexpected(transport.error().message));
    co_return std::make_shared<SharedCrypto>(std::move(*transport));
}

awaitable<expected<HandshakeInfo, std::string>> perform_handshake(WebSocket& socket,
                                                                  HandshakeRequest request) {
    using Result = expected<HandshakeInfo, std::string>;
    protocol::Hello hello;
    hello.protocol_version = kProtocolVersion;
    hello.client_version = std::string(kClientVersion);
    hello.supports_binary_output = true;
    hello.supports_message_encryption = true;
    hello.connection_kind = request.kind;
    hello.auth_token = request.auth_token;
    hello.target_session_id = request.target_session_id;
    hello.target_server_id = request.target_server_id;
    const protocol::Message hello_message = std::move(hello);
    if (auto sent = co_await send_text(socket, hello_message, "Failed to send handshake message"); !sent)
        co_return Result(unexpected(sent.error()));

    auto challenge = co_await read_challenge(socket, request.label);
    if (!challenge) co_return Result(unexpected(challenge.error()));
    // Without a nonce (a trusted local peer) the server expects no proof.
    if (challenge->nonce) {
        protocol::AuthResponse response;
        if (!request.secret_key.empty()) response.proof = login_proof(request.secret_key, *challenge->nonce);
        const protocol::Message response_message = std::move(response);
        auto sent = co_await send_text(socket, response_message, "Failed to send authentication response");
        if (!sent) {
            std::string failure = sent.error();
            co_return Result(unexpected(co_await refusal_or(socket, std::move(failure))));
        }
    }

    auto crypto = co_await perform_message_encryption_handshake_initiator(socket);
    if (!crypto) co_return Result(unexpected(crypto.error()));

    auto ack = co_await read_hello_ack(socket, request.label, *crypto);
    if (!ack) co_return Result(unexpected(ack.error()));
    if (ack->protocol_version != kProtocolVersion)
        client_log()->warn(
            "Server protocol version mismatch. Client uses {}, server uses {} ({}); continuing anyway",
            kProtocolVersion, ack->protocol_version, ack->server_version);
    co_return HandshakeInfo{ack->server_version, ack->auth_token, ack->server_id, std::move(*crypto),
                            ack->protocol_version};
}

}  // namespace quarn::common::ws
