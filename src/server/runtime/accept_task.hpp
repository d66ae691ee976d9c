#pragma once
// The task that runs for every accepted TCP stream: Nagle off, the login lockout before any TLS work,
// the TLS handshake within 10 s, a slot under the process-wide limit of 256 connections, then the
// client connection itself. Nothing of it is visible to the peer but the handshake and the close.

#include <chrono>
#include <cstddef>
#include <memory>

#include "server/runtime/services.hpp"

namespace quarn::server::runtime {

inline constexpr std::chrono::milliseconds kTlsHandshakeTimeout{10'000};
inline constexpr std::size_t kConnectionSlots = 256;

struct AcceptOptions {
    std::chrono::milliseconds handshake_timeout = kTlsHandshakeTimeout;
};

// Runs to the connection's end; every outcome ends in a log record or silence.
Async<void> run_connection_task(TcpConnection connection, std::shared_ptr<const ServerContext> context,
                                AcceptOptions options = {});

// Slots still free under the process-wide limit.
std::size_t free_connection_slots();

// The connection used until the client protocol exists: no lockout, and every connection is closed
// cleanly (close_notify) right after its TLS handshake.
std::shared_ptr<ConnectionService> close_after_handshake_connections();

}  // namespace quarn::server::runtime
