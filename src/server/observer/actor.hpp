#pragma once
// The observer of one terminal session: all its state, and the handling of every command it receives.
// The actor loop (manager.cpp) feeds it one command at a time; whatever it needs of the world (the
// clock, the settings, app-addon calls, timers, the analysis job, the session's sequence callback, the
// event channel) it asks of ObserverServices, so that tests drive it with a fake clock and fake calls.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "common/async/async.hpp"
#include "core/records/session.hpp"
#include "server/observer/analysis.hpp"
#include "server/observer/app_events.hpp"
#include "server/runtime/services.hpp"
#include "server/session/services.hpp"

namespace quarn::server::config {
struct TerminalServerConfig;
}

namespace quarn::server::observer {

using Clock = std::chrono::steady_clock;
using core::SessionAppStatus;
using runtime::TerminalObserverEvent;

// ---- the commands the observer posts to itself ---------------------------------------------------------

struct AnalysisSnapshot {
    std::string snapshot;
    std::uint64_t generation = 0;
};
struct AnalysisResult {
    AnalysisOutcome outcome;
};
struct PromptGrace {
    std::uint64_t prompt_generation = 0;
};
struct OutputHeartbeat {
    std::uint64_t generation = 0;
};
// Sent by the actor's liveness ticker: the actor ends if its session is gone.
struct LivenessCheck {};

}  // namespace quarn::server::observer

namespace quarn::server::observer {
struct InternalCommand {
    std::variant<AnalysisSnapshot, AnalysisResult, PromptGrace, OutputHeartbeat, LivenessCheck> command;
};

template <class T>
session::ObserverCommand internal_command(T command) {
    return session::observer_command::Internal{
        std::make_shared<InternalCommand>(InternalCommand{std::move(command)})};
}

// ---- state -------------------------------------------------------------------------------------------

enum class AppSource { None, ShellIntegration, TypedCommand };

struct ActiveAddon {
    std::string addon_id;
    std::vector<SupportedCommand> commands;
};

struct PromptState {
    PromptMatch prompt;
    std::string sig;
    std::optional<std::uint64_t> auto_confirmed_revision;
    bool attention_raised = false;
    bool auto_confirmed = false;
};

struct Heartbeat {
    std::uint64_t generation = 0;
    Clock::time_point last_busy_output;
    Clock::duration idle_after{};
};

struct PublishedState {
    std::string app;
    SessionAppStatus status = SessionAppStatus::None;
    std::optional<std::string> summary;
    bool operator==(const PublishedState&) const = default;
};

struct ObserverState {
    core::SessionId session_id;
    std::string title;
    std::optional<std::string> session_name;
    std::string app;
    SessionAppStatus app_status = SessionAppStatus::None;
    AppSource app_source = AppSource::None;
    std::optional<ActiveAddon> active_addon;
    std::optional<PromptState> active_prompt;
    PublishedState last_published;
    std::string current_line;
    std::uint64_t generation = 0;
    std::uint64_t output_revision = 0;
    std::uint64_t analyzed_output_revision = 0;
    std::uint64_t prompt_generation = 0;
    std::uint64_t input_revision = 0;
    std::uint64_t heartbeat_generation = 0;
    std::optional<Heartbeat> heartbeat;
    std::uint32_t llm_failure_count = 0;
    bool llm_disabled = false;
    std::optional<Clock::time_point> llm_cooldown_start;
    std::uint32_t llm_cooldown_secs = 300;
    bool notification_enabled = true;
    bool auto_confirm_enabled = false;
    bool shell_integration = false;
    // The nonce the shell's marks carry; a mark without it is printed text.
    std::string integration_nonce;
    // Between the shell's command start and its end or next prompt: a second start is printed text.
    bool command_running = false;
    // The session's count of line-ending inputs, as of the latest input seen.
    std::uint64_t submitted_lines = 0;
    std::optional<core::SessionTerminalOs> terminal_os;

    // session_name when it is not empty, else title.
    const std::string& display_title() const;
};

// ---- what the observer reaches outside itself -------------------------------------------------------------

class ObserverServices {
public:
    virtual ~ObserverServices() = default;
    virtual Clock::time_point now() const = 0;
    virtual config::TerminalServerConfig settings() const = 0;
    virtual std::vector<session::AppAddonEntry> app_addons() const = 0;
    virtual void emit(TerminalObserverEvent event) = 0;
    // Posts a command to this observer's own queue.
    virtual void post_self(session::ObserverCommand command) = 0;
    virtual Async<AppEventResult> detect_output(const std::string& addon_id, std::string text) = 0;
    // False when the addon's detect_output can never answer busy, so output need not be shown to it.
    virtual bool output_can_report_busy(const std::string& addon_id) const { return true; }
    virtual Async<AppEventResult> detect_command(const std::string& addon_id,
                                                 std::optional<core::SessionTerminalOs> os, std::string kind,
                                                 std::string code, std::string data) = 0;
    // Timers: each posts its command when it fires (the analysis timer with a screen snapshot).
    virtual void schedule_analysis(std::uint64_t generation) = 0;
    virtual void schedule_prompt_grace(std::uint64_t prompt_generation) = 0;
    virtual void schedule_heartbeat(std::uint64_t generation, Clock::duration delay) = 0;
    // Runs the job and posts its AnalysisResult.
    virtual void start_analysis(AnalysisJob job) = 0;
    // Reports these sequence kinds from the session's emulator from now on; none clears the callback.
    virtual void set_sequence_kinds(std::vector<std::string> kinds) = 0;
    virtual void log_auto_confirm_executed(const core::SessionId& session, const PromptMatch& prompt) = 0;
    // The shell showed its prompt after `submitted_lines` line-ending inputs (kept on the session for
    // wait_for_prompt).
    virtual void note_prompt(std::uint64_t submitted_lines) { (void)submitted_lines; }
};

// ---- the observer ----------------------------------------------------------------------------------------

class SessionObserver {
public:
    SessionObserver(const session::ObserverStart& start, std::shared_ptr<ObserverServices> services);

    // Handles one command; false when the observer is to end (Shutdown).
    Async<bool> handle(session::ObserverCommand command);

    const ObserverState& state() const { return state_; }
    void set_auto_confirm(bool enabled);
    void sync_sequence_callback_now();

private:
    Async<void> on_output(session::observer_command::Output& output);
    void on_input(session::observer_command::Input& input);
    Async<void> on_sequence(session::observer_command::Sequence& sequence);
    void apply_shell_integration(const session::observer_command::Sequence& sequence);
    void apply_detect_command(const AppEventResult& result);
    void on_child_exit();
    void on_analysis_snapshot(AnalysisSnapshot& snapshot);
    void on_analysis_result(const AnalysisOutcome& outcome);
    void on_prompt_grace(std::uint64_t prompt_generation);
    void on_output_heartbeat(std::uint64_t generation);

    void update_app(std::string name);
    void publish_session_state();
    void end_app();
    void drop_prompt_to_idle();
    void confirm(const PromptMatch& prompt);
    // Whether the app started from the user's own command line: a start mark of the shell (with its
    // nonce) or a line typed and entered. Only such an app is answered automatically.
    bool app_started_by_user() const;
    void log_app_waiting_approval() const;

    ObserverState state_;
    std::shared_ptr<ObserverServices> services_;
};

// The escape sequences of a chunk removed (CSI, OSC and lone two-byte escapes), invalid UTF-8 replaced.
std::string strip_escape_sequences(std::string_view bytes);

}  // namespace quarn::server::observer
