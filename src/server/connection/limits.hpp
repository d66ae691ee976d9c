#pragma once
// The fixed numbers of client connections: protocol identity, frame size, deadlines and the lockout.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "common/ws/limits.hpp"

namespace quarn::server::connection {

inline constexpr std::uint32_t kProtocolVersion = 10;
inline constexpr std::string_view kServerVersion = "1.0.0";

// Largest WebSocket frame either way.
using common::ws::kMaxFrameBytes;
// Largest recorded speech a TranscribeAudio request may carry as its body: a full 300 s recording as
// floats is about 19 MB gzipped. Every other message keeps the transport's own limits.
inline constexpr std::size_t kMaxTranscribeAudioBytes = std::size_t{32} << 20;
// Largest message before the login completes (HelloAck) or a tunnel takes the stream: handshake
// messages are far smaller.
inline constexpr std::size_t kPreLoginMessageBytes = 65'536;

// Each step of a login is short: a peer that stalls holds its place in the pre-login pool only briefly.
inline constexpr std::chrono::seconds kUpgradeTimeout{5};
inline constexpr std::chrono::seconds kHandshakeFrameTimeout{10};
inline constexpr std::chrono::seconds kIdleLimit{60};
inline constexpr std::chrono::seconds kPingInterval{20};
// A polite close that the peer does not answer is cut off after this long.
inline constexpr std::chrono::seconds kCloseTimeout{10};

// What a connection's outgoing queue may hold (queued_weight) for a client that does not read; past it
// the connection is closed and the client attaches again.
inline constexpr std::size_t kOutboundQueueLimit = 16 * 1024 * 1024;

// Terminal data merged into one outgoing Output message.
inline constexpr std::size_t kOutputMergeLimit = 262'144;

// Encoded bytes of queued messages that a connection's writer sends as one batch (the batch ends with
// the message that reaches it).
inline constexpr std::size_t kWriteBatchBytes = std::size_t{512} << 10;

// Authentication failures per peer address.
inline constexpr std::chrono::seconds kFailureWindow{300};
inline constexpr std::size_t kFailuresForLockout = 5;
inline constexpr std::chrono::seconds kLockoutDuration{60};
inline constexpr std::size_t kFailureTableCapacity = 4096;

}  // namespace quarn::server::connection
