/*
 * Two loopback sockets and one thread sit between the peers: the client sends to the front socket,
 * the thread passes its datagrams on from the back one, and the server answers to that back port.
 * The client's address is learnt from its own traffic, so nothing is read from the back socket
 * until the client has spoken. One random draw per server datagram then decides whether it is
 * dropped, held or sent on.
 */
#pragma once
// Loopback UDP for the media client's tests and benchmark: a bound socket, and a relay between one client
// and a server that loses, duplicates and reorders the server's datagrams from a fixed seed.

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <optional>
#include <random>
#include <thread>

#include "screen/transport/client/types.hpp"
#include "screen/transport/server/sockets.hpp"

namespace udp_relay {

namespace cl = quarn::screen::common::client;
namespace sv = quarn::screen::common::server;
using namespace std::chrono_literals;

// A bound loopback UDP socket.
struct Udp {
    int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    Udp() {
        // The port stays 0, so the kernel picks a free one and endpoint() reads it back.
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        // A failed socket() leaves fd at -1, which fails here too, so this one check covers both
        // calls.
        if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) std::abort();
    }
    ~Udp() { ::close(fd); }
    cl::Endpoint endpoint() const {
        sockaddr_storage ss{};
        socklen_t len = sizeof ss;
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len);
        return sv::from_sockaddr(ss);
    }
    // Empty on timeout or error; a datagram of zero length still comes back, with empty bytes.
    std::optional<std::pair<cl::Bytes, cl::Endpoint>> receive(std::chrono::milliseconds limit) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(limit.count())) <= 0) return std::nullopt;
        cl::Bytes b(65536);
        sockaddr_storage ss{};
        socklen_t len = sizeof ss;
        const auto n = ::recvfrom(fd, b.data(), b.size(), 0, reinterpret_cast<sockaddr*>(&ss), &len);
        if (n < 0) return std::nullopt;
        b.resize(static_cast<std::size_t>(n));
        return std::pair{std::move(b), sv::from_sockaddr(ss)};
    }
    void send(const cl::Bytes& b, const cl::Endpoint& to) const {
        socklen_t len = 0;
        const auto a = sv::to_sockaddr(to, len);
        ::sendto(fd, b.data(), b.size(), 0, reinterpret_cast<const sockaddr*>(&a), len);
    }
};

// Forwards between one client and a server; the server's datagrams are lost, duplicated and reordered
// at the given rates, from a fixed seed.
class Relay {
public:
    Relay(cl::Endpoint server, double loss, double duplicate, double reorder, unsigned seed)
        : server_(server), loss_(loss), duplicate_(duplicate), reorder_(reorder), rng_(seed) {
        // Started in the body, when the sockets, rates and generator that run() uses are all
        // built.
        thread_ = std::thread([this] { run(); });
    }
    ~Relay() {
        // run() sees the flag within one 50 ms poll; the join must end before the sockets it uses
        // are closed.
        stop_ = true;
        thread_.join();
    }
    cl::Endpoint endpoint() const { return front_.endpoint(); }
    std::uint64_t lost() const { return lost_; }

private:
    void run() {
        std::optional<cl::Endpoint> client;
        std::optional<cl::Bytes> held;
        std::uniform_real_distribution<double> p(0, 1);
        pollfd fds[2] = {{front_.fd, POLLIN, 0}, {back_.fd, POLLIN, 0}};
        while (!stop_) {
            if (::poll(fds, 2, 50) <= 0) continue;
            if (fds[0].revents & POLLIN)
                if (auto d = front_.receive(0ms)) {
                    client = d->second;
                    back_.send(d->first, server_);
                }
            if ((fds[1].revents & POLLIN) && client)
                if (auto d = back_.receive(0ms)) {
                    // The rates are stacked on this one draw: with loss 0.1, reorder 0.05 and
                    // duplicate 0.02, 0.07 is lost, 0.12 is held if the slot is free, and 0.16
                    // goes out twice.
                    const double r = p(rng_);
                    if (r < loss_) {
                        ++lost_;
                        continue;
                    }
                    if (r < loss_ + reorder_ && !held) {
                        held = std::move(d->first);
                        continue;
                    }
                    front_.send(d->first, *client);
                    if (r < loss_ + reorder_ + duplicate_) front_.send(d->first, *client);
                    // The held datagram follows the next one forwarded: 1, 2, 3 with 1 held
                    // arrives as 2, 1, 3.
                    if (held) front_.send(*held, *client), held.reset();
                }
        }
    }

    Udp front_, back_;
    cl::Endpoint server_;
    double loss_, duplicate_, reorder_;
    std::mt19937 rng_;
    std::atomic<bool> stop_{false};
    std::atomic<std::uint64_t> lost_{0};
    std::thread thread_;
};

}  // namespace udp_relay
