/*
 * Checks that the semaphore, the async mutex and the read-write lock limit access, queue fairly
 * and recover when a waiter gives up. The usual pattern is that the test thread takes the lock or
 * permit first, spawns tasks that must queue for it, releases it, and joins the tasks before
 * looking at the results. Tests that depend on queue order use a single worker, so tasks reach the
 * queue in the order they were spawned; tests of mutual exclusion use four workers to get real
 * contention.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "common/async/async.hpp"
#include "common/async/mutex.hpp"
#include "common/async/runtime.hpp"
#include "common/async/rw_lock.hpp"
#include "common/async/semaphore.hpp"
#include "common/async/timer.hpp"

using quarn::Async;

namespace async = quarn::common::async;
using namespace std::chrono_literals;

namespace {

TEST(SemaphoreTest, NeverMorePermitsOutThanItHas) {
    async::Runtime runtime{async::Runtime::Options{.worker_threads = 4}};
    async::Semaphore semaphore(3);
    std::atomic<int> inside{0};
    std::atomic<int> most{0};
    std::vector<async::TaskHandle<void>> tasks;
    for (int i = 0; i < 24; ++i) {
        tasks.push_back(runtime.spawn([&]() -> Async<void> {
            auto permit = co_await semaphore.acquire();
            const int now = ++inside;
            int seen = most.load();
            // Raises the maximum without a lock. A failed exchange reloads `seen`: with now = 3
            // and seen = 1, another task storing 2 makes the exchange fail, seen becomes 2, and
            // the retry stores 3. The loop also stops once another task has stored at least `now`.
            while (now > seen && !most.compare_exchange_weak(seen, now)) {
            }
            // Sleeping with the permit held makes the tasks overlap; without it the maximum might
            // never reach 3.
            co_await async::sleep_for(1ms);
            // Comes before the permit is released at the end of the scope, otherwise the next task
            // could enter first and push the count to 4.
            --inside;
        }));
    }
    for (auto& task : tasks)
        ASSERT_TRUE(task.join_blocking());
    // Equality checks both sides: never more than three inside, and all three permits in use at
    // once.
    EXPECT_EQ(most.load(), 3);
    EXPECT_EQ(semaphore.available_permits(), 3u);
}

TEST(SemaphoreTest, WaitersAreServedInArrivalOrderAndACancelledWaiterTakesNothing) {
    async::Runtime runtime{async::Runtime::Options{.worker_threads = 1}};
    async::Semaphore semaphore(1);
    // Takes the only permit, so every task below has to queue.
    auto held = semaphore.try_acquire();
    ASSERT_TRUE(held);

    std::vector<int> order;
    std::mutex order_mutex;
    std::vector<async::TaskHandle<void>> waiters;
    for (int i = 0; i < 3; ++i) {
        waiters.push_back(runtime.spawn([&, i]() -> Async<void> {
            auto permit = co_await semaphore.acquire();
            std::lock_guard lock(order_mutex);
            order.push_back(i);
        }));
    }
    // A waiter that gives up: its place in the queue must not swallow a permit.
    auto quitter = runtime.block_on(async::with_timeout(1ms, semaphore.acquire()));
    // The permit is still in `held`, so this wait can only time out. Meanwhile the single worker
    // has also run the three earlier tasks up to their place in the queue.
    EXPECT_FALSE(quitter);

    held->release();
    for (auto& waiter : waiters)
        ASSERT_TRUE(waiter.join_blocking());
    EXPECT_EQ(order, (std::vector<int>{0, 1, 2}));
    // A permit handed to the waiter that gave up would be missing here.
    EXPECT_EQ(semaphore.available_permits(), 1u);
}

TEST(SemaphoreTest, PermitOutlivesTheSemaphore) {
    async::SemaphorePermit permit;
    {
        async::Semaphore semaphore(1);
        permit = semaphore.acquire_blocking();
        EXPECT_EQ(semaphore.available_permits(), 0u);
    }
    EXPECT_TRUE(permit.valid());
    // The semaphore object is already destroyed, so the state that takes the permit back has to
    // live as long as the permit does.
    permit.release();
    EXPECT_FALSE(permit.valid());
}

TEST(AsyncMutexTest, ExcludesCoroutinesAndBlockingThreadsAlike) {
    async::Runtime runtime{async::Runtime::Options{.worker_threads = 4}};
    // Plain fields on purpose: the mutex is their only protection. Whoever enters and finds
    // `in_critical` above 0 has met another holder and records the overlap.
    struct Counter {
        int value = 0;
        int in_critical = 0;
        bool overlap = false;
    };
    async::AsyncMutex<Counter> mutex;
    std::vector<async::TaskHandle<void>> tasks;
    for (int i = 0; i < 8; ++i) {
        tasks.push_back(runtime.spawn([&]() -> Async<void> {
            for (int k = 0; k < 200; ++k) {
                auto guard = co_await mutex.lock();
                if (guard->in_critical++ != 0) guard->overlap = true;
                // Happens at k = 0, 50, 100 and 150. The coroutine may resume on another worker,
                // so ownership cannot be tied to the thread that locked.
                if (k % 50 == 0) co_await async::sleep_for(50us);  // held across a suspension
                ++guard->value;
                --guard->in_critical;
            }
        }));
    }
    std::thread blocking([&] {
        for (int k = 0; k < 200; ++k) {
            auto guard = mutex.lock_blocking();
            if (guard->in_critical++ != 0) guard->overlap = true;
            ++guard->value;
            --guard->in_critical;
        }
    });
    for (auto& task : tasks)
        ASSERT_TRUE(task.join_blocking());
    blocking.join();
    auto guard = mutex.try_lock();
    ASSERT_TRUE(guard);
    // Eight tasks and one thread with 200 rounds each give 9 * 200 = 1800; a lost update would
    // leave less.
    EXPECT_EQ((*guard)->value, 1800);
    EXPECT_FALSE((*guard)->overlap);
    // `guard` still holds the lock, and a second attempt fails even on the same thread.
    EXPECT_FALSE(mutex.try_lock());
}

TEST(AsyncMutexTest, LockWaitIsAbortable) {
    async::Runtime runtime{async::Runtime::Options{.worker_threads = 2}};
    async::AsyncMutex<int> mutex(0);
    auto guard = mutex.lock_blocking();
    auto waiter = runtime.spawn([&]() -> Async<int> {
        auto g = co_await mutex.lock();
        co_return *g;
    });
    // The abort may arrive before the task reaches the lock or while it waits there. The lock
    // stays held until after the join, so the task cannot return a value in either case.
    waiter.abort();
    auto result = waiter.join_blocking();
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().kind, async::JoinError::Kind::Aborted);
    guard.unlock();
    // The aborted waiter must have left the queue, or the lock would now be handed to nobody.
    EXPECT_TRUE(mutex.try_lock());
}

TEST(AsyncRwLockTest, ReadersShareWritersExcludeAndAQueuedWriterHoldsBackLaterReaders) {
    async::Runtime runtime{async::Runtime::Options{.worker_threads = 1}};
    async::AsyncRwLock<std::vector<int>> lock;
    auto first = lock.try_read();
    auto second = lock.try_read();
    ASSERT_TRUE(first && second);
    EXPECT_FALSE(lock.try_write());

    std::vector<std::string> order;
    auto writer = runtime.spawn([&]() -> Async<void> {
        auto guard = co_await lock.write();
        guard->push_back(1);
        order.push_back("writer");
    });
    auto late_reader = runtime.spawn([&]() -> Async<void> {
        auto guard = co_await lock.read();
        order.push_back("reader saw " + std::to_string(guard->size()));
    });
    runtime.block_on([]() -> Async<void> { co_return; }());      // both are queued now
    EXPECT_FALSE(lock.try_read());                               // the queued writer goes first
    // The writer needs both read locks gone. It then adds one element before the late reader gets
    // in, hence "reader saw 1".
    first->unlock();
    second->unlock();
    ASSERT_TRUE(writer.join_blocking());
    ASSERT_TRUE(late_reader.join_blocking());
    EXPECT_EQ(order, (std::vector<std::string>{"writer", "reader saw 1"}));
}

TEST(AsyncRwLockTest, AWriterGivingUpReleasesTheReadersQueuedBehindIt) {
    async::Runtime runtime{async::Runtime::Options{.worker_threads = 1}};
    async::AsyncRwLock<int> lock(0);
    auto held = lock.read_blocking();
    auto writer = runtime.spawn([&]() -> Async<void> { auto guard = co_await lock.write(); });
    auto reader = runtime.spawn([&]() -> Async<int> {
        auto guard = co_await lock.read();
        co_return *guard;
    });
    // This empty coroutine runs on the only worker after the two tasks above, so both have queued
    // by the time it returns.
    runtime.block_on([]() -> Async<void> { co_return; }());
    writer.abort();
    EXPECT_EQ(writer.join_blocking().error().kind, async::JoinError::Kind::Aborted);
    // A reader could have shared the lock all along; only the queued writer held it back. `held`
    // is released after this line, so the join returns only if the abort let the reader through.
    EXPECT_EQ(*reader.join_blocking(), 0);  // while the first reader still holds its lock
    held.unlock();
    EXPECT_TRUE(lock.try_write());
}

}  // namespace
