#pragma once
// What the git AI features share to reach their LLM addon: the settings of a selection, and the
// completion callback of an agent's client over the addon executor.

#include <chrono>
#include <memory>
#include <string>

#include "agent/callback_client.hpp"
#include "server/addon/host_functions.hpp"

namespace quarn::server::config {
struct TerminalServerConfig;
struct LlmProviderConfig;
}  // namespace quarn::server::config
namespace quarn::server::addon {
class AddonHost;
}

namespace quarn::server::git::ai {

// The addon's own settings overlaid by the selection's user_config, secrets decrypted; a key in both
// takes the selection's value.
addon::ConfigMap merged_llm_values(const config::TerminalServerConfig& config, const std::string& addon_id,
                                   const config::LlmProviderConfig& selection);

// Runs the addon's chat_completion with the agent's two JSON texts: the answer's body, else the call's
// error, or `fallback_error` when it names none. `label` names the statistics row.
agent::CompletionCallback addon_completion(std::shared_ptr<const addon::AddonHost> host, std::string addon_id,
                                           addon::ConfigMap values, std::chrono::seconds timeout,
                                           std::string label, std::string fallback_error);

}  // namespace quarn::server::git::ai
