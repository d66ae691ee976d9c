// The TCP part of connecting: bounded retries of a refused connect, a time-out without retry.

#include <fcntl.h>

#include "client_support.hpp"

namespace quarn::test {
namespace {

using Clock = std::chrono::steady_clock;

// Three attempts one second apart contain two pauses, so the call can't end before 2 s. The 10 s
// ceiling only leaves room for a slow machine.
TEST(ClientSocket, ARefusedConnectIsTriedThreeTimesOneSecondApart) {
    // Keeping the socket bound until the connect has ended stops another process from taking the
    // port and listening on it.
    const int reserved = bind_port(AF_INET, 0);  // bound, not listening: connects are refused
    const std::uint16_t port = port_of(reserved);
    Harness h;
    const auto start = Clock::now();
    auto connected = h.run(ws::connect_websocket(h.runtime().executor(),
                                                 "ws://127.0.0.1:" + std::to_string(port), std::nullopt));
    const auto took = Clock::now() - start;
    ::close(reserved);
    ASSERT_FALSE(connected);
    EXPECT_EQ(connected.error(), "TCP connect to 127.0.0.1:" + std::to_string(port) +
                                     " failed after 3 attempts: Connection refused");
    EXPECT_GE(took, 2s);
    EXPECT_LT(took, 10s);
}

TEST(ClientSocket, AListenerThatNeverAcceptsTimesOutWithoutRetry) {
    // A backlog that is full: further handshakes get no answer.
    const int listener = bind_port(AF_INET, 0);
    ASSERT_EQ(::listen(listener, 0), 0);
    const std::uint16_t port = port_of(listener);
    std::vector<int> fillers;
    // The sockets are non-blocking, so connect returns without waiting for a handshake and its
    // result is ignored. They stay open until after the measured call, so the backlog stays full
    // throughout.
    for (int i = 0; i < 8; ++i) {
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons(port);
        (void)::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
        fillers.push_back(fd);
    }
    // Lets the fillers' handshakes settle before the measured attempt starts.
    std::this_thread::sleep_for(200ms);
    Harness h;
    const auto start = Clock::now();
    auto connected = h.run(ws::connect_websocket(h.runtime().executor(),
                                                 "ws://127.0.0.1:" + std::to_string(port), std::nullopt));
    const auto took = Clock::now() - start;
    for (const int fd : fillers)
        ::close(fd);
    ::close(listener);
    ASSERT_FALSE(connected);
    EXPECT_EQ(connected.error(), "TCP connect to 127.0.0.1:" + std::to_string(port) + " timed out after 5s");
    EXPECT_GE(took, 5s);
    // A second attempt would need another 5 s, 10 s in total, so ending below 9 s shows there was
    // none.
    EXPECT_LT(took, 9s);  // one attempt
}

}  // namespace
}  // namespace quarn::test
