#pragma once
// The transport's UDP sockets: the wildcard sockets, the per-address sockets that pin the source of
// replies, their receive threads, and the choice of socket for each datagram sent.

#include <sys/socket.h>

#include <atomic>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <thread>
#include <vector>

#include "screen/common/error.hpp"
#include "screen/transport/server/session.hpp"

namespace quarn::screen::common::server {

struct ServerState;
class Wake;

struct TransportSocket {
    TransportSocket(int descriptor, std::optional<IpAddress> address, bool ipv6, std::uint16_t bound_port)
        : fd(descriptor), local(address), v6(ipv6), port(bound_port) {}
    TransportSocket(const TransportSocket&) = delete;
    TransportSocket& operator=(const TransportSocket&) = delete;
    ~TransportSocket();

    int fd = -1;
    std::optional<IpAddress> local;  // absent for a wildcard socket
    bool v6 = false;
    std::uint16_t port = 0;
    // Cleared once the kernel refuses UDP segmentation offload on this socket.
    mutable std::atomic<bool> gso{true};
};
using SocketPtr = std::shared_ptr<TransportSocket>;

// The sockets of one transport; grows when the rescan binds new pinning sockets.
struct SocketList {
    std::mutex mutex;
    std::vector<SocketPtr> sockets;
    std::vector<std::thread> threads;

    std::vector<SocketPtr> snapshot() {
        std::lock_guard lock(mutex);
        return sockets;
    }
};

sockaddr_storage to_sockaddr(const Endpoint& endpoint, socklen_t& length);
Endpoint from_sockaddr(const sockaddr_storage& address);

// How a socket takes its port. On Linux a socket that sets SO_REUSEADDR before it binds may be handed,
// or may take, a port that another such socket holds, and the newer of the two then receives the
// other's datagrams. So a wildcard socket binds its port alone and sets SO_REUSEADDR only then, for
// the pinning sockets of that port, which set it first, to bind beside it on their own addresses.
enum class PortUse { Alone, BesideWildcard };

// A UDP socket with SO_REUSEADDR, large buffers and a 200 ms receive time-out, bound to the address.
std::expected<SocketPtr, Error> bind_socket_reusable(const Endpoint& address, bool ipv6_only, PortUse use);
// The host's addresses worth pinning: no loopback, link-local, multicast or unspecified ones.
std::vector<IpAddress> enumerable_local_addresses();

// Sends from the socket bound to `local` when there is one (falling back to the wildcard socket of
// the peer's family if that fails), else from the wildcard socket; nothing without a suitable socket.
std::optional<Error> transmit(std::span<const SocketPtr> sockets, const Endpoint& peer,
                              const std::optional<IpAddress>& local, std::span<const std::uint8_t> datagram);

// A sealed datagram on its way: to whom, and from which local address of its session.
struct Outgoing {
    Endpoint peer;
    IpAddress local;
    crypto::Bytes bytes;
};

// Sends a pass's datagrams in as few system calls as the kernel allows: consecutive datagrams that
// leave one socket go in one sendmmsg, and runs of equal-sized ones to one peer in one segmentation
// offload message (the last of a run may be shorter). A datagram that fails goes again alone through
// `transmit`, with its fallback. Returns how many system calls it made.
std::size_t transmit_batch(std::span<const SocketPtr> sockets, std::span<const Outgoing> datagrams);

// "quarn-screen-server-recv": hands every datagram to the dispatcher, wakes the send loop and sends
// the replies from the same socket; ends on the stop flag or an unexpected error.
std::expected<std::thread, Error> spawn_recv_thread(SocketPtr socket, ServerState& state, Wake& wake,
                                                    const std::atomic<bool>& stop);

// Pinning sockets on the port of the wildcard sockets for every enumerable address, each with its
// receive thread; failures are logged and skipped.
void bind_pinning_sockets(SocketList& list, ServerState& state, Wake& wake, const std::atomic<bool>& stop);

// "quarn-screen-server-ifscan": every 15 s, pinning sockets for addresses that appeared.
std::thread spawn_rescan_thread(SocketList& list, ServerState& state, Wake& wake,
                                const std::atomic<bool>& stop);

}  // namespace quarn::screen::common::server
