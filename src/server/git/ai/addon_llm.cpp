/*
 * Prepares the settings for an LLM addon call and wraps that call as a callback an agent's client
 * can keep. The callback owns all it needs, so it can outlive the function that built it.
 */
#include "server/git/ai/addon_llm.hpp"

#include "server/addon/host.hpp"
#include "server/addon/llm_executor.hpp"
#include "server/config/types.hpp"

namespace quarn::server::git::ai {

addon::ConfigMap merged_llm_values(const config::TerminalServerConfig& config, const std::string& addon_id,
                                   const config::LlmProviderConfig& selection) {
    addon::ConfigMap values = addon::resolve_addon_config(config, addon_id);
    // Written after the addon's own values, so that the selection wins: {a:1, b:2} overlaid with
    // {b:3} gives {a:1, b:3}.
    for (auto& [key, value] : addon::decrypt_config_values(selection.user_config))
        values[key] = value;
    return values;
}

agent::CompletionCallback addon_completion(std::shared_ptr<const addon::AddonHost> host, std::string addon_id,
                                           addon::ConfigMap values, std::chrono::seconds timeout,
                                           std::string label, std::string fallback_error) {
    // The captured shared_ptr keeps the host alive for as long as any copy of the callback exists.
    return [host = std::move(host), addon_id = std::move(addon_id), values = std::move(values), timeout,
            label = std::move(label), fallback_error = std::move(fallback_error)](
               const std::string& messages,
               const std::string& params) -> quarn::expected<std::string, std::string> {
        auto result = addon::run_chat_completion(*host, addon_id, messages, params, values, timeout, label);
        // A raw body is returned even when `success` is false; the error texts below are used only
        // without one.
        if (result.raw_response) return std::move(*result.raw_response);
        if (result.success) return quarn::unexpected(std::string("no response body"));
        return quarn::unexpected(result.error.value_or(fallback_error));
    };
}

}  // namespace quarn::server::git::ai
