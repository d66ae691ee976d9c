#include <gtest/gtest.h>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>

#include "common/async/async.hpp"
#include "common/async/runtime.hpp"
#include "common/async/spawn_on.hpp"

namespace quarn::common::async {
namespace {

namespace asio = boost::asio;

Async<int> short_wait(std::chrono::microseconds delay) {
    asio::steady_timer timer(co_await asio::this_coro::executor, delay);
    co_await timer.async_wait(asio::use_awaitable);
    co_return 7;
}

Async<int> wait_on(asio::strand<asio::any_io_executor> strand, std::chrono::microseconds delay) {
    auto waiting = spawn_on(strand, short_wait(delay));
    co_return co_await std::move(waiting);
}

TEST(SpawnOn, ResultsAndAbortsRacingTheEnd) {
    Runtime runtime(Runtime::Options{4, {}});
    auto strand = asio::make_strand(runtime.executor());
    EXPECT_EQ(runtime.block_on(wait_on(strand, std::chrono::microseconds(10))), 7);

    // Aborts that arrive while the spawned wait ends: the hand-over of the cancellation to the strand
    // must never touch what the ending caller already released.
    int aborted = 0;
    for (int i = 0; i < 3000; ++i) {
        auto task = runtime.spawn(wait_on(strand, std::chrono::microseconds(i % 50)));
        if (i % 3) std::this_thread::sleep_for(std::chrono::microseconds(i % 40));
        task.abort();
        auto result = task.join_blocking();
        if (!result) ++aborted;
    }
    EXPECT_GT(aborted, 0);

    // A cancelled caller stops a long wait at once.
    auto task = runtime.spawn(wait_on(strand, std::chrono::seconds(30)));
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    const auto start = std::chrono::steady_clock::now();
    task.abort();
    EXPECT_FALSE(task.join_blocking());
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
}

}  // namespace
}  // namespace quarn::common::async
