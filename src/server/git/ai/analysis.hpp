#pragma once
// AI hunk analysis: one file's diff split into hunks, each explained by the "code_analysis" LLM, the
// growing list of analyses streamed to the client after every hunk, the last message marked done.
// Values from the client are checked first: the commit is a revision git cannot take for an option, the
// path a literal pathspec that stays inside the repository.

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/records/git.hpp"
#include "server/session/services.hpp"

namespace quarn::server::config {
struct TerminalServerConfig;
}
namespace quarn::server::addon {
class AddonHost;
}

namespace quarn::server::git::ai {

struct DiffHunk {
    std::uint32_t old_start = 0, old_count = 0, new_start = 0, new_count = 0;
    std::string text;  // the header line and the body, without a final line feed
};

std::vector<DiffHunk> split_hunks(std::string_view diff);
// The system prompt with the language sentence for any output language but "en".
std::string analysis_system_prompt(std::string_view output_language);

struct AnalysisRequest {
    session::Viewer sender;
    core::SessionId session_id;
    std::string cwd;
    std::string path;
    std::optional<std::string> commit;
    bool cached = false;
    bool compare_with_worktree = false;
    std::shared_ptr<std::atomic<bool>> cancel;
};

// Blocking: runs the analysis to its end; every result goes to `request.sender`.
void git_analyze_hunks_streaming(AnalysisRequest request, const config::TerminalServerConfig& config,
                                 const addon::AddonHost* host);

}  // namespace quarn::server::git::ai
