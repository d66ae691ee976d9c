#pragma once
// AI commit messages: the change context of what a commit would take goes to the "git" LLM through the
// agent loop, with the read-only git shell tool for diffs the context had to leave out, and the answer
// is cleaned into a commit message. An answer that cannot be used gives a plain message built from the
// file list instead.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "common/async/async.hpp"
#include "core/expected.hpp"
#include "server/addon/host_functions.hpp"

namespace quarn::server::config {
struct TerminalServerConfig;
}
namespace quarn::server::addon {
class AddonHost;
}

namespace quarn::server::git::ai {

// The operating system the prompts name.
inline constexpr std::string_view kCurrentOs = "linux";

// The commit message for the changes in `working_path`, or why there is none.
Async<quarn::expected<std::string, std::string>> git_generate_commit_message_with_agent(
    const config::TerminalServerConfig& config, std::shared_ptr<const addon::AddonHost> host,
    std::string working_path);

// "Update {path}", "Update {n} files" or "Update repository changes".
std::string fallback_commit_message(const std::string& working_path);
// The answer cleaned into a commit message, or why it cannot be one.
quarn::expected<std::string, std::string> normalize_commit_message_detailed(std::string_view answer,
                                                                            bool prefer_conventional);
// "type(scope)!: description".
bool is_conventional_subject(std::string_view line);
// The value as a decimal above zero, else `fallback`.
std::uint64_t config_usize(const addon::ConfigMap& values, const std::string& key, std::uint64_t fallback);

// The prompts, for tests.
std::string commit_system_prompt(bool has_recent_commits, std::string_view output_language,
                                 std::string_view repo);
std::string commit_user_message(std::string_view repo, std::string_view context);

}  // namespace quarn::server::git::ai
