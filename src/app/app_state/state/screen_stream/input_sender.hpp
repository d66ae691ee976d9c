#pragma once
// The way of a window's input to the screen server: the UI thread's queue of batches (a lone motion
// event merges into a lone waiting one), and the sender thread that lets pointer motion out at most
// once per 16 ms, as the newest position or the summed delta, and never holds back anything else.

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "app/app_state/state/screen_stream/screen_stream.hpp"
#include "screen/transport/client/input_queue.hpp"

namespace quarn::app::app_state::screen {

using quarn::screen::common::InputEvent;

inline constexpr auto kMotionInterval = std::chrono::milliseconds(16);

// Pointer motion and scrolling: the kinds that may be merged and delayed.
bool is_motion(const InputEvent& e);

// Appends a batch and wakes the sender; an empty batch is dropped.
void push_input(InputQueue& queue, std::vector<InputEvent> events);

// The sender thread's hold on motion. `send` puts one event on the wire.
class MouseMoveCoalescer {
public:
    using Send = std::function<void(const InputEvent&)>;
    explicit MouseMoveCoalescer(Send send) : send_(std::move(send)) {}

    // How long the sender may wait for the next batch before held motion is due.
    Clock::duration wait_time(Clock::time_point now) const;
    // No batch came within the wait.
    void on_timeout(Clock::time_point now);
    void on_event(const InputEvent& e, Clock::time_point now);
    // Sends held motion, if any, and counts it as sent at `at`.
    void flush_pending_at(Clock::time_point at);

    const std::optional<InputEvent>& pending() const { return pending_; }

private:
    bool recently_sent(Clock::time_point now) const {
        return last_sent_ && now - *last_sent_ < kMotionInterval;
    }

    Send send_;
    std::optional<InputEvent> pending_;
    std::optional<Clock::time_point> last_sent_;
};

// Puts one event on the wire through the media client (a complete key state goes twice); failures are
// logged, never thrown.
void send_input_event(const std::string& source, const quarn::screen::common::client::InputHandle& handle,
                      sclient::PipelineStats& stats, const InputEvent& e);

// The body of "quarn-screen-input-send": runs until `stop` is set; held motion is then dropped.
void input_sender_loop(const std::string& source, std::function<void(const InputEvent&)> send,
                       std::shared_ptr<InputQueue> queue, const StopFlag& stop);

}  // namespace quarn::app::app_state::screen
