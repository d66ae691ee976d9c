#pragma once
// The user's acts on a window's rebase flow, as the rebase views post them (RebaseIntent), and the
// plain records they carry. Light on purpose: every view that posts a message includes it.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace quarn::app::app_state::rebase {

using Lines = std::vector<std::string>;

enum class ResolutionSource : std::uint8_t { Ours = 0, Theirs = 1, Both = 2, Manual = 3, Raw = 4, Ai = 5 };

struct Resolution {
    Lines lines;
    std::optional<std::string> note;
    std::optional<float> confidence;
    ResolutionSource source = ResolutionSource::Manual;
    bool operator==(const Resolution&) const = default;
};

// How a conflicted file is resolved on screen: hunk by hunk, side by side, as raw text, or by AI.
enum class MergeMode : std::uint8_t { Merge = 0, Split = 1, Raw = 2, Ai = 3 };
enum class AiRunScope : std::uint8_t { Single, File, All };

// "Start rebase": applies the todo list as edited.
struct Start {};
// "Continue" once every conflict of the stop is resolved.
struct Continue {};
// "Skip commit", or the stop of an empty commit moved past.
struct Skip {};
// Leaving a rebase that is applying or stopped; one abort per rebase.
struct Abort {};
struct SetMergeMode {
    MergeMode mode = MergeMode::Merge;
};
// A hunk taken from a side (or both), or put back to unresolved without a resolution.
struct ResolveHunk {
    std::string path;
    std::size_t hunk = 0;
    std::optional<Resolution> resolution;
};
// A hunk's text as the user wrote it.
struct EditHunk {
    std::string path;
    std::size_t hunk = 0;
    Lines lines;
};
// "Resolve with AI" on one hunk (Single) or on the file's unresolved hunks (File); a second press while
// the run goes stops it.
struct AiResolve {
    std::string path;
    AiRunScope scope = AiRunScope::Single;
    std::size_t hunk = 0;
    std::string instruction;
};

using RebaseAct = std::variant<Start, Continue, Skip, Abort, SetMergeMode, ResolveHunk, EditHunk, AiResolve>;

}  // namespace quarn::app::app_state::rebase
