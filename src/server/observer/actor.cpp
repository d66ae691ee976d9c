#include "server/observer/actor.hpp"

#include <spdlog/spdlog.h>

#include <algorithm>
#include <limits>

#include "core/utf8.hpp"
#include "server/config/types.hpp"
#include "server/observer/app_detection.hpp"

namespace quarn::server::observer {

namespace {

namespace cmd = session::observer_command;

void bump(std::uint64_t& counter, std::uint64_t by = 1) {
    counter = counter > std::numeric_limits<std::uint64_t>::max() - by
                  ? std::numeric_limits<std::uint64_t>::max()
                  : counter + by;
}

bool is_prompt_status(SessionAppStatus status) {
    return status == SessionAppStatus::Selection || status == SessionAppStatus::ConfirmingNormal ||
           status == SessionAppStatus::ConfirmingSpecial;
}

std::string prompt_debug(const std::optional<PromptState>& prompt) {
    if (!prompt) return "None";
    return "PromptState { sig: " + prompt->sig +
           ", auto_confirmed: " + (prompt->auto_confirmed ? "true" : "false") +
           ", auto_confirmed_revision: " +
           (prompt->auto_confirmed_revision ? std::to_string(*prompt->auto_confirmed_revision) : "None") +
           " }";
}

}  // namespace

std::string strip_escape_sequences(std::string_view bytes) {
    const std::string text = core::lossy_utf8(bytes);
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (c != '\x1b') {
            out += c;
            continue;
        }
        if (i + 1 >= text.size()) break;
        const char next = text[i + 1];
        if (next == '[') {
            std::size_t j = i + 2;
            while (j < text.size() && !(text[j] >= 0x40 && text[j] <= 0x7E))
                ++j;
            i = j;  // the final byte (or the end) is consumed
        } else if (next == ']') {
            std::size_t j = i + 2;
            while (j < text.size()) {
                if (text[j] == '\x07') break;
                if (text[j] == '\x1b' && j + 1 < text.size() && text[j + 1] == '\\') {
                    ++j;
                    break;
                }
                ++j;
            }
            i = j;
        }
        // A lone ESC before anything else is dropped alone.
    }
    return out;
}

const std::string& ObserverState::display_title() const {
    return session_name && !session_name->empty() ? *session_name : title;
}

SessionObserver::SessionObserver(const session::ObserverStart& start,
                                 std::shared_ptr<ObserverServices> services)
    : services_(std::move(services)) {
    state_.session_id = start.session_id;
    state_.title = start.title;
    state_.session_name = start.session_name;
    state_.notification_enabled = start.notification_enabled;
    state_.shell_integration = start.shell_integration;
    state_.integration_nonce = start.integration_nonce;
    // A local shell runs on this machine; a serial line's far end is unknown.
    state_.terminal_os = start.terminal_os
                             ? start.terminal_os
                             : (start.is_pty ? std::optional(core::SessionTerminalOs::Linux) : std::nullopt);
    set_auto_confirm(start.auto_confirm_enabled);
}

void SessionObserver::set_auto_confirm(bool enabled) {
    spdlog::info("set_auto_confirm: auto-confirm setting changed session_id={} enabled={}",
                 state_.session_id.to_string(), enabled);
    state_.auto_confirm_enabled = enabled;
}

Async<bool> SessionObserver::handle(session::ObserverCommand command) {
    if (auto* output = std::get_if<cmd::Output>(&command)) {
        co_await on_output(*output);
    } else if (auto* input = std::get_if<cmd::Input>(&command)) {
        on_input(*input);
    } else if (auto* sequence = std::get_if<cmd::Sequence>(&command)) {
        co_await on_sequence(*sequence);
    } else if (auto* rename = std::get_if<cmd::Rename>(&command)) {
        state_.title = std::move(rename->title);
        state_.session_name = std::move(rename->session_name);
    } else if (std::holds_alternative<cmd::ChildExit>(command)) {
        on_child_exit();
    } else if (auto* notification = std::get_if<cmd::NotificationEnabled>(&command)) {
        state_.notification_enabled = notification->enabled;
    } else if (auto* confirm_switch = std::get_if<cmd::AutoConfirmEnabled>(&command)) {
        set_auto_confirm(confirm_switch->enabled);
    } else if (std::holds_alternative<cmd::ResolveAttention>(command)) {
        state_.active_prompt.reset();
    } else if (std::holds_alternative<cmd::SyncSequenceCallback>(command)) {
        sync_sequence_callback_now();
    } else if (std::holds_alternative<cmd::Shutdown>(command)) {
        co_return false;
    } else if (auto* internal = std::get_if<cmd::Internal>(&command); internal && internal->command) {
        auto& inner = internal->command->command;
        if (auto* snapshot = std::get_if<AnalysisSnapshot>(&inner))
            on_analysis_snapshot(*snapshot);
        else if (auto* result = std::get_if<AnalysisResult>(&inner))
            on_analysis_result(result->outcome);
        else if (auto* grace = std::get_if<PromptGrace>(&inner))
            on_prompt_grace(grace->prompt_generation);
        else if (auto* heartbeat = std::get_if<OutputHeartbeat>(&inner))
            on_output_heartbeat(heartbeat->generation);
    }
    co_return true;
}

// ---- output, input, sequences ------------------------------------------------------------------------

Async<void> SessionObserver::on_output(cmd::Output& output) {
    if (!state_.notification_enabled) co_return;
    state_.current_line = std::move(output.state.current_line);
    // A merged command stands for every batch it took in.
    const std::uint64_t batches = std::max<std::uint64_t>(1, output.data.batches());
    bump(state_.output_revision, batches);
    bump(state_.prompt_generation, batches);
    // Output whose bytes the queue dropped for a lagging observer leaves nothing to judge.
    if (!state_.active_addon || output.data.size() == 0) co_return;
    const bool ask = state_.app_status == SessionAppStatus::Idle ||
                     (state_.app_status == SessionAppStatus::Busy && state_.heartbeat);
    if (!ask) co_return;
    const std::string addon_id = state_.active_addon->addon_id;
    if (!services_->output_can_report_busy(addon_id)) co_return;
    const auto result =
        co_await services_->detect_output(addon_id, strip_escape_sequences(output.data.text()));
    if (result.status != SessionAppStatus::Busy) co_return;
    const auto now = services_->now();
    if (state_.app_status != SessionAppStatus::Idle) {
        if (state_.heartbeat && result.idle_after_ms) {
            state_.heartbeat->last_busy_output = now;
            state_.heartbeat->idle_after = std::chrono::milliseconds(*result.idle_after_ms);
        }
        co_return;
    }
    if (result.refresh_only) co_return;
    bump(state_.generation);
    state_.app_status = SessionAppStatus::Busy;
    publish_session_state();
    if (result.idle_after_ms) {
        bump(state_.heartbeat_generation);
        const Clock::duration delay = std::chrono::milliseconds(*result.idle_after_ms);
        state_.heartbeat = Heartbeat{state_.heartbeat_generation, now, delay};
        services_->schedule_heartbeat(state_.heartbeat_generation, delay);
    }
}

void SessionObserver::on_input(cmd::Input& input) {
    if (input.current_line) state_.current_line = std::move(*input.current_line);
    if (input.ends_line) state_.submitted_lines = std::max(state_.submitted_lines, input.submitted_lines);
    bool recognised = false;
    if (input.submitted_line && state_.notification_enabled && !state_.shell_integration &&
        state_.app.empty()) {
        if (auto typed = typed_command_line(state_.current_line)) {
            const auto cache = services_->app_addons();
            if (const auto* entry = match_app_addon(cache, *typed)) {
                spdlog::debug("App detected via command: program_name={}, addon_id={}", entry->program_name,
                              entry->addon_id);
                state_.app_status = SessionAppStatus::Idle;
                update_app(entry->program_name);
                state_.active_addon = ActiveAddon{entry->addon_id, entry->commands};
                state_.app_source = AppSource::TypedCommand;
                recognised = true;
            }
        }
    }
    bump(state_.prompt_generation);
    bump(state_.input_revision);
    if (state_.active_prompt) drop_prompt_to_idle();
    if (recognised) sync_sequence_callback_now();
}

Async<void> SessionObserver::on_sequence(cmd::Sequence& sequence) {
    // The shell's marks are followed also while observation is off: wait_for_prompt needs its prompts.
    if (state_.shell_integration) apply_shell_integration(sequence);
    if (!state_.notification_enabled) co_return;
    if (state_.app.empty() || !state_.active_addon) co_return;
    const auto& commands = state_.active_addon->commands;
    const bool wanted = std::any_of(commands.begin(), commands.end(), [&](const SupportedCommand& c) {
        return c.type == sequence.kind && c.code == sequence.first;
    });
    if (!wanted) co_return;
    const auto result = co_await services_->detect_command(state_.active_addon->addon_id, state_.terminal_os,
                                                           sequence.kind, sequence.first, sequence.rest);
    apply_detect_command(result);
}

void SessionObserver::apply_shell_integration(const cmd::Sequence& sequence) {
    if (sequence.kind != "osc" || sequence.first != "133") return;
    const auto report = parse_shell_command_report(sequence.rest);
    if (!report) return;
    // Only the session's shell knows the nonce: a mark without it is text that something printed.
    if (state_.integration_nonce.empty() || report->nonce != state_.integration_nonce) {
        spdlog::debug("Ignored a shell mark without the session's nonce in session {}",
                      state_.session_id.to_string());
        return;
    }
    if (report->marker == "A") {
        state_.command_running = false;
        services_->note_prompt(state_.submitted_lines);
        return;
    }
    if (report->marker == "C") {
        // The shell marks one start per command line; another one while it runs was printed by it.
        if (state_.command_running) {
            spdlog::debug("Ignored a command start while a command runs in session {}",
                          state_.session_id.to_string());
            return;
        }
        state_.command_running = true;
    } else if (report->marker == "D") {
        state_.command_running = false;
    }
    if (!state_.notification_enabled) return;
    if (report->marker == "C" && state_.app.empty() && report->command_line) {
        const auto cache = services_->app_addons();
        if (const auto* entry = match_app_addon(cache, *report->command_line)) {
            spdlog::info("App '{}' started via shell integration in session {} ({})", entry->program_name,
                         state_.session_id.to_string(), state_.display_title());
            state_.app_status = SessionAppStatus::Idle;
            update_app(entry->program_name);
            state_.active_addon = ActiveAddon{entry->addon_id, entry->commands};
            state_.app_source = AppSource::ShellIntegration;
            services_->post_self(cmd::SyncSequenceCallback{});
            return;
        }
        const auto executable = extract_command_executable(*report->command_line);
        if (!executable) return;
        std::string program = normalize_program_name(*executable);
        if (is_shell_internal(program)) return;
        spdlog::info("App without addon started via shell integration session_id={} program_name={}",
                     state_.session_id.to_string(), program);
        state_.app_status = SessionAppStatus::None;
        state_.active_addon.reset();
        update_app(std::move(program));
        state_.app_source = AppSource::ShellIntegration;
    } else if (report->marker == "D" && state_.app_source == AppSource::ShellIntegration &&
               !state_.app.empty()) {
        spdlog::info("App '{}' exited via shell integration in session {} ({})", state_.app,
                     state_.session_id.to_string(), state_.display_title());
        state_.app_status = SessionAppStatus::None;
        if (state_.active_prompt) {
            state_.active_prompt.reset();
            publish_session_state();
        }
        state_.active_addon.reset();
        state_.app_source = AppSource::None;
        update_app("");
        publish_session_state();
        services_->post_self(cmd::SyncSequenceCallback{});
    }
}

void SessionObserver::apply_detect_command(const AppEventResult& result) {
    const SessionAppStatus status = result.stop ? SessionAppStatus::None : result.status;
    if (!result.stop && status != SessionAppStatus::Idle && status != SessionAppStatus::Busy) return;
    state_.heartbeat.reset();
    if (status == state_.app_status) return;
    if (result.stop) {
        if (state_.app_source == AppSource::ShellIntegration) {
            // The app itself ends only with the shell's command-end report.
            if (state_.app_status != SessionAppStatus::Idle) {
                state_.app_status = SessionAppStatus::Idle;
                bump(state_.generation);
                publish_session_state();
                if (state_.notification_enabled) services_->schedule_analysis(state_.generation);
            }
            return;
        }
        spdlog::info("App '{}' exited in session {} ({})", state_.app, state_.session_id.to_string(),
                     state_.display_title());
        state_.app_status = SessionAppStatus::None;
        end_app();
        sync_sequence_callback_now();
        return;
    }
    state_.app_status = status;
    bump(state_.generation);
    publish_session_state();
    if (status == SessionAppStatus::Idle && state_.notification_enabled)
        services_->schedule_analysis(state_.generation);
}

void SessionObserver::on_child_exit() {
    state_.command_running = false;
    state_.app_status = SessionAppStatus::None;
    state_.heartbeat.reset();
    end_app();
    publish_session_state();
}

// ---- analysis ----------------------------------------------------------------------------------------

void SessionObserver::on_analysis_snapshot(AnalysisSnapshot& snapshot) {
    const auto settings = services_->settings();
    state_.llm_cooldown_secs = settings.llm.terminal.retry_cooldown_secs;
    if (!state_.notification_enabled || snapshot.generation != state_.generation ||
        state_.output_revision == state_.analyzed_output_revision) {
        spdlog::debug("prepare_analysis: snapshot dropped session_id={} generation={} current_generation={}",
                      state_.session_id.to_string(), snapshot.generation, state_.generation);
        return;
    }
    spdlog::info(
        "prepare_analysis: starting analysis job session_id={} generation={} output_revision={} "
        "prompt_generation={} auto_confirm_enabled={} active_prompt={}",
        state_.session_id.to_string(), state_.generation, state_.output_revision, state_.prompt_generation,
        state_.auto_confirm_enabled, prompt_debug(state_.active_prompt));
    state_.analyzed_output_revision = state_.output_revision;

    bool paused = false, retry = false;
    if (state_.llm_disabled) {
        const auto now = services_->now();
        const auto elapsed =
            state_.llm_cooldown_start
                ? std::chrono::duration_cast<std::chrono::seconds>(now - *state_.llm_cooldown_start).count()
                : -1;
        if (state_.llm_cooldown_start && elapsed >= static_cast<std::int64_t>(state_.llm_cooldown_secs)) {
            spdlog::info(
                "LLM cooldown elapsed, retrying LLM for this analysis cooldown_secs={} elapsed_secs={}",
                state_.llm_cooldown_secs, elapsed);
            retry = true;
        } else {
            paused = true;
        }
    }
    AnalysisJob job;
    job.app = state_.app.empty() ? std::string("none") : state_.app;
    if (state_.active_addon) job.addon_id = state_.active_addon->addon_id;
    job.generation = state_.generation;
    job.output_revision = state_.output_revision;
    job.prompt_generation = state_.prompt_generation;
    job.input_revision = state_.input_revision;
    job.session_id = state_.session_id;
    job.auto_confirm = state_.auto_confirm_enabled;
    job.llm_paused = paused;
    job.cooldown_retry = retry;
    job.snapshot = std::move(snapshot.snapshot);
    services_->start_analysis(std::move(job));
}

void SessionObserver::on_analysis_result(const AnalysisOutcome& outcome) {
    if (!state_.notification_enabled || outcome.generation != state_.generation ||
        outcome.input_revision != state_.input_revision) {
        spdlog::info(
            "apply_analysis_result: result STALE, discarding result_generation={} current_generation={} "
            "result_input_revision={} current_input_revision={} notification_enabled={} "
            "auto_confirm_enabled={}",
            outcome.generation, state_.generation, outcome.input_revision, state_.input_revision,
            state_.notification_enabled, state_.auto_confirm_enabled);
        return;
    }
    spdlog::info(
        "apply_analysis_result: processing result session_id={} llm_succeeded={} has_app_prompt={} "
        "auto_confirm_enabled={} active_prompt={}",
        state_.session_id.to_string(), outcome.llm_succeeded, outcome.prompt.has_value(),
        state_.auto_confirm_enabled, prompt_debug(state_.active_prompt));

    if (outcome.llm_succeeded) {
        state_.llm_failure_count = 0;
        if (outcome.cooldown_retry && state_.llm_disabled) {
            spdlog::info("LLM re-enabled after successful cooldown retry");
            state_.llm_disabled = false;
            state_.llm_cooldown_start.reset();
        }
    } else if (outcome.error) {
        if (outcome.cooldown_retry) {
            spdlog::info("LLM cooldown retry failed, restarting cooldown error={}", *outcome.error);
            state_.llm_cooldown_start = services_->now();
        } else {
            if (state_.llm_failure_count < std::numeric_limits<std::uint32_t>::max())
                ++state_.llm_failure_count;
            spdlog::info(
                "LLM call failed, incremented failure count llm_failure_count={} max_failures={} error={}",
                state_.llm_failure_count, outcome.max_failures, *outcome.error);
            if (state_.llm_failure_count >= outcome.max_failures) {
                spdlog::info("LLM disabled for session after {} consecutive failures (threshold: {})",
                             state_.llm_failure_count, outcome.max_failures);
                state_.llm_disabled = true;
                state_.llm_cooldown_start = services_->now();
            }
        }
    }

    if (!outcome.prompt) {
        if (state_.active_prompt) drop_prompt_to_idle();
        state_.app_status = SessionAppStatus::Idle;
        publish_session_state();
        return;
    }
    const PromptMatch& prompt = *outcome.prompt;
    const std::string sig = prompt_signature(prompt);
    const bool confirm_now =
        prompt.status == SessionAppStatus::ConfirmingNormal && outcome.auto_confirm && app_started_by_user();
    spdlog::info(
        "apply_analysis_result: prompt detected, deciding auto-confirm prompt_status={} prompt_summary={} "
        "auto_confirm_enabled={} should_auto_confirm_now={} active_prompt_state={}",
        static_cast<int>(prompt.status), prompt.summary, state_.auto_confirm_enabled, confirm_now,
        prompt_debug(state_.active_prompt));
    if (state_.active_prompt && state_.active_prompt->sig == sig) {
        spdlog::info("apply_analysis_result: same prompt signature, re-checking auto-confirm");
        auto& active = *state_.active_prompt;
        if (active.auto_confirmed_revision == outcome.output_revision || !outcome.auto_confirm ||
            active.prompt.status != SessionAppStatus::ConfirmingNormal || !app_started_by_user()) {
            state_.app_status = prompt.status;
            publish_session_state();
        } else {
            active.auto_confirmed = true;
            active.auto_confirmed_revision = outcome.output_revision;
            confirm(active.prompt);
        }
        return;
    }
    if (state_.active_prompt) drop_prompt_to_idle();
    PromptState next;
    next.prompt = prompt;
    next.sig = sig;
    next.auto_confirmed = confirm_now;
    if (confirm_now) next.auto_confirmed_revision = outcome.output_revision;
    state_.active_prompt = std::move(next);
    bump(state_.prompt_generation);
    log_app_waiting_approval();
    state_.app_status = prompt.status;
    publish_session_state();
    if (state_.notification_enabled) services_->schedule_prompt_grace(state_.prompt_generation);
    if (confirm_now) confirm(prompt);
}

void SessionObserver::on_prompt_grace(std::uint64_t prompt_generation) {
    if (prompt_generation != state_.prompt_generation || !state_.notification_enabled ||
        !state_.active_prompt || state_.active_prompt->attention_raised)
        return;
    auto& prompt = *state_.active_prompt;
    core::TerminalAttention attention;
    attention.title = state_.display_title();
    attention.summary = prompt.prompt.summary;
    attention.matched_line = prompt.prompt.matched_line;
    attention.session_id = state_.session_id;
    attention.kind = prompt.prompt.status == SessionAppStatus::Selection
                         ? core::TerminalAttentionKind::Selection
                         : core::TerminalAttentionKind::Confirmation;
    services_->emit(std::move(attention));
    prompt.attention_raised = true;
}

void SessionObserver::on_output_heartbeat(std::uint64_t generation) {
    if (!state_.heartbeat || state_.heartbeat->generation != generation ||
        state_.app_status != SessionAppStatus::Busy)
        return;
    const auto since = services_->now() - state_.heartbeat->last_busy_output;
    const auto remaining = state_.heartbeat->idle_after - since;
    if (remaining > Clock::duration::zero()) {
        services_->schedule_heartbeat(generation, remaining);
        return;
    }
    state_.heartbeat.reset();
    bump(state_.generation);
    state_.app_status = SessionAppStatus::Idle;
    publish_session_state();
    if (state_.notification_enabled) services_->schedule_analysis(state_.generation);
}

// ---- shared steps --------------------------------------------------------------------------------------

void SessionObserver::update_app(std::string name) {
    if (name != state_.app) {
        if (state_.app.empty() && !name.empty())
            spdlog::info("App '{}' started in session {} ({})", name, state_.session_id.to_string(),
                         state_.display_title());
        else if (name.empty() && !state_.app.empty())
            spdlog::info("App '{}' exited in session {} ({})", state_.app, state_.session_id.to_string(),
                         state_.display_title());
        state_.app = std::move(name);
    }
    publish_session_state();
}

void SessionObserver::publish_session_state() {
    PublishedState next{state_.app, state_.app_status, std::nullopt};
    if (is_prompt_status(state_.app_status) && state_.active_prompt)
        next.summary = state_.active_prompt->prompt.summary;
    if (next == state_.last_published) return;
    state_.last_published = next;
    runtime::ObservationUpdate update;
    update.session_id = state_.session_id;
    update.app = core::SessionApp{next.app};
    update.app_status = next.status;
    update.app_status_summary = next.summary;
    services_->emit(std::move(update));
}

// Status set by the caller; the prompt, the addon and the app go.
void SessionObserver::end_app() {
    state_.active_prompt.reset();
    state_.active_addon.reset();
    state_.app_source = AppSource::None;
    update_app("");
}

void SessionObserver::drop_prompt_to_idle() {
    state_.active_prompt.reset();
    state_.app_status = SessionAppStatus::Idle;
    publish_session_state();
}

void SessionObserver::confirm(const PromptMatch& prompt) {
    services_->log_auto_confirm_executed(state_.session_id, prompt);
    services_->emit(runtime::AutoConfirmRequest{state_.session_id});
    spdlog::info("Auto-confirm triggered: Enter forwarded via observer event loop session_id={}",
                 state_.session_id.to_string());
}

bool SessionObserver::app_started_by_user() const {
    return !state_.app.empty() &&
           (state_.app_source == AppSource::ShellIntegration || state_.app_source == AppSource::TypedCommand);
}

void SessionObserver::log_app_waiting_approval() const {
    spdlog::debug("App '{}' is waiting for approval in session {} ({}): {}", state_.app,
                  state_.session_id.to_string(), state_.display_title(),
                  state_.active_prompt ? state_.active_prompt->prompt.summary : "");
}

void SessionObserver::sync_sequence_callback_now() {
    std::vector<std::string> kinds;
    if (state_.active_addon)
        for (const auto& command : state_.active_addon->commands)
            if (std::find(kinds.begin(), kinds.end(), command.type) == kinds.end())
                kinds.push_back(command.type);
    if (state_.shell_integration && std::find(kinds.begin(), kinds.end(), "osc") == kinds.end())
        kinds.push_back("osc");
    services_->set_sequence_kinds(std::move(kinds));
}

}  // namespace quarn::server::observer
