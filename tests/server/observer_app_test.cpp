// App detection: command lines and prompts, OSC 133 reports, the app-event executor, the app-addon
// cache, and the seven built-in app addons run through the executor.

#include <gtest/gtest.h>

#include <chrono>

#include "addon_test_support.hpp"
#include "server/addon/host.hpp"
#include "server/observer/app_detection.hpp"
#include "server/observer/app_events.hpp"

namespace quarn::server::observer {
namespace {

using core::SessionAppStatus;
using namespace std::chrono_literals;

TEST(ObserverCommandLine, ExecutablesAndProgramNames) {
    struct Row {
        std::string line;
        std::optional<std::string> executable;
        std::string program;
    };
    const Row rows[] = {
        {"& 'C:\\Program Files\\nodejs\\node.exe' app.js", "C:\\Program Files\\nodejs\\node.exe", "node"},
        {"\"/opt/Tools/AGENT.EXE\" --fast", "/opt/Tools/AGENT.EXE", "agent"},
        {". ./env.sh", "./env.sh", "env"},
        {"  claude --resume  ", "claude", "claude"},
        {"'unterminated", "unterminated", "unterminated"},
        {"agent.beta.sh -x", "agent.beta.sh", "agent.beta"},
        {".bashrc", ".bashrc", ".bashrc"},
        {"   ", std::nullopt, ""},
        // The program behind a change of folder, assignments and the wrappers that run it.
        {"cd ~/demo && claude", "claude", "claude"},
        {"cd ~/demo; pushd x && claude -p", "claude", "claude"},
        {"env VAR=x claude", "claude", "claude"},
        {"env -i -u HOME --chdir /w A=1 claude", "claude", "claude"},
        {"VAR=x OTHER='a b' claude", "claude", "claude"},
        {"command claude", "claude", "claude"},
        {"exec -a name claude", "claude", "claude"},
        {"time -p claude", "claude", "claude"},
        {"nohup claude &", "claude", "claude"},
        {"cd /w && FOO=1 time nohup env ~/bin/claude --resume", "~/bin/claude", "claude"},
        {"./node_modules/.bin/x --flag", "./node_modules/.bin/x", "x"},
        {"(cd x && claude)", "claude", "claude"},
        {"ls | claude", "ls", "ls"},
        {"cd ~/demo", "cd", "cd"},
        {"command -v claude", "command", "command"},
        {"X=1", "X=1", "x=1"},
    };
    for (const auto& row : rows) {
        const auto executable = extract_command_executable(row.line);
        EXPECT_EQ(executable, row.executable) << row.line;
        if (executable) EXPECT_EQ(normalize_program_name(*executable), row.program) << row.line;
    }
}

TEST(ObserverCommandLine, TypedLinesAfterAPrompt) {
    const std::string long_line = "$ claude " + std::string(503, 'x');  // 512 bytes
    struct Row {
        std::string line;
        std::optional<std::string> command;
    };
    const Row rows[] = {
        {"user@box:~/src$ claude --resume", "claude --resume"},
        {"~/src$claude", std::nullopt},  // no space after the prompt character
        {"$ Claude", "claude"},
        {"bash-5.2$ codex", "codex"},
        {"C:\\Users\\me>claude", "claude"},
        {"C:\\Users\\me.d>claude", std::nullopt},
        {"root@host:/# kimi  ", "kimi"},
        {"% qwen", "qwen"},
        {"echo a; b$ claude", std::nullopt},
        {"$ ", std::nullopt},
        {long_line, std::nullopt},
        {long_line.substr(0, 511), long_line.substr(2, 509)},
    };
    for (const auto& row : rows)
        EXPECT_EQ(typed_command_line(row.line), row.command) << row.line;
}

TEST(ObserverCommandLine, ShellReportsAndTheirCommandLines) {
    struct Row {
        std::string rest;
        std::string marker;
        std::optional<std::string> command;
    };
    const Row rows[] = {
        {"C;aid=12;cmdline_url=claude%20--model%20x", "C", "claude --model x"},
        {"C;cmdline_url=a+b", "C", "a b"},
        {"C;cmdline_url=100%", "C", "100%"},
        {"C;cmdline_url=5%2", "C", "5%2"},
        {"C;cmdline_url=bad%zzescape", "C", std::nullopt},
        {"C;cmdline_url=%ff", "C", std::nullopt},  // not UTF-8
        {"C;cmdline=raw%20text;aid=1", "C", "raw%20text"},
        {"C;cmdline=first;cmdline_url=%zz", "C", std::nullopt},  // a later part replaces, even with nothing
        {" D ;0", "D", std::nullopt},
    };
    for (const auto& row : rows) {
        auto report = parse_shell_command_report(row.rest);
        ASSERT_TRUE(report) << row.rest;
        EXPECT_EQ(report->marker, row.marker) << row.rest;
        EXPECT_EQ(report->command_line, row.command) << row.rest;
    }
    EXPECT_FALSE(parse_shell_command_report("C;cmdline=\xff"));
    for (std::string_view internal :
         {"__quarn_precmd", "__vte_prompt_command", "while", "done", "coproc", ""})
        EXPECT_TRUE(is_shell_internal(internal)) << internal;
    EXPECT_FALSE(is_shell_internal("vim"));

    const std::vector<AppAddonEntry> cache{{"first", "Claude", {}}, {"second", "claude", {}}};
    const auto* match = match_app_addon(cache, "/usr/local/bin/claude.exe -p hi");
    ASSERT_TRUE(match);
    EXPECT_EQ(match->addon_id, "first");
    EXPECT_FALSE(match_app_addon(cache, "claudex"));
}

TEST(ObserverAppEvents, RepliesAreReadFieldByField) {
    struct Row {
        std::string reply;
        AppEventResult expected;
    };
    const Row rows[] = {
        {R"({"status":"busy"})", {SessionAppStatus::Busy}},
        {R"({"status":"idle","idle_after_ms":500})", {SessionAppStatus::Idle, std::nullopt, 500}},
        {R"({"status":"idle","idle_after_ms":0})", {SessionAppStatus::Idle}},
        {R"({"status":"idle","idle_after_ms":-5})", {SessionAppStatus::Idle}},
        {R"({"status":"stop"})", {SessionAppStatus::None, std::nullopt, std::nullopt, false, true}},
        {R"({"status":"confirming","message":""})", {SessionAppStatus::ConfirmingNormal}},
        {R"({"status":"confirming_special","message":"m"})", {SessionAppStatus::ConfirmingSpecial, "m"}},
        {R"({"status":"selection","refresh_only":1})", {SessionAppStatus::Selection}},
        {R"({"status":"busy","refresh_only":true})",
         {SessionAppStatus::Busy, std::nullopt, std::nullopt, true}},
        {R"({"status":"confirm"})", {}},
        {R"({"status":3})", {}},
        {"not json", {}},
    };
    for (const auto& row : rows)
        EXPECT_EQ(read_app_event_result(row.reply), row.expected) << row.reply;
}

TEST(ObserverAppEvents, ScriptFailuresGiveTheDefaultResult) {
    const std::string fine =
        "function detect_output(t) { addon.log(t); return {status: 'busy', message: t}; }";
    EXPECT_EQ(execute_app_fn_with_addon(fine, "detect_output", {json_quote("x\"y")}).message, "x\"y");
    for (const std::string source :
         {std::string("function other() {}"), std::string("throw new Error('boom');"),
          std::string("function detect_output(t) { return undefined; }"),
          std::string("function detect_output(t) { return 'plain'; }"), std::string("syntax error here (")})
        EXPECT_EQ(execute_app_fn_with_addon(source, "detect_output", {json_quote("x")}), AppEventResult{})
            << source;

    // A script that never returns is cut off at the deadline.
    const auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(execute_app_fn_with_addon("function detect_output(t) { for (;;) {} }", "detect_output",
                                        {json_quote("x")}, 200ms),
              AppEventResult{});
    EXPECT_LT(std::chrono::steady_clock::now() - started, 30s);

    EXPECT_EQ(execute_string_fn("function get_program_name() { return 'claude'; }", "get_program_name"),
              "claude");
    EXPECT_EQ(execute_string_fn("function get_program_name() { return ''; }", "get_program_name"),
              std::nullopt);
    EXPECT_EQ(execute_string_fn("function get_program_name() { return 7; }", "get_program_name"),
              std::nullopt);
    EXPECT_EQ(run_get_supported_commands(
                  "function get_supported_commands() { return [{type: 'osc', code: 9}, {}]; }"),
              (std::vector<SupportedCommand>{{"osc", ""}, {"", ""}}));
    EXPECT_TRUE(
        run_get_supported_commands("function get_supported_commands() { return {type: 'osc'}; }").empty());

    auto host = addon::AddonHost::with_dir(std::nullopt);
    EXPECT_EQ(run_detect_output(*host, "no-such-addon", "x"), AppEventResult{});
}

TEST(ObserverAppEvents, TheCacheHoldsTheUsableAppAddonsInRegistryOrder) {
    test::TempHome home;
    auto manifest = [](const std::string& id) {
        return R"({"id":")" + id +
               R"(","name":"N","description":"","author":"","email":"","date":"","type":"app"})";
    };
    const std::pair<std::string, std::string> uploads[] = {
        {"broken", "function get_program_name() { return 'broken'; } ("},
        {"numbered", "function get_program_name() { return 42; }"},
        {"objecty",
         "function get_program_name() { return 'objecty'; }\n"
         "function get_supported_commands() { return {type: 'osc', code: '0'}; }"},
    };
    for (const auto& [id, source] : uploads) {
        test::write_file(home.addons() / (id + ".json"), manifest(id));
        test::write_file(home.addons() / (id + ".js"), source);
    }
    auto host = addon::AddonHost::with_dir(home.addons());
    const auto cache = build_app_addon_cache(*host);
    std::vector<std::string> ids, programs;
    for (const auto& entry : cache) {
        ids.push_back(entry.addon_id);
        programs.push_back(entry.program_name);
    }
    EXPECT_EQ(ids, (std::vector<std::string>{"claude-code", "codex", "brenn-harness", "kimi-code",
                                             "qwen-code", "pi", "opencode", "objecty"}));
    EXPECT_EQ(programs, (std::vector<std::string>{"claude", "codex", "brenn", "kimi", "qwen", "pi",
                                                  "opencode", "objecty"}));
    EXPECT_TRUE(cache.back().commands.empty());
    EXPECT_EQ(cache[0].commands, (std::vector<SupportedCommand>{{"osc", "0"}, {"osc", "2"}}));
    EXPECT_EQ(cache[5].commands, (std::vector<SupportedCommand>{{"osc", "9"}, {"osc", "7501"}}));
}

// ---- the built-in app addons ------------------------------------------------------------------------

struct ScriptRow {
    std::string call;  // "output" or an OSC code
    std::string text;  // the output text, or the OSC payload
    SessionAppStatus status;
    std::optional<std::string> message = std::nullopt;
    std::optional<std::uint64_t> idle_after_ms = std::nullopt;
    bool refresh_only = false;
    bool stop = false;
};

void run_rows(const std::string& addon_id, const std::vector<ScriptRow>& rows) {
    static const auto host = addon::AddonHost::with_dir(std::nullopt);
    for (const auto& row : rows) {
        const AppEventResult result =
            row.call == "output" ? run_detect_output(*host, addon_id, row.text)
                                 : run_detect_command(*host, addon_id, core::SessionTerminalOs::Linux, "osc",
                                                      row.call, row.text);
        const AppEventResult expected{row.status, row.message, row.idle_after_ms, row.refresh_only, row.stop};
        EXPECT_EQ(result, expected) << addon_id << " " << row.call << " " << row.text;
    }
}

constexpr auto Idle = SessionAppStatus::Idle;
constexpr auto Busy = SessionAppStatus::Busy;
constexpr auto NoStatus = SessionAppStatus::None;
constexpr auto Confirm = SessionAppStatus::ConfirmingNormal;
constexpr auto Special = SessionAppStatus::ConfirmingSpecial;

TEST(ObserverBuiltinApps, ClaudeCode) {
    const std::string normal = "claude code is waiting for a normal confirmation";
    const std::string special = "claude code is waiting for a special confirmation";
    run_rows("claude-code", {
                                {"0", "", NoStatus},
                                {"0", "  \u2733 Claude Code", Idle},
                                {"0", "\u2810 Working", Busy},
                                {"2", "\u2810 Working", NoStatus},
                                {"0", "My Claude session", NoStatus},
                                {"0", "me@box:~/src", NoStatus, std::nullopt, std::nullopt, false,
                                 true},  // a shell prompt title
                                {"0", "~/src/app", NoStatus, std::nullopt, std::nullopt, false, true},
                                {"0", "/home/me", NoStatus, std::nullopt, std::nullopt, false, true},
                                {"0", "build $ ", NoStatus, std::nullopt, std::nullopt, false, true},
                                {"0", "vim notes", NoStatus},
                                {"output", "Edit file?\n Do you want to proceed?\n 1. Yes", Confirm, normal},
                                {"output", "Do you want to proceed?\n\n  ", Confirm, normal},
                                {"output", "rm -rf build\nDo you want to proceed?", Special, special},
                                {"output", "Claude needs your permission to use Bash", Confirm, normal},
                                {"output", "please do you want to", Idle, std::nullopt},
                                {"output", "all done", Idle},
                            });
}

TEST(ObserverBuiltinApps, Codex) {
    const std::string normal = "codex is waiting for a normal confirmation";
    run_rows("codex",
             {
                 {"0", "", NoStatus, std::nullopt, std::nullopt, false, true},
                 {"2", "\u280B codex", Busy},
                 {"0", "\u2810 codex", Idle},  // a braille character that is no spinner frame
                 {"0", "codex", Idle},
                 {"9", "x", NoStatus},
                 {"output", "", Idle},
                 {"output", "Allow command?\n", Confirm, normal},
                 {"output", "> Codex asks for APPROVAL now", Confirm, normal},
                 {"output", "Proceed? chmod 777 /", Special, "codex is waiting for a special confirmation"},
                 {"output", "nothing to see", Idle},
             });
}

TEST(ObserverBuiltinApps, BrennHarness) {
    run_rows("brenn-harness", {
                                  {"9", "hello", NoStatus},
                                  {"9", "4;", NoStatus},
                                  {"9", "4;0;", Idle},
                                  {"9", "4;1;50", Busy},
                                  {"0", "4;1;50", NoStatus},
                                  {"output", "Do you want to proceed?", NoStatus},
                              });
}

TEST(ObserverBuiltinApps, KimiCode) {
    run_rows(
        "kimi-code",
        {
            {"9", "", NoStatus},
            {"9", "4;", Idle},
            {"9", "4;0", Idle},
            {"9", "4;3;10", Busy},
            {"9", "Task complete", NoStatus},
            {"9", "task complete", Idle},
            {"9", "Kimi needs your approval", Confirm, "Kimi needs your approval"},
            {"9", "Approval required: force push", Special, "Approval required: force push"},
            {"9", "hello", NoStatus},
            {"output", "", Idle},
            {"output", "Shall I? It needs your answer.", Confirm, "kimi code is waiting for a confirmation"},
            {"output", "git push --force\nWould you like to run it?", Special,
             "kimi code is waiting for a special confirmation"},
            {"output", "working", Idle},
        });
}

TEST(ObserverBuiltinApps, QwenCode) {
    run_rows("qwen-code",
             {
                 {"9", "4;0", Idle},
                 {"9", "4;2;40", Busy},
                 {"9", "4;5", NoStatus},
                 {"9", "4;", NoStatus},
                 {"output", "", NoStatus},
                 {"output", "header\r  \u2839 Thinking (esc to cancel)", Busy, std::nullopt, 500},
                 {"output", "done \u2839", NoStatus},
             });
}

TEST(ObserverBuiltinApps, Pi) {
    run_rows("pi", {
                       {"7501", "x:state=working:y", Busy},
                       {"7501", "state=done", Idle},
                       {"7501", "state=clear", Idle},
                       {"7501", "state=paused", NoStatus},
                       {"7501", "other", NoStatus},
                       {"9", "4;4", Busy},
                       {"output", "", NoStatus},
                       {"output", "\u2500\u2500 \u280F\u2500\u2500 working", Busy, std::nullopt, 500},
                       {"output", "\u280F", Busy, std::nullopt, 500},
                       {"output", "\u280Fx", NoStatus},
                   });
}

TEST(ObserverBuiltinApps, OpenCode) {
    run_rows("opencode", {
                             {"0", "\u280B", NoStatus},
                             {"output", "", NoStatus},
                             {"output", "\n  \u280B  Generating", Busy, std::nullopt, 1000},
                             {"output", "\u25A0", Busy, std::nullopt, 1000, true},
                             {"output", "| Running tests", Busy, std::nullopt, 1000},
                             {"output", "\u2591 reconnecting", Busy, std::nullopt, 1000},
                             {"output", "\u25AA sending prompt now", Busy, std::nullopt, 1000},
                             {"output", "* esc stop", Busy, std::nullopt, 1000},
                             {"output", "\U0001FB00 Runningx", NoStatus},
                             {"output", "plain text\n- a list item", NoStatus},
                         });
}

TEST(ObserverBuiltinApps, OutputIsShownOnlyToScriptsThatCanAnswerBusy) {
    const auto host = addon::AddonHost::with_dir(std::nullopt);
    const std::vector<std::pair<std::string, bool>> rows = {
        {"claude-code", true}, {"codex", true}, {"kimi-code", true}, {"brenn-harness", true},
        {"qwen-code", false},  {"pi", false},   {"opencode", false},
    };
    // Texts that make some script answer busy; a script on the list must never do so.
    const std::vector<std::string> busy_texts = {"\u280B",
                                                 "\n  \u280B  Generating",
                                                 "\u25A0",
                                                 "| Running tests",
                                                 "\u2500\u2500 \u280F\u2500\u2500 working",
                                                 "Do you want to proceed?\n\u280B"};
    for (const auto& [id, never_busy] : rows) {
        const auto source = host->get_source(id);
        ASSERT_TRUE(source) << id;
        EXPECT_EQ(output_never_reports_busy(id, *source), never_busy) << id;
        EXPECT_FALSE(output_never_reports_busy(id, *source + "\n")) << id << ", edited";
        if (!never_busy) continue;
        for (const auto& text : busy_texts)
            EXPECT_NE(run_detect_output(*host, id, text).status, Busy) << id << " " << text;
    }
    EXPECT_FALSE(output_never_reports_busy("objecty", "function detect_output() {}"));
}

}  // namespace
}  // namespace quarn::server::observer
