// Screen analysis: the model's answer, the system prompt and its language paragraph, the snapshot, the
// job's steps and the auto-confirm audit file.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <sstream>

#include "addon_test_support.hpp"
#include "server/addon/host.hpp"
#include "server/config/types.hpp"
#include "server/observer/analysis.hpp"
#include "server/observer/audit_log.hpp"

namespace quarn::server::observer {
namespace {

using core::SessionAppStatus;

TEST(ObserverAnalysis, TheModelsAnswerIsExactlyOneJsonObject) {
    struct Row {
        std::string content;
        std::optional<LlmClassification> classified;
        std::string error_prefix;
    };
    const Row rows[] = {
        {R"({"status":"confirm","message":"Run the tests?"})",
         LlmClassification{SessionAppStatus::ConfirmingNormal, "Run the tests?"}, ""},
        {R"({"status":"idle","message":""})", LlmClassification{SessionAppStatus::Idle, ""}, ""},
        {R"({"status":"selection"})", LlmClassification{SessionAppStatus::Selection, std::nullopt}, ""},
        {R"({"status":"confirm_special","message":7})",
         LlmClassification{SessionAppStatus::ConfirmingSpecial, std::nullopt}, ""},
        {"```json\n{\"status\":\"idle\"}\n```", std::nullopt, "JSON parse error: "},
        {R"(Sure! {"status":"idle"})", std::nullopt, "JSON parse error: "},
        {R"({"message":"x"})", std::nullopt, "missing 'status' field in LLM response"},
        {R"(["idle"])", std::nullopt, "missing 'status' field in LLM response"},
        {R"({"status":"busy"})", std::nullopt, "unknown status: busy"},
    };
    for (const auto& row : rows) {
        auto parsed = parse_llm_classification(row.content);
        if (row.classified) {
            ASSERT_TRUE(parsed) << row.content << ": " << parsed.error();
            EXPECT_EQ(*parsed, *row.classified) << row.content;
        } else {
            ASSERT_FALSE(parsed) << row.content;
            EXPECT_TRUE(parsed.error().starts_with(row.error_prefix)) << parsed.error();
        }
    }
}

TEST(ObserverAnalysis, TheSystemPromptAndItsLanguage) {
    const auto builtin = builtin_system_prompt();
    EXPECT_EQ(builtin.size(), 4531u);
    EXPECT_EQ(std::count(builtin.begin(), builtin.end(), '\n'), 37);
    EXPECT_TRUE(builtin.ends_with("Respond ONLY with the JSON object, no other text. /no_think"));

    for (const std::string language : {"auto", "AUTO", "", "  \t"})
        EXPECT_TRUE(
            language_paragraph(language).starts_with("\n\nLanguage: detect the dominant natural language"))
            << "[" << language << "]";
    EXPECT_EQ(
        language_paragraph(" de "),
        "\n\nLanguage: write the \"message\" summary in de. Keep the \"status\" field values in English.");

    config::GitLlmConfig terminal;
    terminal.output_language = "French";
    terminal.user_config["system_prompt"] = "   ";
    EXPECT_TRUE(analysis_system_prompt(terminal).starts_with(builtin));
    terminal.user_config["system_prompt"] = " Classify. ";
    EXPECT_TRUE(analysis_system_prompt(terminal).starts_with(" Classify. \n\nLanguage: write"));

    EXPECT_EQ(analysis_label("none"), "app analysis");
    EXPECT_EQ(analysis_label("  "), "app analysis");
    EXPECT_EQ(analysis_label("claude"), "app claude analysis");
    EXPECT_EQ(analysis_messages_json("S", "line \"1\""),
              R"([{"content":"S","role":"system"},{"content":"line \"1\"","role":"user"}])");
}

TEST(ObserverAnalysis, TheSnapshotKeepsTheLast40Lines) {
    std::string screen;
    for (int i = 1; i <= 100; ++i)
        screen += "line " + std::to_string(i) + "\n";
    const auto kept = last_lines(screen);
    EXPECT_EQ(std::count(kept.begin(), kept.end(), '\n'), 39);
    EXPECT_TRUE(kept.starts_with("line 61\n"));
    EXPECT_TRUE(kept.ends_with("line 100"));
    EXPECT_EQ(last_lines("a\nb"), "a\nb");
}

TEST(ObserverAnalysis, WithoutAProviderTheLlmIsNotConfigured) {
    auto host = addon::AddonHost::with_dir(std::nullopt);
    config::TerminalServerConfig settings;
    EXPECT_EQ(analyze_with_llm(settings, *host, "claude", "x", core::SessionId{}),
              LlmAnswer{LlmNotConfigured{}});
    settings.llm.terminal.provider = "openai-llm";  // still disabled
    EXPECT_EQ(analyze_with_llm(settings, *host, "claude", "x", core::SessionId{}),
              LlmAnswer{LlmNotConfigured{}});
}

TEST(ObserverAnalysis, TheJobFallsBackToTheAddonAndAuditsOnlyWithAutoConfirm) {
    struct Calls {
        int llm = 0, detect = 0, audits = 0;
    };
    auto run = [](AnalysisJob job, LlmAnswer answer, AppEventResult addon, Calls& calls) {
        AnalysisCalls c;
        c.llm = [&, answer] {
            ++calls.llm;
            return answer;
        };
        c.max_failures = [] { return std::uint16_t{5}; };
        c.detect_output = [&, addon](const std::string&, const std::string&) {
            ++calls.detect;
            return addon;
        };
        c.audit = [&](bool, const std::optional<PromptMatch>&, const std::string&) { ++calls.audits; };
        return complete_analysis(job, c);
    };
    AnalysisJob job;
    job.addon_id = "claude-code";
    job.generation = 4;
    AppEventResult asks{SessionAppStatus::ConfirmingSpecial, "addon says"};

    Calls calls;
    auto outcome = run(job, LlmClassification{SessionAppStatus::ConfirmingNormal, "llm says"}, asks, calls);
    EXPECT_TRUE(outcome.llm_succeeded);
    EXPECT_EQ(outcome.prompt, (PromptMatch{"llm says", "", SessionAppStatus::ConfirmingNormal}));
    EXPECT_EQ(outcome.max_failures, 5);
    EXPECT_EQ(outcome.generation, 4u);
    EXPECT_EQ(calls.detect, 0);
    EXPECT_EQ(calls.audits, 0);

    calls = {};
    job.auto_confirm = true;
    outcome = run(job, LlmError{"HTTP 500"}, asks, calls);
    EXPECT_EQ(outcome.error, std::optional<std::string>("HTTP 500"));
    EXPECT_EQ(outcome.prompt, (PromptMatch{"addon says", "", SessionAppStatus::ConfirmingSpecial}));
    EXPECT_EQ(calls.audits, 1);

    calls = {};
    job.llm_paused = true;
    outcome = run(job, LlmClassification{}, AppEventResult{SessionAppStatus::Busy}, calls);
    EXPECT_EQ(calls.llm, 0);
    EXPECT_FALSE(outcome.prompt);
    EXPECT_FALSE(outcome.error);
}

TEST(ObserverAuditLog, RecordsAreAppendedToAPrivateFile) {
    test::TempHome home;
    const auto dir = home.path() / "sessions" / "s1";
    const auto path = auto_confirm_log_path_in(dir);
    ASSERT_TRUE(path);
    const std::string snapshot =
        std::string(600, 'a') + "\u00e9" + std::string(499, 'z');  // é straddles the cut
    const PromptMatch prompt{"Run tests?", "", SessionAppStatus::ConfirmingNormal};
    append_auto_confirm_log(*path, analysis_record(1700000000123, true, prompt, snapshot));
    append_auto_confirm_log(*path, executed_record(1700000000456, prompt));
    append_auto_confirm_log(*path, analysis_record(5, false, std::nullopt, "screen"));

    std::ifstream in(*path);
    std::stringstream text;
    text << in.rdbuf();
    EXPECT_EQ(text.str(),
              "[1700000000123] ANALYSIS llm=true status=confirm summary=Run tests?\n  snapshot: \u00e9" +
                  std::string(499, 'z') +
                  "\n\n[1700000000456] EXECUTED auto_confirm=true status=confirm summary=Run tests?\n\n"
                  "[5] ANALYSIS llm=false status=idle summary=\n  snapshot: screen\n\n");
    struct stat st {};
    ASSERT_EQ(::stat(path->c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    ASSERT_EQ(::stat(dir.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);

    EXPECT_EQ(audit_status_text(PromptMatch{"", "", SessionAppStatus::Selection}), "selection");
    EXPECT_EQ(audit_status_text(PromptMatch{"", "", SessionAppStatus::ConfirmingSpecial}), "confirm_special");
    EXPECT_EQ(audit_status_text(PromptMatch{"", "", SessionAppStatus::Busy}), "other");
}

}  // namespace
}  // namespace quarn::server::observer
