#include "app/app_state/state/screen_stream/input_sender.hpp"

#include <spdlog/spdlog.h>

namespace quarn::app::app_state::screen {

namespace input = quarn::screen::common::input;
namespace cl = quarn::screen::common::client;

bool is_motion(const InputEvent& e) {
    return std::holds_alternative<input::MouseMove>(e.value) ||
           std::holds_alternative<input::MouseMoveRelative>(e.value) ||
           std::holds_alternative<input::MouseMoveNormalized>(e.value) ||
           std::holds_alternative<input::MouseScroll>(e.value);
}

void push_input(InputQueue& queue, std::vector<InputEvent> events) {
    if (events.empty()) return;
    {
        std::lock_guard lock(queue.mutex);
        const bool merged = events.size() == 1 && !queue.batches.empty() &&
                            queue.batches.back().size() == 1 &&
                            cl::accumulate(queue.batches.back().front(), events.front());
        if (!merged) queue.batches.push_back(std::move(events));
    }
    queue.ready.notify_one();
}

Clock::duration MouseMoveCoalescer::wait_time(Clock::time_point now) const {
    if (pending_ && last_sent_) return std::max(Clock::duration::zero(), *last_sent_ + kMotionInterval - now);
    return kMotionInterval;
}

void MouseMoveCoalescer::on_timeout(Clock::time_point now) {
    if (recently_sent(now) || !pending_) return;
    send_(*pending_);
    last_sent_ = now;
    pending_.reset();
}

void MouseMoveCoalescer::flush_pending_at(Clock::time_point at) {
    if (pending_) {
        send_(*pending_);
        pending_.reset();
    }
    last_sent_ = at;
}

void MouseMoveCoalescer::on_event(const InputEvent& e, Clock::time_point now) {
    if (!is_motion(e)) {
        // A click or key must follow the motion that came before it, and never waits.
        if (pending_) flush_pending_at(now);
        send_(e);
        return;
    }
    if (pending_) {
        if (cl::accumulate(*pending_, e)) return;
        flush_pending_at(now);
    }
    if (recently_sent(now)) {
        pending_ = e;
        return;
    }
    send_(e);
    last_sent_ = now;
}

void send_input_event(const std::string& source, const cl::InputHandle& handle, sclient::PipelineStats& stats,
                      const InputEvent& e) {
    if (std::holds_alternative<input::MouseMove>(e.value)) stats.note_input(Clock::now());
    std::uint16_t stream = 0;
    {
        std::lock_guard lock(handle.state()->mutex);
        stream = handle.state()->primary_stream;
    }
    // The complete key state goes twice: a lost one would leave keys stuck until the next key.
    const int copies = std::holds_alternative<input::CompleteKeyState>(e.value) ? 2 : 1;
    for (int i = 0; i < copies; ++i)
        if (auto r = handle.send(stream, std::span(&e, 1)); !r)
            spdlog::debug("Screen stream {} input send failed: {}", source, r.error().message());
}

void input_sender_loop(const std::string& source, std::function<void(const InputEvent&)> send,
                       std::shared_ptr<InputQueue> queue, const StopFlag& stop) {
    MouseMoveCoalescer coalescer(std::move(send));
    while (!stop->load()) {
        std::optional<std::vector<InputEvent>> batch;
        {
            std::unique_lock lock(queue->mutex);
            if (queue->batches.empty()) queue->ready.wait_for(lock, coalescer.wait_time(Clock::now()));
            if (!queue->batches.empty()) {
                batch = std::move(queue->batches.front());
                queue->batches.pop_front();
            }
        }
        if (stop->load()) break;
        if (!batch) {
            coalescer.on_timeout(Clock::now());
            continue;
        }
        for (const auto& e : *batch)
            coalescer.on_event(e, Clock::now());
    }
    spdlog::debug("screen stream {}: input sender stopped", source);
}

}  // namespace quarn::app::app_state::screen
