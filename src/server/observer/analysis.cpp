#include "server/observer/analysis.hpp"

#include <spdlog/spdlog.h>

#include <boost/json.hpp>

#include "common/unicode_trim.hpp"
#include "server/addon/host.hpp"
#include "server/addon/llm_executor.hpp"
#include "server/config/types.hpp"
#include "server/observer/audit_log.hpp"
#include "server/observer/prompt_files.hpp"

namespace quarn::server::observer {

namespace {

using core::SessionAppStatus;

using common::trim_ascii_whitespace;

bool equals_ignore_ascii_case(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
        if (lower(a[i]) != lower(b[i])) return false;
    }
    return true;
}

std::string_view status_variant_name(SessionAppStatus status) {
    switch (status) {
        case SessionAppStatus::None:
            return "None";
        case SessionAppStatus::Idle:
            return "Idle";
        case SessionAppStatus::Busy:
            return "Busy";
        case SessionAppStatus::Selection:
            return "Selection";
        case SessionAppStatus::ConfirmingNormal:
            return "ConfirmingNormal";
        case SessionAppStatus::ConfirmingSpecial:
            return "ConfirmingSpecial";
    }
    return "None";
}

bool is_prompt_status(SessionAppStatus status) {
    return status == SessionAppStatus::Selection || status == SessionAppStatus::ConfirmingNormal ||
           status == SessionAppStatus::ConfirmingSpecial;
}

constexpr std::string_view kDetectLanguage =
    "\n\nLanguage: detect the dominant natural language of the terminal output (the agent's displayed text) "
    "and write the \"message\" summary in that same language \u2014 for example, English output yields an "
    "English summary, Chinese output yields a Chinese summary. The \"status\" field values (idle, confirm, "
    "confirm_special, selection) must always stay in English.";

}  // namespace

std::string prompt_signature(const PromptMatch& prompt) {
    return std::string(status_variant_name(prompt.status)) + ":" +
           std::string(trim_ascii_whitespace(prompt.summary));
}

std::string_view builtin_system_prompt() {
    for (const auto& file : prompt_files())
        if (file.name == "system_prompt.txt") return file.text;
    return {};
}

std::string language_paragraph(std::string_view output_language) {
    const std::string_view language = trim_ascii_whitespace(output_language);
    if (language.empty() || equals_ignore_ascii_case(language, "auto")) return std::string(kDetectLanguage);
    return "\n\nLanguage: write the \"message\" summary in " + std::string(language) +
           ". Keep the \"status\" field values in English.";
}

std::string analysis_system_prompt(const config::GitLlmConfig& terminal) {
    std::string prompt;
    if (auto custom = terminal.user_config.find("system_prompt");
        custom != terminal.user_config.end() && !trim_ascii_whitespace(custom->second).empty())
        prompt = custom->second;
    else
        prompt = std::string(builtin_system_prompt());
    return prompt + language_paragraph(terminal.output_language);
}

std::string analysis_label(std::string_view app) {
    if (trim_ascii_whitespace(app).empty() || app == "none") return "app analysis";
    return "app " + std::string(app) + " analysis";
}

expected<LlmClassification, std::string> parse_llm_classification(std::string_view content) {
    boost::system::error_code ec;
    const auto value = boost::json::parse(boost::json::string_view(content.data(), content.size()), ec);
    if (ec) return unexpected("JSON parse error: " + ec.message());
    const auto* object = value.if_object();
    const auto* status = object ? object->if_contains("status") : nullptr;
    if (!status || !status->is_string())
        return unexpected(std::string("missing 'status' field in LLM response"));
    const std::string_view text(status->get_string().data(), status->get_string().size());
    LlmClassification classification;
    if (text == "idle")
        classification.status = SessionAppStatus::Idle;
    else if (text == "confirm")
        classification.status = SessionAppStatus::ConfirmingNormal;
    else if (text == "confirm_special")
        classification.status = SessionAppStatus::ConfirmingSpecial;
    else if (text == "selection")
        classification.status = SessionAppStatus::Selection;
    else
        return unexpected("unknown status: " + std::string(text));
    if (const auto* message = object->if_contains("message"); message && message->is_string())
        classification.message = std::string(message->get_string());
    return classification;
}

std::string analysis_messages_json(std::string_view system_prompt, std::string_view snapshot) {
    boost::json::array messages;
    messages.push_back(
        boost::json::object{{"content", boost::json::string_view(system_prompt.data(), system_prompt.size())},
                            {"role", "system"}});
    messages.push_back(boost::json::object{
        {"content", boost::json::string_view(snapshot.data(), snapshot.size())}, {"role", "user"}});
    return boost::json::serialize(messages);
}

LlmAnswer analyze_with_llm(const config::TerminalServerConfig& config, const addon::AddonHost& host,
                           std::string_view app, std::string_view snapshot, const core::SessionId& session) {
    const auto& terminal = config.llm.terminal;
    const auto addon_id = addon::resolve_llm_addon_id(config.llm, "terminal");
    if (!addon_id) {
        spdlog::info(
            "LLM not configured for terminal \u2014 resolve_llm_addon_id returned None enabled={} "
            "provider={}",
            terminal.enabled, terminal.provider.value_or(""));
        return LlmNotConfigured{};
    }
    spdlog::debug("Starting LLM analysis session_id={} addon_id={}", session.to_string(), *addon_id);
    const std::string messages = analysis_messages_json(analysis_system_prompt(terminal), snapshot);
    spdlog::info("Sending LLM chat completion request session_id={} addon_id={} snapshot_len={}",
                 session.to_string(), *addon_id, snapshot.size());
    auto result = addon::run_chat_completion(host, *addon_id, messages, kAnalysisOptionsJson,
                                             terminal.user_config, std::nullopt, analysis_label(app));
    if (!result.success) {
        const std::string error = result.error.value_or("unknown error");
        spdlog::info("LLM analysis failed: {}", error);
        return LlmError{error};
    }
    if (!result.content) {
        spdlog::debug("LLM returned success but no content");
        return LlmError{"no content in response"};
    }
    spdlog::debug("LLM returned content raw_content={}", *result.content);
    auto parsed = parse_llm_classification(*result.content);
    if (!parsed) return LlmError{parsed.error()};
    spdlog::debug("LLM analysis completed status={} message={}", static_cast<int>(parsed->status),
                  parsed->message.value_or(""));
    return *parsed;
}

std::string last_lines(std::string_view screen, std::size_t count) {
    std::vector<std::string_view> lines;
    std::size_t start = 0;
    while (start < screen.size()) {
        auto end = screen.find('\n', start);
        if (end == std::string_view::npos) end = screen.size();
        std::string_view line = screen.substr(start, end - start);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        lines.push_back(line);
        start = end + 1;
    }
    const std::size_t from = lines.size() > count ? lines.size() - count : 0;
    std::string out;
    for (std::size_t i = from; i < lines.size(); ++i) {
        if (i > from) out += '\n';
        out.append(lines[i]);
    }
    return out;
}

AnalysisOutcome complete_analysis(const AnalysisJob& job, const AnalysisCalls& calls) {
    AnalysisOutcome outcome;
    outcome.generation = job.generation;
    outcome.output_revision = job.output_revision;
    outcome.prompt_generation = job.prompt_generation;
    outcome.input_revision = job.input_revision;
    outcome.auto_confirm = job.auto_confirm;
    outcome.cooldown_retry = job.cooldown_retry;
    if (!job.llm_paused || job.cooldown_retry) {
        if (job.cooldown_retry) spdlog::info("LLM cooldown retry: attempting LLM analysis");
        if (calls.max_failures) outcome.max_failures = calls.max_failures();
        LlmAnswer answer = LlmNotConfigured{};
        try {
            answer = calls.llm();
        } catch (const std::exception& error) {
            answer = LlmError{std::string("LLM worker failed: ") + error.what()};
        }
        if (auto* classified = std::get_if<LlmClassification>(&answer)) {
            outcome.llm_succeeded = true;
            spdlog::info("LLM analysis succeeded status={} message={}", static_cast<int>(classified->status),
                         classified->message.value_or(""));
            if (is_prompt_status(classified->status))
                outcome.prompt = PromptMatch{classified->message.value_or(""), "", classified->status};
        } else if (auto* error = std::get_if<LlmError>(&answer)) {
            outcome.error = error->text;
        }
    } else {
        spdlog::debug("LLM is disabled for this session, skipping");
    }
    if (!outcome.llm_succeeded || !outcome.prompt) {
        spdlog::debug("Falling back to addon-based detection llm_succeeded={} has_app_prompt={}",
                      outcome.llm_succeeded, outcome.prompt.has_value());
        if (job.addon_id && calls.detect_output) {
            const auto result = calls.detect_output(*job.addon_id, job.snapshot);
            if (is_prompt_status(result.status))
                outcome.prompt = PromptMatch{result.message.value_or(""), "", result.status};
        }
    }
    if (job.auto_confirm && calls.audit) calls.audit(outcome.llm_succeeded, outcome.prompt, job.snapshot);
    return outcome;
}

AnalysisCalls live_analysis_calls(const AnalysisJob& job,
                                  std::function<config::TerminalServerConfig()> config,
                                  std::shared_ptr<const addon::AddonHost> host) {
    using Settings = config::TerminalServerConfig;
    AnalysisCalls calls;
    // Read once, when the job first needs it.
    auto settings = std::make_shared<std::optional<Settings>>();
    auto read = [settings, source = std::move(config)]() -> const Settings& {
        if (!*settings) *settings = source();
        return **settings;
    };
    calls.max_failures = [read] { return read().llm.terminal.max_failures; };
    calls.llm = [read, host, app = job.app, snapshot = job.snapshot, session = job.session_id] {
        return analyze_with_llm(read(), *host, app, snapshot, session);
    };
    calls.detect_output = [host](const std::string& addon_id, const std::string& snapshot) {
        return run_detect_output(*host, addon_id, snapshot);
    };
    calls.audit = [session = job.session_id](bool llm_succeeded, const std::optional<PromptMatch>& prompt,
                                             const std::string& snapshot) {
        log_analysis(session, llm_succeeded, prompt, snapshot);
    };
    return calls;
}

}  // namespace quarn::server::observer
