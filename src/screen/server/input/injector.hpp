#pragma once
// The desktop input injector: one worker thread per desktop stream turns the viewers' input records
// into pointer, button, scroll, key and text events on this host through an injection back-end. It
// coalesces pointer motion within a batch of queued commands, tracks the keys and buttons each viewer
// holds, and releases what a viewer held when it leaves and everything when the worker stops.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "core/expected.hpp"
#include "screen/common/input.hpp"
#include "screen/server/capture/pipeline.hpp"
#include "screen/transport/server/session.hpp"

namespace quarn::screen::server::input {

using common::InputEvent;
using Viewer = common::server::Endpoint;
using Result = quarn::expected<void, std::string>;

// The injection facility of one worker. Coordinates are global pixels of the X screen.
class Backend {
public:
    virtual ~Backend() = default;
    virtual Result move_to(std::int32_t x, std::int32_t y) = 0;
    virtual Result move_by(std::int32_t dx, std::int32_t dy) = 0;
    // Press or release at the current pointer position.
    virtual Result button(common::MouseButton button, bool pressed) = 0;
    // Wheel clicks: dy > 0 up, dx > 0 right.
    virtual Result scroll(std::int16_t dx, std::int16_t dy) = 0;
    // A key by its HID usage; the physical key, whatever the layout.
    virtual Result key(std::uint32_t usage, bool pressed) = 0;
    // Types the text character by character, whatever the layout.
    virtual Result type_text(const std::string& text) = 0;
    // The screen's pixel size.
    virtual std::pair<std::uint32_t, std::uint32_t> screen_size() = 0;
    // Resets the screen saver (the display wakes up).
    virtual void wake() {}
    // Called when the worker has had nothing to do for a while.
    virtual void idle() {}
};

using BackendFactory = std::function<quarn::expected<std::unique_ptr<Backend>, std::string>()>;

// The worker's mapping from stream pixels to global pixels.
struct Rect {
    std::optional<std::string> target;  // the display id the geometry came from
    std::optional<std::chrono::steady_clock::time_point> refreshed_at;
    double scale_x = 1.0, scale_y = 1.0;
    std::shared_ptr<capture::DisplaySlot> capture_target;
    std::int32_t origin_x = 0, origin_y = 0;
    std::uint32_t width = 0, height = 0;  // 0: unknown

    std::pair<std::int32_t, std::int32_t> map(std::int32_t x, std::int32_t y) const;
};

// The geometry of a display by its id (a RandR output or the root window).
using GeometryLookup = std::function<std::optional<Rect>(std::uint32_t display_id)>;
// From the X server's monitors.
std::optional<Rect> physical_input_mapping(std::uint32_t display_id);
// From the monitors of an X display (empty: DISPLAY).
GeometryLookup geometry_on(std::string display);

struct WarmupAck {
    bool granted = false;
    std::string message;
};

namespace command {
struct Events {
    Viewer viewer;
    std::size_t bytes = 0;  // of the payload they came from
    std::vector<InputEvent> events;
};
struct ViewerGone {
    Viewer viewer;
};
struct Warmup {
    std::shared_ptr<std::promise<WarmupAck>> reply;
};
}  // namespace command
using Command = std::variant<command::Events, command::ViewerGone, command::Warmup>;

// The worker's command queue. It holds at most `capacity` commands of input and `budget` bytes of
// their payloads: when full, new pointer motion of a viewer is merged into its newest queued motion
// and other new input is dropped and counted. A viewer leaving and a warmup are always queued.
class CommandQueue {
public:
    static constexpr std::size_t kCapacity = 4096;
    static constexpr std::size_t kBudget = 1048576;
    explicit CommandQueue(std::size_t capacity = kCapacity, std::size_t budget = kBudget)
        : capacity_(capacity), budget_(budget) {}

    bool push(Command command);
    // The next command, waiting at most `limit`; nothing on a time-out or once closed and empty.
    std::optional<Command> pop(std::chrono::milliseconds limit);
    std::optional<Command> try_pop();
    void close();
    bool closed() const;
    std::uint64_t dropped() const;

private:
    bool merge_locked(command::Events& events);
    void taken_locked(const Command& command);

    const std::size_t capacity_;
    const std::size_t budget_;
    std::size_t bytes_ = 0;
    mutable std::mutex mutex_;
    std::condition_variable ready_;
    std::deque<Command> queue_;
    bool closed_ = false;
    std::uint64_t dropped_ = 0;
};

// The worker's state and its handling of commands; the thread around it is `InputInjector`.
class Worker {
public:
    static constexpr std::chrono::seconds kCooldown{5};

    Worker(BackendFactory factory, Rect rect, GeometryLookup geometry = physical_input_mapping);
    ~Worker();
    Worker(const Worker&) = delete;
    Worker& operator=(const Worker&) = delete;

    void refresh_mapping(std::chrono::steady_clock::time_point now = std::chrono::steady_clock::now());
    void handle(Command& command);
    // The end of a batch: the held-back motion goes out.
    void flush_pending();
    // Nothing came for a while.
    void idle();
    // Releases every tracked button, then every tracked key.
    void release_all();

    const std::set<std::uint32_t>& tracked_keys() const { return tracked_keys_; }
    std::uint8_t tracked_buttons() const { return tracked_buttons_; }
    const Rect& rect() const { return rect_; }
    Backend* backend(std::chrono::steady_clock::time_point now = std::chrono::steady_clock::now());
    const std::optional<std::string>& last_error() const { return last_error_; }

private:
    void dispatch(const InputEvent& event, const Viewer& viewer);
    void queue_injection(Backend& backend, const InputEvent& event, const Viewer& viewer);
    bool inject_untracked(Backend& backend, const InputEvent& event);
    void reconcile_keys(Backend& backend, const std::vector<std::uint32_t>& desired);
    void release_buttons(Backend& backend, std::uint8_t mask);
    std::vector<std::uint32_t> combined_pressed() const;
    void viewer_gone(const Viewer& viewer);

    BackendFactory factory_;
    GeometryLookup geometry_;
    Rect rect_;
    std::unique_ptr<Backend> backend_;
    std::optional<std::string> last_error_;
    std::optional<std::chrono::steady_clock::time_point> failed_at_;
    std::optional<InputEvent> pending_;
    std::map<Viewer, std::set<std::uint32_t>> client_keys_;
    std::set<std::uint32_t> tracked_keys_;
    std::map<Viewer, std::uint8_t> client_buttons_;
    std::uint8_t tracked_buttons_ = 0;
};

// A sending end of an injector's queue, cheap to copy.
class InputHandle {
public:
    InputHandle() = default;
    explicit InputHandle(std::shared_ptr<CommandQueue> queue) : queue_(std::move(queue)) {}
    // Decodes a viewer's payload of native records and queues the events.
    void send_native(const Viewer& viewer, std::span<const std::uint8_t> payload) const;
    void viewer_gone(const Viewer& viewer) const;
    // Whether the worker can inject, answered by the worker itself.
    WarmupAck warmup(std::chrono::milliseconds timeout) const;

private:
    std::shared_ptr<CommandQueue> queue_;
};

class InputInjector {
public:
    static quarn::expected<std::unique_ptr<InputInjector>, std::string> spawn(
        Rect rect, BackendFactory factory, GeometryLookup geometry = physical_input_mapping);
    // Stops the worker, which releases everything it holds.
    ~InputInjector();
    InputInjector(const InputInjector&) = delete;
    InputInjector& operator=(const InputInjector&) = delete;

    InputHandle handle() const { return InputHandle(queue_); }
    std::uint64_t dropped() const { return queue_->dropped(); }

private:
    InputInjector() = default;
    std::shared_ptr<CommandQueue> queue_;
    std::shared_ptr<std::atomic<bool>> stop_;
    std::thread thread_;
};

// The handles of the running streams' injectors.
class InputRegistry {
public:
    class Registration {
    public:
        Registration(std::shared_ptr<InputRegistry> registry, std::uint64_t id)
            : registry_(std::move(registry)), id_(id) {}
        ~Registration();
        Registration(const Registration&) = delete;
        Registration& operator=(const Registration&) = delete;

    private:
        std::shared_ptr<InputRegistry> registry_;
        std::uint64_t id_;
    };

    static std::unique_ptr<Registration> add(const std::shared_ptr<InputRegistry>& registry,
                                             InputHandle handle);
    std::vector<InputHandle> handles() const;

private:
    mutable std::mutex mutex_;
    std::vector<std::pair<std::uint64_t, InputHandle>> entries_;
    std::atomic<std::uint64_t> next_{1};
};

// Process-wide count of injected keyboard events, read by the cursor channel.
std::uint64_t keyboard_activity();

// An event as the log shows it; a text shows its length only.
std::string describe(const InputEvent& event);

}  // namespace quarn::screen::server::input
