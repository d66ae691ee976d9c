// The stream's cursor thread on a stand-in registry and an injected clock: positions held back under
// the hand, shapes registered once, the host's clipboard text placed locally and noted against echo,
// and the bounded queue from the events thread.

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "app/app_state/state/screen_stream/cursor_shapes.hpp"

namespace quarn::app::app_state::screen {
namespace {

using namespace std::chrono_literals;
namespace scm = quarn::screen::common;
namespace cl = quarn::screen::common::client;

// Waits on a condition under one generous deadline.
template <class F>
bool eventually(F done) {
    // This reads the real clock, not the injected one, so the wait can still time out while a test
    // holds its own clock still.
    const auto deadline = Clock::now() + 20s;
    while (Clock::now() < deadline) {
        if (done()) return true;
        std::this_thread::sleep_for(2ms);
    }
    // A last check after the deadline counts a condition that came true during the final sleep.
    return done();
}

// The cursor thread calls this sink while the test reads it, so each override takes the mutex. The
// mutex is public because tests must hold it too while they look at the vectors. Reading without
// it is sound only after the cursor thread has been joined.
class RecordingSink : public CursorSink {
public:
    struct Shape {
        std::uint64_t key;
        std::vector<std::uint8_t> rgba;
        // Only the presence of an inversion mask is kept, not its bytes.
        bool invert;
        std::int32_t hot_x, hot_y;
    };
    void store_shape(std::uint64_t key, std::vector<std::uint8_t> rgba,
                     std::optional<std::vector<std::uint8_t>> invert, std::uint32_t, std::uint32_t,
                     std::int32_t hot_x, std::int32_t hot_y) override {
        std::lock_guard lock(mutex);
        shapes.push_back({key, std::move(rgba), invert.has_value(), hot_x, hot_y});
    }
    void store_pos(std::uint64_t key, const scm::CursorPos& pos, std::int32_t hot_x,
                   std::int32_t hot_y) override {
        std::lock_guard lock(mutex);
        positions.push_back({key, pos, hot_x, hot_y});
    }
    void remove(std::uint64_t key) override {
        std::lock_guard lock(mutex);
        removed.push_back(key);
    }
    struct Pos {
        std::uint64_t key;
        scm::CursorPos pos;
        std::int32_t hot_x, hot_y;
    };
    std::mutex mutex;
    std::vector<Shape> shapes;
    std::vector<Pos> positions;
    std::vector<std::uint64_t> removed;
};

scm::CursorPos at(std::int32_t x, std::int32_t y) {
    scm::CursorPos p;
    p.x = x;
    p.y = y;
    p.visible = true;
    p.display_width = 1920;
    p.display_height = 1080;
    return p;
}

// Pixels take 4 bytes each, so the default 2 x 1 shape holds 8 bytes and a 0 x 0 shape holds none.
// The fill is constant, so two shapes of equal size differ only by hot_x.
scm::CursorImage shape(std::int16_t hot_x, std::uint16_t w = 2, std::uint16_t h = 1) {
    scm::CursorImage img;
    img.shape.width = w;
    img.shape.height = h;
    img.shape.hot_x = hot_x;
    img.shape.pixels.assign(std::size_t(w) * h * 4, 0x80);
    return img;
}

// A cursor thread on its own stream, with a clock the test moves.
struct CursorThread {
    // Shared ownership lets a test keep the sink after the fixture is gone and see what the thread
    // did on its way out.
    std::shared_ptr<RecordingSink> sink = std::make_shared<RecordingSink>();
    SharedStream stream = std::make_shared<ScreenStream>();
    std::shared_ptr<CursorEvents> events = make_cursor_events();
    std::shared_ptr<cl::EchoSuppress> echo = std::make_shared<cl::EchoSuppress>();
    StopFlag stop = std::make_shared<std::atomic<bool>>(false);
    // The count is atomic because the cursor thread reads the time while the test advances it. It
    // starts an hour past the epoch, so moments computed before now stay positive.
    std::atomic<Clock::rep> now_ticks{(Clock::time_point{} + 1h).time_since_epoch().count()};
    std::atomic<int> notices{0};
    std::mutex clip_mutex;
    std::vector<std::string> clipboard;
    std::thread thread;

    CursorThread() {
        CursorThreadArgs a;
        a.source = "display:0";
        a.events = events;
        a.stream = stream;
        a.cursors = sink;
        a.echo = echo;
        // This runs on the cursor thread, hence the lock around the vector that the tests read.
        a.set_clipboard = [this](const std::string& t) -> quarn::expected<void, std::string> {
            std::lock_guard lock(clip_mutex);
            clipboard.push_back(t);
            return {};
        };
        a.notify = [this] { ++notices; };
        a.stop = stop;
        a.now = [this] { return now(); };
        // The thread starts last, once every argument is filled in. It gets its own copy of the
        // arguments, but the callbacks inside point at this fixture, which therefore must stay
        // where it was built.
        thread = std::thread([a] { cursor_thread_loop(a); });
    }
    // The join has to finish before any member is destroyed, since the callbacks use the clock,
    // the clipboard and the notice counter. A test must also have released the sink, slot and
    // clipboard locks by now, or a thread waiting for one could never be joined.
    ~CursorThread() {
        stop->store(true);
        thread.join();
    }
    Clock::time_point now() const { return Clock::time_point(Clock::duration(now_ticks.load())); }
    void advance(Clock::duration d) { now_ticks += d.count(); }
    // The moment is taken from the injected clock, so the age of the local move changes only
    // through advance().
    void local_move_ago(Clock::duration d) {
        std::lock_guard lock(*stream->local_cursor_mutex);
        *stream->local_cursor_moved = now() - d;
    }
    // The slot is a pair with the shape first and the position second. Empty means no remote
    // position has been applied yet.
    std::optional<scm::CursorPos> slot_pos() {
        std::lock_guard lock(*stream->cursor_mutex);
        return stream->cursor->second;
    }
    // A failed assertion here ends only this helper; the calling test goes on.
    void send(cl::ClientEvent e) { ASSERT_EQ(events->send(std::move(e)), cl::SendResult::Sent); }
    // Everything sent so far has been handled: a clipboard marker sent after it came out.
    void drain() {
        // The static counter makes each marker unique, so an older one can't satisfy the wait. A
        // drain also leaves its marker in the clipboard, which tests counting entries must
        // include.
        static int n = 0;
        const std::string marker = "marker-" + std::to_string(++n);
        send(cl::event::Clipboard{marker, 0});
        ASSERT_TRUE(eventually([&] {
            std::lock_guard lock(clip_mutex);
            return !clipboard.empty() && clipboard.back() == marker;
        }));
    }
};

TEST(CursorThread, RemotePositionsWaitOutTheLocalGraceAndTheNewestWins) {
    CursorThread t;
    // The local move must be set before the positions are sent, otherwise the thread could apply
    // the first one at once.
    t.local_move_ago(50ms);
    t.send(cl::event::CursorPos{at(10, 10), 0});
    t.send(cl::event::CursorPos{at(20, 20), 0});
    t.drain();
    // The drain has shown that both positions were handled, so an empty slot means they are held
    // back and not merely late.
    EXPECT_FALSE(t.slot_pos()) << "held while the hand moves the pointer";
    // The local move is now 50 + 70 = 120 ms old.
    t.advance(70ms);  // the grace ends
    ASSERT_TRUE(eventually([&] { return t.slot_pos().has_value(); }));
    EXPECT_EQ(t.slot_pos()->x, 20);
    {
        std::lock_guard lock(*t.stream->local_cursor_mutex);
        EXPECT_FALSE(*t.stream->local_cursor_moved) << "an applied position ends the grace";
    }
    // Long after a local move a position applies at once.
    t.local_move_ago(200ms);
    t.send(cl::event::CursorPos{at(30, 40), 0});
    ASSERT_TRUE(eventually([&] { return t.slot_pos() && t.slot_pos()->x == 30; }));
    std::lock_guard lock(t.sink->mutex);
    // Three positions were sent but two reached the sink: (20, 20) replaced (10, 10) while both
    // were held, then (30, 40) was applied.
    ASSERT_EQ(t.sink->positions.size(), 2u);
    EXPECT_EQ(t.sink->positions[1].pos.y, 40);
    EXPECT_EQ(t.sink->positions[1].key, cursor_shape_key("display:0"));
}

TEST(CursorThread, ShapesRegisterOnceUntilTheyChangeAndLeaveWithTheThread) {
    const auto key = cursor_shape_key("display:0");
    std::shared_ptr<RecordingSink> sink;
    {
        CursorThread t;
        sink = t.sink;
        t.send(cl::event::CursorShape{shape(1), 0});
        t.send(cl::event::CursorShape{shape(1), 0});        // the same again: nothing new
        t.send(cl::event::CursorShape{shape(0), 0});        // another hot spot: a new shape
        t.send(cl::event::CursorShape{shape(0, 0, 0), 0});  // empty: kept in the slot, not registered
        t.drain();
        t.send(cl::event::CursorPos{at(5, 5), 0});
        ASSERT_TRUE(eventually([&] { return t.slot_pos().has_value(); }));
        // Declared after the fixture, this lock is released before the fixture's destructor joins
        // the thread, whose final remove() needs the same mutex.
        std::lock_guard lock(sink->mutex);
        ASSERT_EQ(sink->shapes.size(), 2u);
        EXPECT_EQ(sink->shapes[0].hot_x, 1);
        EXPECT_EQ(sink->shapes[1].hot_x, 0);
        EXPECT_EQ(sink->shapes[1].rgba.size(), 8u);
        EXPECT_EQ(sink->positions.back().hot_x, 0) << "the position carries the current shape's hot spot";
        std::lock_guard slot(*t.stream->cursor_mutex);
        EXPECT_EQ(t.stream->cursor->first->shape.width, 0);
        EXPECT_TRUE(sink->removed.empty());
    }
    // The thread has been joined here, so the vector can be read without the lock.
    EXPECT_EQ(sink->removed, std::vector<std::uint64_t>{key});
}

TEST(CursorThread, HostClipboardTextIsPlacedAndNotedAgainstEcho) {
    CursorThread t;
    t.send(cl::event::Clipboard{"", 0});  // empty: ignored
    t.send(cl::event::Clipboard{"from the host", 0});
    t.drain();
    std::lock_guard lock(t.clip_mutex);
    // The two entries are the host's text and the drain's marker; the empty text added none.
    ASSERT_EQ(t.clipboard.size(), 2u);
    EXPECT_EQ(t.clipboard[0], "from the host");
    const std::string marker = t.clipboard[1];
    // The last text placed is the one the watcher must not send back.
    EXPECT_TRUE(t.echo->take_echo(
        scm::hash_text(std::span(reinterpret_cast<const std::uint8_t*>(marker.data()), marker.size())),
        t.now()));
}

TEST(CursorEvents, AStalledCursorThreadCostsAtMostTheBound) {
    auto events = make_cursor_events();
    // No thread takes anything out here. Every send still succeeds, because older positions give
    // way once the queue is full.
    for (int i = 0; i < 5000; ++i)
        EXPECT_EQ(events->send(cl::event::CursorPos{at(i, i), 0}), cl::SendResult::Sent);
    EXPECT_LE(events->size(), 256u);
    // Positions make room; shapes and clipboard text are not dropped for them, but past the byte bound
    // new ones are refused.
    const std::string big(1u << 20, 'x');
    int refused = 0;
    // Eight texts of 1 MiB offer twice the 4 MiB bound, so some of them have to be refused.
    for (int i = 0; i < 8; ++i)
        if (events->send(cl::event::Clipboard{big, 0}) == cl::SendResult::Full) ++refused;
    EXPECT_GT(refused, 0);
    EXPECT_LE(events->bytes(), std::size_t{4} << 20);
}

}  // namespace
}  // namespace quarn::app::app_state::screen
