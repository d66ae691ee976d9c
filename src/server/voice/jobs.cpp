#include "server/voice/jobs.hpp"

#include <fmt/format.h>

#include <boost/json.hpp>
#include <chrono>
#include <stdexcept>

#include "common/secrets/secrets.hpp"
#include "common/unicode_trim.hpp"
#include "server/addon/llm_executor.hpp"
#include "server/addon/transcription.hpp"
#include "server/config/types.hpp"
#include "server/voice/prompts.hpp"
#include "server/voice/supervisor.hpp"

namespace quarn::server::voice {

namespace {

constexpr std::string_view kNoExpandedContext = "(no expanded context available)";

std::string_view prompt(std::string_view name) {
    for (const auto& file : prompt_files()) {
        if (file.name != name) continue;
        std::string_view text = file.text;
        if (text.ends_with('\n')) text.remove_suffix(1);
        return text;
    }
    throw std::logic_error(fmt::format("voice prompt {} is not embedded", name));
}

}  // namespace

std::string polish_system_prompt(VoicePolishMode mode) {
    std::string text(prompt("polish_base"));
    if (mode == VoicePolishMode::Shell) text += prompt("polish_shell");
    if (mode == VoicePolishMode::Application) text += prompt("polish_application");
    return text;
}

std::string polish_context_summary(const core::VoiceInputOptimizationContext& context) {
    struct Summary {
        std::string operator()(const core::VoiceContextTransparent& c) const {
            return fmt::format("Terminal session: {}. No file-specific context.", c.session_id.to_string());
        }
        std::string operator()(const core::VoiceContextGit& c) const {
            return fmt::format("Terminal session: {}. Related file: {}. Git revision: {}. Lines: {}-{}.",
                               c.session_id.to_string(), c.file_path, c.git_hash, c.start_line, c.end_line);
        }
        std::string operator()(const core::VoiceContextFile& c) const {
            return fmt::format("Terminal session: {}. Related working-tree file: {}. Lines: {}-{}.",
                               c.session_id.to_string(), c.file_path, c.start_line, c.end_line);
        }
    };
    return std::visit(Summary{}, static_cast<const core::VoiceInputOptimizationContext::variant&>(context));
}

std::string polish_user_message(std::string_view summary, std::string_view expanded, std::string_view text) {
    std::string_view context = common::trim_unicode_whitespace(expanded);
    if (context.empty()) context = kNoExpandedContext;
    return fmt::format("Context summary:\n{}\n\nExpanded context:\n{}\n\nVoice transcript to polish:\n{}",
                       summary, context, common::trim_unicode_whitespace(text));
}

std::string clean_polish_answer(std::string_view content) {
    std::string_view text = common::trim_unicode_whitespace(content);
    if (text.size() >= 2 && (text.front() == '\'' || text.front() == '"') && text.back() == text.front())
        text = common::trim_unicode_whitespace(text.substr(1, text.size() - 2));
    return std::string(text);
}

std::optional<std::string> companion_addon_address(const config::TerminalServerConfig& config) {
    const auto& settings = config.asr.provider_config;
    auto it = settings.find("base_url");
    if (it == settings.end()) return std::nullopt;
    auto plain = common::secrets::decrypt_addon_secret(it->second);
    std::string address(common::trim_unicode_whitespace(plain ? *plain : it->second));
    if (address.empty()) return std::nullopt;
    return address;
}

std::map<std::string, std::string> voice_addon_settings(const config::TerminalServerConfig& config,
                                                        const std::string& provider) {
    std::map<std::string, std::string> settings = config.asr.provider_config;
    if (provider == kCompanionAddon && !companion_addon_address(config))
        settings["base_url"] = management_base_url(config.asr.bind_address, config.asr.port);
    return settings;
}

expected<std::string, std::string> transcribe_with_voice_addon(const config::TerminalServerConfig& config,
                                                               const std::string& provider,
                                                               std::span<const float> samples,
                                                               const addon::AddonHost& host) {
    addon::TranscriptionOptions options;
    options.timeout = std::chrono::seconds(180);
    auto text =
        addon::run_transcription(host, provider, voice_addon_settings(config, provider), samples, options);
    if (!text && text.error().empty())
        return unexpected(std::string("voice addon returned no text and no error"));
    return text;
}

expected<std::string, std::string> polish_voice_text(const std::string& text,
                                                     const core::VoiceInputOptimizationContext& context,
                                                     VoicePolishMode mode, const std::string& expanded,
                                                     const config::TerminalServerConfig& config,
                                                     const addon::AddonHost& host) {
    if (common::trim_unicode_whitespace(text).empty()) return std::string();
    const auto addon_id = addon::resolve_llm_addon_id(config.llm, "voice_polish");
    if (!addon_id) return unexpected(std::string("voice text-polish LLM is not configured or disabled"));

    boost::json::array messages;
    // Keys in ascending order, as every JSON text the addons receive.
    messages.push_back(boost::json::object{{"content", polish_system_prompt(mode)}, {"role", "system"}});
    messages.push_back(boost::json::object{
        {"content", polish_user_message(polish_context_summary(context), expanded, text)}, {"role", "user"}});
    const std::string messages_json = boost::json::serialize(messages);

    auto result =
        addon::run_chat_completion(host, *addon_id, messages_json, "{}", config.llm.voice_polish.user_config,
                                   std::chrono::seconds(60), std::string("voice_input_polish"));
    if (!result.success) return unexpected(result.error.value_or("voice input polish failed"));
    std::string polished = clean_polish_answer(result.content.value_or(""));
    if (polished.empty()) return unexpected(std::string("voice input polish returned empty result"));
    return polished;
}

}  // namespace quarn::server::voice
