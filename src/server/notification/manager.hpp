#pragma once
// The push-notification manager: turns server events into one request per enabled target, queues
// them, and delivers them from one task with retries and exponential back-off. Every change of its
// counters is logged as one status line. Settings are read from a fresh configuration snapshot each
// time, so fixing a provider's settings helps requests that are still queued.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "common/async/async.hpp"
#include "common/async/mutex.hpp"
#include "common/async/rw_lock.hpp"
#include "common/async/watch.hpp"
#include "server/config/store.hpp"
#include "server/notification/providers.hpp"
#include "server/notification/queue.hpp"

namespace quarn::server::notification {

struct NotificationStatus {
    bool enabled = false;
    std::uint64_t targets = 0;
    std::uint64_t pending = 0;
    std::uint64_t delivered = 0;
    std::uint64_t dry_run = 0;
    std::uint64_t failed = 0;
    std::optional<std::string> last_error;
};

class NotificationManager : public std::enable_shared_from_this<NotificationManager> {
public:
    using Now = std::function<Clock::time_point()>;

    NotificationManager(
        std::shared_ptr<config::ConfigManager> config, std::size_t queue_capacity,
        Now now = [] { return Clock::now(); });

    // Initialises, then delivers for the life of the process.
    Async<void> run();
    // The start of `run`: the status from the settings and, when asked for, the startup notification.
    Async<void> initialise();
    // Queues one request per enabled target; the count, or why nothing more was queued.
    Async<expected<std::size_t, NotificationError>> enqueue_event(NotificationPayload payload,
                                                                  std::string event);
    // Delivers the first request that is due now; false when none is.
    Async<bool> deliver_next_due();
    // When the next queued request is due; nothing when the queue is empty.
    Async<std::optional<Clock::time_point>> next_ready_at();
    Async<NotificationStatus> status();

private:
    Async<void> deliver(QueuedNotification entry);
    Async<void> record_failure(std::string text);
    Async<void> set_pending(std::size_t pending);
    Async<void> log_status(std::string_view reason);
    void wake();

    std::shared_ptr<config::ConfigManager> config_;
    Now now_;
    common::async::AsyncMutex<NotificationQueue> queue_;
    common::async::AsyncRwLock<NotificationStatus> status_;
    // Every send wakes the delivery loop (the value only counts wake-ups).
    common::async::WatchSender<std::uint64_t> wake_;
};

}  // namespace quarn::server::notification
