#pragma once
// In-memory stand-ins for the services of other subsystems, recording every call as a line of text.

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "common/async/watch.hpp"
#include "common/test_deadline.hpp"
#include "server/runtime/services.hpp"

namespace quarn::test {

namespace rt = server::runtime;

// The calls made, in order; waits are bounded.
class CallLog {
public:
    void add(std::string call) {
        {
            std::lock_guard lock(mutex_);
            calls_.push_back(std::move(call));
        }
        changed_.notify_all();
    }
    std::vector<std::string> calls() const {
        std::lock_guard lock(mutex_);
        return calls_;
    }
    std::size_t count(const std::string& prefix) const {
        std::size_t n = 0;
        for (const auto& c : calls())
            if (c.starts_with(prefix)) ++n;
        return n;
    }
    // Waits until `count(prefix)` reaches n.
    bool wait_for(const std::string& prefix, std::size_t n = 1,
                  std::chrono::milliseconds limit = ::quarn::test::kDeadline) const {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, limit, [&] {
            std::size_t k = 0;
            for (const auto& c : calls_)
                if (c.starts_with(prefix)) ++k;
            return k >= n;
        });
    }

private:
    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    std::vector<std::string> calls_;
};

using rt::Status;

struct FakeRelay final : rt::RelayService {
    explicit FakeRelay(CallLog& log) : log(log) {}
    Async<void> broadcast_client_message(core::protocol::Message message) override {
        log.add("relay.message " + std::string(message.msg_name()) + " " + message.to_text().value_or(""));
        co_return;
    }
    Async<void> broadcast_session_list() override {
        log.add("relay.session_list");
        co_return;
    }
    void bump_session_list_counter() override { log.add("relay.bump"); }
    Async<void> run_upstream_connector() override { co_return; }
    CallLog& log;
};

struct FakeSessions final : rt::SessionService {
    explicit FakeSessions(CallLog& log) : log(log) {}
    void start_recent_project_scan() override { log.add("sessions.scan"); }
    std::unique_ptr<rt::RecentProjectWatch> watch_recent_projects() override { return nullptr; }
    Status start_command_history_scan() override { return Status{}; }
    Async<void> set_state_change_notifier(common::async::UnboundedSender<rt::Notice>) override { co_return; }
    Async<expected<bool, std::string>> apply_observation(const rt::ObservationUpdate& update) override {
        log.add("sessions.apply " + update.session_id.short_string());
        if (update.session_id != known) co_return unexpected(std::string("Session not found"));
        const bool changed = update.app_status != status;
        status = update.app_status;
        co_return changed;
    }
    Async<void> broadcast_session_list() override {
        log.add("sessions.broadcast");
        co_return;
    }
    Async<Status> forward_input(core::SessionId session, std::vector<std::uint8_t> bytes) override {
        log.add("sessions.input " + session.short_string() + " " + std::string(bytes.begin(), bytes.end()));
        if (session != known) co_return unexpected(std::string("Session not found"));
        co_return Status{};
    }
    CallLog& log;
    core::SessionId known = core::SessionId::new_random();
    core::SessionAppStatus status = core::SessionAppStatus::None;
};

struct FakeNotifications final : rt::NotificationService {
    explicit FakeNotifications(CallLog& log) : log(log) {}
    Async<void> enqueue_event(std::string kind, std::string title, std::string body,
                              std::map<std::string, std::string> data) override {
        std::string line = "notify " + kind + " | " + title + " | " + body;
        for (const auto& [k, v] : data)
            line += " | " + k + "=" + v;
        log.add(std::move(line));
        co_return;
    }
    Async<void> run() override { co_return; }
    CallLog& log;
};

struct FakeScreen final : rt::ScreenSupervisorService {
    explicit FakeScreen(CallLog& log) : log(log) {}
    Async<Status> bring_up() override {
        log.add("screen.up");
        live = true;
        co_return Status{};
    }
    Async<void> stop() override {
        log.add("screen.stop");
        live = false;
        co_return;
    }
    bool has_live_client() override { return live; }
    Async<Status> push_paths(const server::config::RemoteDesktopConfig&) override {
        log.add("screen.paths");
        co_return unexpected(std::string("control socket closed"));
    }
    Async<Status> push_stream_config(const server::config::RemoteDesktopConfig&) override {
        log.add("screen.stream");
        co_return Status{};
    }
    CallLog& log;
    bool live = false;
};

struct FakeSpeech final : rt::SpeechSupervisorService {
    explicit FakeSpeech(CallLog& log) : log(log) {}
    Async<Status> ensure_running(const server::config::AsrConfig& settings) override {
        log.add("speech.start " + std::to_string(settings.port));
        supervised = settings;
        co_return Status{};
    }
    Async<void> stop() override {
        log.add("speech.stop");
        supervised.reset();
        co_return;
    }
    Async<std::optional<std::string>> endpoint() override { co_return std::nullopt; }
    Async<rt::VoiceServiceState> model_status() override { co_return rt::VoiceServiceState{}; }
    std::optional<server::config::AsrConfig> supervised_config() override { return supervised; }
    CallLog& log;
    std::optional<server::config::AsrConfig> supervised;
};

struct FakeHosting final : rt::StaticHostingService {
    explicit FakeHosting(CallLog& log) : log(log) {}
    std::vector<std::string> hosted_roots() override { return roots; }
    Async<bool> stop_directory(std::string root) override {
        log.add("hosting.stop " + root);
        co_return true;
    }
    Async<expected<rt::HostedDirectory, std::string>> host_directory(std::string root) override {
        log.add("hosting.host " + root);
        if (root == failing) co_return unexpected(std::string("port range exhausted"));
        co_return rt::HostedDirectory{"grant", 63000};
    }
    CallLog& log;
    std::vector<std::string> roots;
    std::string failing;
};

// The recent-project scan state over a watch channel the test publishes on.
struct FakeRecentProjects final : rt::RecentProjectWatch {
    using State = std::optional<std::vector<core::RecentProjectDirectory>>;
    explicit FakeRecentProjects(common::async::WatchReceiver<State> receiver)
        : receiver(std::move(receiver)) {}
    State current() override { return *receiver.borrow_and_update(); }
    Async<bool> changed() override { co_return co_await receiver.changed(); }
    common::async::WatchReceiver<State> receiver;
};

}  // namespace quarn::test
