/*
 * Runs all window drawing on one thread fed by a bounded message queue. Other threads post
 * messages; run() takes the whole queue at once, lets a Batch apply window changes in order and
 * collect frames, then draws what is left. Renderers and window state belong to the render thread
 * and need no lock, while mu_ guards the queue, the stop flag and the frame counter. Callers that
 * need an outcome pass a reply and wait for it, so the render thread itself must not make such
 * calls.
 */
#include "ui/platform/render_thread.hpp"

#include <pthread.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <atomic>
#include <set>
#include <unordered_map>

#include "common/latency.hpp"
#include "ui/platform/gl_renderer.hpp"
#include "ui/platform/platform_hooks.hpp"

namespace quarn::ui::platform {

// Set per submitting thread: its submit_frame() calls then wait until the frame has been handled.
thread_local bool FORCE_SYNC_FRAMES = false;

namespace {

// Null until the first global() call.
std::atomic<RenderThread*> g_global{nullptr};

bool uses_key(const std::vector<DrawCommand>& commands, FrameKey key) {
    for (const auto& c : commands) {
        if (auto* f = std::get_if<cmd::DrawNv12Frame>(&c); f && f->key == key) return true;
    }
    return false;
}

struct WindowState {
    std::unique_ptr<WindowRenderer> renderer;
    // Kept so the window can be drawn again when only its video frame changes.
    std::vector<DrawCommand> last_commands;
    SDL_Window* sdl_window = nullptr;
    float scale = 1.0f;
    std::int32_t width = 0, height = 0;
};

// The windows' render state, owned by the render thread.
struct Windows {
    // Refers to the RenderThread's own factory_, which outlives run().
    const RendererFactory& factory;
    std::unordered_map<WindowHandle, WindowState> states;

    // Draws a frame, making the window's renderer on its first frame.
    void render(WindowHandle w, std::int32_t width, std::int32_t height,
                const std::vector<DrawCommand>& commands, bool wait, std::uint64_t sequence = 0) {
        // Submitted frames count from 1; 0 marks a redraw of old commands, which is left out of
        // the latency figures.
        if (sequence != 0 && common::latency::enabled())
            common::latency::app_frame_hop(sequence, common::latency::AppHop::Render);
        auto it = states.find(w);
        // A window that was released, or not yet added, has no state, so its late frames end here.
        if (it == states.end() || width < 1 || height < 1) return;
        WindowState& st = it->second;
        // The frame's own size wins over the last Resize, so the renderer matches the commands it
        // is about to draw; the scale stays as last set.
        if (width != st.width || height != st.height) {
            st.width = width;
            st.height = height;
            if (st.renderer) st.renderer->resize(width, height, st.scale);
        }
        if (!st.renderer) st.renderer = factory(w, st.sdl_window, st.scale, st.width, st.height);
        // When the factory yields nothing the frame is skipped, and the next one tries again
        // because the renderer is still empty.
        if (!st.renderer) return;
        st.renderer->render(commands, width, height, wait);
        if (sequence != 0 && common::latency::enabled())
            common::latency::app_frame_hop(sequence, common::latency::AppHop::Present);
    }
    void keep_last(WindowHandle w, std::vector<DrawCommand> commands) {
        auto it = states.find(w);
        if (it != states.end()) it->second.last_commands = std::move(commands);
    }
};

// One batch of messages taken in order: window changes apply at once; frames wait to be drawn, only the
// latest of each window, after the synchronous ones.
struct Batch {
    struct Pending {
        std::int32_t width, height;
        std::vector<DrawCommand> commands;
        std::uint64_t sequence = 0;
    };
    Windows& windows;
    std::unordered_map<WindowHandle, Pending> pending;
    std::vector<render_message::FrameSync> sync_frames;
    // Windows released in this batch and not added again since; their frames are refused.
    std::set<WindowHandle> released;
    std::set<WindowHandle> nv12_redraws;
    bool shutdown = false;
    ReplyPtr shutdown_reply;

    void operator()(render_message::AddWindow& m) {
        WindowState st;
        st.sdl_window = m.sdl_window;
        st.scale = m.scale;
        st.width = m.width;
        st.height = m.height;
        // Replaces any earlier state of the handle together with its renderer; the new renderer is
        // made at the first frame.
        windows.states[m.window] = std::move(st);
        // Lets frames that follow a release and a new add in the same batch through.
        released.erase(m.window);
    }
    void operator()(render_message::Resize& m) {
        if (auto it = windows.states.find(m.window); it != windows.states.end()) {
            it->second.scale = m.scale;
            it->second.width = m.width;
            it->second.height = m.height;
            if (it->second.renderer) it->second.renderer->resize(m.width, m.height, m.scale);
        }
    }
    void operator()(render_message::Frame& m) {
        // Overwrites an older waiting frame: of frames 5 and 6, only 6 stays.
        if (!released.contains(m.window))
            pending[m.window] = Pending{m.width, m.height, std::move(m.commands), m.sequence};
    }
    void operator()(render_message::FrameSync& m) {
        if (released.contains(m.window)) {
            // Answered at once, or the submitting thread would wait for a frame that is not going
            // to be drawn.
            m.reply->answer();
        } else {
            sync_frames.push_back(std::move(m));
        }
    }
    void operator()(render_message::ReleaseWindowSync& m) {
        release(m.window);
        m.reply->answer();
    }
    void operator()(render_message::Invalidate& m) {
        if (auto it = windows.states.find(m.window); it != windows.states.end() && it->second.renderer)
            it->second.renderer->invalidate();
    }
    void operator()(render_message::Nv12FrameReady& m) {
        // One key may be shown by several windows, so all are searched. Only drawn commands are
        // looked at; a frame still waiting reads the cache when it is drawn.
        for (auto& [w, st] : windows.states) {
            if (uses_key(st.last_commands, m.key)) nv12_redraws.insert(w);
        }
    }
    void operator()(render_message::Shutdown& m) {
        // Only noted here: the remaining messages are still visited, and run() acts on it
        // afterwards.
        shutdown = true;
        shutdown_reply = std::move(m.reply);
    }

    // A released window's state goes, and its waiting frames with it (their senders are answered).
    void release(WindowHandle w) {
        released.insert(w);
        // Destroys the renderer before the reply goes out, so it no longer uses the window when
        // release_window_sync() returns.
        windows.states.erase(w);
        pending.erase(w);
        for (auto it = sync_frames.begin(); it != sync_frames.end();) {
            if (it->window == w) {
                it->reply->answer();
                it = sync_frames.erase(it);
            } else {
                ++it;
            }
        }
    }

    // Whether a synchronous frame of the window in this batch is newer than frame `sequence` (one painted
    // for a resize, say, after the waiting frame of the former size).
    bool older_than_sync(WindowHandle w, std::uint64_t sequence) const {
        // With synchronous frame 8 in the batch, waiting frame 7 is skipped, while frame 9 is
        // still drawn after it. draw() moves the commands out of sync_frames but leaves the
        // entries, so the numbers remain readable.
        return std::any_of(sync_frames.begin(), sync_frames.end(), [&](const render_message::FrameSync& f) {
            return f.window == w && f.sequence > sequence;
        });
    }

    // The synchronous frames (answered once drawn), the latest frame of each window unless a synchronous
    // one is newer, then the last frame again of windows whose video frame changed and that drew nothing
    // new.
    void draw() {
        // Collected before drawing, so a window with a new frame is not drawn a second time for
        // its video.
        std::set<WindowHandle> rendered;
        for (auto& [w, p] : pending)
            rendered.insert(w);
        for (auto& f : sync_frames)
            rendered.insert(f.window);

        for (auto& f : sync_frames) {
            if (!released.contains(f.window)) {
                windows.render(f.window, f.width, f.height, f.commands, true, f.sequence);
                windows.keep_last(f.window, std::move(f.commands));
            }
            // Answered even when nothing was drawn, since the sender is blocked on it.
            f.reply->answer();
        }
        for (auto& [w, p] : pending) {
            if (released.contains(w) || older_than_sync(w, p.sequence)) continue;
            windows.render(w, p.width, p.height, p.commands, false, p.sequence);
            windows.keep_last(w, std::move(p.commands));
        }
        for (WindowHandle w : nv12_redraws) {
            if (released.contains(w) || rendered.contains(w)) continue;
            auto it = windows.states.find(w);
            if (it == windows.states.end() || it->second.last_commands.empty()) continue;
            // Taken out for the draw and put back below, so the next video frame can use the
            // commands again.
            std::vector<DrawCommand> last = std::move(it->second.last_commands);
            windows.render(w, it->second.width, it->second.height, last, false);
            if (auto again = windows.states.find(w); again != windows.states.end())
                again->second.last_commands = std::move(last);
        }
    }
};

}  // namespace

RenderThread& RenderThread::global() {
    static std::mutex mu;
    // Keeps two threads that call at the same time from each starting a render thread.
    std::lock_guard lock(mu);
    RenderThread* t = g_global.load();
    if (!t || t->is_stopped()) {
        // Never freed: a stopped thread's handle is simply replaced when the window system restarts.
        t = new RenderThread(make_gl_renderer);
        g_global.store(t);
    }
    return *t;
}

bool RenderThread::is_stopped() const {
    std::lock_guard lock(mu_);
    return stopped_;
}

bool RenderThread::started() {
    // Reads the pointer only, so asking does not start a thread.
    return g_global.load() != nullptr;
}

RenderThread::RenderThread(RendererFactory factory, std::size_t capacity)
    : factory_(std::move(factory)), capacity_(capacity) {
    // Started in the body, when every member is initialised, because run() uses the queue and its
    // mutex at once.
    try {
        thread_ = std::thread([this] {
            pthread_setname_np(pthread_self(), "quarn-gl-render");
            run();
        });
    } catch (const std::system_error&) {
        spdlog::critical("[ui] failed to spawn the GL render thread");
        std::abort();
    }
}

RenderThread::~RenderThread() {
    shutdown();
    // Needed even after an earlier shutdown(): the reply arrives just before run() returns, and
    // destroying a joinable std::thread ends the process.
    if (thread_.joinable()) thread_.join();
}

void RenderThread::send(RenderMessage msg) {
    std::unique_lock lock(mu_);
    // Blocks the caller while the queue is full. Only the render thread makes room, so it must not
    // send to itself.
    not_full_.wait(lock, [&] { return queue_.size() < capacity_ || stopped_; });
    if (stopped_) return;  // the message (and any reply in it) is dropped, which releases waiters
    queue_.push_back(std::move(msg));
    not_empty_.notify_one();
}

bool RenderThread::try_send(RenderMessage& msg) {
    std::lock_guard lock(mu_);
    // On failure the message is not moved from and stays with the caller.
    if (stopped_ || queue_.size() >= capacity_) return false;
    queue_.push_back(std::move(msg));
    not_empty_.notify_one();
    return true;
}

void RenderThread::add_window(WindowHandle window, SDL_Window* sdl_window, float scale, std::int32_t width,
                              std::int32_t height) {
    send(render_message::AddWindow{window, sdl_window, scale, width, height});
}

void RenderThread::resize_layer(WindowHandle window, std::int32_t width, std::int32_t height, float scale) {
    send(render_message::Resize{window, scale, width, height});
}

bool RenderThread::submit_frame(WindowHandle window, std::int32_t width, std::int32_t height,
                                std::vector<DrawCommand> commands) {
    std::uint64_t sequence = 0;
    {
        std::lock_guard lock(mu_);
        // A scope of its own, because send() below locks the same mutex.
        sequence = ++sequence_;
    }
    if (common::latency::enabled()) common::latency::app_frame_submitted(sequence);
    if (FORCE_SYNC_FRAMES) {
        auto reply = std::make_shared<Reply>();
        auto done = reply->future();
        send(render_message::FrameSync{std::move(reply), std::move(commands), window, width, height,
                                       sequence});
        // Also ends when the thread has stopped, as the dropped message releases the reply.
        done.wait();
        return true;
    }
    render_message::Frame frame{std::move(commands), window, width, height, sequence};
    std::lock_guard lock(mu_);
    if (stopped_) return false;
    // Only a window's newest frame is drawn, so a newer one takes the place of one still waiting
    // (unless the window was added or released since): a busy thread never makes it drop the newest.
    for (auto it = queue_.rbegin(); it != queue_.rend(); ++it) {
        if (auto* queued = std::get_if<render_message::Frame>(&*it); queued && queued->window == window) {
            *queued = std::move(frame);
            // With frames A3 and B4 queued, a new A5 takes A3's slot. That slot may lie ahead of a
            // Resize, but both are taken in the same batch, which applies window changes before it
            // draws.
            return true;
        }
        // Frames before this point belong to an earlier use of the handle and would be thrown away
        // with it.
        if (const auto* added = std::get_if<render_message::AddWindow>(&*it);
            added && added->window == window)
            break;
        if (const auto* released = std::get_if<render_message::ReleaseWindowSync>(&*it);
            released && released->window == window)
            break;
    }
    // Nothing to replace and no room: the frame is dropped instead of blocking the caller.
    if (queue_.size() >= capacity_) return false;
    queue_.push_back(std::move(frame));
    not_empty_.notify_one();
    return true;
}

void RenderThread::release_window_sync(WindowHandle window) {
    auto reply = std::make_shared<Reply>();
    auto done = reply->future();
    send(render_message::ReleaseWindowSync{std::move(reply), window});
    // Returns once the window's state is gone or the thread has stopped, so the caller can go on
    // to destroy the window.
    done.wait();
}

void RenderThread::invalidate(WindowHandle window) {
    send(render_message::Invalidate{window});
}

void RenderThread::notify_nv12_frame(FrameKey key) {
    RenderMessage msg = render_message::Nv12FrameReady{key};
    // Does not wait for room, so the thread delivering video is not held up. If the notice is
    // lost, the frame is still in the cache for the next draw.
    try_send(msg);
}

void RenderThread::shutdown() {
    {
        std::lock_guard lock(mu_);
        // The lock ends with this block because send() takes it again. If another caller's
        // shutdown wins in between, this message is dropped and the wait still ends.
        if (stopped_) return;
    }
    auto reply = std::make_shared<Reply>();
    auto done = reply->future();
    send(render_message::Shutdown{std::move(reply)});
    done.wait();
}

std::size_t RenderThread::queued() const {
    std::lock_guard lock(mu_);
    return queue_.size();
}

void RenderThread::run() {
    Windows windows{factory_, {}};
    for (;;) {
        std::deque<RenderMessage> messages;
        {
            std::unique_lock lock(mu_);
            not_empty_.wait(lock, [&] { return !queue_.empty(); });
            // Swapping keeps the lock short and leaves an empty queue that senders can fill during
            // drawing.
            messages.swap(queue_);  // the first message and everything already waiting
            // The whole capacity became free, so all blocked senders may try again.
            not_full_.notify_all();
        }
        Batch batch{windows};
        for (auto& msg : messages)
            std::visit(batch, msg);
        if (!batch.shutdown) {
            batch.draw();
            // Drawing may have pulled X events into Xlib's queue, where the event loop would not
            // notice them.
            wake_for_queued_x_events();
            continue;
        }
        // Renderers are destroyed on the thread that built and used them, and before any reply
        // below.
        windows.states.clear();
        {
            std::lock_guard lock(mu_);
            // Set under the same lock that empties the queue, so no message can slip in between
            // and wait forever.
            stopped_ = true;
            queue_.clear();  // later senders see the thread stopped; dropped replies release waiters
            not_full_.notify_all();
        }
        // Frames of this last batch are not drawn, but their senders are still waiting.
        for (auto& f : batch.sync_frames)
            f.reply->answer();
        // Comes last, so shutdown() returns with all renderers gone and the stop flag set.
        if (batch.shutdown_reply) batch.shutdown_reply->answer();
        return;
    }
}

}  // namespace quarn::ui::platform
