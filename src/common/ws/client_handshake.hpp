#pragma once
// The client side of the handshake that opens every connection: Hello, the secret-key proof in answer
// to the challenge (when the server sends a nonce), the Noise handshake as initiator, and HelloAck over
// the now encrypted channel. A server that offers no encryption is refused. The caller bounds the whole
// exchange with its own time-out.

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "common/ws/codec.hpp"
#include "common/ws/websocket.hpp"
#include "core/expected.hpp"
#include "core/records/connection.hpp"
#include "core/records/session_id.hpp"

namespace quarn::common::ws {

inline constexpr std::uint32_t kProtocolVersion = 10;
inline constexpr std::string_view kClientVersion = "1.0.0";

struct HandshakeRequest {
    std::string label;  // the server URL, for messages
    // The key text, or a stored "sha256:" hash of it; empty sends no proof.
    std::string secret_key;
    core::ConnectionKind kind = core::ConnectionKind::Primary;
    std::optional<std::string> auth_token;
    std::optional<core::SessionId> target_session_id;
    std::optional<std::string> target_server_id;
};

struct HandshakeInfo {
    std::string server_version;
    std::optional<std::string> auth_token;
    std::optional<std::string> server_id;
    std::shared_ptr<SharedCrypto> crypto;  // always set after a successful handshake
    std::uint32_t server_protocol_version = 0;
};

boost::asio::awaitable<expected<HandshakeInfo, std::string>> perform_handshake(WebSocket& socket,
                                                                               HandshakeRequest request);

// Noise_XX_25519_ChaChaPoly_BLAKE2s with a fresh static key pair; `label` names the server in the
// refusal a plaintext Error brings in place of the second Noise message.
boost::asio::awaitable<expected<std::shared_ptr<SharedCrypto>, std::string>>
perform_message_encryption_handshake_initiator(WebSocket& socket);

// The login proof for a nonce: keyed by the hash of the trimmed key, or by the stored hash itself
// when the key is "sha256:" followed by it.
std::string login_proof(std::string_view secret_key, std::string_view nonce);

}  // namespace quarn::common::ws
