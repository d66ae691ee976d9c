// Push notifications: the queue, the delivery steps with a test clock, the dry-run providers and the
// status, against a real configuration manager; then the delivery loop on a runtime.

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>

#include "../common/scoped_env.hpp"
#include "common/async/runtime.hpp"
#include "common/async/task.hpp"
#include "common/async/timer.hpp"
#include "process_fixtures/support.hpp"
#include "server/config/store.hpp"
#include "server/notification/manager.hpp"

namespace quarn::server::notification {
namespace {

namespace async = common::async;
using quarn::testing::ScopedEnv;
using std::chrono::seconds;

// Drives push notifications at three levels. The queue tests pass time points by hand and need no
// runtime. The manager tests go through Fixture, which loads a real server.json and blocks on each
// call: enqueue adds an entry per enabled target, deliver handles at most one due entry, and
// status reads the counters, while time moves only through advance_to. The last test spawns the
// manager's own loop instead and follows it through the log. Provider credentials come from
// environment variables, so a test sets or clears them before it delivers.
constexpr const char* kFcmVariable = "TERMINAL_SERVER_NOTIFICATION_FCM_CREDENTIALS";

// The arguments are pasted in unescaped, so a quote or backslash in one of them would break the
// JSON.
std::string target_json(const std::string& id, const std::string& channel, const std::string& token,
                        bool enabled = true) {
    return R"({"id":")" + id + R"(","channel":")" + channel + R"(","device_token":")" + token +
           R"(","enabled":)" + (enabled ? "true" : "false") + "}";
}

// A manager over server.json with the given "notification" section and a clock the test moves.
struct Fixture {
    test::LogCapture logs;  // first, so that the manager's logger reports to it
    test::TempDir folder;
    async::Runtime runtime{async::Runtime::Options{2, {}}};
    std::shared_ptr<config::ConfigManager> config;
    // Shared with the clock function given to the manager, and atomic because the runtime may read
    // it on another thread than the one that moves it.
    std::shared_ptr<std::atomic<Clock::rep>> ticks = std::make_shared<std::atomic<Clock::rep>>(0);
    // Declared last and therefore released first, while the configuration, the runtime and the
    // folder still exist.
    std::shared_ptr<NotificationManager> manager;

    explicit Fixture(const std::string& notification) {
        const auto path = folder.path() / "server.json";
        // The stream is a temporary, so the file is flushed and closed at the end of this
        // statement, before the load reads it.
        std::ofstream(path) << R"({"server":{"secret_key":"correct-horse-42","log_to_file":false},)"
                            << R"("notification":)" << notification << "}";
        auto loaded = config::ConfigManager::load_from_path_blocking(path);
        // A gtest ASSERT cannot be used in a constructor because it returns a value-less return;
        // the exception ends the test instead.
        if (!loaded) throw std::runtime_error(loaded.error().to_string());
        config = *loaded;
        manager = std::make_shared<NotificationManager>(config, config->current().notification.queue_capacity,
                                                        [ticks = ticks] { return now_of(ticks->load()); });
        // Only the initialisation runs here, not the loop, so nothing is delivered until a test
        // calls deliver.
        runtime.block_on(manager->initialise());
    }
    static Clock::time_point now_of(Clock::rep ticks) { return Clock::time_point(Clock::duration(ticks)); }
    Clock::time_point now() const { return now_of(ticks->load()); }
    void advance_to(Clock::time_point when) { ticks->store(when.time_since_epoch().count()); }

    expected<std::size_t, NotificationError> enqueue(const std::string& event = "terminal_task_completed") {
        return runtime.block_on(
            manager->enqueue_event(NotificationPayload{"shell completed", "done", {}}, event));
    }
    // True means that an entry was due and was tried, even if the try failed; false means that
    // nothing was due.
    bool deliver() { return runtime.block_on(manager->deliver_next_due()); }
    NotificationStatus status() { return runtime.block_on(manager->status()); }
    std::optional<Clock::time_point> next() { return runtime.block_on(manager->next_ready_at()); }
};

const std::string kFcm = R"("fcm":{"enabled":true,"project_id":"proj-7"})";

TEST(NotificationQueue, FullQueueRefusesAndReadyOrderIsQueueOrder) {
    NotificationQueue queue(2);
    const Clock::time_point t0{};
    // "a" is due at 5 s and "b" at 1 s. The earliest time is therefore 1 s, but at 5 s, when both
    // are due, "a" comes out first because it was queued first.
    ASSERT_TRUE(queue.enqueue_with_delay({"a", {}, {}}, 0, seconds(5), t0));
    ASSERT_TRUE(queue.enqueue_with_delay({"b", {}, {}}, 0, seconds(1), t0));
    // Waiting entries count towards the capacity, so this one is refused although neither of the
    // others is due yet.
    auto full = queue.enqueue_with_delay({"c", {}, {}}, 0, {}, t0);
    ASSERT_FALSE(full);
    EXPECT_EQ(full.error().to_string(), "Notification queue is full");
    EXPECT_EQ(queue.earliest_ready(), t0 + seconds(1));
    EXPECT_FALSE(queue.take_ready(t0));
    EXPECT_EQ(queue.take_ready(t0 + seconds(5))->request.event, "a");  // queue order, not due order
    EXPECT_EQ(queue.take_ready(t0 + seconds(5))->request.event, "b");
    EXPECT_FALSE(queue.earliest_ready());
}

TEST(NotificationQueue, BackOffTable) {
    // The wait is 2 to the power of attempt + 1, capped at 60 s: attempt 4 gives 32, and attempt 5
    // would give 64 and gets 60. The row for 255, the largest std::uint8_t, checks that the cap
    // holds where plain doubling would overflow.
    const std::vector<std::pair<int, int>> table = {{0, 2},  {1, 4},  {2, 8},  {3, 16},
                                                    {4, 32}, {5, 60}, {6, 60}, {255, 60}};
    for (auto [attempt, wait] : table)
        EXPECT_EQ(retry_delay(static_cast<std::uint8_t>(attempt)), seconds(wait)) << attempt;
}

TEST(NotificationQueue, OnlyEnabledTargetsWithIdAndTokenAreUsable) {
    std::vector<config::NotificationTargetConfig> targets(4);
    targets[0] = {"phone", config::NotificationChannel::Fcm, "tok", std::nullopt, true};
    // Whitespace alone counts as blank, so a test for an empty string would not be enough; the id
    // of the last target is checked the same way.
    targets[1] = {"blank-token", config::NotificationChannel::Fcm, " \t", std::nullopt, true};
    targets[2] = {"off", config::NotificationChannel::Fcm, "tok", std::nullopt, false};
    targets[3] = {"  ", config::NotificationChannel::Fcm, "tok", std::nullopt, true};
    auto usable = enabled_targets(targets);
    ASSERT_EQ(usable.size(), 1u);
    EXPECT_EQ(usable[0].id, "phone");
}

TEST(NotificationManager, CapacityTwoRefusesTheThirdTargetAndDeliversTheFirstTwo) {
    ScopedEnv credentials(kFcmVariable, "present");
    Fixture f(R"({"enabled":true,"queue_capacity":2,"targets":[)" + target_json("a", "fcm", "t1") + "," +
              target_json("b", "fcm", "t2") + "," + target_json("c", "fcm", "t3") + "]," + kFcm + "}");
    // Targets are queued one by one in configured order. "a" and "b" fill the queue and "c" is
    // refused; the error does not take back the first two, so a caller that sees it may still have
    // notifications under way.
    auto queued = f.enqueue();
    ASSERT_FALSE(queued);
    EXPECT_EQ(queued.error().to_string(), "Notification queue is full");
    EXPECT_EQ(f.status().pending, 2u);
    EXPECT_TRUE(f.deliver());
    EXPECT_TRUE(f.deliver());
    EXPECT_FALSE(f.deliver());
    const auto status = f.status();
    EXPECT_EQ(status.delivered, 2u);
    EXPECT_EQ(status.dry_run, 2u);  // a dry run counts in both
    EXPECT_EQ(status.pending, 0u);
    EXPECT_EQ(status.failed, 0u);
    EXPECT_TRUE(f.logs.contains("Notification Fcm dry run: FCM dry run accepted for project proj-7"));
    // targets=3 counts the configured targets, including "c", which never reached the queue.
    EXPECT_TRUE(
        f.logs.contains("Notification manager Fcm b terminal_task_completed DryRun: enabled=true, "
                        "targets=3, pending=0, delivered=2, dry_run=2, failed=0, last_error=none"));
}

TEST(NotificationManager, MissingCredentialsRetryAfterTwoFourEightThenDrop) {
    ScopedEnv credentials(kFcmVariable, std::nullopt);
    Fixture f(R"({"enabled":true,"targets":[)" + target_json("a", "fcm", "t1") + "]," + kFcm + "}");
    ASSERT_EQ(f.enqueue().value(), 1u);
    Clock::time_point at = f.now();
    // The tries happen at 0, 2, 6 and 14 s, since each wait is counted from the failed try before
    // it. One millisecond before each of these times the entry must still be held back.
    for (int wait : {2, 4, 8}) {
        ASSERT_TRUE(f.deliver());
        ASSERT_EQ(f.next(), at + seconds(wait));
        f.advance_to(at + seconds(wait) - std::chrono::milliseconds(1));
        EXPECT_FALSE(f.deliver()) << "delivered early before the " << wait << " s wait";
        at += seconds(wait);
        f.advance_to(at);
    }
    ASSERT_TRUE(f.deliver());  // the fourth try: max_retries 3 drops it now
    EXPECT_FALSE(f.next());
    const auto status = f.status();
    // The counter goes up with each failed try, not with each lost notification: one entry, four
    // tries.
    EXPECT_EQ(status.failed, 4u);
    EXPECT_EQ(status.delivered, 0u);
    EXPECT_EQ(status.last_error,
              "Notification credentials are missing: set TERMINAL_SERVER_NOTIFICATION_FCM_CREDENTIALS");
}

TEST(NotificationManager, ProviderChecksAtDelivery) {
    ScopedEnv fcm(kFcmVariable, "present");
    ScopedEnv apns("TERMINAL_SERVER_NOTIFICATION_APNS_KEY", "present");
    ScopedEnv tpns("TERMINAL_SERVER_NOTIFICATION_TPNS_SECRET", std::nullopt);
    struct Case {
        std::string channel, section, error;
    };
    // An empty error marks the row that must succeed. The tpns row has a secret_key in its section
    // and still fails, because the environment variable is what is checked.
    const std::vector<Case> cases = {
        {"fcm", R"("fcm":{"enabled":false,"project_id":"p"})", "Notification provider 'Fcm' is disabled"},
        {"apns", R"("apns":{"enabled":false})", "Notification provider 'Apns' is disabled"},
        {"tpns", R"("tpns":{"enabled":true,"access_id":"77","secret_key":"s"})",
         "Notification credentials are missing: set TERMINAL_SERVER_NOTIFICATION_TPNS_SECRET"},
        {"apns", R"("apns":{"enabled":true,"topic":"com.example","certificate_path":"/k.p8"})", ""},
    };
    for (const auto& c : cases) {
        // A new fixture for each row starts the counters at zero, and max_retries 0 makes the
        // first failure final, so failed is 0 or 1.
        Fixture f(R"({"enabled":true,"max_retries":0,"targets":[)" + target_json("t", c.channel, "tok") +
                  "]," + c.section + "}");
        ASSERT_EQ(f.enqueue().value(), 1u) << c.section;
        ASSERT_TRUE(f.deliver());
        const auto status = f.status();
        EXPECT_EQ(status.last_error.value_or(""), c.error) << c.section;
        EXPECT_EQ(status.failed, c.error.empty() ? 0u : 1u) << c.section;
        EXPECT_FALSE(f.next()) << "max_retries 0 requeues nothing";
    }
}

TEST(NotificationManager, DisabledRefusesAndDisabledTargetsQueueNothing) {
    {
        Fixture f(R"({"enabled":false,"targets":[)" + target_json("a", "fcm", "t1") + "]}");
        EXPECT_TRUE(f.logs.contains("Notification manager disabled: enabled=false, targets=1"));
        auto queued = f.enqueue();
        ASSERT_FALSE(queued);
        EXPECT_EQ(queued.error().to_string(), "Notifications are disabled");
    }
    // Blank ids and tokens cannot pass the configuration's validation; enabled_targets skips them too.
    Fixture f(R"({"enabled":true,"targets":[)" + target_json("b", "fcm", "t", false) + "]}");
    // With notifications enabled, having no usable target is a success with count 0, unlike the
    // error above.
    EXPECT_EQ(f.enqueue().value(), 0u);
    EXPECT_FALSE(f.next());
}

TEST(NotificationManager, StartupNotificationGoesToEveryTarget) {
    // No credentials are set and "b" has no apns section, yet both are queued: providers are
    // checked only at delivery.
    Fixture f(R"({"enabled":true,"notify_on_startup":true,"targets":[)" + target_json("a", "fcm", "t1") +
              "," + target_json("b", "apns", "t2") + "]," + kFcm + "}");
    EXPECT_TRUE(f.logs.contains("Notification manager queued 2 startup notification(s)"));
    EXPECT_TRUE(f.logs.contains("Notification manager initialized: enabled=true, targets=2, pending=2"));
}

// The loop itself, on the steady clock: an event queued while it waits is delivered without delay.
TEST(NotificationManager, RunningLoopDeliversAQueuedEvent) {
    ScopedEnv credentials(kFcmVariable, "present");
    // Declared before the manager is built, so that its first log lines are captured too.
    test::LogCapture logs;
    test::TempDir folder;
    const auto path = folder.path() / "server.json";
    std::ofstream(path) << R"({"server":{"secret_key":"correct-horse-42","log_to_file":false},)"
                        << R"("notification":{"enabled":true,"targets":[)" << target_json("a", "fcm", "t1")
                        << "]," << kFcm << "}}";
    auto config = config::ConfigManager::load_from_path_blocking(path);
    ASSERT_TRUE(config);
    async::Runtime runtime{async::Runtime::Options{2, {}}};
    // No clock is passed, so real time applies and the test must wait on log lines instead of
    // moving ticks.
    auto manager = std::make_shared<NotificationManager>(*config, 8);
    async::spawn(runtime.executor(), manager->run());
    // run does the initialisation itself, on the runtime. Waiting for this line makes sure that it
    // is over before the event is queued.
    ASSERT_TRUE(logs.wait_for("Notification manager initialized"));
    ASSERT_EQ(
        runtime.block_on(manager->enqueue_event(NotificationPayload{"t", "b", {}}, "server_started")).value(),
        1u);
    ASSERT_TRUE(logs.wait_for("Notification manager Fcm a server_started DryRun"));
    // The awaited line is written with the updated counters in it, so the status read after it
    // already includes this delivery.
    EXPECT_EQ(runtime.block_on(manager->status()).delivered, 1u);
}

}  // namespace
}  // namespace quarn::server::notification
