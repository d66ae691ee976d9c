// UDP pairings of the hub with real sockets on loopback: a client, a target and strangers.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <random>
#include <thread>

#include "../common/test_deadline.hpp"
#include "common/async/runtime.hpp"
#include "server/relay/udp_pairing.hpp"

namespace quarn::server::relay {
namespace {

using namespace std::chrono_literals;

// A blocking IPv4 UDP socket on one loopback address.
class Peer {
public:
    explicit Peer(const char* ip = "127.0.0.1") {
        fd_ = ::socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        ::inet_pton(AF_INET, ip, &address.sin_addr);
        EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
        socklen_t length = sizeof address;
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length);
        port_ = ntohs(address.sin_port);
        timeval timeout{static_cast<time_t>(quarn::test::kDeadline.count()), 0};
        ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    }
    ~Peer() { ::close(fd_); }
    std::uint16_t port() const { return port_; }

    void send_to(std::uint16_t port, const std::string& data) {
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(port);
        ::inet_pton(AF_INET, "127.0.0.1", &to.sin_addr);
        ASSERT_EQ(::sendto(fd_, data.data(), data.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to),
                  static_cast<ssize_t>(data.size()));
    }
    // The next datagram and the port it came from; empty on the deadline.
    std::pair<std::string, std::uint16_t> receive() {
        std::string buffer(65536, '\0');
        sockaddr_in from{};
        socklen_t length = sizeof from;
        const auto n =
            ::recvfrom(fd_, buffer.data(), buffer.size(), 0, reinterpret_cast<sockaddr*>(&from), &length);
        if (n < 0) return {};
        buffer.resize(static_cast<std::size_t>(n));
        return {buffer, ntohs(from.sin_port)};
    }

private:
    int fd_ = -1;
    std::uint16_t port_ = 0;
};

// A free port to serve as a one-port relay range, below the kernel's ephemeral range: a port the kernel
// hands out could be taken by another program's socket between two pairings of a test.
std::uint16_t free_udp_port() {
    int low = 32768, high = 60999;
    if (std::ifstream range("/proc/sys/net/ipv4/ip_local_port_range"); range) range >> low >> high;
    const int first = std::max(1024, low - 8000);
    const int count = std::max(1, low - first);
    const int start = static_cast<int>(std::random_device{}() % static_cast<unsigned>(count));
    for (int i = 0; i < count; ++i) {
        const auto port = static_cast<std::uint16_t>(first + (start + i) % count);
        const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_ANY);
        address.sin_port = htons(port);
        const bool free = ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
        ::close(fd);
        if (free) return port;
    }
    Peer probe;
    return probe.port();
}

class RelayUdpTest : public ::testing::Test {
protected:
    static RelayUdpAllocator::Options range_of(std::uint16_t port) {
        RelayUdpAllocator::Options options;
        options.port_start = options.port_end = port;
        return options;
    }

    common::async::Runtime runtime{{.worker_threads = 2}};
};

TEST_F(RelayUdpTest, RelaysBothWaysForThePinnedClientOnly) {
    const auto port = free_udp_port();
    RelayUdpAllocator allocator(runtime.executor(), range_of(port));
    Peer target, client, stranger;
    auto pairing = allocator.allocate("127.0.0.1", target.port());
    ASSERT_TRUE(pairing) << pairing.error();
    EXPECT_EQ(pairing->port, port);

    std::string binary(1200, '\0');
    for (std::size_t i = 0; i < binary.size(); ++i)
        binary[i] = static_cast<char>(i * 7);
    client.send_to(pairing->port, binary);
    auto [forwarded, outbound_port] = target.receive();
    EXPECT_EQ(forwarded, binary);

    target.send_to(outbound_port, "answer");
    EXPECT_EQ(client.receive().first, "answer");

    // A second address after pinning is dropped, and the answers still go to the pinned client.
    stranger.send_to(pairing->port, "intruder");
    client.send_to(pairing->port, "second");
    EXPECT_EQ(target.receive().first, "second");
    target.send_to(outbound_port, "back");
    EXPECT_EQ(client.receive().first, "back");
}

TEST_F(RelayUdpTest, PairingsEndOnTheirTimeOutsAndOnRelease) {
    auto options = range_of(free_udp_port());
    options.start_timeout = 200ms;
    options.idle_timeout = 300ms;
    RelayUdpAllocator allocator(runtime.executor(), options);
    Peer target, client, stranger;

    // Nobody sends: reaped after the start time-out, and the port is free for the next one.
    auto silent = allocator.allocate("127.0.0.1", target.port());
    ASSERT_TRUE(silent) << silent.error();
    EXPECT_TRUE(quarn::test::poll_until([&] { return !allocator.contains(silent->pairing); }));

    // Pinned, then only a stranger keeps sending: that does not keep it alive.
    auto pinned = allocator.allocate("127.0.0.1", target.port());
    ASSERT_TRUE(pinned) << pinned.error();
    client.send_to(pinned->port, "hello");
    EXPECT_EQ(target.receive().first, "hello");
    std::atomic<bool> done{false};
    std::thread noise([&] {
        while (!done) {
            stranger.send_to(pinned->port, "noise");
            std::this_thread::sleep_for(20ms);
        }
    });
    EXPECT_TRUE(quarn::test::poll_until([&] { return !allocator.contains(pinned->pairing); }));
    done = true;
    noise.join();

    // Released by hand: gone at once, and its port binds again.
    options.start_timeout = std::chrono::hours(1);
    RelayUdpAllocator patient(runtime.executor(), options);
    auto released = patient.allocate("127.0.0.1", target.port());
    ASSERT_TRUE(released) << released.error();
    patient.release(released->pairing);
    patient.release(released->pairing);  // a second release does nothing
    EXPECT_FALSE(patient.contains(released->pairing));
    EXPECT_TRUE(quarn::test::poll_until([&] { return static_cast<bool>(patient.allocate("127.0.0.1", 9)); }));
}

TEST_F(RelayUdpTest, AnIpv4MappedTargetIsReachedOverIpv4) {
    RelayUdpAllocator allocator(runtime.executor(), range_of(free_udp_port()));
    Peer target, client;  // target listens on IPv4 only
    auto pairing = allocator.allocate("::ffff:127.0.0.1", target.port());
    ASSERT_TRUE(pairing) << pairing.error();
    client.send_to(pairing->port, "mapped");
    EXPECT_EQ(target.receive().first, "mapped");
}

TEST_F(RelayUdpTest, AllocationErrors) {
    Peer target;
    {
        // The whole range is taken (by this socket).
        Peer holder;
        RelayUdpAllocator allocator(runtime.executor(), range_of(holder.port()));
        auto refused = allocator.allocate("127.0.0.1", target.port());
        ASSERT_FALSE(refused);
        EXPECT_TRUE(refused.error().starts_with("no free UDP port in relay range " +
                                                std::to_string(holder.port()) + "-" +
                                                std::to_string(holder.port()) + ": Some("))
            << refused.error();
    }
    RelayUdpAllocator::Options empty;
    empty.port_start = 2;
    empty.port_end = 1;
    RelayUdpAllocator none(runtime.executor(), empty);
    EXPECT_EQ(none.allocate("127.0.0.1", 1).error(), "no free UDP port in relay range 2-1: None");
    EXPECT_EQ(none.allocate("not-an-ip", 1).error(), "invalid screen-server target IP \"not-an-ip\"");
}

TEST_F(RelayUdpTest, WithAnExpectedClientOnlyItsAddressPins) {
    RelayUdpAllocator::Options options;
    const auto first = free_udp_port();
    options.port_start = first;
    options.port_end = static_cast<std::uint16_t>(std::min<int>(first + 20, 65535));
    RelayUdpAllocator allocator(runtime.executor(), options);
    Peer target, viewer("127.0.0.2"), stranger("127.0.0.1");
    auto pairing = allocator.allocate("127.0.0.1", target.port(), "127.0.0.2");
    ASSERT_TRUE(pairing) << pairing.error();
    EXPECT_GE(pairing->port, options.port_start);
    EXPECT_LE(pairing->port, options.port_end);

    // The stranger sends first and does not pin: the target sees the viewer's datagram first.
    stranger.send_to(pairing->port, "first!");
    viewer.send_to(pairing->port, "viewer");
    auto [seen, outbound_port] = target.receive();
    EXPECT_EQ(seen, "viewer");
    target.send_to(outbound_port, "to-viewer");
    EXPECT_EQ(viewer.receive().first, "to-viewer");
}

}  // namespace
}  // namespace quarn::server::relay
