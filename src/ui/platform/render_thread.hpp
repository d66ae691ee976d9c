#pragma once
// The render thread: owns every window's GL state and replays the command lists the UI thread hands
// over. Frames are offered without blocking and coalesced (only a window's newest frame in a batch is
// drawn); during a live resize the UI thread switches to synchronous frames.

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <variant>
#include <vector>

#include "ui/draw_command.hpp"

struct SDL_Window;

namespace quarn::ui::platform {

// A window's native handle (the X11 window id) as the render thread knows it: compared, hashed and
// printed in hexadecimal only.
using WindowHandle = std::uint64_t;

// Draws command lists into one window. Lives on the render thread only.
class WindowRenderer {
public:
    virtual ~WindowRenderer() = default;
    virtual void resize(std::int32_t width, std::int32_t height, float scale) = 0;
    // Renders one list; with `wait` set, returns only once the frame is on screen.
    virtual void render(const std::vector<DrawCommand>& commands, std::int32_t width, std::int32_t height,
                        bool wait) = 0;
    // The window lost its pixels (uncovered, shown again): the next frame is drawn and shown whole.
    virtual void invalidate() {}
};

// Makes a window's renderer at its first frame; null when it cannot be made (tried again next frame).
using RendererFactory = std::function<std::unique_ptr<WindowRenderer>(
    WindowHandle, SDL_Window*, float scale, std::int32_t width, std::int32_t height)>;

// One-shot reply; dropping it unanswered also releases the waiter.
class Reply {
public:
    Reply() = default;
    ~Reply() { answer(); }
    Reply(const Reply&) = delete;
    Reply& operator=(const Reply&) = delete;
    void answer() {
        if (!done_) {
            done_ = true;
            promise_.set_value();
        }
    }
    std::future<void> future() { return promise_.get_future(); }

private:
    std::promise<void> promise_;
    bool done_ = false;
};
using ReplyPtr = std::shared_ptr<Reply>;

namespace render_message {
struct AddWindow {
    WindowHandle window = 0;
    SDL_Window* sdl_window = nullptr;
    float scale = 1.0f;
    std::int32_t width = 0, height = 0;
};
struct Resize {
    WindowHandle window = 0;
    float scale = 1.0f;
    std::int32_t width = 0, height = 0;
};
// `sequence` numbers the frames in the order they were submitted (for the latency probes).
struct Frame {
    std::vector<DrawCommand> commands;
    WindowHandle window = 0;
    std::int32_t width = 0, height = 0;
    std::uint64_t sequence = 0;
};
struct FrameSync {
    ReplyPtr reply;
    std::vector<DrawCommand> commands;
    WindowHandle window = 0;
    std::int32_t width = 0, height = 0;
    std::uint64_t sequence = 0;
};
struct ReleaseWindowSync {
    ReplyPtr reply;
    WindowHandle window = 0;
};
struct Invalidate {
    WindowHandle window = 0;
};
struct Nv12FrameReady {
    FrameKey key;
};
struct Shutdown {
    ReplyPtr reply;
};
}  // namespace render_message

using RenderMessage = std::variant<render_message::AddWindow, render_message::Resize, render_message::Frame,
                                   render_message::FrameSync, render_message::ReleaseWindowSync,
                                   render_message::Invalidate, render_message::Nv12FrameReady, render_message::Shutdown>;

// Set on the UI thread around the paint it makes during a resize: frames are then rendered before
// `submit_frame` returns.
extern thread_local bool FORCE_SYNC_FRAMES;

class RenderThread {
public:
    static constexpr std::size_t kCapacity = 8;

    // The process-wide render thread (GL renderers), started on first use.
    static RenderThread& global();
    static bool started();

    // A render thread of its own (the global one uses the GL renderer factory).
    explicit RenderThread(RendererFactory factory, std::size_t capacity = kCapacity);
    ~RenderThread();
    RenderThread(const RenderThread&) = delete;
    RenderThread& operator=(const RenderThread&) = delete;

    void add_window(WindowHandle window, SDL_Window* sdl_window, float scale, std::int32_t width,
                    std::int32_t height);
    void resize_layer(WindowHandle window, std::int32_t width, std::int32_t height, float scale);
    // Synchronous while FORCE_SYNC_FRAMES is set on the calling thread, otherwise a non-blocking offer:
    // it replaces the window's frame still waiting, or is dropped when the queue is full. Returns whether
    // the frame was queued.
    bool submit_frame(WindowHandle window, std::int32_t width, std::int32_t height,
                      std::vector<DrawCommand> commands);
    // Blocks until the window's render state is gone.
    void release_window_sync(WindowHandle window);
    // Non-blocking: dropped when the queue is full.
    void notify_nv12_frame(FrameKey key);
    // The window's next frame is drawn and presented whole. Blocks while the queue is full.
    void invalidate(WindowHandle window);
    // Releases every window and stops the thread; later calls return at once.
    void shutdown();
    // Messages waiting for the thread (for tests that stage a batch).
    std::size_t queued() const;
    bool is_stopped() const;

private:
    void send(RenderMessage msg);
    bool try_send(RenderMessage& msg);
    void run();

    RendererFactory factory_;
    std::size_t capacity_;
    mutable std::mutex mu_;
    std::condition_variable not_empty_, not_full_;
    std::deque<RenderMessage> queue_;
    bool stopped_ = false;
    std::uint64_t sequence_ = 0;  // frames submitted; guarded by mu_
    std::thread thread_;
};

}  // namespace quarn::ui::platform
