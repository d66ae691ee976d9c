#pragma once
// The moving parts of one forward: the listeners of its proxy port, the accept loop, and the relays of
// its connections. A local forward terminates TLS with the server's identity and talks plain TCP to the
// service; a relayed forward passes bytes through, adding TLS only for loopback clients that speak
// plain text.

#include <atomic>
#include <boost/asio/any_io_executor.hpp>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "common/async/async.hpp"
#include "common/async/task.hpp"
#include "core/expected.hpp"
#include "server/port_forward/types.hpp"

namespace quarn::common {
class ClientTlsConfig;
}
namespace quarn::server::runtime {
class ServerTlsConfig;
}

namespace quarn::server::port_forward::tunnel {

// A proxied connection's TLS handshake (either side) gives up after this long.
inline constexpr std::chrono::seconds kHandshakeTimeout{10};
// The buffer of each copy direction.
inline constexpr std::size_t kCopyBufferBytes = 64 * 1024;
// Open connections of one forward, and of every forward together; past either a new one is closed.
inline constexpr std::uint32_t kMaxConnectionsPerForward = 256;
inline constexpr std::uint32_t kMaxForwardedConnections = 512;

// The listeners of one proxy port: an IPv6-only one on [::] and one on 0.0.0.0, as far as each could be
// bound. Dropping them closes the sockets.
class ProxyListeners {
public:
    struct Impl;
    // Binds both addresses (IPv6-only set, no address reuse, backlog 1024); one of them is enough,
    // unless the IPv4 address is in use. The last error when the port cannot be taken.
    static expected<ProxyListeners, std::string> bind(const boost::asio::any_io_executor& executor,
                                                      std::uint16_t port);
    ProxyListeners(ProxyListeners&&) noexcept;
    ProxyListeners& operator=(ProxyListeners&&) noexcept;
    ~ProxyListeners();

    std::size_t count() const;
    Impl& impl() { return *impl_; }

private:
    explicit ProxyListeners(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

using ConnectionCount = std::shared_ptr<std::atomic<std::uint32_t>>;

// Counts a connection task for as long as it lives, however it ends.
class ActiveConnectionCounter {
public:
    explicit ActiveConnectionCounter(ConnectionCount count) : count_(std::move(count)) {
        count_->fetch_add(1);
    }
    ActiveConnectionCounter(const ActiveConnectionCounter&) = delete;
    ActiveConnectionCounter& operator=(const ActiveConnectionCounter&) = delete;
    ~ActiveConnectionCounter() { count_->fetch_sub(1); }

private:
    ConnectionCount count_;
};

// The connection tasks of one forward, so that stopping it can cut them and wait for their end.
class ConnectionTasks {
public:
    // Files a task under a new id before it starts; adopt() hands its handle in afterwards.
    std::uint64_t reserve();
    void adopt(std::uint64_t id, common::async::TaskHandle<void> task);
    // The task's own last step.
    void release(std::uint64_t id);
    // Aborts every task and waits until each has ended.
    Async<void> abort_all();
    std::size_t size() const;

private:
    mutable std::mutex mutex_;
    std::uint64_t next_ = 0;
    std::map<std::uint64_t, std::optional<common::async::TaskHandle<void>>> tasks_;
};

// What every connection of one forward shares.
struct ForwardShared {
    boost::asio::any_io_executor executor;  // connection tasks run on strands of their own over it
    RelayedAddress target;                  // where the service is
    ConnectionCount connections;
    std::shared_ptr<PortForwardActivity> activity;
    std::shared_ptr<ConnectionTasks> tasks;
};

// Accepts until aborted; every connection is TLS-terminated and relayed to the target as plain TCP.
Async<void> run_proxy_loop(ProxyListeners listeners, ForwardShared shared,
                           std::shared_ptr<const runtime::ServerTlsConfig> acceptor);

// Accepts until aborted; remote clients and loopback clients that start with a TLS handshake are
// relayed byte for byte, other loopback clients are wrapped in TLS checked with `origination`.
Async<void> run_passthrough_proxy_loop(ProxyListeners listeners, ForwardShared shared,
                                       std::shared_ptr<const common::ClientTlsConfig> origination);

// Whether a peer counts as loopback for the pass-through decision: 127.0.0.0/8 or ::1 (an IPv4-mapped
// address does not).
bool is_plain_loopback(const common::PeerAddress& peer);

}  // namespace quarn::server::port_forward::tunnel
