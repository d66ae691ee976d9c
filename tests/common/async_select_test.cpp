/*
 * Runs small coroutines on real multi-threaded executors to pin down select, time-outs, watch
 * channels and broadcast channels. Select tests pair a branch that ends soon with one that sleeps
 * for an hour, so ending quickly also shows that the loser was cancelled and not waited out. What
 * a cancelled branch did is read from shared atomics, because its coroutine frame no longer exists
 * by then. The watch and broadcast tests send and receive step by step from the test thread, so
 * each expectation depends on the sends and reads before it.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <future>
#include <memory>
#include <set>
#include <thread>

#include "common/async/async.hpp"
#include "common/async/broadcast.hpp"
#include "common/async/channel.hpp"
#include "common/async/runtime.hpp"
#include "common/async/select.hpp"
#include "common/async/timer.hpp"
#include "common/async/watch.hpp"

using quarn::Async;

namespace async = quarn::common::async;
using namespace std::chrono_literals;

namespace {

// Raises the shared flag when the coroutine frame that holds it is destroyed, which lets a test
// see that a cancelled branch has unwound.
struct Sentinel {
    // A constructor, not an aggregate: GCC 12 destroys aggregate temporaries in co_await expressions twice.
    explicit Sentinel(std::shared_ptr<std::atomic<bool>> f) : flag(std::move(f)) {}
    // Moving leaves the source's pointer null, so the destructors of moved-from temporaries do
    // nothing and only the last holder raises the flag.
    Sentinel(Sentinel&&) = default;
    std::shared_ptr<std::atomic<bool>> flag;
    ~Sentinel() {
        if (flag) *flag = true;
    }
};

Async<int> value_after(std::chrono::milliseconds delay, int value) {
    co_await async::sleep_for(delay);
    co_return value;
}

// Ends without waiting for anything, so several of these in one select compete as already finished
// branches.
Async<int> ready(int value) {
    co_return value;
}

// The body never uses the sentinel; as a by-value parameter it lives in the coroutine frame, and
// its flag goes up when that frame is destroyed.
Async<void> hold_until_cancelled(Sentinel sentinel) {
    co_await async::sleep_for(1h);
}

// Counts itself in `started`, then holds until cancelled.
Async<void> hold_counted(Sentinel sentinel, std::shared_ptr<std::atomic<int>> started) {
    // Counted in the body, not by the caller, so the count proves that the coroutine has actually
    // been resumed.
    ++*started;
    co_await async::sleep_for(1h);
}

class SelectTest : public ::testing::Test {
protected:
    async::Runtime runtime{async::Runtime::Options{.worker_threads = 3}};
};

TEST_F(SelectTest, FirstToEndWinsAndTheOthersHaveEndedWhenItReturns) {
    auto loser_unwound = std::make_shared<std::atomic<bool>>(false);
    auto [index, unwound_on_return] = runtime.block_on([](auto flag) -> Async<std::pair<std::size_t, bool>> {
        // The quick branch comes second, so the winner's index is 1. The flag is read right after
        // the select, inside the coroutine: reading it after block_on would not show that the
        // loser had ended before select returned.
        auto result = co_await async::select(hold_until_cancelled(Sentinel{flag}), value_after(1ms, 9));
        EXPECT_EQ(std::get<1>(result), 9);
        co_return std::pair{result.index(), flag->load()};
    }(loser_unwound));
    EXPECT_EQ(index, 1u);
    EXPECT_TRUE(unwound_on_return);
}

TEST_F(SelectTest, ReadyBranchesWinAtRandomUnlessBiased) {
    std::set<std::size_t> random_winners;
    std::set<std::size_t> biased_winners;
    // Were the three branches equally likely, 64 rounds with the same winner would have a chance
    // of 3^-63, so asking for two different winners does not make the test flaky.
    for (int i = 0; i < 64; ++i) {
        runtime.block_on([&]() -> Async<void> {
            auto r = co_await async::select(ready(0), ready(1), ready(2));
            random_winners.insert(r.index());
            auto b = co_await async::select_biased(ready(0), ready(1));
            biased_winners.insert(b.index());
        }());
    }
    EXPECT_GE(random_winners.size(), 2u);
    EXPECT_EQ(biased_winners, (std::set<std::size_t>{0}));
}

TEST_F(SelectTest, AFailingBranchWinsWithItsException) {
    EXPECT_THROW(runtime.block_on([]() -> Async<void> {
        // The first branch would need an hour, so the exception thrown after 1ms must decide the
        // select, then pass through it and through block_on to the test.
        co_await async::select(value_after(1h, 0), []() -> Async<void> {
            co_await async::sleep_for(1ms);
            throw std::runtime_error("branch failed");
        }());
    }()),
                 std::runtime_error);
}

TEST_F(SelectTest, AbortingTheOwnerCancelsEveryBranchBeforeUnwinding) {
    auto a = std::make_shared<std::atomic<bool>>(false);
    auto b = std::make_shared<std::atomic<bool>>(false);
    auto after_select = std::make_shared<std::atomic<bool>>(false);
    auto started = std::make_shared<std::atomic<int>>(0);
    // The state goes in as by-value parameters, which are copied into the coroutine frame. The
    // closure is a temporary that ends with this statement while the task runs on, so captures
    // would dangle.
    auto task = runtime.spawn([](auto a, auto b, auto after, auto started) -> Async<void> {
        co_await async::select(hold_counted(Sentinel{a}, started), hold_counted(Sentinel{b}, started));
        *after = true;
    }(a, b, after_select, started));
    // Abort only once both branches run (a loaded machine may start them late).
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    // The wait is bounded, so branches that never start make the assertion below fail instead of
    // hanging the test.
    while (*started < 2 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(1ms);
    ASSERT_EQ(*started, 2);
    task.abort();
    // Joining first matters: the flags below are read only once the task has ended, and the last
    // one shows that the line after the select never ran.
    EXPECT_EQ(task.join_blocking().error().kind, async::JoinError::Kind::Aborted);
    EXPECT_TRUE(*a);
    EXPECT_TRUE(*b);
    EXPECT_FALSE(*after_select);
}

TEST(SelectOutsideTasksTest, WorksOnAPlainMultiThreadedIoContext) {
    // Not a spawn()ed task, so not on a strand: the branches get one of their own.
    boost::asio::io_context io;
    std::promise<std::size_t> winner;
    auto loser_unwound = std::make_shared<std::atomic<bool>>(false);
    boost::asio::co_spawn(
        io,
        [](std::shared_ptr<std::atomic<bool>> flag) -> Async<std::size_t> {
            auto r = co_await async::select(hold_until_cancelled(Sentinel{flag}), value_after(1ms, 3));
            co_return r.index();
        }(loser_unwound),
        [&](std::exception_ptr, std::size_t index) { winner.set_value(index); });
    // The coroutine starts only once a thread calls run(), and run() returns when no work is left.
    // A loser still asleep would therefore hold up both joins for an hour.
    std::thread a([&] { io.run(); });
    std::thread b([&] { io.run(); });
    a.join();
    b.join();
    EXPECT_EQ(winner.get_future().get(), 1u);
    EXPECT_TRUE(*loser_unwound);
}

TEST_F(SelectTest, TimeoutGivesTheValueOrTimedOut) {
    auto fast = runtime.block_on(async::with_timeout(1s, value_after(0ms, 4)));
    ASSERT_TRUE(fast);
    EXPECT_EQ(*fast, 4);
    auto slow = runtime.block_on(async::with_timeout(1ms, value_after(1h, 4)));
    ASSERT_FALSE(slow);
    EXPECT_EQ(slow.error().message(), "deadline has elapsed");
    // An unrepresentable time-out is no time-out.
    auto forever = runtime.block_on(async::with_timeout(std::chrono::hours::max(), value_after(0ms, 5)));
    EXPECT_EQ(*forever, 5);
    // The operation returns void, so a true result means only that it finished before the time-out
    // was reported.
    auto none = runtime.block_on(
        async::with_deadline(async::Clock::now() - 1s, []() -> Async<void> { co_return; }()));
    EXPECT_TRUE(none);  // a ready operation beats a deadline already past
}

TEST_F(SelectTest, SelectOverTwoChannelsTakesEachValueOnce) {
    // Four slots for 300 values make each producer wait for room many times, so the select meets
    // channels that keep filling and emptying.
    auto [atx, arx] = async::make_channel<int>(4);
    auto [btx, brx] = async::make_channel<int>(4);
    auto consumer =
        runtime.spawn([](async::Receiver<int> a, async::Receiver<int> b) -> Async<std::multiset<int>> {
            std::multiset<int> got;
            int open = 2;
            while (open > 0) {
                // Each round cancels the losing receive. Had that receive already taken a value,
                // the value would be lost and the total would fall short of 600.
                auto r = co_await async::select(a.receive(), b.receive());
                auto& v = r.index() == 0 ? std::get<0>(r) : std::get<1>(r);
                // No value means that this channel is closed and drained. Selecting on it again
                // would end at once each time, so the other channel is read alone until it ends
                // too.
                if (!v) {
                    --open;
                    if (r.index() == 0) {
                        while (auto rest = co_await b.receive())
                            got.insert(*rest);
                    } else {
                        while (auto rest = co_await a.receive())
                            got.insert(*rest);
                    }
                    break;
                }
                got.insert(*v);
            }
            co_return got;
        }(std::move(arx), std::move(brx)));
    // The sender moves into the coroutine frame and goes with it, which closes the channel and
    // lets the consumer finish. The bases keep the values apart: 0 to 299 and 1000 to 1299.
    auto produce = [&](async::Sender<int> tx, int base) {
        return runtime.spawn([](async::Sender<int> tx, int base) -> Async<void> {
            for (int i = 0; i < 300; ++i)
                co_await tx.send(base + i);
        }(std::move(tx), base));
    };
    auto pa = produce(std::move(atx), 0);
    auto pb = produce(std::move(btx), 1000);
    ASSERT_TRUE(pa.join_blocking());
    ASSERT_TRUE(pb.join_blocking());
    auto got = consumer.join_blocking();
    ASSERT_TRUE(got);
    // The multiset keeps duplicates, so its size counts deliveries; the set built from it counts
    // distinct values. Both at 600 rules out a loss hidden by a repeat.
    EXPECT_EQ(got->size(), 600u);
    EXPECT_EQ(std::set<int>(got->begin(), got->end()).size(), 600u);
}

TEST(WatchTest, ReceiversWaitForTheLatestValue) {
    async::Runtime runtime{async::Runtime::Options{.worker_threads = 2}};
    auto [tx, rx] = async::make_watch<int>(0);
    auto other = tx.subscribe();
    EXPECT_FALSE(rx.has_changed());
    tx.send(1);
    tx.send(2);
    EXPECT_TRUE(runtime.block_on(rx.changed()));
    EXPECT_EQ(*rx.borrow(), 2);  // only the newest value, no backlog
    EXPECT_TRUE(other.has_changed());
    // Unlike a plain borrow, this also marks the value as seen, which the next line relies on.
    EXPECT_EQ(*other.borrow_and_update(), 2);
    EXPECT_FALSE(other.has_changed());

    // The copy must count 2 as already seen, as rx does after changed(), or the task could return
    // 2. Whether the update below comes before or during the wait, the result is 2 + 40 = 42.
    auto waiter = runtime.spawn([](async::WatchReceiver<int> rx) -> Async<int> {
        co_await rx.changed();
        co_return *rx.borrow();
    }(rx));
    tx.send_modify([](int& v) { v += 40; });
    EXPECT_EQ(*waiter.join_blocking(), 42);
    // The callback's false says that nothing was changed, and the call hands that back.
    EXPECT_FALSE(tx.send_if_modified([](int&) { return false; }));

    // The sender's end wakes waiters with false once nothing new is left.
    EXPECT_TRUE(runtime.block_on(rx.changed()));
    // The changed() before this consumed the 42 that rx itself had not yet seen, the waiter having
    // used its own copy. Nothing new is left, so this wait can end only through the sender's end.
    auto closing = runtime.spawn(rx.changed());
    { auto gone = std::move(tx); }
    EXPECT_FALSE(*closing.join_blocking());
}

TEST(BroadcastTest, EveryReceiverSeesEachValueAndALaggingOneLearnsItLagged) {
    async::Runtime runtime{async::Runtime::Options{.worker_threads = 2}};
    auto [tx, fast] = async::make_broadcast<int>(4);
    auto slow = tx.subscribe();
    for (int i = 0; i < 4; ++i) {
        // The return value is the number of receivers: `fast` and `slow`.
        EXPECT_EQ(tx.send(i), 2u);
        EXPECT_EQ(runtime.block_on(fast.receive()).value(), i);
    }
    // With 4 slots and six values sent, 0 to 5, only 2 to 5 remain. `fast` has read up to 3 and
    // loses nothing, while `slow` has read none and misses two.
    tx.send(4);
    tx.send(5);
    EXPECT_EQ(runtime.block_on(fast.receive()).value(), 4);
    auto lag = slow.try_receive();
    ASSERT_FALSE(lag);
    EXPECT_EQ(lag.error().kind, async::BroadcastReceiveError::Kind::Lagged);
    EXPECT_EQ(lag.error().skipped, 2u);  // 0 and 1 were overwritten
    // Reporting the lag moves the receiver to the oldest value still kept, so reading goes on at
    // 2.
    for (int expected = 2; expected <= 5; ++expected)
        EXPECT_EQ(slow.try_receive().value(), expected);

    auto late = tx.subscribe();  // sees only what comes after it
    // `late` subscribed before the send below, so it gets 6 whether or not its receive is already
    // waiting.
    auto waiting = runtime.spawn(late.receive());
    tx.send(6);
    EXPECT_EQ(waiting.join_blocking()->value(), 6);

    { auto gone = std::move(tx); }
    // `fast` had last read 4, so 5 and 6 are still due to it. The closing is reported only after
    // both have been delivered.
    EXPECT_EQ(runtime.block_on(fast.receive()).value(), 5);
    EXPECT_EQ(runtime.block_on(fast.receive()).value(), 6);
    EXPECT_EQ(runtime.block_on(fast.receive()).error().kind, async::BroadcastReceiveError::Kind::Closed);
}

}  // namespace
