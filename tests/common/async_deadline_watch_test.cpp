#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "common/async/deadline_watch.hpp"
#include "common/async/runtime.hpp"
#include "common/test_deadline.hpp"

using quarn::Async;

namespace async = quarn::common::async;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

class DeadlineWatchTest : public ::testing::Test {
protected:
    async::Runtime runtime{async::Runtime::Options{.worker_threads = 4}};
};

TEST_F(DeadlineWatchTest, AWaitEndsWithItsValueOrOnceItsDeadlineHasPassed) {
    auto [tx, rx] = async::make_unbounded_channel<int>();
    auto task = runtime.spawn(
        [](async::Receiver<int>& rx, async::UnboundedSender<int>& tx) -> Async<std::vector<int>> {
            async::DeadlineWatch watch(co_await boost::asio::this_coro::executor);
            std::vector<int> log;  // values taken; -1 an interrupted wait, -2 one ended too early
            // Nothing comes: the wait ends at its deadline, not before.
            auto start = Clock::now();
            auto r = co_await watch.receive_until(rx, start + 30ms);
            log.push_back(r ? **r : (Clock::now() - start >= 30ms ? -1 : -2));
            // A trigger left from the last wait does not end the next one.
            (void)tx.send(1);
            r = co_await watch.receive_until(rx, Clock::now() + 1h);
            log.push_back(r ? **r : -1);
            // The watch sleeps to the long deadline; a shorter one that follows is kept all the same.
            r = co_await watch.receive_until(rx, Clock::now() + 20ms);
            log.push_back(r ? **r : -1);
            // Closed and drained.
            { auto gone = std::move(tx); }
            r = co_await watch.receive_until(rx, Clock::now() + 1h);
            log.push_back(r ? (*r ? **r : 0) : -1);
            co_return log;
        }(rx, tx));
    ASSERT_TRUE(quarn::test::poll_until([&] { return task.is_finished(); }));
    auto log = task.join_blocking();
    ASSERT_TRUE(log);
    EXPECT_EQ(*log, (std::vector<int>{-1, 1, -1, 0}));
}

// The watch runs on every worker, beside a waiter on another: each of many short waits ends, with a
// value or at its deadline, while a thread sends at random moments. A lost trigger leaves one waiting.
TEST_F(DeadlineWatchTest, ManyShortWaitsAcrossThreadsAllEnd) {
    auto [tx, rx] = async::make_unbounded_channel<int>();
    constexpr int kWaits = 3000;
    std::atomic<bool> stop{false};
    std::thread sender([&, tx = std::move(tx)]() mutable {
        for (int i = 0; !stop; ++i) {
            (void)tx.send(i);
            std::this_thread::sleep_for(std::chrono::microseconds(50 + (i * 37) % 400));
        }
    });
    std::atomic<int> done{0};
    auto task = runtime.spawn([](async::Receiver<int>& rx, boost::asio::any_io_executor pool,
                                 std::atomic<int>& done) -> Async<int> {
        async::DeadlineWatch watch(pool);
        int values = 0;
        for (int i = 0; i < kWaits; ++i) {
            auto r = co_await watch.receive_until(rx, Clock::now() + std::chrono::microseconds(i % 300));
            if (r && *r) ++values;
            ++done;
        }
        co_return values;
    }(rx, runtime.executor(), done));
    const bool ended = quarn::test::poll_until([&] { return task.is_finished(); });
    stop = true;
    sender.join();
    ASSERT_TRUE(ended) << done.load() << " of " << kWaits << " waits ended";
    auto values = task.join_blocking();
    ASSERT_TRUE(values);
    EXPECT_GT(*values, 0);
}

}  // namespace
