#include "server/observer/manager.hpp"

#include <spdlog/spdlog.h>

#include <algorithm>
#include <atomic>

#include "common/async/spawn_blocking.hpp"
#include "common/async/task.hpp"
#include "common/async/timer.hpp"
#include "common/logging.hpp"
#include "server/addon/host.hpp"
#include "server/config/store.hpp"
#include "server/observer/actor.hpp"
#include "server/observer/app_detection.hpp"
#include "server/observer/audit_log.hpp"
#include "server/session/session.hpp"
#include "server/session/session_manager.hpp"

namespace quarn::server::observer {

namespace {

namespace async = common::async;
using session::ObserverCommand;
using WeakSession = std::weak_ptr<common::async::AsyncMutex<session::Session>>;

auto observer_log() {
    static auto logger = common::logger_for(std::string(kObserverLogTarget));
    return logger;
}

// What a live observer reaches: its own queue, its session (weakly), the manager's shared services.
class LiveServices final : public ObserverServices {
public:
    LiveServices(std::shared_ptr<ObserverManager> manager, session::ObserverSender self, WeakSession session)
        : manager_(std::move(manager)), self_(std::move(self)), session_(std::move(session)) {}

    Clock::time_point now() const override { return Clock::now(); }
    config::TerminalServerConfig settings() const override { return manager_->config()->current(); }
    std::vector<session::AppAddonEntry> app_addons() const override { return manager_->app_addon_entries(); }
    void emit(TerminalObserverEvent event) override { manager_->emit(std::move(event)); }
    void post_self(ObserverCommand command) override { (void)self_.send(std::move(command)); }

    Async<AppEventResult> detect_output(const std::string& addon_id, std::string text) override {
        auto host = manager_->addons();
        if (!host) co_return AppEventResult{};
        auto call = [host, addon_id, text = std::move(text)] {
            return run_detect_output(*host, addon_id, text);
        };
        auto result = co_await async::spawn_blocking_expected(std::move(call));
        co_return result ? *result : AppEventResult{};
    }

    bool output_can_report_busy(const std::string& addon_id) const override {
        auto host = manager_->addons();
        if (!host) return false;
        auto source = host->get_source(addon_id);
        return source && !output_never_reports_busy(addon_id, *source);
    }

    Async<AppEventResult> detect_command(const std::string& addon_id,
                                         std::optional<core::SessionTerminalOs> os, std::string kind,
                                         std::string code, std::string data) override {
        auto host = manager_->addons();
        if (!host) co_return AppEventResult{};
        auto call = [host, addon_id, os, kind = std::move(kind), code = std::move(code),
                     data = std::move(data)] {
            return run_detect_command(*host, addon_id, os, kind, code, data);
        };
        auto result = co_await async::spawn_blocking_expected(std::move(call));
        co_return result ? *result : AppEventResult{};
    }

    void schedule_analysis(std::uint64_t generation) override {
        auto body = [config = manager_->config(), self = self_, session = session_,
                     generation]() mutable -> Async<void> {
            const auto delay = config->current().terminal.analysis_delay_seconds;
            co_await async::sleep_for(std::chrono::seconds(delay));
            auto shared = session.lock();
            if (!shared) co_return;
            std::string screen;
            {
                auto guard = co_await shared->lock();
                screen = guard->terminal.grid_to_string();
            }
            (void)self.send(internal_command(AnalysisSnapshot{last_lines(screen, 40), generation}));
        };
        async::spawn(manager_->executor(), std::move(body));
    }

    void schedule_prompt_grace(std::uint64_t prompt_generation) override {
        auto body = [config = manager_->config(), self = self_, prompt_generation]() mutable -> Async<void> {
            const auto grace = config->current().terminal.confirmation_grace_seconds;
            co_await async::sleep_for(std::chrono::seconds(grace));
            (void)self.send(internal_command(PromptGrace{prompt_generation}));
        };
        async::spawn(manager_->executor(), std::move(body));
    }

    void schedule_heartbeat(std::uint64_t generation, Clock::duration delay) override {
        auto body = [self = self_, generation, delay]() mutable -> Async<void> {
            co_await async::sleep_for(delay);
            (void)self.send(internal_command(OutputHeartbeat{generation}));
        };
        async::spawn(manager_->executor(), std::move(body));
    }

    void start_analysis(AnalysisJob job) override {
        auto body = [manager = manager_, self = self_, job = std::move(job)]() mutable -> Async<void> {
            auto config = manager->config();
            auto calls = live_analysis_calls(
                job, [config] { return config->current(); }, manager->addons());
            auto run = [job, calls = std::move(calls)] { return complete_analysis(job, calls); };
            auto outcome = co_await async::spawn_blocking_expected(std::move(run));
            AnalysisOutcome result;
            if (outcome) {
                result = std::move(*outcome);
            } else {
                result.error = "LLM worker failed: " + outcome.error().message;
                result.generation = job.generation;
                result.output_revision = job.output_revision;
                result.prompt_generation = job.prompt_generation;
                result.input_revision = job.input_revision;
                result.auto_confirm = job.auto_confirm;
                result.cooldown_retry = job.cooldown_retry;
            }
            (void)self.send(internal_command(AnalysisResult{std::move(result)}));
        };
        async::spawn(manager_->executor(), std::move(body));
    }

    void set_sequence_kinds(std::vector<std::string> kinds) override {
        // Installed by a task under the session's lock; of two requests in flight the later one wins.
        const auto request = ++sequence_requests_->requested;
        auto body = [requests = sequence_requests_, request, session = session_, self = self_,
                     kinds = std::move(kinds)]() mutable -> Async<void> {
            auto shared = session.lock();
            if (!shared) co_return;
            auto guard = co_await shared->lock();
            if (request < requests->requested.load()) co_return;
            if (kinds.empty()) {
                guard->terminal.clear_sequence_callback();
                co_return;
            }
            auto callback = [self](std::string_view kind, std::string_view tag,
                                   std::string_view payload) mutable {
                (void)self.send(session::observer_command::Sequence{std::string(kind), std::string(tag),
                                                                    std::string(payload)});
            };
            guard->terminal.set_sequence_callback(kinds, std::move(callback));
        };
        async::spawn(manager_->executor(), std::move(body));
    }

    void log_auto_confirm_executed(const core::SessionId& session, const PromptMatch& prompt) override {
        observer::log_auto_confirm_executed(session, prompt);
    }

    void note_prompt(std::uint64_t submitted_lines) override {
        auto body = [session = session_, submitted_lines]() -> Async<void> {
            auto shared = session.lock();
            if (!shared) co_return;
            auto guard = co_await shared->lock();
            // Of two notes in flight the later count wins, whichever task runs first.
            guard->prompt_after_submits = std::max(guard->prompt_after_submits, submitted_lines);
        };
        async::spawn(manager_->executor(), std::move(body));
    }

private:
    struct SequenceRequests {
        std::atomic<std::uint64_t> requested{0};
    };
    std::shared_ptr<ObserverManager> manager_;
    session::ObserverSender self_;
    WeakSession session_;
    std::shared_ptr<SequenceRequests> sequence_requests_ = std::make_shared<SequenceRequests>();
};

bool is_liveness_check(const ObserverCommand& command) {
    const auto* internal = std::get_if<session::observer_command::Internal>(&command);
    return internal && internal->command && std::holds_alternative<LivenessCheck>(internal->command->command);
}

// Asks the actor every `period` to look whether its session is still there, until the actor has ended.
// A timer of its own spares the actor one for each wait between two commands.
Async<void> tick_liveness(session::ObserverSender actor, std::shared_ptr<std::atomic<bool>> ended,
                          std::chrono::milliseconds period) {
    for (;;) {
        co_await async::sleep_for(period);
        if (ended->load(std::memory_order_acquire)) co_return;
        if (!actor.send(internal_command(LivenessCheck{}))) co_return;
    }
}

// The actor: one command at a time, until Shutdown, until every sender is gone, or until a liveness
// check finds the session gone.
Async<void> run_observer_actor(std::shared_ptr<SessionObserver> observer, session::ObserverReceiver commands,
                               WeakSession session, core::SessionId session_id,
                               std::shared_ptr<std::atomic<bool>> ended) {
    struct MarkEnded {
        std::atomic<bool>& ended;
        ~MarkEnded() { ended.store(true, std::memory_order_release); }
    } mark{*ended};
    for (;;) {
        auto command = co_await commands.receive();
        if (!command) break;
        if (is_liveness_check(*command)) {
            if (!session.expired()) continue;
            observer_log()->debug("Observer of session {} ends: its session is gone", session_id.to_string());
            break;
        }
        if (!co_await observer->handle(std::move(*command))) break;
    }
}

}  // namespace

ObserverManager::ObserverManager(boost::asio::any_io_executor executor,
                                 std::shared_ptr<config::ConfigManager> config,
                                 std::shared_ptr<addon::AddonHost> addons,
                                 common::async::UnboundedSender<runtime::TerminalObserverEvent> events)
    : executor_(std::move(executor)),
      config_(std::move(config)),
      addons_(std::move(addons)),
      events_(std::move(events)) {}

void ObserverManager::build_app_addon_cache() {
    if (!addons_) return;
    set_app_addon_cache(observer::build_app_addon_cache(*addons_));
}

void ObserverManager::set_app_addon_cache(std::vector<session::AppAddonEntry> entries) {
    std::unique_lock lock(cache_mutex_);
    cache_ = std::move(entries);
}

std::vector<session::AppAddonEntry> ObserverManager::app_addon_entries() const {
    std::shared_lock lock(cache_mutex_);
    return cache_;
}

std::optional<std::string> ObserverManager::installed_addon_name(const std::string& addon_id) const {
    if (!addons_) return std::nullopt;
    auto instance = addons_->get_instance(addon_id);
    if (!instance) return std::nullopt;
    return instance->manifest.name;
}

session::ObserverHandle ObserverManager::spawn_observer_actor(std::shared_ptr<session::SessionManager>,
                                                              session::SharedSession session,
                                                              const session::ObserverStart& start) {
    auto [sender, receiver] = session::make_observer_channel();
    WeakSession weak = session;
    auto services = std::make_shared<LiveServices>(shared_from_this(), sender, weak);
    auto observer = std::make_shared<SessionObserver>(start, std::move(services));
    auto ended = std::make_shared<std::atomic<bool>>(false);
    async::spawn(executor_, run_observer_actor(std::move(observer), std::move(receiver), std::move(weak),
                                               start.session_id, ended));
    async::spawn(executor_, tick_liveness(sender, std::move(ended), liveness_check_.load()));
    session::ObserverHandle handle(std::move(sender));
    handle.sync_sequence_callback();
    return handle;
}

Async<std::shared_ptr<ObserverManager>> start_terminal_observer(
    boost::asio::any_io_executor executor, std::shared_ptr<config::ConfigManager> config,
    std::shared_ptr<addon::AddonHost> addons, std::shared_ptr<session::SessionManager> sessions,
    common::async::UnboundedSender<runtime::TerminalObserverEvent> events) {
    auto manager = std::make_shared<ObserverManager>(std::move(executor), std::move(config),
                                                     std::move(addons), std::move(events));
    auto build = [manager] { manager->build_app_addon_cache(); };
    if (auto built = co_await async::spawn_blocking_expected(std::move(build)); !built)
        spdlog::warn("Failed to build the app addon cache: {}", built.error().message);
    if (sessions) co_await sessions->set_terminal_observer(manager);
    co_return manager;
}

}  // namespace quarn::server::observer
