#include "ui/platform/render_thread.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>

namespace quarn::ui::platform {
namespace {

constexpr WindowHandle kHoldWindow = 99;

// Renders nothing, records which list (by its first command's colour) each window drew, and can
// hold the render thread inside a render call so that the test stages the next batch.
struct Recorder {
    std::mutex mu;
    std::condition_variable cv;
    std::vector<std::pair<WindowHandle, std::uint32_t>> renders;
    bool hold = false;
    bool holding = false;
};

class FakeRenderer final : public WindowRenderer {
public:
    FakeRenderer(WindowHandle w, Recorder& r) : window_(w), rec_(r) {}
    void resize(std::int32_t, std::int32_t, float) override {}
    void render(const std::vector<DrawCommand>& commands, std::int32_t, std::int32_t, bool) override {
        std::unique_lock lock(rec_.mu);
        const auto* fill = commands.empty() ? nullptr : std::get_if<cmd::FillRect>(&commands.front());
        rec_.renders.emplace_back(window_, fill ? fill->color.value : 0);
        if (window_ != kHoldWindow) return;
        rec_.holding = true;
        rec_.cv.notify_all();
        rec_.cv.wait(lock, [&] { return !rec_.hold; });
        rec_.holding = false;
    }

private:
    WindowHandle window_;
    Recorder& rec_;
};

std::vector<DrawCommand> list(std::uint32_t tag) {
    return {cmd::FillRect{Color{tag}, Rect{0, 0, 1, 1}}};
}

class RenderThreadTest : public ::testing::Test {
protected:
    RenderThreadTest()
        : thread_([this](WindowHandle w, SDL_Window*, float, std::int32_t, std::int32_t) {
              return std::make_unique<FakeRenderer>(w, rec_);
          }) {}

    // Makes the render thread sit inside a render of window 99 until release_hold().
    void hold_thread() {
        {
            std::lock_guard lock(rec_.mu);
            rec_.hold = true;
        }
        thread_.add_window(kHoldWindow, nullptr, 1.0f, 10, 10);
        ASSERT_TRUE(thread_.submit_frame(kHoldWindow, 10, 10, list(0)));
        std::unique_lock lock(rec_.mu);
        rec_.cv.wait(lock, [&] { return rec_.holding; });
        rec_.renders.clear();
        lock.unlock();
    }
    void release_hold() {
        std::lock_guard lock(rec_.mu);
        rec_.hold = false;
        rec_.cv.notify_all();
    }
    // Every earlier message handled and its batch rendered: a release is answered while its batch is
    // applied, so the second round trip can only be answered once the first batch has finished.
    void settle() {
        thread_.release_window_sync(12345);
        thread_.release_window_sync(12345);
    }
    std::vector<std::pair<WindowHandle, std::uint32_t>> renders() {
        std::lock_guard lock(rec_.mu);
        return rec_.renders;
    }

    Recorder rec_;
    RenderThread thread_;
};

TEST_F(RenderThreadTest, OnlyTheNewestFrameOfAWindowInABatchIsRendered) {
    thread_.add_window(1, nullptr, 1.0f, 10, 10);
    hold_thread();
    EXPECT_TRUE(thread_.submit_frame(1, 10, 10, list(0xA)));
    EXPECT_TRUE(thread_.submit_frame(1, 10, 10, list(0xB)));
    release_hold();
    settle();
    EXPECT_EQ(renders(), (std::vector<std::pair<WindowHandle, std::uint32_t>>{{1, 0xB}}));
}

TEST_F(RenderThreadTest, ReleasedWindowsDrawNothingAndSyncWaitersAreAnswered) {
    thread_.add_window(1, nullptr, 1.0f, 10, 10);
    thread_.add_window(2, nullptr, 1.0f, 10, 10);
    hold_thread();
    EXPECT_TRUE(thread_.submit_frame(1, 10, 10, list(0xA)));
    auto release = std::async(std::launch::async, [&] { thread_.release_window_sync(1); });
    // A synchronous frame for a window released earlier in the same batch is answered unrendered.
    auto sync = std::async(std::launch::async, [&] {
        FORCE_SYNC_FRAMES = true;
        thread_.submit_frame(1, 10, 10, list(0xC));
    });
    // Wait until both blocking sends are queued behind the held render.
    while (thread_.queued() < 3)
        std::this_thread::yield();
    EXPECT_TRUE(thread_.submit_frame(2, 10, 10, list(0xD)));
    release_hold();
    release.get();
    sync.get();
    settle();
    for (auto& [w, tag] : renders())
        EXPECT_NE(w, 1u) << "released window rendered list " << tag;
}

TEST_F(RenderThreadTest, ZeroSizedAndUnknownWindowsAreIgnored) {
    EXPECT_TRUE(thread_.submit_frame(7, 10, 10, list(1)));
    thread_.add_window(3, nullptr, 1.0f, 10, 10);
    EXPECT_TRUE(thread_.submit_frame(3, 0, 10, list(2)));
    settle();
    EXPECT_TRUE(renders().empty());
}

TEST_F(RenderThreadTest, VideoFrameRedrawsWindowsThatShowItOnceUnlessTheyHaveANewFrame) {
    thread_.add_window(1, nullptr, 1.0f, 10, 10);
    thread_.add_window(2, nullptr, 1.0f, 10, 10);
    std::vector<DrawCommand> with_video = list(0x11);
    with_video.push_back(cmd::DrawNv12Frame{Rect{0, 0, 5, 5}, FrameKey{7, 8}});
    std::vector<DrawCommand> with_video2 = list(0x22);
    with_video2.push_back(cmd::DrawNv12Frame{Rect{0, 0, 5, 5}, FrameKey{7, 8}});
    thread_.submit_frame(1, 10, 10, with_video);
    thread_.submit_frame(2, 10, 10, with_video2);
    settle();
    hold_thread();
    thread_.notify_nv12_frame(FrameKey{7, 8});
    thread_.notify_nv12_frame(FrameKey{9, 9});  // shown nowhere
    thread_.submit_frame(2, 10, 10, list(0x33));
    release_hold();
    settle();
    auto r = renders();
    std::sort(r.begin(), r.end());
    EXPECT_EQ(r, (std::vector<std::pair<WindowHandle, std::uint32_t>>{{1, 0x11}, {2, 0x33}}));
}

TEST_F(RenderThreadTest, ANewerFrameReplacesTheWaitingOneAndAFullQueueDropsWithoutBlocking) {
    constexpr WindowHandle kWindows = RenderThread::kCapacity + 1;
    for (WindowHandle w = 1; w <= kWindows; ++w)
        thread_.add_window(w, nullptr, 1.0f, 10, 10);
    settle();
    hold_thread();
    // A window painting faster than the thread draws keeps one frame waiting, the newest.
    for (std::uint32_t i = 1; i <= 2 * RenderThread::kCapacity; ++i)
        EXPECT_TRUE(thread_.submit_frame(1, 10, 10, list(i)));
    EXPECT_EQ(thread_.queued(), 1u);
    for (WindowHandle w = 2; w < kWindows; ++w)
        EXPECT_TRUE(thread_.submit_frame(w, 10, 10, list(0x100 + w)));
    EXPECT_FALSE(thread_.submit_frame(kWindows, 10, 10, list(0x100 + kWindows)));
    EXPECT_TRUE(thread_.submit_frame(1, 10, 10, list(0xFF)));
    release_hold();
    settle();
    auto r = renders();
    std::sort(r.begin(), r.end());
    std::vector<std::pair<WindowHandle, std::uint32_t>> expected{{1, 0xFF}};
    for (WindowHandle w = 2; w < kWindows; ++w)
        expected.emplace_back(w, 0x100 + w);
    EXPECT_EQ(r, expected);
}

TEST_F(RenderThreadTest, AFrameQueuedBeforeAReleaseIsNotReplacedByOneAfterIt) {
    thread_.add_window(1, nullptr, 1.0f, 10, 10);
    settle();
    hold_thread();
    EXPECT_TRUE(thread_.submit_frame(1, 10, 10, list(0xA)));
    auto release = std::async(std::launch::async, [&] { thread_.release_window_sync(1); });
    while (thread_.queued() < 2)
        std::this_thread::yield();
    thread_.add_window(1, nullptr, 1.0f, 10, 10);
    EXPECT_TRUE(thread_.submit_frame(1, 10, 10, list(0xB)));
    EXPECT_EQ(thread_.queued(), 4u);
    release_hold();
    release.get();
    settle();
    EXPECT_EQ(renders(), (std::vector<std::pair<WindowHandle, std::uint32_t>>{{1, 0xB}}));
}

// A resize paints the window at once, synchronously. A frame of the former size still waiting when it
// comes is older: drawn after it, that frame would stay on screen until the next paint.
TEST_F(RenderThreadTest, AFrameWaitingBeforeASynchronousOneIsNotDrawnAfterIt) {
    thread_.add_window(1, nullptr, 1.0f, 10, 10);
    settle();
    hold_thread();
    EXPECT_TRUE(thread_.submit_frame(1, 10, 10, list(0xA)));
    auto sync = std::async(std::launch::async, [&] {
        FORCE_SYNC_FRAMES = true;
        thread_.submit_frame(1, 20, 20, list(0xB));
    });
    while (thread_.queued() < 2)
        std::this_thread::yield();
    thread_.add_window(2, nullptr, 1.0f, 10, 10);  // another window's frame is drawn as before
    EXPECT_TRUE(thread_.submit_frame(2, 10, 10, list(0xC)));
    release_hold();
    sync.get();
    settle();
    EXPECT_EQ(renders(), (std::vector<std::pair<WindowHandle, std::uint32_t>>{{1, 0xB}, {2, 0xC}}));

    // A frame after the synchronous one is newer, even where it took the older one's place in the queue.
    hold_thread();
    EXPECT_TRUE(thread_.submit_frame(1, 10, 10, list(0xD)));
    sync = std::async(std::launch::async, [&] {
        FORCE_SYNC_FRAMES = true;
        thread_.submit_frame(1, 20, 20, list(0xE));
    });
    while (thread_.queued() < 2)
        std::this_thread::yield();
    EXPECT_TRUE(thread_.submit_frame(1, 20, 20, list(0xF)));
    release_hold();
    sync.get();
    settle();
    EXPECT_EQ(renders(), (std::vector<std::pair<WindowHandle, std::uint32_t>>{{1, 0xE}, {1, 0xF}}));
}

TEST_F(RenderThreadTest, ShutdownAnswersAndLaterCallsReturn) {
    thread_.add_window(1, nullptr, 1.0f, 10, 10);
    thread_.shutdown();
    EXPECT_FALSE(thread_.submit_frame(1, 10, 10, list(1)));
    thread_.release_window_sync(1);  // must not hang
    FORCE_SYNC_FRAMES = true;
    thread_.submit_frame(1, 10, 10, list(2));  // must not hang either
    FORCE_SYNC_FRAMES = false;
    EXPECT_TRUE(renders().empty());
}

}  // namespace
}  // namespace quarn::ui::platform
