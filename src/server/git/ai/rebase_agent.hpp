#pragma once
// AI conflict resolution during a rebase: every conflict hunk the client sends goes to the
// "git_conflict" LLM through the agent loop, with read-only tools over the repository, and each
// proposal (replacement lines, strategy, explanation, confidence) or failure is streamed back as it
// comes. Nothing is written to the files: applying a proposal is the client's decision.

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/async/async.hpp"
#include "core/expected.hpp"
#include "core/protocol/message.hpp"
#include "core/records/git.hpp"
#include "server/session/services.hpp"

namespace quarn::server::config {
struct TerminalServerConfig;
}
namespace quarn::server::addon {
class AddonHost;
}

namespace quarn::server::git::ai {

inline constexpr std::size_t kMaxHunkSideLines = 400;
inline constexpr std::size_t kMaxResolutionLines = 2000;

struct ParsedResolution {
    std::vector<std::string> lines;
    std::string strategy;
    std::string explanation;
    float confidence = 0.5f;
};

// The model's final answer read as a resolution, or why it is not one.
quarn::expected<ParsedResolution, std::string> parse_resolution(std::string_view answer);

struct RebaseAiRun {
    std::string folder;
    core::SessionId session_id;
    std::uint32_t run_id = 0;
    std::string instruction;
    std::optional<std::string> ours_label;
    std::optional<std::string> theirs_label;
    std::vector<core::GitRebaseAiTarget> targets;
    std::shared_ptr<std::atomic<bool>> cancel;
    session::Viewer sender;
};

// Runs one resolution to its end; every event, and the one run-finished event, goes to `run.sender`.
Async<void> git_rebase_ai_resolve_streaming(RebaseAiRun run, const config::TerminalServerConfig& config,
                                            std::shared_ptr<const addon::AddonHost> host);

// The prompts, for tests.
std::string rebase_system_prompt(std::string_view output_language);
std::string rebase_user_prompt(const std::string& path, const core::GitRebaseAiHunk& hunk,
                               std::string_view instruction, const std::optional<std::string>& ours,
                               const std::optional<std::string>& theirs);
// The first `n` characters, or all of a shorter text, with its size when cut.
std::string response_preview(std::string_view text, std::size_t n);

}  // namespace quarn::server::git::ai
