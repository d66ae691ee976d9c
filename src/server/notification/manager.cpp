#include "server/notification/manager.hpp"

#include <spdlog/spdlog.h>

#include <limits>

#include "common/async/select.hpp"
#include "common/async/timer.hpp"
#include "common/logging.hpp"

namespace quarn::server::notification {

namespace {

std::shared_ptr<spdlog::logger> log() {
    static const auto logger = common::logger_for("quarn_server::notification::manager");
    return logger;
}

void add_saturating(std::uint64_t& counter) {
    if (counter != std::numeric_limits<std::uint64_t>::max()) ++counter;
}

}  // namespace

NotificationManager::NotificationManager(std::shared_ptr<config::ConfigManager> config,
                                         std::size_t queue_capacity, Now now)
    : config_(std::move(config)), now_(std::move(now)), queue_(queue_capacity) {
    wake_ = common::async::make_watch<std::uint64_t>(0).first;
}

void NotificationManager::wake() {
    wake_.send_modify([](std::uint64_t& count) { ++count; });
}

Async<NotificationStatus> NotificationManager::status() {
    auto guard = co_await status_.read();
    co_return *guard;
}

Async<void> NotificationManager::log_status(std::string_view reason) {
    const NotificationStatus s = co_await status();
    log()->info(
        "Notification manager {}: enabled={}, targets={}, pending={}, delivered={}, dry_run={}, "
        "failed={}, last_error={}",
        reason, s.enabled, s.targets, s.pending, s.delivered, s.dry_run, s.failed,
        s.last_error ? *s.last_error : std::string("none"));
}

Async<void> NotificationManager::set_pending(std::size_t pending) {
    auto guard = co_await status_.write();
    guard->pending = pending;
}

Async<void> NotificationManager::initialise() {
    const auto settings = (co_await config_->snapshot()).notification;
    const auto targets = enabled_targets(settings.targets);
    {
        auto guard = co_await status_.write();
        guard->enabled = settings.enabled;
        guard->targets = targets.size();
        guard->pending = 0;
    }
    if (!settings.enabled) {
        co_await log_status("disabled");
        co_return;
    }
    if (settings.notify_on_startup) {
        NotificationPayload payload{"Terminal Server", "Terminal server notification manager started", {}};
        payload.data["event"] = "server_started";
        payload.data["target_count"] = std::to_string(targets.size());
        auto queued = co_await enqueue_event(std::move(payload), "server_started");
        if (queued)
            log()->info("Notification manager queued {} startup notification(s)", *queued);
        else
            log()->warn("Notification manager initialization failed: {}", queued.error().to_string());
    }
    co_await log_status("initialized");
}

Async<expected<std::size_t, NotificationError>> NotificationManager::enqueue_event(
    NotificationPayload payload, std::string event) {
    const auto settings = (co_await config_->snapshot()).notification;
    if (!settings.enabled) co_return unexpected(NotificationError::disabled());
    std::size_t queued = 0;
    std::optional<NotificationError> refused;
    std::size_t pending = 0;
    {
        auto queue = co_await queue_.lock();
        for (const auto& target : enabled_targets(settings.targets)) {
            auto added =
                queue->enqueue_with_delay(NotificationRequest{event, target, payload}, 0, {}, now_());
            if (!added) {
                refused = added.error();
                break;
            }
            ++queued;
        }
        pending = queue->size();
    }
    // Requests queued before a refusal stay queued, so the loop hears of them either way.
    if (queued > 0) {
        co_await set_pending(pending);
        wake();
    }
    if (refused) co_return unexpected(*refused);
    co_return queued;
}

Async<std::optional<Clock::time_point>> NotificationManager::next_ready_at() {
    auto queue = co_await queue_.lock();
    co_return queue->earliest_ready();
}

Async<bool> NotificationManager::deliver_next_due() {
    std::optional<QueuedNotification> entry;
    std::size_t pending = 0;
    {
        auto queue = co_await queue_.lock();
        entry = queue->take_ready(now_());
        pending = queue->size();
    }
    if (!entry) co_return false;
    co_await set_pending(pending);
    co_await deliver(std::move(*entry));
    co_return true;
}

Async<void> NotificationManager::deliver(QueuedNotification entry) {
    const auto settings = (co_await config_->snapshot()).notification;
    expected<DeliveryReceipt, NotificationError> outcome = unexpected(NotificationError::disabled());
    if (settings.enabled) {
        auto provider = provider_for(settings, entry.request.target.channel);
        if (provider)
            outcome = (*provider)->deliver(entry.request);
        else
            outcome = unexpected(provider.error());
    }
    if (outcome) {
        log()->info("Notification {} dry run: {}", config::notification_channel_name(outcome->channel),
                    outcome->message);
        {
            auto guard = co_await status_.write();
            add_saturating(guard->delivered);
            add_saturating(guard->dry_run);
            guard->last_error.reset();
        }
        co_await log_status(fmt::format("{} {} {} {}", config::notification_channel_name(outcome->channel),
                                        outcome->target_id, outcome->event,
                                        delivery_state_name(outcome->state)));
        co_return;
    }
    std::string failure = outcome.error().to_string();
    if (settings.enabled && entry.attempt < settings.max_retries) {
        const std::uint8_t attempt =
            entry.attempt == 255 ? 255 : static_cast<std::uint8_t>(entry.attempt + 1);
        std::size_t pending = 0;
        expected<void, NotificationError> requeued;
        {
            auto queue = co_await queue_.lock();
            requeued = queue->enqueue_with_delay(std::move(entry.request), attempt,
                                                 retry_delay(entry.attempt), now_());
            pending = queue->size();
        }
        if (requeued) {
            co_await set_pending(pending);
            wake();
        } else {
            failure = requeued.error().to_string();
        }
    }
    co_await record_failure(std::move(failure));
}

Async<void> NotificationManager::record_failure(std::string text) {
    {
        auto guard = co_await status_.write();
        add_saturating(guard->failed);
        guard->last_error = std::move(text);
    }
    co_await log_status("delivery failed");
}

Async<void> NotificationManager::run() {
    auto wakes = wake_.subscribe();
    co_await initialise();
    for (;;) {
        if (co_await deliver_next_due()) continue;
        const auto next = co_await next_ready_at();
        if (!next) {
            if (!co_await wakes.changed()) co_return;
            continue;
        }
        // The timer runs on the steady clock; a test clock only drives deliver_next_due directly.
        const auto wait = *next - now_();
        (void)co_await common::async::select(common::async::sleep_for(wait), wakes.changed());
    }
}

}  // namespace quarn::server::notification
