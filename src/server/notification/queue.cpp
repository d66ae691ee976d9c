#include "server/notification/queue.hpp"

#include <algorithm>
#include <cctype>

namespace quarn::server::notification {

std::string NotificationError::to_string() const {
    switch (kind_) {
        case Kind::Disabled:
            return "Notifications are disabled";
        case Kind::QueueFull:
            return "Notification queue is full";
        case Kind::ProviderDisabled:
            return "Notification provider '" + detail_ + "' is disabled";
        case Kind::MissingCredentials:
            return "Notification credentials are missing: " + detail_;
        case Kind::IncompleteConfig:
            return "Notification provider configuration is incomplete: " + detail_;
    }
    return {};
}

expected<void, NotificationError> NotificationQueue::enqueue_with_delay(NotificationRequest request,
                                                                        std::uint8_t attempt,
                                                                        Clock::duration delay,
                                                                        Clock::time_point now) {
    if (entries_.size() >= capacity_) return unexpected(NotificationError::queue_full());
    entries_.push_back(QueuedNotification{std::move(request), attempt, now + delay});
    return {};
}

std::optional<QueuedNotification> NotificationQueue::take_ready(Clock::time_point now) {
    const auto due = std::find_if(entries_.begin(), entries_.end(),
                                  [now](const QueuedNotification& entry) { return entry.ready_at <= now; });
    if (due == entries_.end()) return std::nullopt;
    QueuedNotification taken = std::move(*due);
    entries_.erase(due);
    return taken;
}

std::optional<Clock::time_point> NotificationQueue::earliest_ready() const {
    if (entries_.empty()) return std::nullopt;
    return std::min_element(entries_.begin(), entries_.end(),
                            [](const auto& a, const auto& b) { return a.ready_at < b.ready_at; })
        ->ready_at;
}

namespace {

bool blank(const std::string& text) {
    return std::all_of(text.begin(), text.end(), [](unsigned char c) { return std::isspace(c) != 0; });
}

}  // namespace

std::vector<config::NotificationTargetConfig> enabled_targets(
    const std::vector<config::NotificationTargetConfig>& targets) {
    std::vector<config::NotificationTargetConfig> usable;
    for (const auto& target : targets)
        if (target.enabled && !blank(target.id) && !blank(target.device_token)) usable.push_back(target);
    return usable;
}

Clock::duration retry_delay(std::uint8_t attempt) {
    if (attempt >= 5) return std::chrono::seconds(60);
    return std::chrono::seconds(std::int64_t{2} << attempt);
}

}  // namespace quarn::server::notification
