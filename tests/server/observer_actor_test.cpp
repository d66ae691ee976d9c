// The terminal observer's state machine, driven command by command with a fake clock and fake calls:
// app recognition, busy and idle, the analysis's stale rules, auto-confirm, attention, the LLM's
// cool-down and the heartbeat.

#include <gtest/gtest.h>

#include <functional>

#include "common/async/runtime.hpp"
#include "server/config/types.hpp"
#include "server/observer/actor.hpp"

namespace quarn::server::observer {
namespace {

using namespace std::chrono_literals;
using core::SessionAppStatus;
namespace cmd = session::observer_command;

const std::string kNonce = "00112233445566778899aabbccddeeff";

class FakeServices : public ObserverServices {
public:
    std::vector<std::uint64_t> prompts;
    Clock::time_point clock = Clock::time_point{} + 1h;
    config::TerminalServerConfig config;
    std::vector<session::AppAddonEntry> addons{{"claude-code", "claude", {{"osc", "0"}, {"osc", "2"}}}};
    std::vector<TerminalObserverEvent> events;
    std::vector<session::ObserverCommand> posted;
    std::function<AppEventResult(const std::string& text)> on_detect_output = [](const std::string&) {
        return AppEventResult{};
    };
    std::function<AppEventResult(const std::string& code, const std::string& data)> on_detect_command =
        [](const std::string&, const std::string&) { return AppEventResult{}; };
    std::vector<std::string> detect_output_texts;
    std::vector<std::uint64_t> analyses, graces;
    std::vector<std::pair<std::uint64_t, Clock::duration>> heartbeats;
    std::vector<AnalysisJob> jobs;
    std::vector<std::vector<std::string>> kinds;
    std::vector<PromptMatch> executed;

    Clock::time_point now() const override { return clock; }
    config::TerminalServerConfig settings() const override { return config; }
    std::vector<session::AppAddonEntry> app_addons() const override { return addons; }
    void emit(TerminalObserverEvent event) override { events.push_back(std::move(event)); }
    void post_self(session::ObserverCommand command) override { posted.push_back(std::move(command)); }
    Async<AppEventResult> detect_output(const std::string&, std::string text) override {
        detect_output_texts.push_back(text);
        co_return on_detect_output(text);
    }
    Async<AppEventResult> detect_command(const std::string&, std::optional<core::SessionTerminalOs>,
                                         std::string, std::string code, std::string data) override {
        co_return on_detect_command(code, data);
    }
    void schedule_analysis(std::uint64_t generation) override { analyses.push_back(generation); }
    void schedule_prompt_grace(std::uint64_t generation) override { graces.push_back(generation); }
    void schedule_heartbeat(std::uint64_t generation, Clock::duration delay) override {
        heartbeats.emplace_back(generation, delay);
    }
    void start_analysis(AnalysisJob job) override { jobs.push_back(std::move(job)); }
    void set_sequence_kinds(std::vector<std::string> k) override { kinds.push_back(std::move(k)); }
    void log_auto_confirm_executed(const core::SessionId&, const PromptMatch& prompt) override {
        executed.push_back(prompt);
    }
    void note_prompt(std::uint64_t submitted_lines) override { prompts.push_back(submitted_lines); }

    template <class T>
    std::vector<T> emitted() const {
        std::vector<T> out;
        for (const auto& event : events)
            if (const auto* e = std::get_if<T>(&event)) out.push_back(*e);
        return out;
    }
    std::size_t confirms() const { return emitted<runtime::AutoConfirmRequest>().size(); }
};

// A title that the fake addon reads: "busy", "idle" or "stop".
AppEventResult title_status(const std::string&, const std::string& data) {
    AppEventResult result;
    if (data == "busy") result.status = SessionAppStatus::Busy;
    if (data == "idle") result.status = SessionAppStatus::Idle;
    if (data == "stop") result.stop = true;
    return result;
}

class ObserverHarness : public ::testing::Test {
protected:
    common::async::Runtime runtime{common::async::Runtime::Options{1, {}}};
    std::shared_ptr<FakeServices> fake = std::make_shared<FakeServices>();
    std::optional<SessionObserver> observer;

    void start(bool shell_integration = false, bool auto_confirm = false) {
        session::ObserverStart start;
        start.session_id = core::SessionId::parse("00000000-0000-4000-8000-000000000001").value();
        start.title = "bash";
        start.shell_integration = shell_integration;
        if (shell_integration) start.integration_nonce = kNonce;
        start.auto_confirm_enabled = auto_confirm;
        fake->on_detect_command = title_status;
        observer.emplace(start, fake);
    }
    void send(session::ObserverCommand command) { runtime.block_on(observer->handle(std::move(command))); }
    void output(std::string text, std::string line = "") {
        auto bytes = std::make_shared<const session::Bytes>(text.begin(), text.end());
        send(cmd::Output{{std::move(line), ""}, session::OutputTail(bytes)});
    }
    void enter(std::string line) { send(cmd::Input{std::move(line), true}); }
    void type(std::string line = "x") { send(cmd::Input{std::move(line), false}); }
    void title(std::string what) { send(cmd::Sequence{"osc", "0", std::move(what)}); }
    // A shell mark of this session: marker and fields, the nonce added.
    void mark(const std::string& marker, const std::string& fields = "") {
        send(cmd::Sequence{"osc", "133", marker + ";nonce=" + kNonce + (fields.empty() ? "" : ";" + fields)});
    }
    // The typed app "claude", idle.
    void start_claude() {
        enter("$ claude");
        ASSERT_EQ(state().app, "claude");
    }
    // Output, then the title that makes the app idle: an analysis is scheduled.
    void output_then_idle() {
        output("working\n");
        title("busy");
        title("idle");
    }
    // The scheduled analysis's snapshot arrives: the job that it started, if any.
    std::optional<AnalysisJob> snapshot_for(std::uint64_t generation) {
        const auto before = fake->jobs.size();
        send(internal_command(AnalysisSnapshot{"screen text", generation}));
        if (fake->jobs.size() == before) return std::nullopt;
        return fake->jobs.back();
    }
    std::optional<AnalysisJob> analyse() { return snapshot_for(fake->analyses.back()); }
    void result(const AnalysisJob& job, std::optional<PromptMatch> prompt, bool llm_succeeded = true,
                std::optional<std::string> error = std::nullopt, std::uint16_t max_failures = 3) {
        AnalysisOutcome outcome;
        outcome.prompt = std::move(prompt);
        outcome.error = std::move(error);
        outcome.llm_succeeded = llm_succeeded;
        outcome.max_failures = max_failures;
        outcome.generation = job.generation;
        outcome.output_revision = job.output_revision;
        outcome.prompt_generation = job.prompt_generation;
        outcome.input_revision = job.input_revision;
        outcome.auto_confirm = job.auto_confirm;
        outcome.cooldown_retry = job.cooldown_retry;
        send(internal_command(AnalysisResult{std::move(outcome)}));
    }
    const ObserverState& state() const { return observer->state(); }
};

PromptMatch prompt(SessionAppStatus status, std::string summary = "proceed") {
    return PromptMatch{std::move(summary), "", status};
}

TEST_F(ObserverHarness, ATypedCommandStartsTheAppAndTitlesMoveItBetweenBusyAndIdle) {
    start();
    enter("$ vim notes");  // no addon: nothing
    EXPECT_EQ(state().app, "");
    start_claude();
    EXPECT_EQ(state().app_status, SessionAppStatus::Idle);
    EXPECT_EQ(state().app_source, AppSource::TypedCommand);
    ASSERT_FALSE(fake->kinds.empty());
    EXPECT_EQ(fake->kinds.back(), (std::vector<std::string>{"osc"}));

    title("busy");
    title("busy");  // the same state again publishes nothing
    title("idle");
    const auto updates = fake->emitted<runtime::ObservationUpdate>();
    ASSERT_EQ(updates.size(), 3u);
    EXPECT_EQ(updates[0].app.name, "claude");
    EXPECT_EQ(updates[1].app_status, SessionAppStatus::Busy);
    EXPECT_EQ(updates[2].app_status, SessionAppStatus::Idle);
    EXPECT_EQ(fake->analyses, (std::vector<std::uint64_t>{state().generation}));

    // Another Enter while an app runs recognises nothing new; a stop title ends the typed app.
    enter("$ codex");
    EXPECT_EQ(state().app, "claude");
    title("stop");
    EXPECT_EQ(state().app, "");
    EXPECT_EQ(state().app_status, SessionAppStatus::None);
    EXPECT_FALSE(state().active_addon);
    EXPECT_TRUE(fake->kinds.back().empty());
}

TEST_F(ObserverHarness, ShellIntegrationReportsStartAndEndApps) {
    start(/*shell_integration=*/true);
    struct Row {
        std::string report;
        std::string app;
        SessionAppStatus status;
    };
    const std::string n = ";nonce=" + kNonce;
    const Row rows[] = {
        {"C;aid=1" + n + ";cmdline_url=__quarn_prompt_command", "", SessionAppStatus::None},
        {"D;0;aid=1" + n, "", SessionAppStatus::None},
        {"C" + n + ";cmdline=while true", "", SessionAppStatus::None},
        {"A;aid=1" + n, "", SessionAppStatus::None},  // the next prompt ends a command too
        {"C" + n + ";cmdline_url=%zz", "", SessionAppStatus::None},
        {"D;1" + n, "", SessionAppStatus::None},
        {"C" + n + ";cmdline_url=vim%20notes.md", "vim", SessionAppStatus::None},  // no addon: no status
        {"D;0" + n, "", SessionAppStatus::None},
        {"C;aid=7" + n + ";cmdline_url=cd%20~%2Fw%20%26%26%20claude%20--resume", "claude",
         SessionAppStatus::Idle},
        {"C" + n + ";cmdline=codex", "claude", SessionAppStatus::Idle},  // a start while a command runs
    };
    for (const auto& row : rows) {
        send(cmd::Sequence{"osc", "133", row.report});
        EXPECT_EQ(state().app, row.app) << row.report;
        EXPECT_EQ(state().app_status, row.status) << row.report;
    }
    EXPECT_EQ(state().app_source, AppSource::ShellIntegration);
    ASSERT_FALSE(fake->posted.empty());
    EXPECT_TRUE(std::holds_alternative<cmd::SyncSequenceCallback>(fake->posted.back()));

    // A stop title does not end an app that shell integration started: it only goes idle.
    title("busy");
    title("stop");
    EXPECT_EQ(state().app, "claude");
    EXPECT_EQ(state().app_status, SessionAppStatus::Idle);
    send(cmd::Sequence{"osc", "133", "D;0;aid=7" + n});
    EXPECT_EQ(state().app, "");
    EXPECT_EQ(state().app_status, SessionAppStatus::None);
    // Typed lines are not examined while the shell reports its commands.
    enter("$ claude");
    EXPECT_EQ(state().app, "");
}

// Printed text that imitates the shell's marks: without the session's nonce, or while a command runs,
// it starts, ends and answers nothing.
TEST_F(ObserverHarness, MarksWithoutTheSessionsNonceOrDuringACommandArePrintedText) {
    start(/*shell_integration=*/true, /*auto_confirm=*/true);
    for (const std::string& forged : std::vector<std::string>{
             "C;cmdline=claude", "C;aid=1;cmdline_url=claude", "C;nonce=;cmdline=claude",
             "C;nonce=" + kNonce.substr(1) + ";cmdline=claude", "C;nonce=" + kNonce + "0;cmdline=claude"}) {
        send(cmd::Sequence{"osc", "133", forged});
        EXPECT_EQ(state().app, "") << forged;
        EXPECT_FALSE(state().command_running) << forged;
    }
    // `cat hostile.txt`: a real start, then the file's own end of cat, start of the tool, titles and
    // prompt.
    mark("C", "cmdline_url=cat%20hostile.txt");
    EXPECT_EQ(state().app, "cat");
    send(cmd::Sequence{"osc", "133", "D;0"});
    send(cmd::Sequence{"osc", "133", "C;cmdline=claude"});
    EXPECT_EQ(state().app, "cat");
    output("Do you want to proceed?\n1. Yes\n");
    title("busy");
    title("idle");
    EXPECT_TRUE(fake->analyses.empty());
    EXPECT_TRUE(fake->jobs.empty());
    EXPECT_EQ(fake->confirms(), 0u);
    // The real end. A start of the tool during a command that is no app (a loop printing a log that
    // holds marks of this very session) is taken for nothing either.
    mark("D", "0");
    EXPECT_EQ(state().app, "");
    mark("C", "cmdline_url=while%20true%3B%20do%20cat%20log%3B%20done");
    EXPECT_EQ(state().app, "");
    mark("C", "cmdline=claude");
    EXPECT_EQ(state().app, "");
    mark("D", "0");
    // Then a start of the real tool.
    mark("C", "cmdline=claude");
    EXPECT_EQ(state().app, "claude");
    EXPECT_EQ(state().app_source, AppSource::ShellIntegration);
}

// The prompt mark reports how many line-ending inputs it follows; wait_for_prompt compares it with the
// session's own count.
TEST_F(ObserverHarness, PromptMarksReportTheLinesTheyFollow) {
    start(/*shell_integration=*/true);
    mark("A");
    send(cmd::Input{std::nullopt, false, true, 1});
    mark("C", "cmdline_url=sleep%203");
    EXPECT_TRUE(state().command_running);
    send(cmd::Input{std::nullopt, false, false, 1});  // typed ahead, no line end
    mark("D", "0");
    mark("A");
    EXPECT_FALSE(state().command_running);
    send(cmd::Input{std::nullopt, false, true, 3});
    send(cmd::Sequence{"osc", "133", "A;aid=1"});  // printed: no nonce
    send(cmd::NotificationEnabled{false});         // the marks are followed all the same
    mark("A");
    EXPECT_EQ(fake->prompts, (std::vector<std::uint64_t>{0, 1, 3}));
}

TEST_F(ObserverHarness, OutputIsCountedAndJudgedOnlyWhileObservationIsOn) {
    start();
    start_claude();
    send(cmd::NotificationEnabled{false});
    output("ignored");
    EXPECT_EQ(state().output_revision, 0u);
    EXPECT_TRUE(fake->detect_output_texts.empty());

    send(cmd::NotificationEnabled{true});
    // An escape sequence split across two chunks: each chunk is stripped on its own.
    output("abc\x1b[3");
    output("1mdef\x1b]0;t\x07!\x1bX");
    EXPECT_EQ(fake->detect_output_texts, (std::vector<std::string>{"abc", "1mdef!X"}));
    EXPECT_EQ(state().output_revision, 2u);
}

TEST_F(ObserverHarness, MergedOutputCountsEveryBatch) {
    start();
    auto one = std::make_shared<const session::Bytes>(3, 'a');
    session::OutputTail tail(one);
    tail.append(session::OutputTail(std::make_shared<const session::Bytes>(2, 'b')), 4);
    EXPECT_EQ(tail.text(), "aabb");  // the newest bytes within the bound
    EXPECT_EQ(tail.batches(), 2u);
    send(cmd::Output{{"", ""}, std::move(tail)});
    EXPECT_EQ(state().output_revision, 2u);
}

TEST_F(ObserverHarness, BusyOutputStartsAHeartbeatThatRestartsItselfUntilTheOutputStops) {
    start();
    start_claude();
    fake->on_detect_output = [](const std::string& text) {
        AppEventResult r;
        if (text.find("spin") != std::string::npos) {
            r.status = SessionAppStatus::Busy;
            r.idle_after_ms = 500;
        }
        return r;
    };
    output("spin");
    EXPECT_EQ(state().app_status, SessionAppStatus::Busy);
    ASSERT_EQ(fake->heartbeats.size(), 1u);
    const auto beat = fake->heartbeats[0].first;
    EXPECT_EQ(fake->heartbeats[0].second, Clock::duration(500ms));

    fake->clock += 300ms;
    output("spin");  // restarts the clock, starts no timer
    EXPECT_EQ(fake->heartbeats.size(), 1u);
    fake->clock += 200ms;
    send(internal_command(OutputHeartbeat{beat}));
    ASSERT_EQ(fake->heartbeats.size(), 2u);
    EXPECT_EQ(fake->heartbeats[1].second, Clock::duration(300ms));
    EXPECT_EQ(state().app_status, SessionAppStatus::Busy);

    send(internal_command(OutputHeartbeat{beat + 1}));  // not the running heartbeat
    EXPECT_EQ(state().app_status, SessionAppStatus::Busy);
    fake->clock += 300ms;
    send(internal_command(OutputHeartbeat{beat}));
    EXPECT_EQ(state().app_status, SessionAppStatus::Idle);
    EXPECT_FALSE(state().heartbeat);
    EXPECT_EQ(fake->analyses.back(), state().generation);
}

TEST_F(ObserverHarness, SnapshotsAndResultsThatAreNoLongerCurrentAreDropped) {
    start();
    start_claude();
    // Idle, then busy again within the delay: the snapshot of the idle period is dropped.
    output_then_idle();
    const auto idle_generation = fake->analyses.back();
    title("busy");
    EXPECT_FALSE(snapshot_for(idle_generation));

    // Two idle periods without output in between: one analysis.
    title("idle");
    auto first = analyse();
    ASSERT_TRUE(first);
    EXPECT_EQ(first->app, "claude");
    EXPECT_EQ(first->addon_id, std::optional<std::string>("claude-code"));
    title("busy");
    title("idle");
    EXPECT_FALSE(analyse());

    // A result after the user typed anything is stale.
    output_then_idle();
    auto job = analyse();
    ASSERT_TRUE(job);
    type();
    result(*job, prompt(SessionAppStatus::ConfirmingNormal));
    EXPECT_FALSE(state().active_prompt);
    EXPECT_EQ(state().app_status, SessionAppStatus::Idle);
}

TEST_F(ObserverHarness, ARoutinePromptIsConfirmedOnceAndTheEnterDropsIt) {
    start(false, /*auto_confirm=*/true);
    start_claude();
    output_then_idle();
    auto job = analyse();
    ASSERT_TRUE(job);
    EXPECT_TRUE(job->auto_confirm);
    result(*job, prompt(SessionAppStatus::ConfirmingNormal));
    EXPECT_EQ(fake->confirms(), 1u);
    ASSERT_EQ(fake->executed.size(), 1u);
    EXPECT_EQ(state().app_status, SessionAppStatus::ConfirmingNormal);
    const auto updates = fake->emitted<runtime::ObservationUpdate>();
    EXPECT_EQ(updates.back().app_status_summary, std::optional<std::string>("proceed"));

    // The same result again (same output revision) confirms nothing more.
    result(*job, prompt(SessionAppStatus::ConfirmingNormal));
    EXPECT_EQ(fake->confirms(), 1u);
    // The Enter comes back as input and drops the prompt.
    send(cmd::Input{"", true});
    EXPECT_FALSE(state().active_prompt);
    EXPECT_EQ(state().app_status, SessionAppStatus::Idle);
}

TEST_F(ObserverHarness, AutoConfirmSwitchedOnLaterConfirmsAtTheNextAnalysisAfterNewOutput) {
    start();
    start_claude();
    output_then_idle();
    auto job = analyse();
    result(*job, prompt(SessionAppStatus::ConfirmingNormal));
    EXPECT_EQ(fake->confirms(), 0u);
    ASSERT_TRUE(state().active_prompt);

    send(cmd::AutoConfirmEnabled{true});
    output("more");
    title("busy");
    title("idle");
    auto next = analyse();
    ASSERT_TRUE(next);
    EXPECT_TRUE(next->auto_confirm);
    result(*next, prompt(SessionAppStatus::ConfirmingNormal));
    EXPECT_EQ(fake->confirms(), 1u);
    EXPECT_TRUE(state().active_prompt->auto_confirmed);
}

TEST_F(ObserverHarness, PromptsThatAreNotRoutineRaiseOneAttentionAfterTheGrace) {
    struct Row {
        SessionAppStatus status;
        core::TerminalAttentionKind kind;
    };
    for (const Row row : {Row{SessionAppStatus::ConfirmingSpecial, core::TerminalAttentionKind::Confirmation},
                          Row{SessionAppStatus::Selection, core::TerminalAttentionKind::Selection}}) {
        fake = std::make_shared<FakeServices>();
        start(false, /*auto_confirm=*/true);
        send(cmd::Rename{"bash", std::string("")});  // an empty custom name falls back to the title
        start_claude();
        output_then_idle();
        result(*analyse(), prompt(row.status, "delete the database?"));
        EXPECT_EQ(fake->confirms(), 0u);
        ASSERT_EQ(fake->graces.size(), 1u);
        send(internal_command(PromptGrace{fake->graces[0]}));
        send(internal_command(PromptGrace{fake->graces[0]}));
        const auto attention = fake->emitted<core::TerminalAttention>();
        ASSERT_EQ(attention.size(), 1u);
        EXPECT_EQ(attention[0].kind, row.kind);
        EXPECT_EQ(attention[0].title, "bash");
        EXPECT_EQ(attention[0].summary, "delete the database?");
    }
    // Output during the grace makes the timer stale.
    fake = std::make_shared<FakeServices>();
    start();
    start_claude();
    output_then_idle();
    result(*analyse(), prompt(SessionAppStatus::Selection));
    output("redraw");
    send(internal_command(PromptGrace{fake->graces.back()}));
    EXPECT_TRUE(fake->emitted<core::TerminalAttention>().empty());
}

TEST_F(ObserverHarness, RepeatedLlmFailuresPauseTheLlmForTheCooldown) {
    start();
    start_claude();
    auto next_job = [&] {
        output_then_idle();
        auto job = analyse();
        EXPECT_TRUE(job);
        return *job;
    };
    for (int i = 0; i < 3; ++i) {
        auto job = next_job();
        EXPECT_FALSE(job.llm_paused);
        result(job, std::nullopt, false, "HTTP 500");
    }
    EXPECT_TRUE(state().llm_disabled);
    EXPECT_EQ(state().llm_failure_count, 3u);

    fake->clock += 299s;
    EXPECT_TRUE(next_job().llm_paused);
    fake->clock += 1s;
    auto retry = next_job();
    EXPECT_TRUE(retry.cooldown_retry);
    result(retry, std::nullopt, false, "HTTP 500");  // a failed retry restarts the cooldown
    EXPECT_TRUE(state().llm_disabled);
    fake->clock += 299s;
    EXPECT_TRUE(next_job().llm_paused);
    fake->clock += 1s;
    retry = next_job();
    ASSERT_TRUE(retry.cooldown_retry);
    result(retry, std::nullopt, true);
    EXPECT_FALSE(state().llm_disabled);
    EXPECT_EQ(state().llm_failure_count, 0u);
}

TEST_F(ObserverHarness, ChildExitEndsTheAppAndItsPrompt) {
    start();
    start_claude();
    output_then_idle();
    result(*analyse(), prompt(SessionAppStatus::ConfirmingNormal));
    send(cmd::ResolveAttention{});
    EXPECT_FALSE(state().active_prompt);
    send(cmd::ChildExit{});
    EXPECT_EQ(state().app, "");
    EXPECT_EQ(state().app_status, SessionAppStatus::None);
    const auto last = fake->emitted<runtime::ObservationUpdate>().back();
    EXPECT_EQ(last.app.name, "");
    EXPECT_EQ(last.app_status, SessionAppStatus::None);
}

}  // namespace
}  // namespace quarn::server::observer
