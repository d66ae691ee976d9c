/*
 * Checks how pointer input is thinned out and delivered on its way to the host. The coalescer
 * tests feed events at chosen moments of a simulated clock and compare both what is sent and when,
 * so they need no sleeping. The queue tests cover merging one step earlier, where batches wait for
 * the sender. The last test runs the real loop on its own thread and joins the queue to a delivery
 * callback.
 */
#include "app/app_state/state/screen_stream/input_sender.hpp"

#include <gtest/gtest.h>

#include <thread>

namespace {

using namespace quarn::app::app_state::screen;
using namespace std::chrono_literals;
namespace input = quarn::screen::common::input;
using quarn::screen::common::MouseButton;

InputEvent move(std::int32_t x, std::int32_t y) {
    return InputEvent{input::MouseMove{x, y}};
}

// Stamps each sent event with the simulated time since t0, so now must be set before an event is
// fed in. The callback captures this object, which therefore must not be copied or moved.
struct Wire {
    std::vector<std::pair<Clock::duration, InputEvent>> sent;
    Clock::time_point t0 = Clock::time_point{} + 1h;
    Clock::time_point now = t0;
    MouseMoveCoalescer coalescer{[this](const InputEvent& e) { sent.emplace_back(now - t0, e); }};

    void at(Clock::duration d) { now = t0 + d; }
    // The sender's turn: whatever is due after waiting out the wait time.
    void idle_until(Clock::duration end) {
        while (now - t0 < end) {
            const auto wait = coalescer.wait_time(now);
            // A step is at least 1 ms, so a zero wait can't loop forever, and it is cut off at the
            // end time so the clock never overshoots.
            now = std::min(now + std::max(wait, Clock::duration(1ms)), t0 + end);
            coalescer.on_timeout(now);
        }
    }
};

// The move at 0 ms goes out at once. Those at 5 and 10 ms fall within the interval, and the later
// replaces the earlier until 16 ms.
TEST(MouseMoveCoalescer, SendsTheFirstMoveAtOnceAndTheNewestSixteenMillisecondsLater) {
    Wire w;
    w.at(0ms);
    w.coalescer.on_event(move(1, 1), w.now);
    w.at(5ms);
    w.coalescer.on_event(move(2, 2), w.now);
    w.at(10ms);
    w.coalescer.on_event(move(3, 3), w.now);
    w.idle_until(100ms);
    ASSERT_EQ(w.sent.size(), 2u);
    EXPECT_EQ(w.sent[0], (std::pair{Clock::duration(0ms), move(1, 1)}));
    EXPECT_EQ(w.sent[1], (std::pair{Clock::duration(16ms), move(3, 3)}));
}

// The two scrolls add up to 60000, which is clamped to 32767 and sent at 16 ms. The relative move
// at 20 ms comes only 4 ms later, so it waits, grows to 5 + 7 = 12 and leaves at 16 + 16 = 32 ms.
TEST(MouseMoveCoalescer, SumsRelativeMovesAndSaturatesScrolls) {
    Wire w;
    w.coalescer.on_event(InputEvent{input::MouseScroll{0, 1}}, w.now);  // starts the interval
    w.at(2ms);
    w.coalescer.on_event(InputEvent{input::MouseScroll{0, 30000}}, w.now);
    w.coalescer.on_event(InputEvent{input::MouseScroll{0, 30000}}, w.now);
    w.idle_until(20ms);
    w.coalescer.on_event(InputEvent{input::MouseMoveRelative{5, 0}}, w.now);  // held: the scroll just went
    w.at(24ms);
    w.coalescer.on_event(InputEvent{input::MouseMoveRelative{7, 0}}, w.now);
    w.idle_until(60ms);
    ASSERT_EQ(w.sent.size(), 3u);
    EXPECT_EQ(w.sent[1].second, (InputEvent{input::MouseScroll{0, 32767}}));
    EXPECT_EQ(w.sent[2].second, (InputEvent{input::MouseMoveRelative{12, 0}}));
    EXPECT_EQ(w.sent[2].first, Clock::duration(32ms));
}

TEST(MouseMoveCoalescer, AClickFollowsTheHeldMoveAtOnce) {
    Wire w;
    w.coalescer.on_event(move(1, 1), w.now);
    w.at(3ms);
    w.coalescer.on_event(move(9, 9), w.now);
    const InputEvent press{input::MouseButton{MouseButton::Left, true, 9, 9}};
    // The click can't wait out the interval, and the held move must go first so the press lands
    // where the pointer is.
    w.coalescer.on_event(press, w.now);
    ASSERT_EQ(w.sent.size(), 3u);
    EXPECT_EQ(w.sent[1], (std::pair{Clock::duration(3ms), move(9, 9)}));
    EXPECT_EQ(w.sent[2], (std::pair{Clock::duration(3ms), press}));
    // Motion of another kind than the held one flushes it rather than merging.
    w.coalescer.on_event(InputEvent{input::MouseMoveNormalized{1, 1}}, w.now);
    w.coalescer.on_event(move(5, 5), w.now);
    ASSERT_EQ(w.sent.size(), 4u);
    EXPECT_EQ(w.sent[3].second, (InputEvent{input::MouseMoveNormalized{1, 1}}));
    EXPECT_EQ(w.coalescer.pending(), move(5, 5));
}

TEST(InputQueue, ALoneMotionMergesIntoALoneWaitingOne) {
    InputQueue q;
    // An empty batch adds no entry.
    push_input(q, {});
    EXPECT_TRUE(q.batches.empty());
    push_input(q, {move(1, 1)});
    push_input(q, {move(2, 2)});
    ASSERT_EQ(q.batches.size(), 1u);
    EXPECT_EQ(q.batches[0], std::vector{move(2, 2)});
    push_input(q, {InputEvent{input::MouseMoveRelative{1, 0}}});  // another kind: a batch of its own
    push_input(q, {move(3, 3), move(4, 4)});
    push_input(q, {move(5, 5)});  // the last batch holds two: no merge
    // The four are the merged move, the relative move, the pair and the last single move.
    EXPECT_EQ(q.batches.size(), 4u);
}

TEST(InputSenderLoop, DeliversInOrderAndStops) {
    auto queue = std::make_shared<InputQueue>();
    auto stop = std::make_shared<std::atomic<bool>>(false);
    std::mutex m;
    std::condition_variable cv;
    std::vector<InputEvent> got;
    std::thread t([&] {
        input_sender_loop(
            "display:0",
            [&](const InputEvent& e) {
                std::lock_guard lock(m);
                got.push_back(e);
                cv.notify_all();
            },
            queue, stop);
    });
    const InputEvent key{input::KeyHid{4, true}};
    push_input(*queue, {move(1, 1), move(2, 2), key});
    push_input(*queue, {move(7, 7)});
    {
        std::unique_lock lock(m);
        ASSERT_TRUE(cv.wait_for(lock, 30s, [&] { return got.size() >= 4; }));
        EXPECT_EQ(got, (std::vector{move(1, 1), move(2, 2), key, move(7, 7)}));
    }
    // Nothing is pushed after the stop, so the loop has to notice the flag by itself for the join
    // to return.
    stop->store(true);
    t.join();
}

}  // namespace
