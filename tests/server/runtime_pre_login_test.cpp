// The pre-login pool over real sockets: turns per source, eviction of the oldest, the move to a slot.

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <thread>
#include <vector>

#include "common/async/runtime.hpp"
#include "common/async/semaphore.hpp"
#include "server/runtime/accept_task.hpp"

namespace {

using namespace std::chrono_literals;
using quarn::server::runtime::Admission;
using quarn::server::runtime::PreLoginPool;
namespace async = quarn::common::async;

// Both ends of a connected stream socket pair: the server keeps `ours`, the peer reads `theirs`.
struct Pair {
    Pair() {
        std::array<int, 2> fds{};
        if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds.data()) != 0) throw std::runtime_error("socketpair");
        ours = fds[0];
        theirs = fds[1];
    }
    Pair(const Pair&) = delete;
    Pair& operator=(const Pair&) = delete;
    ~Pair() {
        ::close(ours);
        ::close(theirs);
    }
    // Whether the peer sees the stream ended (waits up to 10 s for it).
    bool ended() const {
        pollfd p{theirs, POLLIN, 0};
        if (::poll(&p, 1, 10'000) != 1) return false;
        char byte;
        return ::recv(theirs, &byte, 1, MSG_DONTWAIT) == 0;
    }
    bool open() const {
        pollfd p{theirs, POLLIN, 0};
        return ::poll(&p, 1, 0) == 0;
    }
    int ours = -1;
    int theirs = -1;
};

TEST(PreLoginPool, SourcesTakeTurnsTheOldestIsEvictedAndALoginMovesToASlot) {
    async::Runtime runtime{async::Runtime::Options{.worker_threads = 2}};
    async::Semaphore slots(1);
    PreLoginPool pool(slots, {.capacity = 3, .per_source = 2, .source_wait = 300ms, .deadline = 1h});
    std::vector<Pair> pairs(6);
    auto admit = [&](const char* source, int i) { return runtime.block_on(pool.admit(source, pairs[i].ours)); };

    auto a0 = admit("a", 0);
    auto a1 = admit("a", 1);
    ASSERT_TRUE(a0 && a1);
    EXPECT_EQ(a0->source(), "a");
    // A third from "a" waits for a turn that does not come, and is turned away.
    EXPECT_FALSE(admit("a", 2));

    // The pool holds three: a new peer evicts the oldest, whose stream ends; the others stay.
    auto b2 = admit("b", 2);
    auto c3 = admit("c", 3);
    ASSERT_TRUE(b2 && c3);
    EXPECT_TRUE(pairs[0].ended());
    EXPECT_TRUE(pairs[1].open());
    EXPECT_TRUE(pairs[2].open());
    EXPECT_EQ(pool.size(), 3u);

    // Logging in leaves the pool for the one slot; another login finds none.
    EXPECT_TRUE(b2->logged_in());
    EXPECT_EQ(slots.available_permits(), 0u);
    EXPECT_EQ(pool.size(), 2u);
    EXPECT_FALSE(c3->logged_in());
    b2.reset();
    EXPECT_EQ(slots.available_permits(), 1u);

    // A connection of "a" that ends gives its turn back.
    a1.reset();
    EXPECT_TRUE(admit("a", 4));
    EXPECT_TRUE(pairs[1].open()) << "leaving the pool must not shut the stream down";
}

TEST(PreLoginPool, AConnectionPastTheDeadlineGoesWhenTheNextArrives) {
    async::Runtime runtime{async::Runtime::Options{.worker_threads = 2}};
    async::Semaphore slots(4);
    PreLoginPool pool(slots, {.capacity = 8, .per_source = 8, .source_wait = 1s, .deadline = 50ms});
    std::vector<Pair> pairs(2);
    auto slow = runtime.block_on(pool.admit("a", pairs[0].ours));
    ASSERT_TRUE(slow);
    std::this_thread::sleep_for(100ms);
    auto next = runtime.block_on(pool.admit("b", pairs[1].ours));
    ASSERT_TRUE(next);
    EXPECT_TRUE(pairs[0].ended());
    EXPECT_TRUE(pairs[1].open());
    EXPECT_EQ(pool.size(), 1u);
}

}  // namespace
