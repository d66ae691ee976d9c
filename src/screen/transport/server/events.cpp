#include "screen/transport/server/events.hpp"

#include <spdlog/spdlog.h>

#include "common/logging.hpp"

namespace quarn::screen::common::server {
namespace {

// What a queued input event costs: its payload and the queue's slot for it.
std::size_t input_cost(const event::Input& input) {
    return input.payload.size() + sizeof(ServerEvent);
}

}  // namespace

bool EventChannel::send(ServerEvent event) {
    std::uint64_t report = 0;
    {
        std::lock_guard lock(mutex_);
        if (closed_) return false;
        if (const auto* input = std::get_if<event::Input>(&event)) {
            const std::size_t n = input_cost(*input);
            if (input_bytes_ + n > input_budget_) {
                ++dropped_input_;
                ++dropped_since_log_;
                const auto now = std::chrono::steady_clock::now();
                if (now - last_drop_log_ >= std::chrono::seconds(1)) {
                    last_drop_log_ = now;
                    report = std::exchange(dropped_since_log_, 0);
                }
                if (report == 0) return false;
            } else {
                input_bytes_ += n;
                queue_.push_back(std::move(event));
                ready_.notify_one();
                return true;
            }
        } else {
            queue_.push_back(std::move(event));
            ready_.notify_one();
            return true;
        }
    }
    if (auto log = ::quarn::common::logger_for("quarn_screen_common"))
        log->warn("[screen] viewer input over the {}-byte event budget: dropped {} packet(s)", input_budget_,
                  report);
    return false;
}

std::optional<ServerEvent> EventChannel::receive(std::chrono::milliseconds limit) {
    std::unique_lock lock(mutex_);
    if (!ready_.wait_for(lock, limit, [&] { return !queue_.empty(); })) return std::nullopt;
    auto event = std::move(queue_.front());
    queue_.pop_front();
    if (const auto* input = std::get_if<event::Input>(&event)) input_bytes_ -= input_cost(*input);
    return event;
}

void EventChannel::close() {
    std::lock_guard lock(mutex_);
    closed_ = true;
    queue_.clear();
    input_bytes_ = 0;
}

std::size_t EventChannel::queued_input_bytes() const {
    std::lock_guard lock(mutex_);
    return input_bytes_;
}

std::uint64_t EventChannel::dropped_input() const {
    std::lock_guard lock(mutex_);
    return dropped_input_;
}

}  // namespace quarn::screen::common::server
