/*
 * Covers the life of a task, from spawn through join or abort to runtime shutdown, and the pool
 * that runs blocking jobs. A task's outcome reaches the test as a value or a JoinError whose kind
 * tells an exception from an abort, whereas block_on rethrows the exception itself. Flags and
 * counters shared with the tasks show what ran or unwound, and they are read after a join or a
 * shutdown has made the result final. Several tests spin on an atomic to force a particular
 * overlap before the next step.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>

#include "common/async/async.hpp"
#include "common/async/channel.hpp"
#include "common/async/runtime.hpp"
#include "common/async/spawn_blocking.hpp"
#include "common/async/task.hpp"
#include "common/async/timer.hpp"

using quarn::Async;

namespace async = quarn::common::async;
using namespace std::chrono_literals;

namespace {

// Sets a flag when destroyed: shows that an aborted coroutine unwound.
struct Sentinel {
    // A constructor, not an aggregate: GCC 12 destroys aggregate temporaries in co_await expressions twice.
    explicit Sentinel(std::shared_ptr<std::atomic<bool>> f) : flag(std::move(f)) {}
    // A moved-from sentinel has a null pointer and stays silent, so passing one into a coroutine
    // does not raise the flag early.
    Sentinel(Sentinel&&) = default;
    std::shared_ptr<std::atomic<bool>> flag;
    ~Sentinel() {
        if (flag) *flag = true;
    }
};

class TaskTest : public ::testing::Test {
protected:
    async::Runtime runtime{async::Runtime::Options{.worker_threads = 3}};
};

TEST_F(TaskTest, JoinGivesTheValueOrWhyThereIsNone) {
    auto value = runtime.spawn([]() -> Async<std::string> { co_return "done"; });
    EXPECT_EQ(*value.join_blocking(), "done");

    auto failing = runtime.spawn([]() -> Async<int> {
        co_await async::sleep_for(1ms);
        throw std::runtime_error("boom");
    });
    auto failed = failing.join_blocking();
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().kind, async::JoinError::Kind::Failed);
    EXPECT_EQ(failed.error().message, "task failed: boom");

    // A coroutine joins another.
    auto outer = runtime.spawn([&]() -> Async<int> {
        // The inner task is spawned on the executor of the outer one. Awaiting join() suspends the
        // outer coroutine instead of blocking its worker, and 7 * 6 gives 42.
        auto inner =
            async::spawn(co_await boost::asio::this_coro::executor, []() -> Async<int> { co_return 7; });
        co_return *(co_await inner.join()) * 6;
    });
    EXPECT_EQ(*outer.join_blocking(), 42);
}

TEST_F(TaskTest, AbortStopsAWaitingTaskAndUnwindsIt) {
    // The test keeps `tx` alive, because without a sender the receive would end by itself and
    // there would be nothing to abort.
    auto [tx, rx] = async::make_unbounded_channel<int>();
    auto unwound = std::make_shared<std::atomic<bool>>(false);
    auto task = runtime.spawn([](async::Receiver<int> rx, Sentinel sentinel) -> Async<int> {
        auto v = co_await rx.receive();  // nothing ever comes
        co_return v.value_or(-1);
    }(std::move(rx), Sentinel{unwound}));
    // Gives the task time to reach its receive, so the abort meets a coroutine that is suspended.
    std::this_thread::sleep_for(2ms);
    task.abort();
    auto result = task.join_blocking();
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().kind, async::JoinError::Kind::Aborted);
    EXPECT_EQ(result.error().message, "task was aborted");
    EXPECT_TRUE(*unwound);
    // The receiver lived in the aborted coroutine's frame, so the sender sees the channel closed
    // once that frame is gone.
    EXPECT_TRUE(tx.is_closed());  // the receiver went with the task
}

TEST_F(TaskTest, AbortBeforeTheTaskRunsAndAfterItEnded) {
    auto early = runtime.spawn([]() -> Async<int> {
        co_await async::sleep_for(10s);
        co_return 1;
    });
    // Follows the spawn directly, so it may arrive before the coroutine has taken its first step.
    early.abort();
    EXPECT_EQ(early.join_blocking().error().kind, async::JoinError::Kind::Aborted);

    auto finished = runtime.spawn([]() -> Async<int> { co_return 5; });
    while (!finished.is_finished())
        std::this_thread::yield();
    // The task has already ended, so the abort must leave its stored value alone.
    finished.abort();
    EXPECT_EQ(*finished.join_blocking(), 5);
}

TEST_F(TaskTest, ACoroutineThatSwallowsTheAbortIsStoppedAtItsNextAwait) {
    auto task = runtime.spawn([]() -> Async<int> {
        try {
            co_await async::sleep_for(10s);
        } catch (...) {
        }
        // If the abort were used up by the wait above, this one would last its full 10s and the
        // join would give 1 instead of an error.
        co_await async::sleep_for(10s);
        co_return 1;
    });
    std::this_thread::sleep_for(2ms);
    task.abort();
    EXPECT_EQ(task.join_blocking().error().kind, async::JoinError::Kind::Aborted);
}

TEST(RuntimeTest, ShutdownAbortsLiveTasksAndDrainsTheBlockingPool) {
    auto unwound = std::make_shared<std::atomic<bool>>(false);
    std::atomic<bool> job_ran{false};
    // Declared outside the block so that it can still be joined after the runtime is destroyed.
    async::TaskHandle<void> forever;
    {
        async::Runtime runtime{async::Runtime::Options{.worker_threads = 2}};
        forever = runtime.spawn([](Sentinel sentinel) -> Async<void> {
            for (;;)
                co_await async::sleep_for(1h);
        }(Sentinel{unwound}));
        runtime.blocking_pool().execute([&] {
            std::this_thread::sleep_for(5ms);
            job_ran = true;
        });
        // Must wait for both the aborted task and the running job: the two flags are checked right
        // after it, and the job still refers to a local variable.
        runtime.shutdown();
        EXPECT_TRUE(*unwound);
        EXPECT_TRUE(job_ran);
        // A task spawned after shutdown never starts.
        auto late = runtime.spawn([]() -> Async<int> { co_return 1; });
        // A refused task still has to count as finished, or this join would block forever.
        EXPECT_EQ(late.join_blocking().error().kind, async::JoinError::Kind::Aborted);
    }
    EXPECT_EQ(forever.join_blocking().error().kind, async::JoinError::Kind::Aborted);
}

// Shutdown aborts every registered task, also one whose launch is still under way on another thread:
// that abort must neither escape the launch nor leave a task that never finishes.
TEST(RuntimeTest, ShutdownWhileTasksAreBeingLaunchedEnds) {
    for (int round = 0; round < 40; ++round) {
        async::Runtime runtime{async::Runtime::Options{.worker_threads = 4}};
        std::atomic<int> spawners_running{0};
        for (int i = 0; i < 3; ++i) {
            runtime.spawn([&spawners_running]() -> Async<void> {
                auto ex = co_await boost::asio::this_coro::executor;
                ++spawners_running;
                // Spawns until the runtime refuses: a refused task comes back finished.
                for (;;) {
                    // Each accepted task sleeps for an hour, so shutdown faces a growing number of
                    // live tasks as well as launches in progress.
                    auto task = async::spawn(ex, []() -> Async<void> { co_await async::sleep_for(1h); });
                    if (task.is_finished()) break;
                }
            });
        }
        // Shutdown starts only once all three spawners are in their loops, so that it really
        // competes with launches.
        while (spawners_running < 3)
            std::this_thread::yield();
        auto stopped = std::async(std::launch::async, [&runtime] { runtime.shutdown(); });
        // Shutdown runs on a thread of its own so that a hang can be timed. After a hang, an
        // ordinary return would block too, since a future from std::async waits for its thread
        // when destroyed; hence the exit that skips destructors.
        if (stopped.wait_for(30s) != std::future_status::ready) {
            ADD_FAILURE() << "shutdown hung in round " << round;
            std::_Exit(1);  // the runtime cannot be torn down
        }
    }
}

TEST(RuntimeTest, BlockOnReturnsTheValueOrRethrows) {
    async::Runtime runtime{async::Runtime::Options{.worker_threads = 1}};
    EXPECT_EQ(runtime.block_on([]() -> Async<int> { co_return 3; }()), 3);
    // On its own worker it would wait for itself forever.
    auto nested = runtime.spawn([&]() -> Async<void> {
        runtime.block_on([]() -> Async<void> { co_return; }());
        co_return;
    });
    // The refused nested call shows up as an exception in the task, so the kind is Failed and not
    // Aborted.
    EXPECT_EQ(nested.join_blocking().error().kind, async::JoinError::Kind::Failed);
    EXPECT_THROW(runtime.block_on([]() -> Async<void> {
        co_await async::sleep_for(1ms);
        throw std::logic_error("bad");
    }()),
                 std::logic_error);
}

TEST(SpawnBlockingTest, RunsOnTheBlockingPoolAndRethrows) {
    async::Runtime runtime{async::Runtime::Options{.worker_threads = 1}};
    // The thread name tells where the job ran. Its 14 characters and the terminator fit the
    // 16-byte buffer, so the comparison sees the full name.
    auto name = runtime.block_on([]() -> Async<std::string> {
        co_return co_await async::spawn_blocking([] {
            char buf[16] = {};
            pthread_getname_np(pthread_self(), buf, sizeof buf);
            return std::string(buf);
        });
    }());
    EXPECT_EQ(name, "quarn-blocking");
    EXPECT_THROW(runtime.block_on(async::spawn_blocking([]() -> int { throw std::runtime_error("io"); })),
                 std::runtime_error);
}

TEST(SpawnBlockingTest, TheExpectedFormHandsBackTheValueOrWhyThereIsNone) {
    async::Runtime runtime{async::Runtime::Options{.worker_threads = 1}};
    auto value = runtime.block_on(async::spawn_blocking_expected([] { return 7; }));
    ASSERT_TRUE(value);
    EXPECT_EQ(*value, 7);

    auto failed =
        runtime.block_on(async::spawn_blocking_expected([]() -> int { throw std::runtime_error("io"); }));
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().kind, async::JoinError::Kind::Failed);
    EXPECT_EQ(failed.error().message, "task failed: io");

    // A separate pool, stopped beforehand, shows the refused case: the job never runs, and the
    // caller gets an Aborted error instead of an exception.
    async::BlockingPool stopped;
    stopped.shutdown();
    bool ran = false;
    auto refused = runtime.block_on(async::spawn_blocking_expected(stopped, [&ran] { ran = true; }));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind, async::JoinError::Kind::Aborted);
    EXPECT_FALSE(ran);
}

TEST(SpawnBlockingTest, ACancelledAwaitLetsTheJobFinishAndDropsItsResult) {
    async::Runtime runtime{async::Runtime::Options{.worker_threads = 1}};
    std::atomic<bool> release{false};
    std::atomic<bool> finished{false};
    auto result = runtime.block_on(async::with_timeout(2ms, async::spawn_blocking([&] {
                                                           // The job cannot end before `release` is set, so the
                                                           // 2ms time-out is certain to win.
                                                           while (!release)
                                                               std::this_thread::yield();
                                                           finished = true;
                                                           return 1;
                                                       })));
    EXPECT_FALSE(result);
    // Has to come before the shutdown, which waits for the job; in the other order both would wait
    // forever.
    release = true;
    runtime.shutdown();  // drains the pool
    EXPECT_TRUE(finished);
}

TEST(BlockingPoolTest, GrowsOnDemandAndRetiresIdleThreads) {
    async::BlockingPool pool(async::BlockingPool::Options{.max_threads = 4, .keep_alive = 20ms});
    std::atomic<int> started{0};
    std::atomic<bool> release{false};
    // Each job keeps its thread busy until released, so no thread can be reused. Jobs 1 to 4 each
    // force a new thread, and the last two stay queued.
    for (int i = 0; i < 6; ++i) {
        pool.execute([&] {
            ++started;
            while (!release)
                std::this_thread::yield();
        });
    }
    while (started < 4)
        std::this_thread::yield();
    EXPECT_EQ(pool.thread_count(), 4u);  // the limit; two jobs wait their turn
    release = true;
    // The four threads freed by the release take the two queued jobs.
    while (started < 6)
        std::this_thread::yield();
    // Idle threads leave after the 20ms keep-alive, so the count falls to 0 without a shutdown.
    while (pool.thread_count() > 0)
        std::this_thread::sleep_for(5ms);
    // A retired pool still takes work.
    std::atomic<bool> ran{false};
    pool.execute([&] { ran = true; });
    // Waits for the job just queued, so `ran` is final when it is read; after that the pool
    // refuses work by returning false.
    pool.shutdown();
    EXPECT_TRUE(ran);
    EXPECT_FALSE(pool.execute([] {}));
}

}  // namespace
