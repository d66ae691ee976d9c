#pragma once
// The records of push notifications and the bounded queue of requests waiting for delivery.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <string>

#include "core/expected.hpp"
#include "server/config/types.hpp"

namespace quarn::server::notification {

using Clock = std::chrono::steady_clock;

struct NotificationPayload {
    std::string title;
    std::string body;
    std::map<std::string, std::string> data;
};

struct NotificationRequest {
    std::string event;
    config::NotificationTargetConfig target;
    NotificationPayload payload;
};

struct QueuedNotification {
    NotificationRequest request;
    std::uint8_t attempt = 0;
    Clock::time_point ready_at;
};

class NotificationError {
public:
    enum class Kind { Disabled, QueueFull, ProviderDisabled, MissingCredentials, IncompleteConfig };

    static NotificationError disabled() { return {Kind::Disabled, {}}; }
    static NotificationError queue_full() { return {Kind::QueueFull, {}}; }
    static NotificationError provider_disabled(config::NotificationChannel channel) {
        return {Kind::ProviderDisabled, std::string(config::notification_channel_name(channel))};
    }
    static NotificationError missing_credentials(std::string what) {
        return {Kind::MissingCredentials, std::move(what)};
    }
    static NotificationError incomplete_config(std::string what) {
        return {Kind::IncompleteConfig, std::move(what)};
    }

    Kind kind() const { return kind_; }
    std::string to_string() const;
    bool operator==(const NotificationError&) const = default;

private:
    NotificationError(Kind kind, std::string detail) : kind_(kind), detail_(std::move(detail)) {}
    Kind kind_;
    std::string detail_;
};

// Requests in arrival order; a full queue refuses new ones. The capacity is fixed at creation.
class NotificationQueue {
public:
    explicit NotificationQueue(std::size_t capacity) : capacity_(capacity) {}

    expected<void, NotificationError> enqueue_with_delay(NotificationRequest request, std::uint8_t attempt,
                                                         Clock::duration delay, Clock::time_point now);
    // Removes and returns the first entry (in queue order) that is due at `now`.
    std::optional<QueuedNotification> take_ready(Clock::time_point now);
    // The earliest `ready_at` of all entries; nothing when the queue is empty.
    std::optional<Clock::time_point> earliest_ready() const;

    std::size_t size() const { return entries_.size(); }
    std::size_t capacity() const { return capacity_; }

private:
    std::size_t capacity_;
    std::deque<QueuedNotification> entries_;
};

// The targets that are enabled and have a non-blank id and device token, in configuration order.
std::vector<config::NotificationTargetConfig> enabled_targets(
    const std::vector<config::NotificationTargetConfig>& targets);

// The wait before the next attempt of a request whose attempt `attempt` failed: 2, 4, 8, 16, 32, then 60 s.
Clock::duration retry_delay(std::uint8_t attempt);

}  // namespace quarn::server::notification
