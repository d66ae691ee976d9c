#pragma once
// The shared side of remote screen streams: the slots a stream thread fills and windows read every
// paint, the maps the UI thread and the stream threads share, the renderer's NV12 path as the stream
// code sees it, and the stream thread itself (connection and frame pump).

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/expected.hpp"
#include "screen/client/decode_loop.hpp"
#include "screen/client/pipeline_stats.hpp"
#include "screen/common/input.hpp"
#include "screen/common/records.hpp"
#include "ui/draw_command.hpp"
#include "ui/window_id.hpp"

namespace quarn::app::app_state {
struct AppMessage;
}
namespace quarn::ui {
template <class T>
class Sender;
}

namespace quarn::app::app_state::screen {

namespace sclient = quarn::screen::client;
using Clock = std::chrono::steady_clock;
using StopFlag = std::shared_ptr<std::atomic<bool>>;

// A converted CPU frame: pixels in B, G, R, A order, shared with whoever shows it.
struct RgbaFrame {
    std::shared_ptr<const std::vector<std::uint8_t>> pixels;
    std::uint32_t width = 0, height = 0;
    sclient::FrameMeta meta;
};
using LatestFrame = RgbaFrame;

// The newest picture handed to the renderer's NV12 cache.
struct GpuFrameInfo {
    ui::FrameKey key;
    std::uint32_t width = 0, height = 0;
    sclient::FrameMeta meta;
};

struct ScreenDrawState {
    std::optional<GpuFrameInfo> gpu_frame;
    std::optional<LatestFrame> frame;
    bool nv12_available = false;
};

struct ScreenCursor {
    std::uint16_t width = 0, height = 0;
    std::int16_t hot_x = 0, hot_y = 0;
    quarn::screen::common::CursorPos pos;
};

// Batches of input events on their way to the input sender.
struct InputQueue {
    std::mutex mutex;
    std::condition_variable ready;
    std::deque<std::vector<quarn::screen::common::InputEvent>> batches;
};

// One connected stream's slots; created by its stream thread and owned by the stream map.
struct ScreenStream {
    std::string source;
    // The host's platform code from the handshake (1 Windows, 2 macOS, 3 Linux); set before the stream
    // is registered and never changed.
    std::uint8_t platform = 0;
    std::shared_ptr<std::mutex> frame_mutex = std::make_shared<std::mutex>();
    std::shared_ptr<std::optional<LatestFrame>> frame = std::make_shared<std::optional<LatestFrame>>();
    std::shared_ptr<std::mutex> gpu_mutex = std::make_shared<std::mutex>();
    std::shared_ptr<std::optional<GpuFrameInfo>> gpu_frame = std::make_shared<std::optional<GpuFrameInfo>>();
    StopFlag stop;
    std::shared_ptr<std::atomic<bool>> keep_last_gpu_frame = std::make_shared<std::atomic<bool>>(false);
    std::shared_ptr<std::atomic<std::uint8_t>> colour = std::make_shared<std::atomic<std::uint8_t>>(255);
    std::shared_ptr<std::mutex> cursor_mutex = std::make_shared<std::mutex>();
    std::shared_ptr<std::pair<std::optional<quarn::screen::common::CursorImage>,
                              std::optional<quarn::screen::common::CursorPos>>>
        cursor = std::make_shared<std::pair<std::optional<quarn::screen::common::CursorImage>,
                                            std::optional<quarn::screen::common::CursorPos>>>();
    std::shared_ptr<std::mutex> local_cursor_mutex = std::make_shared<std::mutex>();
    std::shared_ptr<std::optional<Clock::time_point>> local_cursor_moved =
        std::make_shared<std::optional<Clock::time_point>>();
    std::shared_ptr<InputQueue> input = std::make_shared<InputQueue>();
    std::shared_ptr<sclient::PipelineStats> stats = std::make_shared<sclient::PipelineStats>();
    std::shared_ptr<std::mutex> quality_mutex = std::make_shared<std::mutex>();
    std::shared_ptr<std::optional<std::uint8_t>> quality_request =
        std::make_shared<std::optional<std::uint8_t>>();
    // The screen server's last word for the window's notice area (why input is dropped, say).
    std::shared_ptr<std::mutex> notice_mutex = std::make_shared<std::mutex>();
    std::shared_ptr<std::optional<std::string>> notice = std::make_shared<std::optional<std::string>>();

    std::optional<LatestFrame> latest_frame() const {
        std::lock_guard lock(*frame_mutex);
        return *frame;
    }
    std::optional<GpuFrameInfo> latest_gpu_frame() const {
        std::lock_guard lock(*gpu_mutex);
        return *gpu_frame;
    }
    std::optional<std::string> latest_notice() const {
        std::lock_guard lock(*notice_mutex);
        return *notice;
    }
};
using SharedStream = std::shared_ptr<ScreenStream>;

// A map behind its own mutex. The holder of the lock never takes another map's lock.
template <class T>
struct Locked {
    std::mutex mutex;
    std::map<std::string, T> map;
};
using StreamMap = std::shared_ptr<Locked<SharedStream>>;
using StopFlagMap = std::shared_ptr<Locked<StopFlag>>;
using FrameMap = std::shared_ptr<Locked<LatestFrame>>;

// The renderer's NV12 frame cache as the stream code sees it. The application installs the render
// thread's; without one (headless) frames take the CPU path.
class Nv12Sink {
public:
    virtual ~Nv12Sink() = default;
    // Whether the renderer can draw NV12 frames now.
    virtual bool available() const = 0;
    // Stores the frame under `key` for `owner`, `drawn` runs after each presentation, and the render
    // thread is told without waiting.
    virtual void put(ui::FrameKey key, sclient::decoder::GpuFrame frame, std::uint64_t owner,
                     std::function<void()> drawn) = 0;
    virtual void remove_if_owner(ui::FrameKey key, std::uint64_t owner) = 0;
};

// The key of a source's frames in the NV12 cache: SipHash-1-3 (zero keys) of "quarn-nv12-a" and
// "quarn-nv12-b", each followed by the source, every text hashed as its bytes and one 0xFF byte.
ui::FrameKey nv12_frame_key(const std::string& source);
std::uint64_t siphash13(std::uint64_t k0, std::uint64_t k1, const std::uint8_t* data, std::size_t size);

// The host of a server address: after "://", before "/", an IPv6 literal without its brackets, else
// the text before the first ":".
std::string host_from_server_address(const std::string& address);

// 32 hexadecimal characters after trimming white space: the 16 token bytes.
quarn::expected<std::array<std::uint8_t, 16>, std::string> parse_stream_token(const std::string& text);

// What the UI thread gives a stream thread.
struct StreamThreadArgs {
    StreamMap streams;
    StopFlagMap stop_flags;
    std::function<void(AppMessage)> post;  // the UI channel
    ui::WindowId window{0};
    std::string source;
    std::string host;
    std::uint16_t port = 0;
    std::string token;
    std::string codec;
    StopFlag stop;
    std::shared_ptr<Nv12Sink> nv12;  // may be null
    // The local display's size in pixels and its scale; none when unknown.
    std::function<std::optional<std::pair<std::pair<double, double>, double>>()> local_display;
};

// The stream threads a model started. Its last owner tells them to stop and joins them, so none
// outlives the model (or runs into the process's exit).
class StreamThreads {
public:
    StreamThreads() = default;
    StreamThreads(const StreamThreads&) = delete;
    StreamThreads& operator=(const StreamThreads&) = delete;
    ~StreamThreads();
    // Starts `body` on a thread of its own; ended threads are joined on the way.
    void spawn(StopFlag stop, std::function<void()> body);

private:
    struct Entry {
        std::thread thread;
        StopFlag stop;
        std::shared_ptr<std::atomic<bool>> done;
    };
    std::mutex mutex_;
    std::vector<Entry> threads_;
};

struct PumpOutcome {
    bool ended = false;
    bool subscribe_failed = false;
    std::uint8_t status = 0;
};

// The whole connection and pump of one stream (blocking).
quarn::expected<PumpOutcome, std::string> connect_and_pump(const StreamThreadArgs& args);
// The stream thread's body: connect_and_pump, then its report to the UI thread.
void run_stream_thread(StreamThreadArgs args);

// The frame pump's handling of decoded pictures into a stream's slots, apart from the network.
class FramePump {
public:
    FramePump(std::string source, SharedStream stream, std::shared_ptr<Nv12Sink> nv12, std::uint64_t pump_id,
              std::shared_ptr<std::atomic<bool>> gpu_output,
              std::shared_ptr<std::atomic<std::uint8_t>> cpu_colour, std::function<void()> notify_ui);
    // Follows the renderer's NV12 flag (step 5 of a pump pass).
    void follow_renderer();
    // Takes the newest of what waits in `frames` (waiting up to `wait` for the first); false when nothing
    // came. Posts the frame notice as the rate limit allows.
    bool pump_once(sclient::StampedChannel& frames, std::chrono::milliseconds wait, Clock::time_point now);
    void leave(bool keep_gpu);
    std::uint64_t notices() const { return notices_; }

private:
    void cpu_frame(sclient::decoder::DecodedFrame frame, const sclient::FrameMeta& meta);

    std::string source_;
    SharedStream stream_;
    std::shared_ptr<Nv12Sink> nv12_;
    std::uint64_t pump_id_;
    std::shared_ptr<std::atomic<bool>> gpu_output_;
    std::shared_ptr<std::atomic<std::uint8_t>> cpu_colour_;
    std::function<void()> notify_ui_;
    ui::FrameKey key_;
    std::optional<std::pair<std::uint32_t, std::uint32_t>> last_gpu_size_;
    std::optional<Clock::time_point> last_notice_;
    std::uint64_t notices_ = 0;
};

// The frame dump of QUARN_DUMP_FRAME: the N-th converted frame of the process goes to
// "quarn-dump-<pid>-<w>x<h>.rgba" in the per-user private folder.
void maybe_dump_frame(const std::vector<std::uint8_t>& bgra, std::uint32_t width, std::uint32_t height);

}  // namespace quarn::app::app_state::screen
