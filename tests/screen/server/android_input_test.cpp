/*
 * Follows viewer input down to the `input` command lines run on an Android device. Translator
 * turns text, touches, scrolls and keys into lines, AdbInputBackend queues them for a writer
 * thread that feeds a LineSink, and MobileInput decodes event payloads on a worker that calls a
 * backend. The fakes record into a Written, whose stall flag holds the consuming thread so that a
 * queue can be filled on purpose. Gesture tests use a clock they advance by hand. Tests that read
 * the recorded lines at the end first destroy the backend or MobileInput, which finishes the
 * queued work.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "common/test_process.hpp"
#include "screen/server/android/input.hpp"
#include "screen/server/mobile_input.hpp"

namespace quarn::screen::server::android {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

std::vector<std::string> texts(const std::vector<InputLine>& lines) {
    std::vector<std::string> out;
    for (const auto& l : lines)
        out.push_back(l.text);
    return out;
}

// The lines run by a real sh in which `input` prints its arguments, and anything else that runs shows.
std::string through_sh(const std::vector<std::string>& lines) {
    // The function stands in for the device's `input` and wraps its arguments, so `input text a`
    // prints <text|a|>. With PATH pointing nowhere, an unquoted command that escaped into the
    // script could not run an external program, and the shell's complaint would appear in the
    // returned stderr.
    std::string script = "input() { printf '<'; printf '%s|' \"$@\"; printf '>\\n'; }\nPATH=/nonexistent\n";
    for (const auto& l : lines)
        script += l + "\n";
    auto r = quarn::test::run_process({"/bin/sh", "-s"}, script);
    return r.out + r.err;
}

TEST(AdbInput, TextArrivesAsText) {
    Translator t;
    struct Case {
        const char* text;
        const char* lines;  // what the device's sh makes of them
    };
    // Spaces are sent as %s, which `input text` turns back into spaces. A newline becomes keyevent
    // 66 and a tab 61, both splitting the text into separate lines. Other control characters
    // vanish, and "\r\n" gives a single 66. Shell metacharacters must reach `input` unchanged.
    const Case cases[] = {
        {"a b&c", "<text|a%sb&c|>\n"},
        {"a\nreboot", "<text|a|>\n<keyevent|66|>\n<text|reboot|>\n"},
        {"$(id)", "<text|$(id)|>\n"},
        {"`id`", "<text|`id`|>\n"},
        {"; rm -rf /sdcard", "<text|;%srm%s-rf%s/sdcard|>\n"},
        {"*", "<text|*|>\n"},
        {"~", "<text|~|>\n"},
        {"#x", "<text|#x|>\n"},
        {"it's", "<text|it's|>\n"},
        {"a\tb\x01\x7f\r\n", "<text|a|>\n<keyevent|61|>\n<text|b|>\n<keyevent|66|>\n"},
        {"\\\"x\"", "<text|\\\"x\"|>\n"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(through_sh(texts(t.text(c.text))), c.lines) << c.text;
    // Text with no ASCII characters gives no line at all, rather than an empty `input text`.
    EXPECT_TRUE(t.text("é").empty());
    EXPECT_TRUE(t.text("").empty());
}

TEST(AdbInput, TouchesBecomeTapsAndThinnedSwipes) {
    // The translator holds this variable by reference through the lambda, so adding to now moves
    // its clock.
    auto now = Clock::time_point{};
    Translator t([&] { return now; });
    EXPECT_TRUE(t.touch(0, 0, 100, 100).empty()) << "no frame size yet";
    t.set_frame_size(32767, 32767);  // normalised units are pixels

    // The first argument is the phase: 0 presses, 1 lifts and 2 moves; the second is the finger. A
    // lift 6 and 8 pixels away still counts as a tap, placed where the finger went down.
    EXPECT_TRUE(t.touch(0, 0, 100, 100).empty());
    EXPECT_EQ(texts(t.touch(1, 0, 106, 108)), std::vector<std::string>{"input tap 100 100"});

    EXPECT_TRUE(t.touch(0, 0, 100, 100).empty());
    EXPECT_TRUE(t.touch(2, 0, 105, 105).empty());
    // The dropped finger does not disturb the gesture in progress: the first finger's lift still
    // gives its tap.
    EXPECT_TRUE(t.touch(0, 1, 9, 9).empty()) << "a second finger is dropped";
    EXPECT_EQ(texts(t.touch(1, 0, 105, 105)), std::vector<std::string>{"input tap 100 100"});

    EXPECT_TRUE(t.touch(0, 0, 0, 0).empty());
    now += 10ms;
    EXPECT_TRUE(t.touch(2, 0, 0, 50).empty());
    now += 50ms;
    // A swipe trails the finger by one point. The move to 100 arrives 60 ms after the press and
    // writes the segment up to the earlier point, 50; 100 is held back. The final number is the
    // swipe's duration in milliseconds.
    EXPECT_EQ(texts(t.touch(2, 0, 0, 100)), std::vector<std::string>{"input swipe 0 0 0 50 50"});
    now += 10ms;
    // Only 10 ms after the last segment, this move is too soon to write one, so it just replaces
    // the held point. The lift then writes from 50, where the last segment ended, to 150.
    EXPECT_TRUE(t.touch(2, 0, 0, 150).empty());
    EXPECT_EQ(texts(t.touch(1, 0, 0, 150)), std::vector<std::string>{"input swipe 0 50 0 150 50"});
}

// The viewer throttles moves and drops those that come too soon, so under load a drag's last moves (or
// all of them) may never arrive: the swipes still end where the finger lifted.
TEST(AdbInput, ADragEndsWhereTheFingerLifts) {
    struct Case {
        const char* what;
        std::vector<std::pair<std::uint16_t, std::uint16_t>> moves;  // 60 ms apart after the press at 0,0
        std::pair<std::uint16_t, std::uint16_t> lift;
        std::vector<std::string> lines;  // from the moves and the lift
    };
    // Holding one point back is what makes these work. In the second case the held 50 is replaced
    // by the lift at 53, giving one swipe instead of a tiny extra one. In the last, the first
    // segment already ended at 50 and the lift is there too, so the held 100 is given up and
    // nothing more is written.
    const Case cases[] = {
        {"the last moves lost",
         {{0, 50}, {0, 100}},
         {0, 300},
         {"input swipe 0 0 0 50 50", "input swipe 0 50 0 300 50"}},
        {"a lift just past the last move", {{0, 50}}, {0, 53}, {"input swipe 0 0 0 53 50"}},
        {"every move lost", {}, {0, 300}, {"input swipe 0 0 0 300 50"}},
        {"back at the segment's start", {{0, 50}, {0, 100}}, {0, 50}, {"input swipe 0 0 0 50 50"}},
    };
    for (const auto& c : cases) {
        auto now = Clock::time_point{};
        Translator t([&] { return now; });
        t.set_frame_size(32767, 32767);
        std::vector<InputLine> lines = t.touch(0, 3, 0, 0);
        for (const auto& [x, y] : c.moves) {
            now += 60ms;
            for (auto& l : t.touch(2, 3, x, y))
                lines.push_back(std::move(l));
        }
        auto end = t.touch(1, 3, c.lift.first, c.lift.second);
        // The last line of a lift has the kind End, which tells a finished gesture from a segment
        // in the middle of a drag. A lift that adds no line is allowed, as in the last case.
        EXPECT_TRUE(end.empty() || end.back().kind == InputLine::Kind::End) << c.what;
        for (auto& l : end)
            lines.push_back(std::move(l));
        EXPECT_EQ(texts(lines), c.lines) << c.what;
    }
}

TEST(AdbInput, KeysAndScroll) {
    Translator t;
    // A scroll becomes a swipe across the frame, so nothing can be written until the frame size is
    // known.
    EXPECT_TRUE(t.scroll(0, 3).empty());
    t.set_frame_size(1080, 2400);
    // The swipe runs along the middle column, 1080 / 2 = 540, between 30% and 70% of the height:
    // 720 and 1680 of 2400. Only the sign of the vertical amount counts, since 3 and -1 cover the
    // same distance in opposite directions, and the horizontal amount is ignored.
    EXPECT_EQ(texts(t.scroll(5, 3)), std::vector<std::string>{"input swipe 540 720 540 1680 150"});
    EXPECT_EQ(texts(t.scroll(0, -1)), std::vector<std::string>{"input swipe 540 1680 540 720 150"});
    EXPECT_TRUE(t.scroll(4, 0).empty());
    // `input keyevent` is a full press and release, so the press writes the line and the release
    // writes nothing.
    EXPECT_TRUE(t.key(4, false).empty());
    EXPECT_EQ(texts(t.key(187, true)), std::vector<std::string>{"input keyevent 187"});

    // HID usages map to Android key codes: Enter to 66, A to 29, 0 to 7, F12 to 142 and right GUI
    // to 118. Usages without a mapping give no value.
    EXPECT_EQ(hid_to_android_keycode(0x28), 66u);
    EXPECT_EQ(hid_to_android_keycode(0x04), 29u);
    EXPECT_EQ(hid_to_android_keycode(0x27), 7u);
    EXPECT_EQ(hid_to_android_keycode(0x45), 142u);
    EXPECT_EQ(hid_to_android_keycode(0xE7), 118u);
    EXPECT_FALSE(hid_to_android_keycode(0x32));
    EXPECT_FALSE(hid_to_android_keycode(0x53));
    // Of the Windows virtual keys, Escape acts as Android's Back (4) and Home as its Home (3).
    EXPECT_EQ(vk_to_android_keycode(0x1B), 4u);
    EXPECT_EQ(vk_to_android_keycode(0x24), 3u);
    EXPECT_FALSE(vk_to_android_keycode(0x21));
}

// Lines written by the writer thread; a sink can be made to die, and the writer held before it starts.
struct Written {
    std::mutex mutex;
    std::condition_variable cv;
    std::vector<std::string> lines;
    // Counts the sinks made so far and numbers them from 1, so a test can tell how often the shell
    // was started.
    int sinks = 0;
    int die_after = -1;  // the first sink fails after this many lines
    bool stall = false;

    // The flag changes under the mutex so that a thread between testing it and going to sleep
    // cannot miss the wake-up.
    void release() {
        {
            std::lock_guard lock(mutex);
            stall = false;
        }
        cv.notify_all();
    }
};

class FakeSink final : public LineSink {
public:
    FakeSink(Written& w, int index) : w_(w), index_(index) {}
    quarn::expected<void, std::string> write_line(const std::string& line) override {
        std::lock_guard lock(w_.mutex);
        // Only the first sink can fail, and the counter advances only for it. With die_after at 2
        // the lines counted 0 and 1 pass and the third is refused without being recorded; later
        // sinks take everything.
        if (index_ == 1 && w_.die_after >= 0 && count_++ >= w_.die_after)
            return quarn::unexpected(std::string("adb shell exited with exit status: 255"));
        w_.lines.push_back(line);
        return {};
    }

private:
    // A reference, so the Written must outlive the backend that owns this sink; the tests declare
    // it first.
    Written& w_;
    int index_;
    int count_ = 0;
};

// The wait happens inside the factory, before a sink exists, so a stalled writer has no shell to
// send lines to. The sink number is assigned under the same lock.
SinkFactory factory(Written& w) {
    return [&w]() -> quarn::expected<std::unique_ptr<LineSink>, std::string> {
        std::unique_lock lock(w.mutex);
        w.cv.wait(lock, [&] { return !w.stall; });
        return std::unique_ptr<LineSink>(new FakeSink(w, ++w.sinks));
    };
}

// Keys 4 and 3 go through the first sink, which then refuses 187. The second sink receives 187
// itself, followed by both 66 lines, so the failed line is sent again and not lost.
TEST(AdbInput, ADeadShellIsStartedAgainForTheNextLine) {
    Written w;
    w.die_after = 2;
    {
        auto backend = AdbInputBackend::with_writer("R58M", factory(w));
        ASSERT_TRUE(backend);
        for (std::uint32_t code : {4, 3, 187, 66})
            (*backend)->key(code, true);
        // Modifiers are not tapped on their own (the text carries what Shift chose): "H" typed with
        // Shift held is "input text H", never a Shift keyevent before it.
        (*backend)->key_hid(0xE1, true);
        (*backend)->key_hid(0xE1, false);
        (*backend)->key_hid(0xE0, true);
        (*backend)->key_hid(0x28, true);
        // Waits for the five expected lines before the backend is destroyed, with a generous limit
        // so that a failure ends the test instead of hanging it.
        const auto until = Clock::now() + 60s;
        while (Clock::now() < until) {
            {
                std::lock_guard lock(w.mutex);
                if (w.lines.size() >= 5) break;
            }
            std::this_thread::sleep_for(5ms);
        }
    }
    // The writer has finished with the backend gone, so the lines are read without the lock.
    EXPECT_EQ(w.lines, (std::vector<std::string>{"input keyevent 4", "input keyevent 3", "input keyevent 187",
                                                 "input keyevent 66", "input keyevent 66"}));
    EXPECT_EQ(w.sinks, 2);
}

// A device that stops taking lines costs at most the queue's bound; a drag is thinned, not cut, and
// its end is never lost.
TEST(AdbInput, TheLineQueueIsBoundedWhileTheShellStalls) {
    Written w;
    w.stall = true;  // the writer waits before its shell starts, so nothing leaves the queue
    auto now = Clock::time_point{};
    auto backend = AdbInputBackend::with_writer("R58M", factory(w), Translator([&] { return now; }));
    ASSERT_TRUE(backend);
    auto& b = **backend;
    b.set_frame_size(32767, 32767);
    // Fills all but one slot with keys, leaving a single place for the whole drag.
    for (std::size_t i = 0; i + 1 < LineQueue::kCapacity; ++i)
        b.key(29, true);
    b.touch(0, 7, 0, 0);
    // A hundred moves, 60 ms apart so that time alone would let them all be written. With one slot
    // left, the segments merge into a single queued swipe.
    for (std::uint16_t y = 20; y <= 2000; y += 20) {
        now += 60ms;
        b.touch(2, 7, 0, y);
    }
    b.touch(1, 7, 0, 2000);
    // The queue is full and a key cannot be merged, so this one is dropped; it accounts for the
    // count of 1 below and is absent from the written lines.
    b.key(30, true);
    EXPECT_EQ(b.queue().size(), LineQueue::kCapacity);
    EXPECT_EQ(b.queue().dropped(), 1u);
    // Release must come before the reset: the queued lines cannot be written while the writer is
    // held in the factory.
    w.release();
    backend->reset();
    // The keys that fit, then the whole drag as one swipe: thinned, not cut.
    ASSERT_EQ(w.lines.size(), LineQueue::kCapacity);
    EXPECT_EQ(w.lines[LineQueue::kCapacity - 2], "input keyevent 29");
    EXPECT_EQ(w.lines.back(), "input swipe 0 0 0 2000 50");
}

// Pixels scale to 0..32767 and are clamped at both ends. The middle of 1080 is 16383.5, which
// rounds up to 16384. A dimension of zero has no scale and gives no value.
TEST(MobileInput, NormalisesPixels) {
    EXPECT_EQ(px_to_norm(-5, 1080), 0);
    EXPECT_EQ(px_to_norm(1080, 1080), 32767);
    EXPECT_EQ(px_to_norm(5000, 1080), 32767);
    EXPECT_EQ(px_to_norm(540, 1080), 16384);
    EXPECT_FALSE(px_to_norm(10, 0));
}

// What the worker calls, in order.
class RecordingBackend final : public MobileInputBackend {
public:
    explicit RecordingBackend(std::shared_ptr<Written> w) : w_(std::move(w)) {}
    void touch(std::uint8_t phase, std::uint32_t id, std::uint16_t x, std::uint16_t y) override {
        note("touch " + std::to_string(phase) + " " + std::to_string(id) + " " + std::to_string(x) + " " +
             std::to_string(y));
    }
    void key(std::uint32_t code, bool pressed) override {
        note("key " + std::to_string(code) + (pressed ? " down" : " up"));
    }
    void text(const std::string& t) override { note("text " + t); }
    void set_frame_size(std::uint32_t w, std::uint32_t h) override {
        note("size " + std::to_string(w) + "x" + std::to_string(h));
    }

private:
    // While stall is set, the worker blocks here inside its first backend call, so later commands
    // pile up in the queue.
    void note(std::string s) {
        std::unique_lock lock(w_->mutex);
        w_->cv.wait(lock, [&] { return !w_->stall; });
        w_->lines.push_back(std::move(s));
        w_->cv.notify_all();
    }
    std::shared_ptr<Written> w_;
};

// Encodes the events one after another into a single buffer, the way one Input command carries
// several.
std::vector<std::uint8_t> payload(std::initializer_list<common::InputVariant> events) {
    std::vector<std::uint8_t> out;
    for (const auto& e : events)
        common::InputEvent{e}.encode(out);
    return out;
}

TEST(MobileInput, MouseBecomesTouchAndTheFrameSizeIsAppliedOnce) {
    namespace in = common::input;
    auto w = std::make_shared<Written>();
    // The size lives in a shared atomic that the test changes while the worker runs; it starts
    // with a width but no height.
    auto size = std::make_shared<FrameSize>(pack_frame_size(1080, 0));
    auto synced = [&](std::size_t n) {
        const auto until = Clock::now() + 60s;
        while (Clock::now() < until) {
            {
                std::lock_guard lock(w->mutex);
                if (w->lines.size() >= n) return true;
            }
            std::this_thread::sleep_for(5ms);
        }
        return false;
    };
    {
        auto input = MobileInput::spawn(std::make_unique<RecordingBackend>(w), size, "test");
        ASSERT_TRUE(input);
        auto& m = **input;
        // Half a size is no size: no pointer, so no touch.
        m.send(mobile_command::Input{
            payload({in::MouseButtonHere{common::MouseButton::Left, true},
                     in::MouseButton{common::MouseButton::Left, true, 540, 10}, in::Text{"sync"}})});
        // The worker must finish the first batch before the size is stored. Otherwise it could see
        // the full size while handling the press at 540,10 and record a touch the test does not
        // expect.
        ASSERT_TRUE(synced(1));
        size->store(pack_frame_size(1080, 2400));
        // The left press at 540,1200 becomes a touch at 16384,16384, and the right button gives
        // nothing. The move adds no touch of its own here, but it sets where the release lands,
        // since that event carries no position: 1080,2400 is 32767,32767. HID 0x29 is Escape and
        // arrives as Back, 4.
        m.send(mobile_command::Input{
            payload({in::MouseButton{common::MouseButton::Left, true, 540, 1200},
                     in::MouseButton{common::MouseButton::Right, true, 0, 0}, in::MouseMove{1080, 2400},
                     in::MouseButtonHere{common::MouseButton::Left, false}, in::KeyHid{0x29, true},
                     in::Text{"hi"}})});
        m.send(mobile_command::Text{"clip"});
    }
    EXPECT_EQ(w->lines,
              (std::vector<std::string>{"text sync", "size 1080x2400", "touch 0 0 16384 16384",
                                        "touch 1 0 32767 32767", "key 4 down", "text hi", "text clip"}));
}

TEST(MobileInput, TheQueueIsBoundedAndEveryGestureEnds) {
    namespace in = common::input;
    auto w = std::make_shared<Written>();
    w->stall = true;
    // No frame size is needed here: touch events already carry normalised coordinates and are
    // recorded unchanged.
    auto input =
        MobileInput::spawn(std::make_unique<RecordingBackend>(w), std::make_shared<FrameSize>(0), "test");
    ASSERT_TRUE(input);
    auto& m = **input;
    m.send(mobile_command::Input{payload({in::Touch{common::TouchAction::Down, 1, 0, 0}})});
    // Moves of the same finger replace one another in the queue, so 3000 of them do not use it up.
    for (std::uint16_t i = 0; i < 3000; ++i)
        m.send(mobile_command::Input{payload({in::Touch{common::TouchAction::Move, 1, i, i}})});
    m.send(mobile_command::Input{payload({in::Touch{common::TouchAction::Down, 2, 0, 0}})});
    // Texts cannot replace one another, so these overrun the bound and some are dropped.
    for (std::uint16_t i = 0; i < 3000; ++i)
        m.send(mobile_command::Text{"x"});
    // The lift is accepted even though the queue is full, which is why the size may reach one more
    // than the capacity. Losing it would leave the finger pressed on the device.
    m.send(mobile_command::Input{payload({in::Touch{common::TouchAction::Up, 1, 2999, 2999}})});
    EXPECT_LE(m.queue().size(), MobileQueue::kCapacity + 1);
    EXPECT_GT(m.queue().dropped(), 0u);
    {
        std::lock_guard lock(w->mutex);
        w->stall = false;
    }
    w->cv.notify_all();
    // Destroying the input lets the worker run through what is queued, after which the lines can
    // be read without the lock.
    input->reset();
    ASSERT_GE(w->lines.size(), 3u);
    EXPECT_EQ(w->lines.front(), "touch 0 1 0 0");
    EXPECT_EQ(w->lines.back(), "touch 1 1 2999 2999");
    // One more than the queue's own limit, for the command the worker had already taken out when
    // it stalled.
    EXPECT_LE(w->lines.size(), MobileQueue::kCapacity + 2);
    // The newest move replaced a queued one (where the worker freed a slot, a text may follow it).
    EXPECT_NE(std::find(w->lines.begin(), w->lines.end(), "touch 2 1 2999 2999"), w->lines.end());
}

}  // namespace
}  // namespace quarn::screen::server::android
