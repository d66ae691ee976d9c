/*
 * Checks the coroutine channels from both ends: order, capacity, closing, interruption,
 * cancellation, and on which thread a woken receiver runs. Tests spawn coroutines on a runtime,
 * talk to them through a sender and a receiver, and join them to collect results. A channel closes
 * when its last sender or its receiver goes away, so many tests move an end into a short inner
 * block to destroy it at a chosen moment. Tests about wake-ups first wait until the receiver is
 * really suspended, since a send that finds nobody waiting only queues its value.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common/async/async.hpp"
#include "common/async/channel.hpp"
#include "common/async/hand_over.hpp"
#include "common/async/runtime.hpp"
#include "common/async/select.hpp"
#include "common/async/task.hpp"
#include "common/async/timer.hpp"

using quarn::Async;

namespace async = quarn::common::async;
using namespace std::chrono_literals;

namespace {

// Each test gets its own runtime. Four workers let senders and receivers run in parallel, so
// ordering has to come from the channel and not from the scheduler.
class ChannelTest : public ::testing::Test {
protected:
    async::Runtime runtime{async::Runtime::Options{.worker_threads = 4}};
};

TEST_F(ChannelTest, BoundedSendWaitsWhileFullAndValuesKeepTheirOrder) {
    auto [tx, rx] = async::make_channel<int>(2);
    // The sender is a parameter and not a capture: parameters are copied into the coroutine's
    // frame, while captures live in the lambda object, a temporary that is gone once this
    // statement ends.
    auto producer = runtime.spawn([](async::Sender<int> tx) -> Async<int> {
        for (int i = 0; i < 5; ++i) {
            if (!co_await tx.send(i)) co_return -1;
        }
        // Reached only when all five sends succeeded; a refused one returns -1 instead.
        co_return 5;
    }(tx));
    // Two fit; the third send must be waiting.
    while (rx.size() < 2)
        std::this_thread::yield();
    // Gives a third value time to slip past the limit if the bound did not hold.
    std::this_thread::sleep_for(20ms);
    EXPECT_EQ(rx.size(), 2u);
    EXPECT_FALSE(producer.is_finished());

    std::vector<int> got;
    // Every value taken makes room for the waiting producer: 0 and 1 are queued, taking 0 lets 2
    // in, and so on up to 4.
    for (int i = 0; i < 5; ++i)
        got.push_back(*rx.receive_blocking());
    EXPECT_EQ(got, (std::vector<int>{0, 1, 2, 3, 4}));
    EXPECT_EQ(*producer.join_blocking(), 5);
}

TEST_F(ChannelTest, ReceiverDrainsThenSeesClosedWhenEverySenderIsGone) {
    auto [tx, rx] = async::make_unbounded_channel<std::string>();
    // The copy is a second sender on the same channel, so destroying the first one below must not
    // close it.
    auto second = tx;
    ASSERT_TRUE(tx.send("a"));
    ASSERT_TRUE(second.send("b"));
    { auto gone = std::move(tx); }
    EXPECT_EQ(rx.try_receive().value(), "a");
    { auto gone = std::move(second); }
    // No sender is left here, yet the queued value is still delivered. Closed is reported only
    // once the queue is empty.
    EXPECT_EQ(rx.try_receive().value(), "b");
    EXPECT_EQ(rx.try_receive().error(), async::TryReceiveError::Closed);
    EXPECT_EQ(runtime.block_on(rx.receive()), std::nullopt);
}

TEST_F(ChannelTest, InterruptEndsAWaitingReceiveAndWinsOverQueuedValuesUntilReset) {
    auto [tx, rx] = async::make_unbounded_channel<int>();
    async::Interrupt interrupt;
    // Whether it lands before or during the wait, the trigger ends it and takes nothing.
    auto waiting = runtime.spawn(rx.receive(interrupt));
    interrupt.trigger();
    auto ended = waiting.join_blocking();
    // The result has three layers: the join's outcome, then an optional that is empty after an
    // interrupt, then the receive's own optional, which is empty when the channel is closed.
    ASSERT_TRUE(ended.has_value());
    EXPECT_FALSE(ended->has_value());

    ASSERT_TRUE(tx.send(7));
    // The trigger is still set, so this receive ends at once and leaves 7 in the queue for the
    // receive after the reset.
    EXPECT_FALSE(runtime.block_on(rx.receive(interrupt)).has_value());
    EXPECT_TRUE(interrupt.reset());
    auto got = runtime.block_on(rx.receive(interrupt));
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(**got, 7);

    // A value sent while the receive waits is delivered; a closed channel reads as closed.
    auto later = runtime.spawn(rx.receive(interrupt));
    ASSERT_TRUE(tx.send(8));
    auto value = later.join_blocking();
    ASSERT_TRUE(value && value->has_value());
    // One dereference for each layer: joined, not interrupted, not closed.
    EXPECT_EQ(***value, 8);
    { auto gone = std::move(tx); }
    auto closed = runtime.block_on(rx.receive(interrupt));
    ASSERT_TRUE(closed.has_value());
    // Closing fills the outer optional with an empty inner one, so a caller can tell it from an
    // interrupt, which leaves the outer one empty.
    EXPECT_EQ(*closed, std::nullopt);
}

TEST_F(ChannelTest, AbortingAnInterruptibleReceiveIsNotReportedAsAnInterrupt) {
    auto [tx, rx] = async::make_unbounded_channel<int>();
    async::Interrupt interrupt;
    auto waiting = runtime.spawn(rx.receive(interrupt));
    waiting.abort();
    auto ended = waiting.join_blocking();
    // An abort appears as an error of the join itself. Were it reported as a finished task with an
    // empty optional, callers would take it for an interrupt.
    ASSERT_FALSE(ended.has_value());
    EXPECT_EQ(ended.error().kind, async::JoinError::Kind::Aborted);
    // Nothing was taken.
    ASSERT_TRUE(tx.send(1));
    EXPECT_EQ(rx.try_receive().value(), 1);
}

TEST_F(ChannelTest, SendsFailWithTheValueOnceTheReceiverIsGone) {
    auto [tx, rx] = async::make_channel<std::string>(1);
    // Only the sender is kept from the returned pair; the receiver is destroyed with the temporary
    // at the end of this statement.
    auto utx = async::make_unbounded_channel<int>().first;  // its receiver died at once
    ASSERT_TRUE(tx.try_send("queued"));
    auto full = tx.try_send("second");
    ASSERT_FALSE(full);
    EXPECT_EQ(full.error().kind, async::TrySendErrorKind::Full);
    // A failed send gives the value back inside the error, so the caller can retry without having
    // kept a copy.
    EXPECT_EQ(full.error().value, "second");

    // A sender parked on the full channel is woken by the receiver's end and gets its value back.
    auto parked = runtime.spawn(tx.send("parked"));
    { auto gone = std::move(rx); }
    auto result = parked.join_blocking();
    ASSERT_TRUE(result);
    ASSERT_FALSE(*result);
    EXPECT_EQ(result->error().value, "parked");

    EXPECT_TRUE(tx.is_closed());
    // The same call that reported Full before now reports Closed, which tells the caller that
    // waiting for room is pointless.
    EXPECT_EQ(tx.try_send("late").error().kind, async::TrySendErrorKind::Closed);
    EXPECT_EQ(utx.send(7).error().value, 7);
}

TEST_F(ChannelTest, BlockingReceiverOnAThreadWithAsyncSenders) {
    // The PTY writer's shape: coroutines send, a plain thread blocks on the receiving side.
    auto [tx, rx] = async::make_channel<int>(4);
    std::vector<int> got;
    // The thread becomes the sole owner of the receiver. Its loop ends on the first empty result,
    // which comes when the channel is drained and every sender is gone.
    std::thread consumer([&, rx = std::move(rx)]() mutable {
        while (auto v = rx.receive_blocking())
            got.push_back(*v);
    });
    std::vector<async::TaskHandle<void>> producers;
    for (int p = 0; p < 4; ++p) {
        // The producer's number is coded into the value: producer 2 sends 2000 to 2499, and 2017 /
        // 1000 gives 2 again. This works because each sends fewer than 1000 values.
        producers.push_back(runtime.spawn([](async::Sender<int> tx, int p) -> Async<void> {
            for (int i = 0; i < 500; ++i)
                co_await tx.send(p * 1000 + i);
        }(tx, p)));
    }
    { auto gone = std::move(tx); }
    // With the test's own sender gone, the producers hold the last ones. Once they have all ended,
    // the consumer's loop can finish and the thread can be joined.
    for (auto& producer : producers)
        ASSERT_TRUE(producer.join_blocking());
    consumer.join();

    ASSERT_EQ(got.size(), 2000u);
    std::map<int, int> last;  // each producer's values arrive in the order it sent them
    for (int v : got) {
        // emplace stores a producer's first value and otherwise leaves the stored one alone. Later
        // values must be strictly greater, so a repeated value fails as well as an overtaken one.
        auto [it, fresh] = last.emplace(v / 1000, v);
        if (!fresh) {
            EXPECT_GT(v, it->second);
            it->second = v;
        }
    }
}

TEST_F(ChannelTest, BlockingReceiveForTimesOutThenStillGetsLaterValues) {
    auto [tx, rx] = async::make_unbounded_channel<int>();
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(rx.receive_blocking_for(5ms).error(), async::TryReceiveError::Empty);
    EXPECT_GE(std::chrono::steady_clock::now() - start, 5ms);
    // The thread sends through its own copy, so the channel stays open whichever of the two
    // senders ends first.
    std::thread later([tx = tx]() mutable {
        std::this_thread::sleep_for(5ms);
        (void)tx.send(42);
    });
    // The limit is far longer than the sender's 5 ms pause, so the receive should end because the
    // value arrived and not because time ran out.
    EXPECT_EQ(rx.receive_blocking_for(10s).value(), 42);
    later.join();
}

TEST(ChannelOrderTest, ParkedSendersAreServedInArrivalOrder) {
    // One worker runs the tasks in spawn order, so each parks before the next starts.
    async::Runtime runtime{async::Runtime::Options{.worker_threads = 1}};
    auto [tx, rx] = async::make_channel<int>(1);
    // Takes the only slot, so each of the three senders below has to park.
    ASSERT_TRUE(tx.try_send(0));
    std::vector<async::TaskHandle<void>> senders;
    for (int i = 1; i <= 3; ++i) {
        senders.push_back(
            runtime.spawn([](async::Sender<int> tx, int v) -> Async<void> { co_await tx.send(v); }(tx, i)));
    }
    // An empty task queued behind the senders on the single worker: when it has ended, all three
    // have run up to the point where they park.
    runtime.block_on([]() -> Async<void> { co_return; }());
    // A newcomer does not overtake parked senders even when it finds room.
    EXPECT_EQ(rx.try_receive().value(), 0);
    // Taking 0 made room, but that room belongs to the parked sender of 1. If 99 got in here, it
    // would arrive ahead of values sent earlier.
    EXPECT_EQ(tx.try_send(99).error().kind, async::TrySendErrorKind::Full);
    std::vector<int> got;
    for (int i = 0; i < 3; ++i)
        got.push_back(*rx.receive_blocking());
    EXPECT_EQ(got, (std::vector<int>{1, 2, 3}));
}

TEST_F(ChannelTest, CancelledReceivesAndSendsLoseNothing) {
    // A consumer that keeps racing its receive against a short timer must still get every value
    // exactly once; a send cancelled while parked must not deliver.
    auto [tx, rx] = async::make_channel<int>(1);
    auto consumer = runtime.spawn([](async::Receiver<int> rx) -> Async<std::vector<int>> {
        std::vector<int> got;
        for (;;) {
            // An empty outer result means the timer won and the receive was cancelled; an empty
            // inner one means the channel is closed. Only the second may end the loop.
            auto r = co_await async::with_timeout(100us, rx.receive());
            if (!r) continue;
            if (!*r) break;
            got.push_back(**r);
        }
        co_return got;
    }(std::move(rx)));
    auto producer = runtime.spawn([](async::Sender<int> tx) -> Async<int> {
        int cancelled = 0;
        for (int i = 0; i < 400;) {
            // The counter moves on only after a successful send, so a timed-out value is sent
            // again. If the cancelled send had delivered it after all, the consumer would hold it
            // twice.
            auto r = co_await async::with_timeout(50us, tx.send(i));
            if (r) {
                ++i;
            } else {
                ++cancelled;
            }
        }
        co_return cancelled;
    }(std::move(tx)));
    ASSERT_TRUE(producer.join_blocking());
    auto got = consumer.join_blocking();
    ASSERT_TRUE(got);
    std::vector<int> expected(400);
    for (int i = 0; i < 400; ++i)
        expected[i] = i;
    // Comparing the whole sequence catches a lost value, a repeated one and a change of order
    // alike.
    EXPECT_EQ(*got, expected);
}

// A channel whose receiver a test can see suspended.
struct WatchedChannel {
    // The core is built directly, with room for 8 values, so that a test can look at its list of
    // waiters. It is declared before the two ends because members are initialised in this order
    // and both ends take it.
    std::shared_ptr<async::detail::ChannelCore<int>> core =
        std::make_shared<async::detail::ChannelCore<int>>(8);
    async::Sender<int> tx{core};
    async::Receiver<int> rx{core};

    // Spins until the first waiting receiver is suspended. Being in the list is not enough, since
    // a node can be there before its coroutine has suspended.
    void wait_until_receiver_suspended() const {
        for (;;) {
            {
                // The lock guards the waiter list against the workers. It is released before the
                // yield, so the receiver can get in and register itself.
                std::lock_guard lock(core->mutex);
                const auto* node = core->receive_waiters.front();
                if (node && node->suspended()) return;
            }
            std::this_thread::yield();
        }
    }
};

TEST_F(ChannelTest, AHandedOverReceiverRunsOnTheSendersThreadBeforeTheSendReturns) {
    WatchedChannel channel;
    std::atomic<bool> resumed{false};
    std::thread::id receiver_thread;
    // The references point to locals of the test, which outlive both coroutines because each is
    // joined before the test returns.
    auto receiver = runtime.spawn([](async::Receiver<int>& rx, std::atomic<bool>& resumed,
                                     std::thread::id& thread) -> Async<std::optional<int>> {
        auto value = co_await rx.receive();
        thread = std::this_thread::get_id();
        resumed = true;
        co_return value;
    }(channel.rx, resumed, receiver_thread));
    channel.wait_until_receiver_suspended();

    std::thread::id sender_thread;
    auto sender = runtime.spawn(
        [](async::Sender<int>& tx, std::atomic<bool>& resumed, std::thread::id& thread) -> Async<bool> {
            thread = std::this_thread::get_id();
            // If the receiver was merely queued for some worker, this send could return before the
            // flag is set, and the sender would report false.
            if (!co_await tx.send_and_hand_over(7)) co_return false;
            co_return resumed.load();
        }(channel.tx, resumed, sender_thread));

    auto ran_inside = sender.join_blocking();
    ASSERT_TRUE(ran_inside);
    EXPECT_TRUE(*ran_inside);
    auto got = receiver.join_blocking();
    ASSERT_TRUE(got);
    EXPECT_EQ(*got, 7);
    // The thread ids are plain variables: each is written by one coroutine and read only after
    // that coroutine has been joined.
    EXPECT_EQ(receiver_thread, sender_thread);
}

// A deferred send differs from a hand-over in when the receiver runs: after the sending coroutine
// has given up its worker, and not inside the send.
TEST_F(ChannelTest, ADeferredSendResumesTheReceiverOnlyOnceTheSendingHandlerReturns) {
    // From a worker the receiver waits for the sender's handler, though three other workers are idle;
    // from a plain thread it is queued for any worker.
    WatchedChannel channel;
    async::UnboundedSender<int> tx{channel.core};
    std::atomic<bool> handler_done{false};
    auto receiver = runtime.spawn(
        [](async::Receiver<int>& rx, std::atomic<bool>& handler_done) -> Async<std::vector<int>> {
            std::vector<int> got;
            auto first = co_await rx.receive();
            // Records -1 if the receiver was resumed while the sender's handler was still running,
            // so the final comparison with 1 and 2 fails.
            got.push_back(first && handler_done.load() ? *first : -1);
            auto second = co_await rx.receive();
            got.push_back(second ? *second : -1);
            co_return got;
        }(channel.rx, handler_done));
    channel.wait_until_receiver_suspended();

    auto sender = runtime.spawn([](async::UnboundedSender<int>& tx, std::atomic<bool>& done) -> Async<bool> {
        const bool sent = tx.send_deferred(1).has_value();
        std::this_thread::sleep_for(30ms);  // time enough for an idle worker to take a posted wake
        done = true;
        co_return sent;
    }(tx, handler_done));
    auto sent = sender.join_blocking();
    ASSERT_TRUE(sent);
    EXPECT_TRUE(*sent);

    // The receiver must be suspended again, or the second value would only be queued and no wake
    // from a plain thread would be tested.
    channel.wait_until_receiver_suspended();
    ASSERT_TRUE(tx.send_deferred(2));
    auto got = receiver.join_blocking();
    ASSERT_TRUE(got);
    EXPECT_EQ(*got, (std::vector<int>{1, 2}));
}

TEST_F(ChannelTest, WakesHeldByAHandOverScopeRunOnItsThreadAtItsEndOneLevelDeeperThanAHandOver) {
    // sender -> middle (handed over) -> last (woken in middle's scope) -> beyond (woken in last's scope:
    // too deep, so queued).
    using Core = async::detail::ChannelCore<int>;
    // The same wait as in WatchedChannel, for the two cores that are created without that wrapper.
    const auto suspended = [](const std::shared_ptr<Core>& core) {
        for (;;) {
            {
                std::lock_guard lock(core->mutex);
                const auto* node = core->receive_waiters.front();
                if (node && node->suspended()) return;
            }
            std::this_thread::yield();
        }
    };
    WatchedChannel first;
    // The largest possible capacity makes these two channels unbounded in practice, as their
    // unbounded senders expect.
    auto to_last = std::make_shared<Core>(SIZE_MAX);
    auto to_beyond = std::make_shared<Core>(SIZE_MAX);
    std::atomic<bool> last_ran{false}, beyond_ran{false};
    std::thread::id middle_thread, last_thread;
    auto beyond = runtime.spawn([](async::Receiver<int> rx, std::atomic<bool>& ran) -> Async<void> {
        if (co_await rx.receive()) ran = true;
    }(async::Receiver<int>(to_beyond), beyond_ran));
    // Each sends in a scope and reports whether its receiver had run when the scope ended.
    auto last =
        runtime.spawn([](async::Receiver<int> rx, async::UnboundedSender<int> tx, std::atomic<bool>& ran,
                         std::atomic<bool>& beyond_ran, std::thread::id& thread) -> Async<bool> {
            // Failures return true here because the test expects false from this task; in the
            // middle task it is the other way round.
            if (!co_await rx.receive()) co_return true;
            thread = std::this_thread::get_id();
            ran = true;
            {
                // The wake caused by the send below is kept until this scope closes. Here the
                // scope already runs two levels inside the sender, so its receiver is queued for a
                // worker and not run in place.
                async::HandOverScope scope;
                if (!tx.send(2)) co_return true;
            }
            co_return beyond_ran.load();
        }(async::Receiver<int>(to_last), async::UnboundedSender<int>(to_beyond), last_ran, beyond_ran,
                                                                                 last_thread));
    auto middle = runtime.spawn([](async::Receiver<int>& rx, async::UnboundedSender<int> tx,
                                   std::atomic<bool>& ran, std::thread::id& thread) -> Async<bool> {
        if (!co_await rx.receive()) co_return false;
        thread = std::this_thread::get_id();
        {
            // This coroutine itself runs inside the sender's hand-over, so closing the scope
            // resumes the last receiver one level deeper, still on the sender's thread.
            async::HandOverScope scope;
            if (!tx.send(1)) co_return false;
            // Held: the receiver runs when the scope ends, not under the channel's lock inside send.
            if (ran.load()) co_return false;
        }
        co_return ran.load();
    }(first.rx, async::UnboundedSender<int>(to_last), last_ran, middle_thread));
    // All three receivers must be suspended before the first send. One that was not yet waiting
    // would find its value in the queue and never need the wake under test.
    first.wait_until_receiver_suspended();
    suspended(to_last);
    suspended(to_beyond);

    std::thread::id sender_thread;
    auto sender = runtime.spawn([](async::Sender<int>& tx, std::thread::id& thread) -> Async<bool> {
        thread = std::this_thread::get_id();
        co_return (co_await tx.send_and_hand_over(0)).has_value();
    }(first.tx, sender_thread));
    // A task that failed to join counts as the wrong answer: value_or supplies false where true is
    // expected, and true where false is expected.
    ASSERT_TRUE(sender.join_blocking().value_or(false));
    EXPECT_TRUE(middle.join_blocking().value_or(false)) << "the last receiver did not run at the scope's end";
    EXPECT_FALSE(last.join_blocking().value_or(true)) << "a third level ran nested";
    ASSERT_TRUE(beyond.join_blocking());
    EXPECT_TRUE(beyond_ran);
    EXPECT_EQ(middle_thread, sender_thread);
    EXPECT_EQ(last_thread, sender_thread);
}

TEST_F(ChannelTest, HandOversBetweenCoroutinesKeepOrderAndABoundedStack) {
    // Two coroutines that hand every value to each other: each would run the other inside its own
    // send, without end, if a hand-over could nest.
    static constexpr int kRounds = 100000;
    auto [ping_tx, ping_rx] = async::make_channel<int>(1);
    auto [pong_tx, pong_rx] = async::make_channel<int>(1);
    auto echo = runtime.spawn([](async::Receiver<int> rx, async::Sender<int> tx) -> Async<void> {
        // Ends when the driver has finished and its sender is gone, which is what lets the final
        // join return.
        while (auto v = co_await rx.receive())
            if (!co_await tx.send_and_hand_over(*v)) co_return;
    }(std::move(ping_rx), std::move(pong_tx)));
    auto driver = runtime.spawn([](async::Sender<int> tx, async::Receiver<int> rx) -> Async<int> {
        for (int i = 0; i < kRounds; ++i) {
            if (!co_await tx.send_and_hand_over(i)) co_return -1;
            auto back = co_await rx.receive();
            // A lost or wrong echo returns the number of the failing round, which then shows up in
            // the comparison with kRounds.
            if (!back || *back != i) co_return i;
        }
        co_return kRounds;
    }(std::move(ping_tx), std::move(pong_rx)));
    auto rounds = driver.join_blocking();
    ASSERT_TRUE(rounds);
    EXPECT_EQ(*rounds, kRounds);
    ASSERT_TRUE(echo.join_blocking());
}

TEST_F(ChannelTest, BurstsHandedOverByManyProducersArriveWholeAndInOrder) {
    constexpr int kProducers = 4;
    constexpr int kEach = 20000;
    // With capacity 1 the producers compete for a single slot and often have to wait; with 64
    // whole bursts can queue up. Order must hold in both cases.
    for (const std::size_t capacity : {std::size_t{1}, std::size_t{64}}) {
        SCOPED_TRACE(capacity);
        auto [tx, rx] = async::make_channel<int>(capacity);
        auto consumer = runtime.spawn([](async::Receiver<int> rx) -> Async<std::vector<int>> {
            std::vector<int> got;
            while (auto v = co_await rx.receive())
                got.push_back(*v);
            co_return got;
        }(std::move(rx)));
        std::vector<async::TaskHandle<void>> producers;
        for (int p = 0; p < kProducers; ++p) {
            // Values carry their producer: p * 20000 + i, so 40003 is producer 2's value number 3,
            // found again with / and % by kEach.
            producers.push_back(runtime.spawn([](async::Sender<int> tx, int p) -> Async<void> {
                for (int i = 0; i < kEach; ++i)
                    co_await tx.send_and_hand_over(p * kEach + i);
            }(tx, p)));
        }
        { auto gone = std::move(tx); }
        for (auto& producer : producers)
            ASSERT_TRUE(producer.join_blocking());
        auto got = consumer.join_blocking();
        ASSERT_TRUE(got);
        ASSERT_EQ(got->size(), std::size_t{kProducers * kEach});
        // Holds the next number expected from each producer, starting at 0. Requiring an exact
        // match catches gaps and repeats, while values of different producers may mix freely.
        std::vector<int> next(kProducers);
        for (int v : *got) {
            ASSERT_EQ(v % kEach, next[v / kEach]);
            ++next[v / kEach];
        }
    }
}

TEST_F(ChannelTest, AWeighedChannelThatNobodyDrainsOverflowsOnceAndClosesBothWays) {
    std::vector<std::size_t> reports;
    // The limit of 10 applies to the summed string lengths, not to the number of values. The last
    // function is called on overflow with a weight, which the test collects.
    auto [tx, rx] = async::make_weighed_channel<std::string>(
        10, [](const std::string& s) { return s.size(); },
        [&reports](std::size_t weight) { reports.push_back(weight); });
    // A value alone always fits, whatever it weighs; a receiver that keeps up never overflows.
    ASSERT_TRUE(tx.send(std::string(25, 'x')));
    EXPECT_EQ(rx.try_receive().value().size(), 25u);
    // Each round holds 8 of the allowed 10. If taking a value did not give its weight back, the
    // first send of the second round would already make 12 and overflow.
    for (int i = 0; i < 100; ++i) {
        ASSERT_TRUE(tx.send("abcd"));
        ASSERT_TRUE(tx.send("efgh"));
        EXPECT_EQ(rx.try_receive().value(), "abcd");
        EXPECT_EQ(rx.try_receive().value(), "efgh");
    }
    EXPECT_EQ(rx.weight(), 0u);

    // The receiver stops: 4 + 4 fit, the third value would make 12.
    ASSERT_TRUE(tx.send("1234"));
    ASSERT_TRUE(tx.send("5678"));
    EXPECT_EQ(rx.weight(), 8u);
    auto refused = tx.send("9abc");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().value, "9abc");
    // The reported 8 is what was queued when the overflow happened; the refused value's 4 is not
    // included.
    EXPECT_EQ(reports, std::vector<std::size_t>{8});
    EXPECT_TRUE(rx.overflowed());
    EXPECT_TRUE(tx.is_closed());
    EXPECT_EQ(rx.weight(), 0u);
    // What was queued is gone; the receiver sees the end at once, senders fail from now on.
    EXPECT_EQ(rx.try_receive().error(), async::TryReceiveError::Closed);
    EXPECT_FALSE(runtime.block_on(rx.receive()));
    EXPECT_FALSE(tx.send("x"));
    // The later send of "x" failed because the channel was already closed, so it caused no second
    // report.
    EXPECT_EQ(reports.size(), 1u);
}

// A weighed channel with a backlog mark, whose waiters for the backlog to clear a test can see.
struct MarkedChannel {
    using Core = async::detail::ChannelCore<std::string>;
    // The number of values is unlimited here; only weight counts. Above 8 the channel is
    // backlogged, above 100 it overflows, so a test can reach the first state without the second.
    std::shared_ptr<Core> core = [] {
        auto core = std::make_shared<Core>(std::numeric_limits<std::size_t>::max());
        core->weigh = [](const std::string& s) { return s.size(); };
        core->weight_limit = 100;
        core->backlog = std::make_unique<async::detail::Backlog>(8);
        return core;
    }();
    async::UnboundedSender<std::string> tx{core};
    // An optional, so that a test can destroy the receiver while the core and the sender live on.
    std::optional<async::Receiver<std::string>> rx{std::in_place, core};

    void wait_until_waiter_suspended() const {
        for (;;) {
            {
                // Waiters for the backlog have their own list and their own mutex, separate from
                // those of waiting receivers.
                std::lock_guard lock(core->backlog->mutex);
                const auto* node = core->backlog->waiters.front();
                if (node && node->suspended()) return;
            }
            std::this_thread::yield();
        }
    }
};

// Senders see the channel backlogged while it holds more than its mark; one waiting for that to clear
// wakes once the receiver takes it down to the mark, or once the channel closes either way.
TEST_F(ChannelTest, ABackloggedChannelWakesItsWaitersOnceDrainedToItsMarkOrClosed) {
    MarkedChannel drained;
    ASSERT_TRUE(drained.tx.send("1234"));
    ASSERT_TRUE(drained.tx.send("5678"));
    EXPECT_FALSE(drained.tx.backlogged());  // at the mark
    // One more character makes 9, the first weight above the mark of 8.
    ASSERT_TRUE(drained.tx.send("9"));
    EXPECT_TRUE(drained.tx.backlogged());
    auto waiter = runtime.spawn(drained.tx.backlog_cleared());
    drained.wait_until_waiter_suspended();
    EXPECT_FALSE(waiter.is_finished());
    // Takes 4 of the 9 away. The 5 left are below the mark, so the waiter is woken although the
    // queue is not empty.
    EXPECT_EQ(drained.rx->try_receive().value(), "1234");
    EXPECT_TRUE(waiter.join_blocking());
    EXPECT_FALSE(drained.tx.backlogged());
    runtime.block_on(drained.tx.backlog_cleared());  // ends at once

    // An overflow drops what the channel held.
    MarkedChannel overflowed;
    ASSERT_TRUE(overflowed.tx.send(std::string(20, 'x')));
    EXPECT_TRUE(overflowed.tx.backlogged());
    waiter = runtime.spawn(overflowed.tx.backlog_cleared());
    overflowed.wait_until_waiter_suspended();
    // 20 queued and 90 more would make 110, above the limit of 100. The channel closes and drops
    // its contents, and the waiter must not be left asleep.
    EXPECT_FALSE(overflowed.tx.send(std::string(90, 'y')));
    EXPECT_TRUE(waiter.join_blocking());
    EXPECT_FALSE(overflowed.tx.backlogged());

    MarkedChannel abandoned;
    ASSERT_TRUE(abandoned.tx.send(std::string(20, 'x')));
    waiter = runtime.spawn(abandoned.tx.backlog_cleared());
    abandoned.wait_until_waiter_suspended();
    // Destroying the receiver closes the channel from the other side. Nobody will drain the 20 any
    // more, so the waiter has to be woken by the closing.
    abandoned.rx.reset();
    EXPECT_TRUE(waiter.join_blocking());
    EXPECT_FALSE(abandoned.tx.backlogged());

    // Without a mark a channel is never backlogged.
    auto [plain, plain_rx] =
        async::make_weighed_channel<std::string>(100, [](const std::string& s) { return s.size(); });
    ASSERT_TRUE(plain.send(std::string(90, 'x')));
    EXPECT_FALSE(plain.backlogged());
    // Returns although 90 is queued and nobody receives; without a mark there is nothing to wait
    // for.
    runtime.block_on(plain.backlog_cleared());
}

TEST_F(ChannelTest, SendersCompareByChannel) {
    auto [a, ra] = async::make_unbounded_channel<int>();
    auto [b, rb] = async::make_unbounded_channel<int>();
    // Copies of a sender are equal because they lead to the same channel. Two channels of the same
    // type, both empty, still count as different.
    auto a2 = a;
    EXPECT_TRUE(a.same_channel(a2));
    EXPECT_FALSE(a.same_channel(b));
}

}  // namespace
