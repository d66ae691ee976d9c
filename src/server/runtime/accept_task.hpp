#pragma once
// The task that runs for every accepted TCP stream: Nagle off, the login lockout before any TLS work, a
// place in the pre-login pool, the TLS handshake within 5 s, then the client connection itself, which
// moves to one of 256 connection slots once its peer has logged in. Nothing of it is visible to the peer
// but the handshake and the close.

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>

#include "server/runtime/services.hpp"

namespace quarn::common::async {
class Semaphore;
}

namespace quarn::server::runtime {

inline constexpr std::chrono::milliseconds kTlsHandshakeTimeout{5'000};
inline constexpr std::size_t kConnectionSlots = 256;
// Connections whose peer has not logged in: in all (a new one evicts the oldest when full, and one
// older than the deadline goes when the next arrives), and from one source at a time (more wait for
// their turn, at most kPreLoginSourceWait).
inline constexpr std::size_t kPreLoginSlots = 64;
inline constexpr std::size_t kPreLoginPerSource = 8;
inline constexpr std::chrono::milliseconds kPreLoginSourceWait{5'000};
inline constexpr std::chrono::milliseconds kPreLoginDeadline{20'000};

struct AcceptOptions {
    std::chrono::milliseconds handshake_timeout = kTlsHandshakeTimeout;
};

// Runs to the connection's end; every outcome ends in a log record or silence.
Async<void> run_connection_task(TcpConnection connection, std::shared_ptr<const ServerContext> context,
                                AcceptOptions options = {});

// Slots still free under the process-wide limit.
std::size_t free_connection_slots();

// Unauthenticated connections, so that a flood of them never keeps a peer that logs in from a slot.
class PreLoginPool {
public:
    struct Options {
        std::size_t capacity = kPreLoginSlots;
        std::size_t per_source = kPreLoginPerSource;
        std::chrono::milliseconds source_wait = kPreLoginSourceWait;
        std::chrono::milliseconds deadline = kPreLoginDeadline;
    };
    // `slots`: the connection slots that logged-in connections take (it outlives the pool).
    PreLoginPool(common::async::Semaphore& slots, Options options);
    ~PreLoginPool();
    PreLoginPool(const PreLoginPool&) = delete;
    PreLoginPool& operator=(const PreLoginPool&) = delete;

    // A place for a connection from `source`, after waiting for the source's turn; nothing when the turn
    // did not come in time. `fd` is the connection's socket: an eviction shuts it down.
    Async<std::shared_ptr<Admission>> admit(std::string source, int fd);
    // Connections in the pool now.
    std::size_t size() const;

    struct State;  // shared with the places it hands out

private:
    std::shared_ptr<State> state_;
};

// The connection used until the client protocol exists: no lockout, and every connection is closed
// cleanly (close_notify) right after its TLS handshake.
std::shared_ptr<ConnectionService> close_after_handshake_connections();

}  // namespace quarn::server::runtime
