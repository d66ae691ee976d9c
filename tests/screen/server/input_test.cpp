// The desktop input injector with a recording back-end (coalescing, keys and buttons held per viewer,
// hostile input, the bounded queue, the back-end's cool-down, the mapping), and the XTest back-end
// under a private Xvfb.

#include <gtest/gtest.h>
#include <xcb/xcb.h>

#include <cstdlib>
#include <limits>
#include <mutex>
#include <thread>

#include "common/test_deadline.hpp"
#include "screen/server/input/injector.hpp"
#include "screen/server/input/keys.hpp"
#include "screen/server/input/loopback.hpp"
#include "screen/server/platform/x11_input.hpp"
#include "xvfb_fixture.hpp"

namespace in = quarn::screen::server::input;
namespace plat = quarn::screen::server::platform;
namespace cm = quarn::screen::common;
namespace ev = quarn::screen::common::input;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

// Outlives the back-end that writes to it, so lines logged while a worker shuts down can still be
// read. The lock is needed once the worker runs on a thread of its own.
struct Journal {
    std::mutex mutex;
    std::vector<std::string> lines;
    // Returns and empties in one locked step, so each check sees just what was injected since the
    // previous one.
    std::vector<std::string> take() {
        std::lock_guard lock(mutex);
        return std::exchange(lines, {});
    }
    void add(std::string line) {
        std::lock_guard lock(mutex);
        lines.push_back(std::move(line));
    }
};

// Turns each back-end call into one line of text and reports success, so a test can compare the
// exact order of what was injected.
class Recorder final : public in::Backend {
public:
    explicit Recorder(std::shared_ptr<Journal> j) : j_(std::move(j)) {}
    in::Result move_to(std::int32_t x, std::int32_t y) override { return log("to " + xy(x, y)); }
    in::Result move_by(std::int32_t dx, std::int32_t dy) override { return log("by " + xy(dx, dy)); }
    in::Result button(cm::MouseButton b, bool pressed) override {
        return log(std::string(cm::to_string(b)) + (pressed ? " down" : " up"));
    }
    in::Result scroll(std::int16_t dx, std::int16_t dy) override { return log("scroll " + xy(dx, dy)); }
    in::Result key(std::uint32_t usage, bool pressed) override {
        return log("key " + in::hid_text(usage) + (pressed ? " down" : " up"));
    }
    // Logs the length in bytes and not the text, which can be 65536 control characters here.
    in::Result type_text(const std::string& text) override {
        return log("text " + std::to_string(text.size()));
    }
    std::pair<std::uint32_t, std::uint32_t> screen_size() override { return {1000, 500}; }

private:
    static std::string xy(std::int64_t x, std::int64_t y) {
        return std::to_string(x) + " " + std::to_string(y);
    }
    in::Result log(std::string line) {
        j_->add(std::move(line));
        return {};
    }
    std::shared_ptr<Journal> j_;
};

// Each call makes a new Recorder, but all of them write to the same journal.
in::BackendFactory recording(const std::shared_ptr<Journal>& j) {
    return [j]() -> quarn::expected<std::unique_ptr<in::Backend>, std::string> {
        return std::unique_ptr<in::Backend>(std::make_unique<Recorder>(j));
    };
}

const in::Viewer kA{*cm::token::IpAddress::parse("10.0.0.2"), 5000};
const in::Viewer kB{*cm::token::IpAddress::parse("10.0.0.3"), 5000};

in::Command events(const in::Viewer& viewer, std::vector<cm::InputVariant> list) {
    in::command::Events c{viewer, 1, {}};
    for (auto& e : list)
        c.events.push_back(cm::InputEvent{std::move(e)});
    return c;
}

// One batch: the commands, then the end of the batch.
void batch(in::Worker& w, std::vector<in::Command> commands) {
    for (auto& c : commands)
        w.handle(c);
    // Motion and scrolling are held back for merging; without this call a move at the end of a
    // batch would stay pending.
    w.flush_pending();
}

using Lines = std::vector<std::string>;

}  // namespace

// A run of moves costs one injection. A key first flushes the pending motion, since it has to take
// effect where the pointer stood when it was pressed.
TEST(InputInjector, MotionAndScrollCoalesceWithinABatchAndGoOutBeforeTheNextEvent) {
    auto j = std::make_shared<Journal>();
    in::Worker w(recording(j), in::Rect{});
    batch(w,
          {events(kA, {ev::MouseMoveRelative{10, 0}, ev::MouseMoveRelative{5, -3}, ev::KeyHid{0x04, true}})});
    // 10 + 5 and 0 - 3 make one step.
    EXPECT_EQ(j->take(), (Lines{"by 15 -3", "key 0x04 down"}));
    // A lone move goes out at the end of its batch; scrolling adds up; absolute moves keep the last.
    batch(w, {events(kA, {ev::MouseMove{1, 2}, ev::MouseMove{30, 40}}),
              events(kA, {ev::MouseScroll{0, 2}, ev::MouseScroll{1, 3}})});
    // The two scrolls come in separate commands of the same batch and still merge: 0 + 1 and 2 +
    // 3.
    EXPECT_EQ(j->take(), (Lines{"to 30 40", "scroll 1 5"}));
    // Relative moves saturate instead of wrapping.
    const auto lo = std::numeric_limits<std::int32_t>::min();
    batch(w, {events(kA, {ev::MouseMoveRelative{lo, 0}, ev::MouseMoveRelative{lo, 0}})});
    // The sum of two INT32_MIN steps stays at INT32_MIN; wrapping would have turned it into 0 and
    // lost the motion.
    EXPECT_EQ(j->take(), (Lines{"by " + std::to_string(lo) + " 0"}));
}

// Holders are tracked for each key. The second viewer's press of a key already down is not
// injected, and a viewer's departure releases only keys that no one else holds.
TEST(InputInjector, KeysHeldByTwoViewersAreReleasedOnlyWhenNoViewerHoldsThem) {
    auto j = std::make_shared<Journal>();
    in::Worker w(recording(j), in::Rect{});
    batch(w, {events(kA, {ev::KeyHid{0xE1, true}}),
              events(kB, {ev::KeyHid{0xE1, true}, ev::KeyHid{0x04, true}})});
    EXPECT_EQ(j->take(), (Lines{"key 0xE1 down", "key 0x04 down"}));
    // B leaves without sending any key-up. Its own key 0x04 is released, while 0xE1 stays down for
    // A.
    in::Command gone_b = in::command::ViewerGone{kB};
    batch(w, {std::move(gone_b)});
    EXPECT_EQ(j->take(), (Lines{"key 0x04 up"}));
    EXPECT_EQ(w.tracked_keys(), (std::set<std::uint32_t>{0xE1}));
    in::Command gone_a = in::command::ViewerGone{kA};
    batch(w, {std::move(gone_a)});
    EXPECT_EQ(j->take(), (Lines{"key 0xE1 up"}));
    EXPECT_TRUE(w.tracked_keys().empty());
}

// A repeat from the viewer that already holds the key passes through as auto-repeat, unlike a
// press by a second viewer. The second key-up finds no holder and is dropped.
TEST(InputInjector, ARepeatedKeyDownIsInjectedAgainAndReleasedOnce) {
    auto j = std::make_shared<Journal>();
    in::Worker w(recording(j), in::Rect{});
    batch(w, {events(kA, {ev::KeyHid{0x05, true}, ev::KeyHid{0x05, true}, ev::KeyHid{0x05, false},
                          ev::KeyHid{0x05, false}})});
    EXPECT_EQ(j->take(), (Lines{"key 0x05 down", "key 0x05 down", "key 0x05 up"}));
}

TEST(InputInjector, ButtonsHeldByTwoViewersAndReleaseOnLeaveAndStop) {
    auto j = std::make_shared<Journal>();
    {
        // The inner block ends the worker's life before the last check, because its destructor is
        // what releases the things still held.
        in::Worker w(recording(j), in::Rect{});
        batch(w, {events(kA, {ev::MouseButtonHere{cm::MouseButton::Left, true}}),
                  events(kB, {ev::MouseButtonHere{cm::MouseButton::Left, true},
                              ev::MouseButtonHere{cm::MouseButton::Right, true}})});
        j->take();
        in::Command gone_a = in::command::ViewerGone{kA};
        batch(w, {std::move(gone_a)});
        EXPECT_EQ(j->take(), Lines{});  // B still holds the left button
        batch(w, {events(kB, {ev::KeyHid{0xE0, true}})});
        j->take();
    }
    // The worker ends: buttons first, then keys.
    EXPECT_EQ(j->take(), (Lines{"Left up", "Right up", "key 0xE0 up"}));
}

// Hostile input through the decoder and the worker: each is refused or clamped, nothing stays down.
TEST(InputInjector, HostileInputIsRefusedOrClampedAndLeavesNothingDown) {
    auto j = std::make_shared<Journal>();
    in::Rect rect;
    rect.width = 640;
    rect.height = 480;
    // A shifted origin makes visible whether the captured area's offset is added to the clamped
    // position.
    rect.origin_x = 100;
    in::Worker w(recording(j), rect);
    // An unknown kind decodes to nothing.
    EXPECT_TRUE(cm::InputEvent::decode_all(std::vector<std::uint8_t>{0xEE, 1, 2, 3}).empty());
    // Usages from 0 to 299, well beyond the mapped range, as a peer could claim to hold them all
    // at once.
    std::vector<std::uint32_t> many;
    for (std::uint32_t u = 0; u < 300; ++u)
        many.push_back(u);
    struct Case {
        const char* name;
        std::vector<cm::InputVariant> in;
        Lines out;
    };
    // 40000 is clamped to 32767, the full width, so x = 100 + 640 = 740. The centre gives 16384 *
    // 640 / 32767 = 320, plus 100 is 420, and y = 240. The worker passes control characters on
    // unchanged and leaves them to the back-end.
    const std::vector<Case> cases = {
        {"usage 0x32 is no key", {ev::KeyHid{0x32, true}, ev::KeyHid{0x32, false}}, {}},
        {"normalised x over 32767", {ev::MouseMoveNormalized{40000, 0}}, {"to 740 0"}},
        {"normalised centre", {ev::MouseMoveNormalized{16384, 16384}}, {"to 420 240"}},
        {"text of control characters", {ev::Text{std::string(65536, '\x01')}}, {"text 65536"}},
    };
    for (const auto& c : cases) {
        batch(w, {events(kA, c.in)});
        EXPECT_EQ(j->take(), c.out) << c.name;
    }
    // A complete key state replaces what the viewer held before. Unmapped usages in it are skipped
    // and do not spoil the rest.
    batch(w, {events(kA, {ev::CompleteKeyState{many}})});
    const auto pressed = j->take();
    EXPECT_EQ(pressed.size(), 111u);  // every mapped usage once, no 0x32
    EXPECT_EQ(std::count(pressed.begin(), pressed.end(), "key 0x32 down"), 0);
    EXPECT_EQ(pressed.back(), "key 0xE7 down");  // modifiers last
    in::Command gone = in::command::ViewerGone{kA};
    batch(w, {std::move(gone)});
    // The departure releases exactly as many keys as were pressed, so none stays stuck on the
    // desktop.
    EXPECT_EQ(j->take().size(), 111u);
    EXPECT_TRUE(w.tracked_keys().empty());
    EXPECT_EQ(w.tracked_buttons(), 0);
}

// A failed open is remembered for 5 s, so a stream of input does not hammer a display that is
// unavailable. The reason is kept for whoever asks.
TEST(InputInjector, AMissingBackendIsRetriedAfterTheCooldownAndWarmupReportsWhy) {
    int attempts = 0;
    in::Worker w(
        [&]() -> quarn::expected<std::unique_ptr<in::Backend>, std::string> {
            ++attempts;
            return quarn::unexpected(std::string("the X server has no XTEST extension"));
        },
        in::Rect{});
    const auto t0 = Clock::now();
    EXPECT_EQ(w.backend(t0), nullptr);
    // 3 s is inside the cool-down: the answer is again null, but the factory is not called. At
    // exactly 5 s it is.
    EXPECT_EQ(w.backend(t0 + 3s), nullptr);
    EXPECT_EQ(attempts, 1);
    EXPECT_EQ(w.backend(t0 + 5s), nullptr);
    EXPECT_EQ(attempts, 2);
    EXPECT_EQ(w.last_error(), "the X server has no XTEST extension");
}

// The captured display can change while a stream runs. The worker looks up its rectangle again
// through the given function, and the time since the last lookup limits how often.
TEST(InputInjector, TheMappingFollowsTheCaptureTargetAtMostOnceASecond) {
    auto j = std::make_shared<Journal>();
    in::Rect rect;
    // The worker's copy of the rectangle shares this slot, so changing the id here is seen by the
    // worker.
    rect.capture_target = std::make_shared<quarn::screen::server::capture::DisplaySlot>();
    int lookups = 0;
    in::Worker w(recording(j), rect, [&](std::uint32_t id) -> std::optional<in::Rect> {
        ++lookups;
        in::Rect r;
        r.origin_x = static_cast<std::int32_t>(id);
        r.origin_y = 7;
        r.width = 800;
        r.height = 600;
        return r;
    });
    const auto t0 = Clock::now();
    w.refresh_mapping(t0);
    EXPECT_EQ(lookups, 0);  // nothing captured yet
    rect.capture_target->id = "1920";
    w.refresh_mapping(t0);
    // Half a second after the last lookup, so this call does nothing.
    w.refresh_mapping(t0 + 500ms);
    EXPECT_EQ(lookups, 1);
    batch(w, {events(kA, {ev::MouseMove{10, 10}})});
    // The looked-up origin is added to the position: 1920 + 10 and 7 + 10.
    EXPECT_EQ(j->take(), (Lines{"to 1930 17"}));
    // An id that cannot be parsed leaves the last good mapping in place, so input keeps landing
    // where it did.
    rect.capture_target->id = "not a number";
    w.refresh_mapping(t0 + 2s);
    EXPECT_EQ(w.rect().origin_x, 1920);
}

// At its limit the queue still accepts motion that can be merged with motion queued for the same
// viewer, and it accepts departures. Anything else is refused and counted.
TEST(InputInjector, AFullQueueMergesMotionAndCountsWhatItDrops) {
    in::CommandQueue q(2);
    EXPECT_TRUE(q.push(events(kA, {ev::KeyHid{0x04, true}})));
    EXPECT_TRUE(q.push(events(kA, {ev::MouseMoveRelative{1, 1}})));
    EXPECT_TRUE(q.push(events(kA, {ev::MouseMoveRelative{2, 3}})));  // merged into the queued one
    EXPECT_FALSE(q.push(events(kA, {ev::KeyHid{0x05, true}})));
    EXPECT_FALSE(q.push(events(kB, {ev::MouseMoveRelative{2, 3}})));  // B has no queued motion
    EXPECT_EQ(q.dropped(), 2u);
    // This goes in beyond the limit of two: losing it would leave the viewer's keys down.
    EXPECT_TRUE(q.push(in::command::ViewerGone{kA}));  // a leave is never dropped
    q.try_pop();
    auto motion = q.try_pop();
    ASSERT_TRUE(motion);
    // Merging added 1 + 2 and 1 + 3 and did not lengthen the queue.
    const auto& merged = std::get<in::command::Events>(*motion).events.back();
    EXPECT_EQ(std::get<ev::MouseMoveRelative>(merged.value), (ev::MouseMoveRelative{3, 4}));

    // The payload bytes are bounded too: a flood of long texts stops at the budget and what the
    // worker takes makes room again.
    in::CommandQueue bytes(100, 3000);
    // The count passed along with the text is its size in bytes. With a budget of 3000 a second
    // 2000 would make 4000 and is refused, although the queue has room for 100 commands.
    auto text = [](std::size_t n) {
        return in::Command(in::command::Events{kA, n, {cm::InputEvent{ev::Text{std::string(n, 'x')}}}});
    };
    EXPECT_TRUE(bytes.push(text(2000)));
    EXPECT_FALSE(bytes.push(text(2000)));
    EXPECT_EQ(bytes.dropped(), 1u);
    bytes.try_pop();
    EXPECT_TRUE(bytes.push(text(2000)));
}

// Runs the whole path on a real thread: encoded bytes go in through the handle, are decoded,
// queued and handled by the worker, and end up in the journal.
TEST(InputInjector, TheWorkerThreadInjectsAnswersWarmupAndReleasesWhenStopped) {
    auto j = std::make_shared<Journal>();
    auto injector = in::InputInjector::spawn(in::Rect{}, recording(j), {});
    ASSERT_TRUE(injector);
    const auto handle = (*injector)->handle();
    // Waits for the worker to open its back-end, so a refusal would show here and not as input
    // that silently goes missing.
    const auto ack = handle.warmup(quarn::test::kDeadline);
    EXPECT_TRUE(ack.granted) << ack.message;
    std::vector<std::uint8_t> payload;
    cm::InputEvent{ev::KeyHid{0xE1, true}}.encode(payload);
    handle.send_native(kA, payload);
    const auto until = Clock::now() + quarn::test::kDeadline;
    Lines seen;
    // Sending does not wait for the injection, so the journal is polled until a line appears or
    // the time is up.
    while (seen.empty() && Clock::now() < until) {
        seen = j->take();
        std::this_thread::sleep_for(10ms);
    }
    EXPECT_EQ(seen, (Lines{"key 0xE1 down"}));
    // Destroying the injector waits for its thread, which releases the held key on the way out.
    // That is why the next line can read the journal without polling.
    injector->reset();
    EXPECT_EQ(j->take(), (Lines{"key 0xE1 up"}));
    // A handle may outlive the injector; it then answers with an error and does not wait for a
    // thread that is gone.
    EXPECT_EQ(handle.warmup(1s).message, "input worker is not running");

    auto failing =
        in::InputInjector::spawn(in::Rect{},
                                 []() -> quarn::expected<std::unique_ptr<in::Backend>, std::string> {
                                     return quarn::unexpected(std::string("cannot open X display ':99'"));
                                 },
                                 {});
    // Spawning succeeds without a usable back-end. The failure surfaces in the warm-up answer,
    // with the factory's own text.
    ASSERT_TRUE(failing);
    const auto refused = (*failing)->handle().warmup(quarn::test::kDeadline);
    EXPECT_FALSE(refused.granted);
    EXPECT_EQ(refused.message, "cannot open X display ':99'");
}

// ---- XTest -----------------------------------------------------------------------------------------

namespace {

// Asks the X server through a connection of its own, so it sees what the back-end really achieved.
// The null name selects the display from DISPLAY, and -1, -1 stands for a missing reply.
std::pair<int, int> pointer() {
    xcb_connection_t* c = xcb_connect(nullptr, nullptr);
    xcb_screen_t* s = xcb_setup_roots_iterator(xcb_get_setup(c)).data;
    auto* r = xcb_query_pointer_reply(c, xcb_query_pointer(c, s->root), nullptr);
    const std::pair<int, int> at{r ? r->root_x : -1, r ? r->root_y : -1};
    std::free(r);
    xcb_disconnect(c);
    return at;
}

// The keysyms of every keycode, as `xmodmap -pke` would list them.
std::vector<xcb_keysym_t> keymap() {
    xcb_connection_t* c = xcb_connect(nullptr, nullptr);
    const auto* setup = xcb_get_setup(c);
    auto* r = xcb_get_keyboard_mapping_reply(
        c, xcb_get_keyboard_mapping(c, setup->min_keycode, setup->max_keycode - setup->min_keycode + 1),
        nullptr);
    // The keysyms lie inside the reply, so they are copied before it is freed.
    std::vector<xcb_keysym_t> out(
        xcb_get_keyboard_mapping_keysyms(r),
        xcb_get_keyboard_mapping_keysyms(r) + xcb_get_keyboard_mapping_keysyms_length(r));
    std::free(r);
    xcb_disconnect(c);
    return out;
}

}  // namespace

// Runs against a private X server, so the real pointer and keymap of the machine are left alone.
// Where Xvfb cannot start, the test is skipped and not failed.
TEST(X11Input, PointerMovesClampAndTheSpareKeycodesAreRestoredAfterTyping) {
    quarn::test::Xvfb x("640x480x24");
    if (!x.ok()) GTEST_SKIP() << "Xvfb cannot run here";
    auto backend = plat::open_x11_input();
    ASSERT_TRUE(backend) << backend.error();
    auto& b = **backend;
    EXPECT_EQ(b.screen_size(), (std::pair<std::uint32_t, std::uint32_t>{640, 480}));
    ASSERT_TRUE(b.move_to(100, 200));
    EXPECT_EQ(pointer(), (std::pair{100, 200}));
    ASSERT_TRUE(b.move_by(-30, 5));
    EXPECT_EQ(pointer(), (std::pair{70, 205}));
    // Extreme steps must not overflow when added to the current position. They end at the screen's
    // edges, x = 0 and y = 480 - 1 = 479.
    ASSERT_TRUE(
        b.move_by(std::numeric_limits<std::int32_t>::min(), std::numeric_limits<std::int32_t>::max()));
    EXPECT_EQ(pointer(), (std::pair{0, 479}));

    // Taken before typing, as the state that has to come back.
    const auto before = keymap();
    // One character of each UTF-8 length from one to four bytes with a second of three, then
    // control characters that have nothing to show on screen.
    ASSERT_TRUE(b.type_text("a\xC3\xA9\xE2\x82\xAC\xE4\xB8\xAD\xF0\x9F\x98\x80" + std::string(1000, '\x01')));
    EXPECT_NE(keymap(), before);  // the characters US lacks went through spare keycodes
    const auto until = Clock::now() + quarn::test::kDeadline;
    while (keymap() != before && Clock::now() < until) {
        // The spare keycodes are given back from idle() and not by type_text() itself, so it has
        // to be called until the old keymap is there again.
        b.idle();
        std::this_thread::sleep_for(50ms);
    }
    EXPECT_EQ(keymap(), before);
    EXPECT_EQ(plat::keysym_of(U'\u20AC'), 0x20ACu);  // the legacy EuroSign
    // Characters without a legacy keysym use the Unicode rule: 0x01000000 plus the code point,
    // here 0x1F600.
    EXPECT_EQ(plat::keysym_of(U'\U0001F600'), 0x0101F600u);
}

// Injecting into the display that also shows the viewer's window would feed the input back into
// that window. The decision needs a loopback peer, a matching host name and the same X server;
// when the viewer's display is unknown, a loopback peer's input is dropped to be on the careful
// side.
TEST(LoopbackInput, DroppedOnlyWhereItWouldComeBackToTheViewersOwnDisplay) {
    const auto at = [](const char* ip) {
        return quarn::screen::common::server::Endpoint{*cm::token::IpAddress::parse(ip), 5000};
    };
    using V = cm::token::ViewerScreen;
    struct Row {
        const char* peer;
        // The display and host name the viewer reported, or nothing if it reported none.
        std::optional<V> viewer;
        const char* streamed;
        bool loops;
    } rows[] = {
        // Another machine's viewer is never its own display.
        {"192.0.2.9", V{":0", "desk"}, ":0", false},
        {"192.0.2.9", std::nullopt, ":0", false},
        // A viewer on this machine: only the display its window is on is dropped, in any spelling.
        {"127.0.0.1", V{":47", "desk"}, ":57", false},
        {"127.0.0.1", V{":57.0", "desk"}, ":57", true},
        {"::1", V{"unix:57", "desk"}, "localhost:57.1", true},
        {"::ffff:127.0.0.1", V{":57", "desk"}, ":57", true},
        {"127.0.0.1", V{"otherbox:57", "desk"}, ":57", false},
        // A tunnel from another host arrives from loopback with that host's name.
        {"127.0.0.1", V{":0", "laptop"}, ":0", false},
        // Without a word of where the window is, or a name that is no display, input stays dropped.
        {"127.0.0.1", std::nullopt, ":57", true},
        {"127.0.0.1", V{"wayland-0", "desk"}, ":57", true},
        {"127.0.0.1", V{":47", "desk"}, "", true},
    };
    // The last argument is the name of this machine. "laptop" differs from it, which marks a
    // tunnel, while ":57.0" and ":57" name the same server because the screen number is ignored.
    for (const auto& r : rows)
        EXPECT_EQ(in::input_loops_back(at(r.peer), r.viewer, r.streamed, "desk"), r.loops)
            << r.peer << " " << (r.viewer ? r.viewer->display + "@" + r.viewer->host : "-") << " -> "
            << r.streamed;
    // The screen suffix is cut and a foreign host is kept, so displays on different machines do
    // not compare equal. A name without a display number gives nothing.
    EXPECT_EQ(in::x_server_of(":0"), ":0");
    EXPECT_EQ(in::x_server_of("otherbox:10.0"), "otherbox:10");
    EXPECT_FALSE(in::x_server_of(":x"));
    EXPECT_FALSE(in::own_host_name().empty());
}
