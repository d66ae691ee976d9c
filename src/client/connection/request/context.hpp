#pragma once
// What every task of one client connection shares: where the server is and how to reach it, the
// primary connection's token, the session-to-server map, the event channel and the open flag.

#include <atomic>
#include <boost/asio/any_io_executor.hpp>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "client/connection/events.hpp"
#include "common/ws/client_tls.hpp"
#include "core/expected.hpp"
#include "core/records/session_id.hpp"
#include "transport/limits.hpp"

namespace quarn::client::connection {

// The authentication token of the primary connection, filled from its HelloAck.
struct AuthTokenHolder {
    mutable std::mutex mutex;
    std::optional<std::string> token;
};

// A copy of the primary connection's token; "Primary connection has no authentication token" when
// there is none.
inline expected<std::string, std::string> context_auth_token(const AuthTokenHolder& holder) {
    std::lock_guard lock(holder.mutex);
    if (!holder.token) return unexpected(std::string("Primary connection has no authentication token"));
    return *holder.token;
}

// Session id to the id of the (relayed) server that owns it, refilled from every SessionList.
struct SessionServers {
    mutable std::mutex mutex;
    std::map<core::SessionId, std::string> servers;
};

// Deadlines of the request connections; tests shorten them.
struct RequestTimings {
    // A pending request that hears nothing for this long is cancelled and reported.
    std::chrono::milliseconds idle{60000};
    std::chrono::milliseconds simulator_idle{150000};  // BootSimulator, ShutdownSimulator
    std::chrono::milliseconds transfer_idle{600000};   // UploadStart, DownloadStart
    std::chrono::milliseconds tick{1000};
    // A draining route's pending requests are cancelled this long after the drain began.
    std::chrono::milliseconds drain{60000};
    // Reconnect delays: the first, doubled after every failure up to the last.
    std::chrono::milliseconds retry_first{250};
    std::chrono::milliseconds retry_max{5000};
    std::chrono::milliseconds inactive_poll{100};
};

// Deadlines of the connections; tests shorten them.
struct ConnectionTimings {
    common::ws::ConnectLimits connect;
    std::chrono::milliseconds handshake{15000};
    // Longest wait of a held-back output batch in a reader.
    std::chrono::milliseconds batch_deadline{16};
    // Between closing a terminal connection's writer and aborting its tasks.
    std::chrono::milliseconds terminal_abort_delay{200};
    RequestTimings request;
};

struct RequestContext {
    boost::asio::any_io_executor executor;
    std::string url;
    common::ws::TlsOptions tls;
    // The server's key text, or the "sha256:" hash that stands for it.
    std::string secret_key;
    std::shared_ptr<AuthTokenHolder> auth_token = std::make_shared<AuthTokenHolder>();
    std::optional<std::string> server_id;
    ClientEventSender events;
    std::uint64_t epoch = 0;
    std::shared_ptr<std::atomic<bool>> active = std::make_shared<std::atomic<bool>>(true);
    std::shared_ptr<SessionServers> session_servers = std::make_shared<SessionServers>();
    ConnectionTimings timings;
    // Sizes, counts and credits of the request connections; validated before each connection runs.
    transport::TransportLimits request_limits;

    bool is_active() const { return active->load(std::memory_order_acquire); }
};

}  // namespace quarn::client::connection
