#pragma once
// Every LLM call of the server goes through an addon of kind "llm": the settings name, per use
// category, which addon serves it. run_chat_completion runs that addon's chat_completion(messages,
// options) in an engine of its own, reads the OpenAI-style answer and records a statistics row.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "server/addon/host_functions.hpp"

namespace boost::json {
class value;
}
namespace quarn::server::config {
struct LlmConfig;
struct TerminalServerConfig;
}  // namespace quarn::server::config

namespace quarn::server::addon {

class AddonHost;

struct ChatCompletionResult {
    std::optional<std::string> content;       // choices[0].message.content
    std::optional<std::string> error;         // the answer's own error text, or the executor's failure
    std::optional<std::string> raw_response;  // what chat_completion returned
    bool success = false;                     // content is present
};

// The addon of one of the seven categories when its selection is enabled with a provider that is not
// blank (the id as stored); nothing otherwise.
std::optional<std::string> resolve_llm_addon_id(const config::LlmConfig& llm, std::string_view category);
// The addon's stored settings with their secrets decrypted.
ConfigMap resolve_addon_config(const config::TerminalServerConfig& settings, const std::string& addon_id);
// Every "enc-v2:" value decrypted; one that fails to decrypt is kept as stored.
ConfigMap decrypt_config_values(const ConfigMap& config);

// What an answer holds: choices[0].message.content, a top-level "error" text and "model" text.
struct ChatAnswer {
    std::optional<std::string> content;
    std::optional<std::string> error;
    std::optional<std::string> model;
};
ChatAnswer read_chat_answer(const boost::json::value& answer);

// Blocking: callers run it on a worker thread. `category` labels the statistics row; none records none.
ChatCompletionResult run_chat_completion(const AddonHost& host, const std::string& addon_id,
                                         std::string_view messages_json, std::string_view options_json,
                                         const ConfigMap& config,
                                         std::optional<std::chrono::milliseconds> default_timeout,
                                         const std::optional<std::string>& category);

// A time-out setting: white space around whole seconds, no sign.
std::optional<std::uint64_t> parse_timeout_seconds(std::string_view text);

// The "timeout" setting (else the manifest default) as a whole number of seconds above zero.
std::optional<std::chrono::milliseconds> addon_timeout(const AddonHost& host, const std::string& addon_id,
                                                       const ConfigMap& config);

}  // namespace quarn::server::addon
