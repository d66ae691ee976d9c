/*
 * Carries viewer input from an `InputHandle`, through a locked `CommandQueue`, to one thread whose
 * `Worker` drives the back-end. Payloads are decoded on the sender's thread; the worker takes
 * commands in batches, refreshes its mapping once per batch and flushes held-back motion at the
 * end. The worker's own state has no lock because that thread alone uses it, while the queue, the
 * stop flag and the counters at the top are shared. Key and button records change after the
 * back-end accepts an event, so a failed release can be tried again.
 */
#include "screen/server/input/injector.hpp"

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <cmath>
#include <limits>

#include "common/async/thread_name.hpp"
#include "screen/server/input/keys.hpp"
#include "screen/server/logging.hpp"
#include "screen/server/platform/x11_capture.hpp"

namespace quarn::screen::server::input {

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
namespace ev = common::input;

std::atomic<std::uint64_t> g_keyboard_activity{0};
// Milliseconds on the steady clock of `wake_display`; 0 means no worker has woken the display yet.
std::atomic<std::int64_t> g_wake_ms{0};
// Unix milliseconds of the last dropped-event warning, shared by the workers.
std::atomic<std::int64_t> g_drop_log_ms{0};
std::atomic<bool> g_mobile_warned{false};

std::int32_t saturate_i32(double v) {
    // NaN and out-of-range values are sorted out first, because casting them to an integer is
    // undefined behaviour.
    if (std::isnan(v)) return 0;
    if (v >= static_cast<double>(std::numeric_limits<std::int32_t>::max()))
        return std::numeric_limits<std::int32_t>::max();
    if (v <= static_cast<double>(std::numeric_limits<std::int32_t>::min()))
        return std::numeric_limits<std::int32_t>::min();
    return static_cast<std::int32_t>(v);
}

std::int32_t add_i32(std::int32_t a, std::int32_t b) {
    // A double holds the sum of two 32-bit integers exactly, so 2147483647 + 1 is clamped to
    // 2147483647 and does not wrap.
    return saturate_i32(static_cast<double>(a) + static_cast<double>(b));
}

std::int16_t add_i16(std::int16_t a, std::int16_t b) {
    // The sum is made in int before clamping: 30000 + 10000 gives 32767.
    return static_cast<std::int16_t>(std::clamp<int>(a + b, std::numeric_limits<std::int16_t>::min(),
                                                     std::numeric_limits<std::int16_t>::max()));
}

// One bit per button (left 1, right 2, middle 4), so that the holdings of several viewers combine
// with bitwise operators.
std::uint8_t button_bit(common::MouseButton b) {
    switch (b) {
        case common::MouseButton::Right:
            return 2;
        case common::MouseButton::Middle:
            return 4;
        default:
            return 1;
    }
}

// Scrolling does not count as motion: `queue_injection` tests for it separately, and a full queue
// drops it.
bool is_motion(const InputEvent& e) {
    return std::holds_alternative<ev::MouseMove>(e.value) ||
           std::holds_alternative<ev::MouseMoveRelative>(e.value) ||
           std::holds_alternative<ev::MouseMoveNormalized>(e.value);
}

// Merges `next` into `pending` when both are motion (or scrolling) of the same kind.
bool coalesce(InputEvent& pending, const InputEvent& next, bool with_scroll) {
    // Absolute positions replace one another, since the last one decides where the pointer ends
    // up. Relative steps and scroll clicks must be added: steps of 3 and 4 become one of 7.
    if (auto* p = std::get_if<ev::MouseMove>(&pending.value)) {
        if (const auto* n = std::get_if<ev::MouseMove>(&next.value)) return *p = *n, true;
    } else if (auto* p = std::get_if<ev::MouseMoveRelative>(&pending.value)) {
        if (const auto* n = std::get_if<ev::MouseMoveRelative>(&next.value)) {
            p->dx = add_i32(p->dx, n->dx);
            p->dy = add_i32(p->dy, n->dy);
            return true;
        }
    } else if (auto* p = std::get_if<ev::MouseMoveNormalized>(&pending.value)) {
        if (const auto* n = std::get_if<ev::MouseMoveNormalized>(&next.value)) return *p = *n, true;
    } else if (auto* p = std::get_if<ev::MouseScroll>(&pending.value); p && with_scroll) {
        if (const auto* n = std::get_if<ev::MouseScroll>(&next.value)) {
            p->dx = add_i16(p->dx, n->dx);
            p->dy = add_i16(p->dy, n->dy);
            return true;
        }
    }
    // Different kinds are not merged, as that would lose the order between, say, an absolute and a
    // relative move.
    return false;
}

bool is_keyboard(const InputEvent& e) {
    return std::holds_alternative<ev::KeyHid>(e.value) ||
           std::holds_alternative<ev::CompleteKeyState>(e.value) || std::holds_alternative<ev::Text>(e.value);
}

std::int64_t unix_ms() {
    const auto now = std::chrono::system_clock::now().time_since_epoch();
    // A system clock set before 1970 counts as 0.
    return std::max<std::int64_t>(0, std::chrono::duration_cast<std::chrono::milliseconds>(now).count());
}

void note_event_dropped_no_backend(const InputEvent& event) {
    const auto now = unix_ms();
    // Keyboard events are logged without a limit, others when more than 5 s have passed. A logged
    // keyboard event also restarts that interval.
    if (!is_keyboard(event) && now - g_drop_log_ms.load() <= 5000) return;
    g_drop_log_ms.store(now);
    if (auto l = logging::log())
        l->warn("input event dropped: OS injection backend unavailable ev={}", describe(event));
}

// Wakes the display at most every 5 s across all workers.
void wake_display(Backend& backend) {
    static const auto start = Clock::now();
    // The added 1 keeps a time in the first millisecond apart from 0, the mark for "never".
    const auto now = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count() + 1;
    auto last = g_wake_ms.load();
    while (last == 0 || now - last >= 5000) {
        // The thread that swaps in its time does the wake. A failed exchange reloads `last`, so a
        // thread that lost the race sees the fresh time and leaves the loop. With `last` at 1000,
        // a call at 5999 does nothing and one at 6000 wakes.
        if (g_wake_ms.compare_exchange_weak(last, now)) {
            backend.wake();
            return;
        }
    }
}

}  // namespace

std::uint64_t keyboard_activity() {
    return g_keyboard_activity.load();
}

// The branches are chosen at compile time, and a type without its own branch ends up as "Rotate";
// a new event type needs a branch here to be logged under its name.
std::string describe(const InputEvent& event) {
    return std::visit(
        [](const auto& e) -> std::string {
            using T = std::decay_t<decltype(e)>;
            if constexpr (std::is_same_v<T, ev::MouseMove>)
                return fmt::format("MouseMove({}, {})", e.x, e.y);
            else if constexpr (std::is_same_v<T, ev::MouseMoveRelative>)
                return fmt::format("MouseMoveRelative({}, {})", e.dx, e.dy);
            else if constexpr (std::is_same_v<T, ev::MouseMoveNormalized>)
                return fmt::format("MouseMoveNormalized({}, {})", e.x, e.y);
            else if constexpr (std::is_same_v<T, ev::MouseButton>)
                return fmt::format("MouseButton({}, {}, {}, {})", common::to_string(e.button), e.pressed, e.x,
                                   e.y);
            else if constexpr (std::is_same_v<T, ev::MouseButtonHere>)
                return fmt::format("MouseButtonHere({}, {})", common::to_string(e.button), e.pressed);
            else if constexpr (std::is_same_v<T, ev::MouseScroll>)
                return fmt::format("MouseScroll({}, {})", e.dx, e.dy);
            else if constexpr (std::is_same_v<T, ev::KeyHid>)
                return fmt::format("KeyHid({}, {})", hid_text(e.usage), e.pressed);
            else if constexpr (std::is_same_v<T, ev::CompleteKeyState>)
                return fmt::format("CompleteKeyState({} keys)", e.usages.size());
            else if constexpr (std::is_same_v<T, ev::Text>)
                return fmt::format("Text({} bytes)", e.text.size());
            else if constexpr (std::is_same_v<T, ev::Touch>)
                return "Touch";
            else if constexpr (std::is_same_v<T, ev::MobileKey>)
                return "MobileKey";
            else if constexpr (std::is_same_v<T, ev::MobileButton>)
                return "MobileButton";
            else
                return "Rotate";
        },
        event.value);
}

// ---- Mapping ---------------------------------------------------------------------------------------

std::pair<std::int32_t, std::int32_t> Rect::map(std::int32_t x, std::int32_t y) const {
    // Scales, truncates toward zero, then adds the origin, saturating at both steps. With scale
    // 1.5 and origin 1920, x = 3 gives 4.5, then 4, then 1924.
    return {add_i32(saturate_i32(std::trunc(scale_x * x)), origin_x),
            add_i32(saturate_i32(std::trunc(scale_y * y)), origin_y)};
}

std::optional<Rect> physical_input_mapping(std::uint32_t display_id) {
    return geometry_on({})(display_id);
}

GeometryLookup geometry_on(std::string display) {
    // The returned function owns the display name and lists the monitors anew on each call, so it
    // notices a monitor that has moved. A failed listing and an unknown id both give nothing.
    return [display = std::move(display)](std::uint32_t display_id) -> std::optional<Rect> {
        auto monitors = platform::list_monitors(display);
        if (!monitors) return std::nullopt;
        for (const auto& m : *monitors)
            if (m.id == display_id) {
                // The scale keeps its default of 1.0, so a lookup maps pixels one to one.
                Rect r;
                r.origin_x = m.x;
                r.origin_y = m.y;
                r.width = m.width;
                r.height = m.height;
                return r;
            }
        return std::nullopt;
    };
}

// ---- Queue -----------------------------------------------------------------------------------------

bool CommandQueue::merge_locked(command::Events& events) {
    // The caller holds `mutex_`. Each motion event looks backwards for its viewer's newest queued
    // input and may merge with the last event there. The search ends at that command even if the
    // merge fails; going further back would move the pointer ahead of a click queued later. Events
    // that find no place are counted as dropped. The result is true if at least one event was
    // merged.
    bool merged = false;
    for (const auto& e : events.events) {
        bool done = false;
        if (is_motion(e))
            for (auto it = queue_.rbegin(); it != queue_.rend() && !done; ++it) {
                auto* queued = std::get_if<command::Events>(&*it);
                if (!queued || queued->viewer != events.viewer) continue;
                if (!queued->events.empty() && coalesce(queued->events.back(), e, false)) done = true;
                break;
            }
        if (done)
            merged = true;
        else
            ++dropped_;
    }
    return merged;
}

bool CommandQueue::push(Command command) {
    {
        std::lock_guard lock(mutex_);
        if (closed_) return false;
        if (auto* events = std::get_if<command::Events>(&command)) {
            // Both limits apply to input alone. With 1000000 bytes queued, a payload of 50000
            // would exceed 1048576 and is merged or dropped instead. No wake-up is needed on this
            // path, as no command is added.
            if (queue_.size() >= capacity_ || bytes_ + events->bytes > budget_) return merge_locked(*events);
            bytes_ += events->bytes;
        }
        queue_.push_back(std::move(command));
    }
    // Notified after the lock is released, so the woken worker does not run straight into a held
    // mutex.
    ready_.notify_one();
    return true;
}

std::optional<Command> CommandQueue::pop(std::chrono::milliseconds limit) {
    std::unique_lock lock(mutex_);
    if (!ready_.wait_for(lock, limit, [&] { return !queue_.empty() || closed_; })) return std::nullopt;
    // Empty at this point means closed. Commands queued before the close are still handed out
    // first.
    if (queue_.empty()) return std::nullopt;
    Command c = std::move(queue_.front());
    queue_.pop_front();
    taken_locked(c);
    return c;
}

// Does not wait; the worker uses it to drain the rest of a batch.
std::optional<Command> CommandQueue::try_pop() {
    std::lock_guard lock(mutex_);
    if (queue_.empty()) return std::nullopt;
    Command c = std::move(queue_.front());
    queue_.pop_front();
    taken_locked(c);
    return c;
}

void CommandQueue::taken_locked(const Command& command) {
    // Keeps `bytes_` equal to the payload bytes of the queued input. Merged events added nothing
    // to it, so nothing is subtracted for them.
    if (const auto* events = std::get_if<command::Events>(&command)) bytes_ -= events->bytes;
}

void CommandQueue::close() {
    {
        std::lock_guard lock(mutex_);
        // Set under the mutex, so a waiting `pop` cannot miss it between testing its condition and
        // going to sleep.
        closed_ = true;
    }
    ready_.notify_all();
}

bool CommandQueue::closed() const {
    std::lock_guard lock(mutex_);
    return closed_;
}

std::uint64_t CommandQueue::dropped() const {
    std::lock_guard lock(mutex_);
    // Counts single events, not commands.
    return dropped_;
}

// ---- Worker ----------------------------------------------------------------------------------------

Worker::Worker(BackendFactory factory, Rect rect, GeometryLookup geometry)
    : factory_(std::move(factory)), geometry_(std::move(geometry)), rect_(std::move(rect)) {}

Worker::~Worker() {
    // After the thread's own `release_all` this repeats just the releases that failed, because
    // successful ones are no longer tracked.
    release_all();
}

void Worker::release_all() {
    if (!backend_) return;
    release_buttons(*backend_, tracked_buttons_);
    reconcile_keys(*backend_, {});
}

void Worker::refresh_mapping(Clock::time_point now) {
    // Without a shared display slot the mapping given at construction stays fixed.
    if (!rect_.capture_target) return;
    std::optional<std::string> value;
    {
        std::lock_guard lock(rect_.capture_target->mutex);
        // Copied so that the slot's lock is not held during the geometry lookup.
        value = rect_.capture_target->id;
    }
    if (!value) return;
    // A changed id is looked up at once, the same id at most once a second after a success:
    // refreshed at 10.0 s, it is kept at 10.4 s and looked up again at 11.0 s.
    if (value == rect_.target && rect_.refreshed_at && now - *rect_.refreshed_at < 1s) return;
    std::uint32_t id = 0;
    try {
        std::size_t used = 0;
        const auto parsed = std::stoul(*value, &used, 10);
        // `stoul` stops at the first non-digit, so "12abc" would pass as 12 without the length
        // check. A bad id leaves the old mapping in force.
        if (used != value->size() || parsed > std::numeric_limits<std::uint32_t>::max()) return;
        id = static_cast<std::uint32_t>(parsed);
    } catch (const std::exception&) {
        return;
    }
    auto geometry = geometry_ ? geometry_(id) : std::nullopt;
    // A failed lookup does not touch `refreshed_at`, so the next batch tries again.
    if (!geometry) return;
    rect_.origin_x = geometry->origin_x;
    rect_.origin_y = geometry->origin_y;
    rect_.scale_x = geometry->scale_x;
    rect_.scale_y = geometry->scale_y;
    rect_.width = geometry->width;
    rect_.height = geometry->height;
    rect_.target = value;
    rect_.refreshed_at = now;
}

// Creates the back-end on first need and then keeps it. After a failure at 10 s, calls before 15 s
// return null without running the factory, and `last_error_` holds the reason for a warmup to
// report.
Backend* Worker::backend(Clock::time_point now) {
    if (backend_) return backend_.get();
    if (failed_at_ && now - *failed_at_ < kCooldown) return nullptr;
    auto made = factory_();
    if (!made) {
        failed_at_ = now;
        last_error_ = made.error();
        if (auto l = logging::log())
            l->warn("input injection unavailable (retrying after cooldown): {}", made.error());
        return nullptr;
    }
    if (auto l = logging::log()) l->info("input backend ready");
    failed_at_.reset();
    last_error_.reset();
    backend_ = std::move(*made);
    return backend_.get();
}

void Worker::handle(Command& command) {
    std::visit(
        [&](auto& c) {
            using T = std::decay_t<decltype(c)>;
            if constexpr (std::is_same_v<T, command::Events>) {
                auto log = logging::log();
                if (log)
                    log->trace("input payload decoded codec=native len={} n={}", c.bytes, c.events.size());
                if (c.events.empty() && c.bytes > 0 && log)
                    log->debug("native payload decoded to zero events codec=native len={}", c.bytes);
                for (const auto& e : c.events)
                    dispatch(e, c.viewer);
            } else if constexpr (std::is_same_v<T, command::ViewerGone>) {
                viewer_gone(c.viewer);
            } else {
                // What remains is a warmup, which creates the back-end if there is none yet, so
                // its answer reflects a real attempt.
                WarmupAck ack;
                if (backend())
                    ack.granted = true;
                else
                    ack.message = last_error_.value_or("input backend unavailable");
                // `set_value` throws if the promise already has a value; an exception leaving here
                // would end the worker thread.
                try {
                    c.reply->set_value(std::move(ack));
                } catch (const std::future_error&) {
                }
            }
        },
        command);
}

void Worker::dispatch(const InputEvent& event, const Viewer& viewer) {
    auto* b = backend();
    // A dropped event leaves no trace in the viewer's keys or buttons, so a key pressed now is not
    // pressed later when a back-end appears.
    if (!b) return note_event_dropped_no_backend(event);
    queue_injection(*b, event, viewer);
}

void Worker::flush_pending() {
    if (!pending_) return;
    auto event = std::move(*pending_);
    // Cleared before injecting, so a motion is sent once whether or not the injection succeeds.
    pending_.reset();
    if (backend_) inject_untracked(*backend_, event);
}

void Worker::idle() {
    if (backend_) backend_->idle();
}

void Worker::queue_injection(Backend& backend, const InputEvent& event, const Viewer& viewer) {
    // One motion or scroll is held back for all viewers together, since they share one pointer.
    if (pending_ && coalesce(*pending_, event, true)) return;
    // What cannot be merged must follow the held motion. Moves to 10,10 and 20,20 and then a press
    // become one move to 20,20 and the press; without this flush the press would come first.
    flush_pending();
    if (is_motion(event) || std::holds_alternative<ev::MouseScroll>(event.value)) {
        pending_ = event;
        return;
    }
    if (const auto* key = std::get_if<ev::KeyHid>(&event.value)) {
        auto& keys = client_keys_[viewer];
        if (key->pressed) {
            // A key new to this viewer goes through the combined set, so nothing is injected if
            // another viewer already holds it down.
            if (keys.insert(key->usage).second)
                reconcile_keys(backend, combined_pressed());
            else
                inject_untracked(backend, event);  // the viewer's key repeat
        } else if (keys.erase(key->usage)) {
            // The key goes up when no other viewer holds it. A release of a key this viewer does
            // not hold is ignored.
            reconcile_keys(backend, combined_pressed());
        }
        return;
    }
    if (const auto* state = std::get_if<ev::CompleteKeyState>(&event.value)) {
        std::set<std::uint32_t> keys;
        for (const auto u : state->usages)
            if (hid_to_vk(u)) keys.insert(u);
        // The state replaces the viewer's whole set, so keys missing from it are released unless
        // another viewer holds them.
        client_keys_[viewer] = std::move(keys);
        reconcile_keys(backend, combined_pressed());
        return;
    }
    // Buttons are recorded after a successful injection, so the masks do not claim a press the
    // back-end refused.
    if (!inject_untracked(backend, event)) return;
    std::optional<std::pair<common::MouseButton, bool>> button;
    if (const auto* b = std::get_if<ev::MouseButton>(&event.value)) button = {b->button, b->pressed};
    if (const auto* b = std::get_if<ev::MouseButtonHere>(&event.value)) button = {b->button, b->pressed};
    if (!button) return;
    const auto bit = button_bit(button->first);
    if (button->second) {
        tracked_buttons_ |= bit;
        client_buttons_[viewer] |= bit;
    } else {
        // The shared bit goes out for everyone, but another viewer's own bit may stay;
        // `viewer_gone` therefore checks against `tracked_buttons_`.
        tracked_buttons_ &= static_cast<std::uint8_t>(~bit);
        if (auto it = client_buttons_.find(viewer); it != client_buttons_.end()) {
            it->second &= static_cast<std::uint8_t>(~bit);
            if (it->second == 0) client_buttons_.erase(it);
        }
    }
}

std::vector<std::uint32_t> Worker::combined_pressed() const {
    std::set<std::uint32_t> all;
    for (const auto& [viewer, keys] : client_keys_)
        all.insert(keys.begin(), keys.end());
    return {all.begin(), all.end()};
}

void Worker::reconcile_keys(Backend& backend, const std::vector<std::uint32_t>& list) {
    std::set<std::uint32_t> desired;
    for (const auto u : list)
        if (hid_to_vk(u)) desired.insert(u);
    // Works on a copy because the loop erases from `tracked_keys_`. Releases come before presses:
    // from {4, 5} to {5, 6}, key 4 goes up, 6 goes down and 5 is untouched. A key whose injection
    // fails keeps its old record and is tried again at the next reconcile.
    for (const auto u : std::vector<std::uint32_t>(tracked_keys_.begin(), tracked_keys_.end()))
        if (!desired.contains(u) && inject_untracked(backend, InputEvent{ev::KeyHid{u, false}}))
            tracked_keys_.erase(u);
    for (const auto u : desired)
        if (!tracked_keys_.contains(u) && inject_untracked(backend, InputEvent{ev::KeyHid{u, true}}))
            tracked_keys_.insert(u);
}

void Worker::release_buttons(Backend& backend, std::uint8_t mask) {
    for (const auto b :
         {common::MouseButton::Left, common::MouseButton::Right, common::MouseButton::Middle}) {
        const auto bit = button_bit(b);
        // Releases without moving the pointer; on failure the bit stays set.
        if ((mask & bit) && inject_untracked(backend, InputEvent{ev::MouseButtonHere{b, false}}))
            tracked_buttons_ &= static_cast<std::uint8_t>(~bit);
    }
}

void Worker::viewer_gone(const Viewer& viewer) {
    // Held-back motion goes out before the releases, so that a drag ends where the pointer was
    // led.
    flush_pending();
    // Must precede `combined_pressed()` below, or the leaving viewer's keys would still count as
    // wanted.
    client_keys_.erase(viewer);
    if (!backend_) return;
    std::uint8_t removed = 0;
    if (auto it = client_buttons_.find(viewer); it != client_buttons_.end()) {
        removed = it->second;
        client_buttons_.erase(it);
    }
    std::uint8_t others = 0;
    for (const auto& [v, mask] : client_buttons_)
        others |= mask;
    // Releases what this viewer held, is still down and no other viewer holds. With removed 3,
    // tracked 3 and others 1, the mask is 2: the right button goes up, the left stays down.
    release_buttons(*backend_, static_cast<std::uint8_t>(removed & tracked_buttons_ & ~others));
    reconcile_keys(*backend_, combined_pressed());
}

// Sends one event without touching the key and button records; callers that track update them when
// it returns true.
bool Worker::inject_untracked(Backend& backend, const InputEvent& event) {
    wake_display(backend);
    // Counted before the outcome is known, so failed attempts count too. Releases do not count,
    // and a text counts once whatever its length.
    if (const auto* k = std::get_if<ev::KeyHid>(&event.value);
        (k && k->pressed) || std::holds_alternative<ev::CompleteKeyState>(event.value) ||
        std::holds_alternative<ev::Text>(event.value))
        g_keyboard_activity.fetch_add(1);
    auto log = logging::log();
    if (log) log->trace("input inject ev={}", describe(event));
    const Result result = std::visit(
        [&](const auto& e) -> Result {
            using T = std::decay_t<decltype(e)>;
            if constexpr (std::is_same_v<T, ev::MouseMove>) {
                const auto [x, y] = rect_.map(e.x, e.y);
                return backend.move_to(x, y);
            } else if constexpr (std::is_same_v<T, ev::MouseMoveRelative>) {
                // A distance takes the scale but not the origin. It is rounded, so at scale 0.6 a
                // step of 1 stays 1, where truncation would lose it.
                return backend.move_by(saturate_i32(std::round(e.dx * rect_.scale_x)),
                                       saturate_i32(std::round(e.dy * rect_.scale_y)));
            } else if constexpr (std::is_same_v<T, ev::MouseMoveNormalized>) {
                auto [w, h] = std::pair{rect_.width, rect_.height};
                // With no known size the back-end's screen size stands in; if that is unknown too,
                // the pointer goes to the origin.
                if (w == 0 || h == 0) std::tie(w, h) = backend.screen_size();
                if (w == 0 || h == 0) return backend.move_to(rect_.origin_x, rect_.origin_y);
                // The range 0 to 32767 spans the width, and larger values are clamped. At width
                // 1920, 16384 gives 960, which `map` then scales and shifts by the origin.
                const auto px = static_cast<std::int32_t>(std::min<std::uint16_t>(e.x, 32767) / 32767.0 * w);
                const auto py = static_cast<std::int32_t>(std::min<std::uint16_t>(e.y, 32767) / 32767.0 * h);
                const auto [x, y] = rect_.map(px, py);
                return backend.move_to(x, y);
            } else if constexpr (std::is_same_v<T, ev::MouseButton>) {
                const auto [x, y] = rect_.map(e.x, e.y);
                // A failed move returns before the button, which would otherwise act at the old
                // pointer position.
                if (auto moved = backend.move_to(x, y); !moved) return moved;
                return backend.button(e.button, e.pressed);
            } else if constexpr (std::is_same_v<T, ev::MouseButtonHere>) {
                return backend.button(e.button, e.pressed);
            } else if constexpr (std::is_same_v<T, ev::MouseScroll>) {
                return backend.scroll(e.dx, e.dy);
            } else if constexpr (std::is_same_v<T, ev::KeyHid>) {
                if (!hid_to_evdev(e.usage)) {
                    if (log) log->debug("HID key has no X11 mapping, ignored hid={}", hid_text(e.usage));
                    // Counts as success, so `reconcile_keys` records the key and does not retry it
                    // each time.
                    return {};
                }
                // Caps Lock's release comes a moment after its press arrives, as some hosts need.
                if (e.usage == 0x39 && !e.pressed) std::this_thread::sleep_for(40ms);
                return backend.key(e.usage, e.pressed);
            } else if constexpr (std::is_same_v<T, ev::Text>) {
                if (log) log->info("input inject text chars={}", e.text.size());
                return backend.type_text(e.text);
            } else if constexpr (std::is_same_v<T, ev::CompleteKeyState>) {
                // `queue_injection` has already turned key states into single key events, so there
                // is nothing to send.
                return {};
            } else {
                // The exchange lets one warning through per process, whichever worker comes first.
                if (!g_mobile_warned.exchange(true) && log)
                    log->warn(
                        "mobile input event (touch/mobile-key/button/rotate) ignored on a desktop source");
                return {};
            }
        },
        event.value);
    if (result) return true;
    if (log) {
        if (is_keyboard(event))
            log->warn("input injection failed ev={} error={}", describe(event), result.error());
        log->warn("input injection failed: {}", result.error());
    }
    return false;
}

// ---- Handle, injector, registry --------------------------------------------------------------------

void InputHandle::send_native(const Viewer& viewer, std::span<const std::uint8_t> payload) const {
    // A default-constructed handle has no queue and discards input silently.
    if (!queue_) return;
    // Decoding happens before `push` takes the lock. The raw payload size is charged to the
    // budget, not the size of the decoded events.
    queue_->push(command::Events{viewer, payload.size(), InputEvent::decode_all(payload)});
}

void InputHandle::viewer_gone(const Viewer& viewer) const {
    if (queue_) queue_->push(command::ViewerGone{viewer});
}

WarmupAck InputHandle::warmup(std::chrono::milliseconds timeout) const {
    auto reply = std::make_shared<std::promise<WarmupAck>>();
    auto answer = reply->get_future();
    if (!queue_ || !queue_->push(command::Warmup{reply})) return {false, "input worker is not running"};
    // Gives up this copy, so that the promise breaks and the wait ends early if the worker
    // discards the command unanswered. `get()` then throws, and the caller gets the same answer as
    // on a time-out.
    reply.reset();
    const WarmupAck none{false, "no answer before the timeout (permission dialog still open?)"};
    if (answer.wait_for(timeout) != std::future_status::ready) return none;
    try {
        return answer.get();
    } catch (const std::future_error&) {
        return none;
    }
}

quarn::expected<std::unique_ptr<InputInjector>, std::string> InputInjector::spawn(Rect rect,
                                                                                  BackendFactory factory,
                                                                                  GeometryLookup geometry) {
    std::unique_ptr<InputInjector> injector(new InputInjector);
    // The queue and flag are shared with the thread and do not depend on the injector's address;
    // handles may also outlive it. Both are set before the thread starts because the destructor
    // uses them even if the start fails.
    injector->queue_ = std::make_shared<CommandQueue>();
    injector->stop_ = std::make_shared<std::atomic<bool>>(false);
    try {
        injector->thread_ =
            std::thread([queue = injector->queue_, stop = injector->stop_, rect = std::move(rect),
                         factory = std::move(factory), geometry = std::move(geometry)]() mutable {
                ::quarn::common::async::set_current_thread_name("quarn-screen-input");
                // Lives entirely on this thread, so the factory and the back-end's calls run here
                // too.
                Worker worker(std::move(factory), std::move(rect), std::move(geometry));
                for (;;) {
                    auto command = queue->pop(200ms);
                    if (!command) {
                        // The wait ends at least every 200 ms, which gives the back-end its idle
                        // call and lets a stop be noticed.
                        if (stop->load() || queue->closed()) break;
                        worker.idle();
                        continue;
                    }
                    // After a stop the command just taken is discarded, along with those still
                    // queued.
                    if (stop->load()) break;
                    worker.refresh_mapping();
                    worker.handle(*command);
                    // Draining the queue in one batch lets motion spread over several commands
                    // merge into one move.
                    while (auto more = queue->try_pop())
                        worker.handle(*more);
                    // Without this the last motion of a batch would stay held back until more
                    // input came.
                    worker.flush_pending();
                }
                if (auto log = logging::log()) log->debug("input worker stopping");
                worker.release_all();
            });
    } catch (const std::system_error& e) {
        return quarn::unexpected(std::string(e.what()));
    }
    return injector;
}

InputInjector::~InputInjector() {
    // Set before the close, so the worker it wakes quits at once and does not work through the
    // queue. The join then waits for the final releases.
    stop_->store(true);
    queue_->close();
    if (thread_.joinable()) thread_.join();
}

// The caller must keep the result: destroying it takes the handle out of the registry again.
std::unique_ptr<InputRegistry::Registration> InputRegistry::add(
    const std::shared_ptr<InputRegistry>& registry, InputHandle handle) {
    const auto id = registry->next_.fetch_add(1);
    {
        std::lock_guard lock(registry->mutex_);
        registry->entries_.emplace_back(id, std::move(handle));
    }
    return std::make_unique<Registration>(registry, id);
}

InputRegistry::Registration::~Registration() {
    // The lock is released at the end of this body, before `registry_` gives up its reference, so
    // the mutex is not destroyed while locked.
    std::lock_guard lock(registry_->mutex_);
    std::erase_if(registry_->entries_, [&](const auto& e) { return e.first == id_; });
}

// Returns copies, so callers send without holding the registry's lock. A copy may outlive its
// injector; the closed queue then refuses what it sends.
std::vector<InputHandle> InputRegistry::handles() const {
    std::lock_guard lock(mutex_);
    std::vector<InputHandle> out;
    for (const auto& [id, handle] : entries_)
        out.push_back(handle);
    return out;
}

}  // namespace quarn::screen::server::input
