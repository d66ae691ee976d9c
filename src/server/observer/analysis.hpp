#pragma once
// Screen analysis: the classification of a terminal snapshot by the LLM of the "terminal" category
// (with the app addon's detect_output as the fallback), and the job that the observer runs for it.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "core/expected.hpp"
#include "core/records/session.hpp"
#include "core/records/session_id.hpp"
#include "server/observer/app_events.hpp"

namespace quarn::server::config {
struct GitLlmConfig;
struct TerminalServerConfig;
}  // namespace quarn::server::config
namespace quarn::server::addon {
class AddonHost;
}

namespace quarn::server::observer {

// A detected prompt: status is selection, confirming_normal or confirming_special.
struct PromptMatch {
    std::string summary;
    std::string matched_line;
    core::SessionAppStatus status = core::SessionAppStatus::ConfirmingNormal;
    bool operator==(const PromptMatch&) const = default;
};

// "{status variant name}:{trimmed summary}", e.g. "ConfirmingNormal:Run tests?".
std::string prompt_signature(const PromptMatch& prompt);

// What analyze_with_llm answers: a classification, an error text, or that no LLM is configured.
struct LlmClassification {
    core::SessionAppStatus status = core::SessionAppStatus::Idle;
    std::optional<std::string> message;
    bool operator==(const LlmClassification&) const = default;
};
struct LlmNotConfigured {
    bool operator==(const LlmNotConfigured&) const = default;
};
struct LlmError {
    std::string text;
    bool operator==(const LlmError&) const = default;
};
using LlmAnswer = std::variant<LlmClassification, LlmError, LlmNotConfigured>;

std::string_view builtin_system_prompt();
// The paragraph appended to the system prompt for the output language ("auto" or blank: detect it).
std::string language_paragraph(std::string_view output_language);
// The "system_prompt" setting when not blank, else the built-in one; then the language paragraph.
std::string analysis_system_prompt(const config::GitLlmConfig& terminal);
// "app analysis" for a blank app or "none", else "app {app} analysis".
std::string analysis_label(std::string_view app);
// The model's content read as exactly one JSON object with "status" and "message".
expected<LlmClassification, std::string> parse_llm_classification(std::string_view content);
// The two chat messages (system, user) as JSON text.
std::string analysis_messages_json(std::string_view system_prompt, std::string_view snapshot);
inline constexpr std::string_view kAnalysisOptionsJson = R"({"max_tokens":32768,"temperature":0.1})";

// Blocking: the chat completion through the terminal category's addon.
LlmAnswer analyze_with_llm(const config::TerminalServerConfig& config, const addon::AddonHost& host,
                           std::string_view app, std::string_view snapshot, const core::SessionId& session);

// The last `count` lines of a screen text, joined with "\n".
std::string last_lines(std::string_view screen, std::size_t count = 40);

struct AnalysisJob {
    std::string app;  // "none" without one
    std::optional<std::string> addon_id;
    std::uint64_t generation = 0;
    std::uint64_t output_revision = 0;
    std::uint64_t prompt_generation = 0;
    std::uint64_t input_revision = 0;
    core::SessionId session_id;
    bool auto_confirm = false;
    bool llm_paused = false;
    bool cooldown_retry = false;
    std::string snapshot;
};

struct AnalysisOutcome {
    std::optional<PromptMatch> prompt;
    std::optional<std::string> error;
    std::uint16_t max_failures = 3;
    std::uint64_t generation = 0;
    std::uint64_t output_revision = 0;
    std::uint64_t prompt_generation = 0;
    std::uint64_t input_revision = 0;
    bool auto_confirm = false;
    bool llm_succeeded = false;
    bool cooldown_retry = false;
};

// The blocking steps of a job with its calls given: the LLM (unless paused), the addon's detect_output
// when the LLM gave no prompt, and the ANALYSIS record (`audit`) when the job's auto-confirm is on.
struct AnalysisCalls {
    std::function<LlmAnswer()> llm;
    std::function<std::uint16_t()> max_failures;
    std::function<AppEventResult(const std::string& addon_id, const std::string& snapshot)> detect_output;
    std::function<void(bool llm_succeeded, const std::optional<PromptMatch>&, const std::string& snapshot)>
        audit;
};
AnalysisOutcome complete_analysis(const AnalysisJob& job, const AnalysisCalls& calls);

// The calls of a real job: the configuration manager's current settings and the addon host.
AnalysisCalls live_analysis_calls(const AnalysisJob& job,
                                  std::function<config::TerminalServerConfig()> config,
                                  std::shared_ptr<const addon::AddonHost> host);

}  // namespace quarn::server::observer
