// 1,200-byte datagrams from a sender through a hub's UDP pairing to a sink, against socat relaying the
// same stream (UDP-LISTEN pins its first peer as the pairing does, without forking) in the same run.
// Each rate of a ladder is offered to both relays in turn, so load swings hit both; a relay keeps a
// rate when one of a few tries loses nothing. Targets: the pairing's highest lossless rate at least
// 0.8x socat's; the allocations of the pairing task do not grow with the datagrams it relays.

#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>
#include <optional>
#include <string>
#include <thread>

#include "common/async/runtime.hpp"
#include "server/relay/udp_pairing.hpp"
#include "support/run.hpp"

namespace async = quarn::common::async;
namespace relay = quarn::server::relay;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// Every allocation of the process through operator new, for the allocation count.
namespace {
std::atomic<std::uint64_t> g_allocations{0};
}

void* operator new(std::size_t size) {
    g_allocations.fetch_add(1, std::memory_order_relaxed);
    if (void* p = std::malloc(size ? size : 1)) return p;
    throw std::bad_alloc();
}
void* operator new[](std::size_t size) {
    return operator new(size);
}
void operator delete(void* p) noexcept {
    std::free(p);
}
void operator delete[](void* p) noexcept {
    std::free(p);
}
void operator delete(void* p, std::size_t) noexcept {
    std::free(p);
}
void operator delete[](void* p, std::size_t) noexcept {
    std::free(p);
}

namespace {

constexpr std::size_t kDatagram = 1200;
constexpr int kTries = 3;
// Datagrams per second offered, in rising order.
constexpr std::array<int, 10> kRates{10'000,  20'000,  40'000,  60'000,  80'000,
                                     120'000, 160'000, 240'000, 320'000, 480'000};
// How long one offer lasts.
constexpr auto kOffer = 400ms;

int udp_socket_on_loopback(std::uint16_t port, int receive_buffer) {
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (receive_buffer > 0) ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof receive_buffer);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

std::uint16_t local_port(int fd) {
    sockaddr_in address{};
    socklen_t length = sizeof address;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    return ntohs(address.sin_port);
}

// Counts the datagrams of the current offer (their first four bytes name it) on a thread of its own.
class Sink {
public:
    Sink() : fd_(udp_socket_on_loopback(0, 4 << 20)) {
        timeval tv{0, 20'000};
        ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        thread_ = std::thread([this] { run(); });
    }
    ~Sink() {
        stop_ = true;
        thread_.join();
        ::close(fd_);
    }
    std::uint16_t port() const { return local_port(fd_); }
    void expect(std::uint32_t offer) {
        offer_.store(offer);
        received_.store(0);
    }
    std::uint64_t received() const { return received_.load(); }
    Clock::time_point last() const { return Clock::time_point(Clock::duration(last_.load())); }

private:
    void run() {
        std::array<char, 2048> buffer{};
        while (!stop_) {
            const ssize_t n = ::recv(fd_, buffer.data(), buffer.size(), 0);
            if (n < 4) continue;
            std::uint32_t offer;
            std::memcpy(&offer, buffer.data(), 4);
            if (offer != offer_.load(std::memory_order_relaxed)) continue;
            received_.fetch_add(1, std::memory_order_relaxed);
            last_.store(Clock::now().time_since_epoch().count(), std::memory_order_relaxed);
        }
    }

    int fd_;
    std::thread thread_;
    std::atomic<bool> stop_{false};
    std::atomic<std::uint32_t> offer_{0};
    std::atomic<std::uint64_t> received_{0};
    std::atomic<Clock::rep> last_{0};
};

// Offers `count` datagrams to 127.0.0.1:`port` at `rate` per second from one socket; returns how many
// reached the sink.
class Sender {
public:
    Sender() : fd_(udp_socket_on_loopback(0, 0)) {
        int size = 4 << 20;
        ::setsockopt(fd_, SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
        datagram_.fill('q');
    }
    ~Sender() { ::close(fd_); }

    std::uint64_t offer(Sink& sink, std::uint16_t port, int rate, std::uint64_t count) {
        const std::uint32_t id = ++offers_;
        sink.expect(id);
        std::memcpy(datagram_.data(), &id, 4);
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(port);
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        // Paced in steps of 100 microseconds; a late step sends what it owes at once.
        const auto start = Clock::now();
        std::uint64_t sent = 0;
        while (sent < count) {
            const auto elapsed = std::chrono::duration<double>(Clock::now() - start).count();
            const auto owed = std::min<std::uint64_t>(count, static_cast<std::uint64_t>(elapsed * rate) + 1);
            for (; sent < owed; ++sent)
                ::sendto(fd_, datagram_.data(), datagram_.size(), 0, reinterpret_cast<sockaddr*>(&to),
                         sizeof to);
            std::this_thread::sleep_for(100us);
        }
        // Done when all arrived, or nothing came for a while.
        const auto deadline = Clock::now() + 5s;
        while (sink.received() < count && Clock::now() < deadline) {
            const auto quiet_since = std::max(sink.last(), start);
            if (Clock::now() - quiet_since > 300ms) break;
            std::this_thread::sleep_for(5ms);
        }
        return sink.received();
    }

    // Pins the relay at `port` to this sender (first datagram), and waits until it forwards.
    bool pin(Sink& sink, std::uint16_t port) {
        for (int i = 0; i < 50; ++i)
            if (offer(sink, port, 1000, 1) == 1) return true;
        return false;
    }

private:
    int fd_;
    std::array<char, kDatagram> datagram_{};
    std::uint32_t offers_ = 0;
};

// socat relaying one UDP port to the sink, with the pairing's buffer sizes.
class Socat {
public:
    Socat(std::uint16_t sink_port) {
        // A free port, found by binding and letting go.
        const int probe = udp_socket_on_loopback(0, 0);
        port_ = local_port(probe);
        ::close(probe);
        const std::string listen = "UDP4-LISTEN:" + std::to_string(port_) + ",bind=127.0.0.1,rcvbuf=1048576";
        const std::string target = "UDP4:127.0.0.1:" + std::to_string(sink_port) + ",sndbuf=4194304";
        pid_ = ::fork();
        if (pid_ == 0) {
            ::execlp("socat", "socat", "-b", "65536", listen.c_str(), target.c_str(),
                     static_cast<char*>(nullptr));
            ::_exit(127);
        }
    }
    ~Socat() {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
    }
    std::uint16_t port() const { return port_; }

private:
    std::uint16_t port_ = 0;
    pid_t pid_ = -1;
};

struct Pairing {
    async::Runtime runtime;
    relay::RelayUdpAllocator allocator{runtime.executor(),
                                       relay::RelayUdpAllocator::Options{38500, 38599, 120s, 120s}};
    std::optional<relay::UdpPairingAllocation> allocation;
    std::string error;
    explicit Pairing(std::uint16_t sink_port) {
        auto allocated = allocator.allocate("127.0.0.1", sink_port);
        if (!allocated)
            error = allocated.error();
        else
            allocation = *allocated;
    }
};

// Each rate offered to both in turn; a relay keeps climbing while one of its tries loses nothing.
void BM_HighestLosslessRate(benchmark::State& state) {
    Sink sink;
    Pairing pairing(sink.port());
    if (!pairing.allocation) return state.SkipWithError(pairing.error.c_str());
    Socat socat(sink.port());
    Sender to_pairing, to_socat;
    if (!to_pairing.pin(sink, pairing.allocation->port))
        return state.SkipWithError("the pairing forwards nothing");
    if (!to_socat.pin(sink, socat.port())) return state.SkipWithError("socat forwards nothing");
    for (auto _ : state) {
        int best_pairing = 0, best_socat = 0;
        bool pairing_climbs = true, socat_climbs = true;
        for (int rate : kRates) {
            if (!pairing_climbs && !socat_climbs) break;
            const auto count =
                static_cast<std::uint64_t>(rate * std::chrono::duration<double>(kOffer).count());
            bool pairing_ok = !pairing_climbs, socat_ok = !socat_climbs;
            for (int attempt = 0; attempt < kTries && (!pairing_ok || !socat_ok); ++attempt) {
                if (!pairing_ok)
                    pairing_ok = to_pairing.offer(sink, pairing.allocation->port, rate, count) == count;
                if (!socat_ok) socat_ok = to_socat.offer(sink, socat.port(), rate, count) == count;
            }
            if (pairing_climbs && pairing_ok) best_pairing = rate;
            if (socat_climbs && socat_ok) best_socat = rate;
            pairing_climbs = pairing_climbs && pairing_ok;
            socat_climbs = socat_climbs && socat_ok;
        }
        state.counters["pairing_per_s"] = best_pairing;
        state.counters["socat_per_s"] = best_socat;
        state.counters["ratio"] = best_socat ? static_cast<double>(best_pairing) / best_socat : 0.0;
    }
}
BENCHMARK(BM_HighestLosslessRate)->Unit(benchmark::kSecond)->UseRealTime()->Iterations(1);

// Allocations made while the pairing relays 100,000 datagrams and then 1,000,000 more: constant when
// the second count is no larger than the first (none at all once the pairing runs).
void BM_PairingAllocations(benchmark::State& state) {
    Sink sink;
    Pairing pairing(sink.port());
    if (!pairing.allocation) return state.SkipWithError(pairing.error.c_str());
    Sender sender;
    if (!sender.pin(sink, pairing.allocation->port))
        return state.SkipWithError("the pairing forwards nothing");
    for (auto _ : state) {
        // Offers until `relayed` datagrams came through; the allocations made meanwhile.
        auto allocations_while_relaying = [&](std::uint64_t relayed, std::uint64_t& offered) {
            const auto before = g_allocations.load();
            std::uint64_t through = 0;
            offered = 0;
            while (through < relayed) {
                const std::uint64_t chunk = std::min<std::uint64_t>(100'000, relayed - through);
                through += sender.offer(sink, pairing.allocation->port, 50'000, chunk);
                offered += chunk;
            }
            return static_cast<double>(g_allocations.load() - before);
        };
        std::uint64_t small_offered = 0, large_offered = 0;
        const double small = allocations_while_relaying(100'000, small_offered);
        const double large = allocations_while_relaying(1'000'000, large_offered);
        state.counters["allocations_100k"] = small;
        state.counters["allocations_1m"] = large;
        state.counters["offered_for_1m"] = static_cast<double>(large_offered);
    }
}
BENCHMARK(BM_PairingAllocations)->Unit(benchmark::kSecond)->UseRealTime()->Iterations(1);

}  // namespace

int main(int argc, char** argv) {
    ::signal(SIGPIPE, SIG_IGN);
    if (std::system("command -v socat >/dev/null") != 0) {
        std::fprintf(stderr, "relay_udp_bench: socat is missing\n");
        return 1;
    }
    return quarn::bench::run_benchmarks(argc, argv, "relay_udp_bench").value_or(1);
}
