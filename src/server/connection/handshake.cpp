// The opening exchange of every client connection, as phases over one state record: read the Hello,
// admit the peer (encryption requirement, relayed capabilities, tunnels), authenticate (challenge and
// proof), issue the token, negotiate Noise encryption, and send the HelloAck. A phase fails with a
// HandshakeFailure; the connection learns the outcome once, at the end.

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
using Kind = ConnectionError::Kind;

namespace {

auto log() {
    return connection_log();
}

// Why a phase ended the handshake, and what the peer is told first.
struct HandshakeFailure {
    ConnectionError error;
    std::optional<std::pair<ErrorCode, std::string_view>> reply;
    // A refusal that counts against the peer in the lockout table (its reason is never sent).
    bool rejected_auth = false;
};

HandshakeFailure fail(Kind kind, std::string text) {
    return HandshakeFailure{ConnectionError(kind, std::move(text)), std::nullopt, false};
}
HandshakeFailure refuse(std::string text, ErrorCode code, std::string_view reply) {
    return HandshakeFailure{ConnectionError(Kind::Refused, std::move(text)), std::pair{code, reply}, false};
}
HandshakeFailure reject_auth(std::string reason) {
    return HandshakeFailure{ConnectionError(Kind::Refused, std::move(reason)), std::nullopt, true};
}

template <class T = void>
using Step = expected<T, HandshakeFailure>;

// The texts of one kind of handshake read: the frame that did not come, and the stream that ended.
struct ReadTexts {
    std::string timed_out;
    std::string_view peer_gone;
    std::string read_failed;  // the read error follows
    std::string_view closed;  // a Close frame, where the phase reads messages
};

// A primary token registered in the child-token table; released again unless the handshake completes.
class PrimaryTokenLease {
public:
    PrimaryTokenLease() = default;
    PrimaryTokenLease(ConnectionRegistry& registry, std::string token)
        : registry_(&registry), token_(token) {}
    PrimaryTokenLease(PrimaryTokenLease&& other) noexcept
        : registry_(std::exchange(other.registry_, nullptr)), token_(std::move(other.token_)) {}
    PrimaryTokenLease& operator=(PrimaryTokenLease&& other) noexcept {
        std::swap(registry_, other.registry_);
        std::swap(token_, other.token_);
        return *this;
    }
    ~PrimaryTokenLease() {
        if (registry_) registry_->release_primary(token_);
    }
    bool held() const { return registry_ != nullptr; }
    void keep() { registry_ = nullptr; }

private:
    ConnectionRegistry* registry_ = nullptr;
    std::string token_;
};

// What the phases learn, in order.
struct HandshakeState {
    protocol::Message first = protocol::Ping{};  // the Hello as it came (a tunnel forwards it)
    protocol::Hello hello;
    ConnectionKind kind = ConnectionKind::Primary;
    std::string server_id;
    bool local_peer = false;
    bool capability_accepted = false;
    bool request_capability = false;
    bool tunnelled = false;
    std::optional<core::SessionId> authorized_session;
    std::optional<std::string> key_hash;
    std::optional<std::string> token;
    PrimaryTokenLease issued;
    std::optional<async::WatchReceiver<bool>> primary_alive;
    std::shared_ptr<SharedCrypto> crypto;
};

class Handshake {
public:
    Handshake(WebSocket& socket, const ConnectionServices& services, const runtime::PeerAddress& peer,
              const std::string& peer_text, runtime::Admission* admission)
        : socket_(socket),
          services_(services),
          registry_(*services.registry),
          peer_(peer),
          peer_text_(peer_text),
          admission_(admission),
          source_(admission ? admission->source() : auth_source_key(peer, socket.local())) {}

    Async<Step<>> run() {
        if (auto open = check_lockout(); !open) co_return open;
        if (auto hello = co_await read_hello(); !hello) co_return hello;
        if (auto admitted = co_await admit(); !admitted || s_.tunnelled) co_return admitted;
        if (auto proven = co_await authenticate(); !proven) co_return proven;
        if (auto in = enter(); !in) co_return in;
        if (auto issued = issue_token(); !issued) co_return issued;
        registry_.clear_failures(source_);
        if (auto encrypted = co_await negotiate_encryption(); !encrypted) co_return encrypted;
        co_return co_await send_ack();
    }

    // Tells the peer what the failure says and records a refused proof; the error with its context.
    Async<ConnectionError> report(HandshakeFailure failure) {
        if (failure.rejected_auth) {
            registry_.record_failure(source_);
            log()->warn("Handshake authentication failed for {}: {}", peer_text_, failure.error.text);
            failure.error.text =
                fmt::format("Authentication failed for {}: {}", peer_text_, failure.error.text);
            failure.reply =
                std::pair{ErrorCode::AuthenticationFailed, std::string_view("Authentication failed")};
        }
        if (failure.reply) (void)co_await send_error(failure.reply->first, failure.reply->second);
        co_return std::move(failure.error);
    }

    HandshakeState take_state() { return std::move(s_); }

private:
    // Refuses a peer whose source is locked out, without counting a failure.
    Step<> check_lockout() const {
        if (!registry_.is_auth_limited(source_)) return {};
        return unexpected(refuse(fmt::format("Auth failure lockout active for {}", peer_text_),
                                 ErrorCode::RateLimited, "Too many authentication failures; retry later"));
    }

    // ---- frames ----

    // The peer proved itself (or goes into a tunnel whose far end checks it): the connection leaves the
    // pre-login pool for a connection slot.
    Step<> enter() {
        if (!admission_ || admission_->logged_in()) return {};
        return unexpected(refuse(fmt::format("No connection slot free for {}", peer_text_), ErrorCode::RateLimited,
                                 "Too many connections; retry later"));
    }

    // Past the login (or into a tunnel whose far end checks it) messages may have their full size.
    void lift_message_limit() { socket_.set_message_limit(kMaxFrameBytes + 1); }

    // The next frame within the handshake's deadline.
    Async<Step<WsFrame>> next_frame(const ReadTexts& texts) {
        auto next = co_await async::with_timeout(kHandshakeFrameTimeout, socket_.incoming().receive());
        if (!next) co_return unexpected(fail(Kind::Protocol, texts.timed_out));
        if (!*next) co_return unexpected(fail(Kind::PeerGone, std::string(texts.peer_gone)));
        WsRead& read = **next;
        if (!read) {
            if (read.error().kind == WsReadError::Kind::PeerGone)
                co_return unexpected(fail(Kind::PeerGone, std::string(texts.peer_gone)));
            const Kind kind =
                read.error().kind == WsReadError::Kind::TooLarge ? Kind::TooLarge : Kind::Protocol;
            co_return unexpected(fail(kind, texts.read_failed + read.error().message));
        }
        co_return std::move(*read);
    }

    // The next frame as a message. `context` words a parse error ("" for the parser's error alone).
    Async<Step<protocol::Message>> next_message(const ReadTexts& texts, bool with_context) {
        auto frame = co_await next_frame(texts);
        if (!frame) co_return unexpected(std::move(frame.error()));
        switch (frame->kind) {
            case FrameKind::Close:
                co_return unexpected(fail(Kind::PeerGone, std::string(texts.closed)));
            case FrameKind::Ping:
            case FrameKind::Pong:
                co_return unexpected(fail(Kind::Protocol, "Unexpected WebSocket frame during handshake"));
            case FrameKind::Binary:
            case FrameKind::Text:
                break;
        }
        auto parsed = protocol::Message::deserialize(frame->data);
        if (parsed) co_return std::move(*parsed);
        std::string text = std::move(parsed.error().message);
        if (with_context)
            text = frame->kind == FrameKind::Binary
                       ? fmt::format("Failed to decode binary handshake from {} ({} bytes): {}", peer_text_,
                                     frame->data.size(), text)
                       : fmt::format("Failed to decode plaintext handshake from {}: {}", peer_text_, text);
        co_return unexpected(fail(Kind::Protocol, std::move(text)));
    }

    Async<Step<>> send_frame(WsFrame frame, std::string_view what) {
        if (auto sent = co_await socket_.send(std::move(frame)); !sent)
            co_return unexpected(
                fail(Kind::PeerGone, fmt::format("Failed to send {}: {}", what, sent.error())));
        co_return Step<>{};
    }

    // Handshake errors go out as JSON text, never encrypted.
    Async<Step<>> send_error(ErrorCode code, std::string_view text) {
        auto json = protocol::Message(protocol::Error{code, std::string(text)}).to_text();
        if (!json)
            co_return unexpected(
                fail(Kind::Handler, "Failed to send handshake error: " + json.error().message));
        co_return co_await send_frame(WsFrame::text(*json), "handshake error");
    }

    // ---- phases ----

    Async<Step<>> read_hello() {
        const ReadTexts texts{fmt::format("Handshake first frame timed out for {}", peer_text_),
                              "Client disconnected before handshake completed",
                              fmt::format("Failed to read handshake frame from {}: ", peer_text_),
                              "Client closed the connection during handshake"};
        auto first = co_await next_message(texts, true);
        if (!first) co_return unexpected(std::move(first.error()));
        // Rejected messages are named, never shown: they may carry secrets.
        const auto* hello = first->get_if<protocol::Hello>();
        if (!hello)
            co_return unexpected(
                fail(Kind::Protocol, fmt::format("Expected hello message, received {}", first->msg_name())));
        s_.hello = *hello;
        s_.first = std::move(*first);
        // A version mismatch never refuses a client.
        if (s_.hello.protocol_version != kProtocolVersion)
            log()->warn("Client {} uses protocol version {} but server requires {}; continuing anyway",
                        peer_text_, s_.hello.protocol_version, kProtocolVersion);
        s_.kind = s_.hello.connection_kind.value_or(ConnectionKind::Primary);
        co_return Step<>{};
    }

    // Encryption requirement, relayed capabilities and tunnels; the stored key's hash when a proof is
    // needed.
    Async<Step<>> admit() {
        const auto snapshot = co_await services_.config->snapshot();
        s_.server_id = snapshot.server.server_id;
        s_.local_peer = snapshot.server.trust_local_peers && is_local_peer(peer_, socket_.local());
        if (!s_.local_peer && !s_.hello.supports_message_encryption)
            co_return unexpected(refuse(fmt::format("Rejected plaintext handshake from {}", peer_text_),
                                        ErrorCode::InvalidMessage, "Message encryption is required"));
        if (auto relayed = co_await admit_relayed_terminal(); !relayed) co_return relayed;
        if (s_.kind == ConnectionKind::RelayRequest) {
            if (auto relayed = co_await admit_relayed_request(); !relayed || s_.tunnelled) co_return relayed;
        }
        if (auto remote = co_await tunnel_remote_terminal(); !remote || s_.tunnelled) co_return remote;
        if (s_.capability_accepted || s_.local_peer) co_return Step<>{};
        co_return expected_key_hash(snapshot.server.secret_key);
    }

    // A relayed terminal capability admits one session.
    Async<Step<>> admit_relayed_terminal() {
        const auto& hello = s_.hello;
        if (s_.kind != ConnectionKind::Terminal || !hello.target_session_id ||
            !hello.relay_terminal_capability)
            co_return Step<>{};
        const auto& relay = services_.relay;
        if (!relay || !co_await relay->consume_terminal_capability(*hello.relay_terminal_capability,
                                                                   *hello.target_session_id))
            co_return unexpected(reject_auth(fmt::format("invalid relayed terminal capability for session {}",
                                                         hello.target_session_id->to_string())));
        s_.capability_accepted = true;
        s_.authorized_session = hello.target_session_id;
        co_return Step<>{};
    }

    // Relayed requests: a capability, or a tunnel to the shared server.
    Async<Step<>> admit_relayed_request() {
        const auto& hello = s_.hello;
        const auto& relay = services_.relay;
        if (hello.target_server_id && hello.relay_request_capability) {
            if (!relay || !co_await relay->consume_request_capability(*hello.relay_request_capability,
                                                                      *hello.target_server_id))
                co_return unexpected(reject_auth(fmt::format(
                    "invalid relayed request capability for server {}", *hello.target_server_id)));
            s_.capability_accepted = true;
            s_.request_capability = true;
            co_return Step<>{};
        }
        if (!hello.target_server_id)
            co_return unexpected(refuse("RelayRequest omitted target_server_id", ErrorCode::InvalidMessage,
                                        "Missing shared server route"));
        auto alive = validate_child_token("RelayRequest omitted primary token",
                                          "RelayRequest used an invalid primary token");
        if (!alive) co_return unexpected(std::move(alive.error()));
        RelayFeature::TunnelResult tunnel{RelayFeature::TunnelResult::Kind::Unavailable, {}};
        if (relay) {
            if (auto in = enter(); !in) co_return in;
            lift_message_limit();
            tunnel = co_await relay->proxy_remote_request(socket_, s_.first, std::move(*alive));
        }
        switch (tunnel.kind) {
            case RelayFeature::TunnelResult::Kind::Ended:
                s_.tunnelled = true;
                co_return Step<>{};
            case RelayFeature::TunnelResult::Kind::Unavailable:
            case RelayFeature::TunnelResult::Kind::NotMapped:
                co_return unexpected(
                    refuse(fmt::format("Unknown or unavailable shared server {}", *hello.target_server_id),
                           ErrorCode::InvalidMessage, "Shared server is unavailable"));
            case RelayFeature::TunnelResult::Kind::Failed:
                break;
        }
        co_return unexpected(fail(Kind::Handler, std::move(tunnel.error)));
    }

    // A session of a shared server is reached through a tunnel; one no longer mapped is served here.
    Async<Step<>> tunnel_remote_terminal() {
        const auto& hello = s_.hello;
        const auto& relay = services_.relay;
        if (s_.kind != ConnectionKind::Terminal || s_.capability_accepted ||
            hello.relay_terminal_capability || !hello.target_session_id || !relay ||
            !co_await relay->is_remote_session(*hello.target_session_id))
            co_return Step<>{};
        auto alive = validate_child_token("remote terminal connection omitted its primary token",
                                          "remote terminal connection used an invalid primary token");
        if (!alive) co_return unexpected(std::move(alive.error()));
        if (auto in = enter(); !in) co_return in;
        lift_message_limit();
        auto tunnel = co_await relay->proxy_remote_terminal(socket_, s_.first, std::move(*alive));
        if (tunnel.kind == RelayFeature::TunnelResult::Kind::Ended) s_.tunnelled = true;
        if (tunnel.kind == RelayFeature::TunnelResult::Kind::Failed)
            co_return unexpected(fail(Kind::Handler, std::move(tunnel.error)));
        co_return Step<>{};
    }

    Step<async::WatchReceiver<bool>> validate_child_token(std::string missing, std::string invalid) {
        if (!s_.hello.auth_token) return unexpected(reject_auth(std::move(missing)));
        auto alive = registry_.validate_child(*s_.hello.auth_token);
        if (!alive) return unexpected(reject_auth(std::move(invalid)));
        return std::move(*alive);
    }

    // The stored key's hash. A key that cannot be used refuses the peer without counting a failure.
    Step<> expected_key_hash(const std::string& configured) {
        const std::string secret(common::trim_unicode_whitespace(configured));
        std::string error;
        if (secret.empty()) {
            error = "Server secret key is not configured; refusing unauthenticated non-local peer";
        } else if (secret.starts_with("sha256:")) {
            s_.key_hash = secret.substr(7);
        } else if (secret.starts_with("enc-v")) {
            error = "Server secret key is protected but could not be decrypted";
        } else {
            s_.key_hash = common::hash_secret_key(secret);
        }
        if (error.empty()) return {};
        log()->error("Refusing handshake from {}: {}", peer_text_, error);
        return unexpected(refuse(std::move(error), ErrorCode::AuthenticationFailed, "Authentication failed"));
    }

    // The challenge, and the proof when a nonce was sent.
    Async<Step<>> authenticate() {
        std::optional<std::string> nonce;
        if (s_.key_hash) nonce = simple_uuid() + simple_uuid();
        auto json =
            protocol::Message(protocol::AuthChallenge{nonce, s_.hello.supports_message_encryption}).to_text();
        if (!json)
            co_return unexpected(
                fail(Kind::Handler, "Failed to send authentication challenge: " + json.error().message));
        if (auto sent = co_await send_frame(WsFrame::text(*json), "authentication challenge"); !sent)
            co_return sent;
        if (!nonce) co_return Step<>{};

        const ReadTexts texts{"Authentication response timed out", "Peer disconnected during handshake",
                              "Failed to read handshake frame: ", "Peer closed during handshake"};
        auto response = co_await next_message(texts, false);
        if (!response) co_return unexpected(std::move(response.error()));
        // Failures of parallel attempts may have locked the source out since this one started.
        if (auto open = check_lockout(); !open) co_return open;
        const auto* proof = response->get_if<protocol::AuthResponse>();
        if (!proof)
            co_return unexpected(reject_auth(
                fmt::format("expected authentication response, received {}", response->msg_name())));
        const std::string expected_proof =
            common::secret_key_challenge_response_from_hash(*s_.key_hash, *nonce);
        std::optional<std::string_view> received;
        if (proof->proof) received = *proof->proof;
        if (!common::verify_secret_key_challenge_response(expected_proof, received))
            co_return unexpected(reject_auth("secret key proof mismatch"));
        co_return Step<>{};
    }

    // A primary gets a fresh token; its children present their primary's. Capabilities carry none.
    Step<> issue_token() {
        if (s_.capability_accepted) return {};
        switch (s_.kind) {
            case ConnectionKind::Primary:
                s_.token = core::SessionId::new_random().to_string();
                registry_.register_primary(*s_.token, peer_.ip);
                s_.issued = PrimaryTokenLease(registry_, *s_.token);
                log()->info("Primary connection from {} issued auth token {}", peer_text_,
                            token_log_id(*s_.token));
                return {};
            case ConnectionKind::Terminal:
            case ConnectionKind::Request:
            case ConnectionKind::Debug: {
                const char* name = connection_kind_name(s_.kind);
                auto alive = validate_child_token(
                    fmt::format("{} connection did not provide a primary auth token", name),
                    fmt::format("{} connection provided an invalid primary auth token", name));
                if (!alive) return unexpected(std::move(alive.error()));
                s_.primary_alive = std::move(*alive);
                s_.token = s_.hello.auth_token;
                return {};
            }
            case ConnectionKind::RelayPrimary:
            case ConnectionKind::RelayRequest:
                return {};
        }
        return {};
    }

    // Noise as responder, when the peer supports it.
    Async<Step<>> negotiate_encryption() {
        if (!s_.hello.supports_message_encryption) co_return Step<>{};
        auto responder = core::crypto::MessageCryptoHandshake::responder();
        if (!responder) co_return unexpected(fail(Kind::Handler, responder.error().message));
        auto message1 = co_await read_noise_frame("encryption handshake");
        if (!message1) co_return unexpected(std::move(message1.error()));
        if (auto ok = responder->read_frame(*message1); !ok)
            co_return unexpected(fail(Kind::Protocol, ok.error().message));
        auto message2 = responder->write_frame();
        if (!message2) co_return unexpected(fail(Kind::Protocol, message2.error().message));
        if (auto sent = co_await send_frame(WsFrame::binary(std::move(*message2)), "encryption handshake");
            !sent)
            co_return sent;
        auto message3 = co_await read_noise_frame("final encryption handshake");
        if (!message3) co_return unexpected(std::move(message3.error()));
        if (auto ok = responder->read_frame(*message3); !ok)
            co_return unexpected(fail(Kind::Protocol, ok.error().message));
        auto transport = std::move(*responder).into_transport();
        if (!transport) co_return unexpected(fail(Kind::Protocol, transport.error().message));
        s_.crypto = std::make_shared<SharedCrypto>(std::move(*transport));
        co_return Step<>{};
    }

    Async<Step<Bytes>> read_noise_frame(std::string_view label) {
        const ReadTexts texts{fmt::format("{} timed out", label),
                              "Client closed during encryption handshake",
                              "Failed to read encryption handshake: ",
                              {}};
        auto frame = co_await next_frame(texts);
        if (!frame) co_return unexpected(std::move(frame.error()));
        if (frame->kind != FrameKind::Binary)
            co_return unexpected(
                fail(Kind::Protocol, fmt::format("Unexpected encryption handshake frame: {} frame",
                                                 frame_kind_name(frame->kind))));
        co_return std::move(frame->data);
    }

    // HelloAck, encrypted when encryption was negotiated.
    Async<Step<>> send_ack() {
        auto frames = encode_websocket_messages(
            protocol::HelloAck{kProtocolVersion, std::string(kServerVersion), s_.token, s_.server_id,
                               s_.hello.supports_message_encryption},
            s_.crypto, false);
        if (!frames) co_return unexpected(fail(Kind::Handler, codec_error_text(frames.error())));
        if (frames->empty())
            co_return unexpected(fail(Kind::Handler, "Handshake response encoding produced no frames"));
        lift_message_limit();
        co_return co_await send_frame(std::move(frames->front()), "handshake response");
    }

    WebSocket& socket_;
    const ConnectionServices& services_;
    ConnectionRegistry& registry_;
    const runtime::PeerAddress& peer_;
    const std::string& peer_text_;
    runtime::Admission* admission_;
    const std::string source_;  // where failed logins are counted
    HandshakeState s_;
};

}  // namespace

Async<expected<Connection::HandshakeOutcome, ConnectionError>> Connection::perform_handshake(
    WebSocket& socket) {
    Handshake handshake(socket, services_, peer_, peer_text_, admission_.get());
    auto completed = co_await handshake.run();
    if (!completed) co_return unexpected(co_await handshake.report(std::move(completed.error())));
    HandshakeState s = handshake.take_state();
    if (s.tunnelled) co_return HandshakeOutcome{.tunnelled = true};
    const bool issued = s.issued.held();
    s.issued.keep();
    co_return HandshakeOutcome{.tunnelled = false,
                               .crypto = std::move(s.crypto),
                               .kind = s.request_capability ? ConnectionKind::Request : s.kind,
                               .relayed_request = s.request_capability,
                               .supports_binary_output = s.hello.supports_binary_output,
                               .auth_token = std::move(s.token),
                               .issued_primary_token = issued,
                               .authorized_session = s.authorized_session,
                               .primary_alive = std::move(s.primary_alive)};
}

}  // namespace quarn::server::connection
