#pragma once
// Handshake and control messages. Payload types of Message; each names its MessageKind.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "core/json/rules.hpp"
#include "core/json/value.hpp"
#include "core/protocol/message_kind.hpp"
#include "core/records/records.hpp"

namespace quarn::core::protocol {

// client -> server; a server that connects to a relay is the client there: opens a connection: protocol and
// program version, capabilities, the role of the connection, tokens for secondary and relayed connections.
// Answered by AuthChallenge.
struct Hello {
    static constexpr MessageKind kind = MessageKind::Hello;
    std::uint32_t protocol_version = 0;
    std::string client_version;
    std::optional<std::string> secret_key_hash;
    bool supports_binary_output = false;
    bool supports_message_encryption = false;
    std::optional<ConnectionKind> connection_kind;
    std::optional<std::string> auth_token;
    std::optional<SessionId> target_session_id;
    std::optional<std::string> relay_terminal_capability;
    std::optional<std::string> target_server_id;
    std::optional<std::string> relay_request_capability;
    bool operator==(const Hello&) const = default;
};
QUARN_DESCRIBE(Hello, (protocol_version, client_version, secret_key_hash, supports_binary_output,
                       supports_message_encryption, connection_kind, auth_token, target_session_id,
                       relay_terminal_capability, target_server_id, relay_request_capability))
QUARN_JSON_RECORD(Hello, json::plain, json::field("secret_key_hash").secret(),
                  json::defaulted("supports_binary_output"), json::defaulted("supports_message_encryption"),
                  json::field("auth_token").secret(), json::field("relay_terminal_capability").secret(),
                  json::field("relay_request_capability").secret())

// server -> client: hands the client a fresh challenge for the secret-key proof and says whether message
// encryption follows. Answered by AuthResponse.
struct AuthChallenge {
    static constexpr MessageKind kind = MessageKind::AuthChallenge;
    std::optional<std::string> nonce;
    bool message_encryption = false;
    bool operator==(const AuthChallenge&) const = default;
};
QUARN_DESCRIBE(AuthChallenge, (nonce, message_encryption))
QUARN_JSON_RECORD(AuthChallenge, json::plain, json::defaulted("message_encryption"))

// client -> server: the proof computed from the secret key and the challenge. Answered by HelloAck.
struct AuthResponse {
    static constexpr MessageKind kind = MessageKind::AuthResponse;
    std::optional<std::string> proof;
    bool operator==(const AuthResponse&) const = default;
};
QUARN_DESCRIBE(AuthResponse, (proof))

// server -> client: completes the handshake: server version, the token issued to a Primary connection, the
// server's identity, whether messages are encrypted from now on. No answer.
struct HelloAck {
    static constexpr MessageKind kind = MessageKind::HelloAck;
    std::uint32_t protocol_version = 0;
    std::string server_version;
    std::optional<std::string> auth_token;
    std::optional<std::string> server_id;
    bool message_encryption = false;
    bool operator==(const HelloAck&) const = default;
};
QUARN_DESCRIBE(HelloAck, (protocol_version, server_version, auth_token, server_id, message_encryption))
QUARN_JSON_RECORD(HelloAck, json::plain, json::null_absent("auth_token").secret(),
                  json::defaulted("message_encryption"))

// server -> client; also between a server and a relay: the public capabilities of a server, sent when a
// connection is established, again when the server's configuration changes, and for shared servers through
// the relay. No answer.
struct ServerInfo {
    static constexpr MessageKind kind = MessageKind::ServerInfo;
    std::optional<std::string> server_id;
    core::ServerInfo info;
    bool operator==(const ServerInfo&) const = default;
};
QUARN_DESCRIBE(ServerInfo, (server_id, info))

// client -> server: a probe on an established connection, which the server answers at once. Answered by Pong.
struct Ping {
    static constexpr MessageKind kind = MessageKind::Ping;
    bool operator==(const Ping&) const = default;
};
QUARN_DESCRIBE(Ping, ())
QUARN_JSON_RECORD(Ping, json::unit)

// server -> client: answer to `Ping`. No answer.
struct Pong {
    static constexpr MessageKind kind = MessageKind::Pong;
    bool operator==(const Pong&) const = default;
};
QUARN_DESCRIBE(Pong, ())
QUARN_JSON_RECORD(Pong, json::unit)

// server -> client: reports a failed handshake step, a refused or failed request, or a received message that
// cannot be read. No answer.
struct Error {
    static constexpr MessageKind kind = MessageKind::Error;
    ErrorCode code = ErrorCode::UnknownSession;
    std::string message;
    bool operator==(const Error&) const = default;
};
QUARN_DESCRIBE(Error, (code, message))

}  // namespace quarn::core::protocol
