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
enum class RebaseAction : std::uint8_t { Pick = 0, Squash = 1, Fixup = 2, Edit = 3, Drop = 4 };

// A commit of the todo list dragged from one place to another (`to` past the end: the last place).
struct MoveCommit {
    std::size_t from = 0;
    std::size_t to = 0;
};
// A commit's action chosen from its menu.
struct SetCommitAction {
    std::size_t commit = 0;
    RebaseAction action = RebaseAction::Pick;
};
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
// "Resolve with AI" on one hunk (Single) or on the file's unresolved hunks (File), where a second press
// while the run goes stops it; or on every manual file (All), whose summary shows once it ran.
struct AiResolve {
    std::string path;
    AiRunScope scope = AiRunScope::Single;
    std::size_t hunk = 0;
    std::string instruction;
};

// The reset link of a file resolved as a whole: back to its hunks' own resolutions.
struct ResetFile {
    std::string path;
};
// The undo of the latest AI answer that replaced the user's own resolution in the file.
struct UndoAiAnswer {
    std::string path;
};
// A conflicted file chosen from the list.
struct SelectFile {
    std::string path;
};
// "Save" of the file: its hunks' resolutions, or (raw) the text the user wrote for the whole file; the
// next unresolved file is selected after it, unless an AI run over every file goes.
struct SaveFile {
    std::string path;
    std::optional<Lines> raw;
};
// "All ours" or "All theirs" on the generated and lock files.
struct ResolveAuto {
    bool take_theirs = false;
};
// "Cancel" of the run over every file.
struct CancelAiResolve {};
// The rebase page or the conflicted file closed: the flow's later answers are dropped.
struct Close {};

using RebaseAct = std::variant<Start, Continue, Skip, Abort, SetMergeMode, ResolveHunk, EditHunk, AiResolve,
                               SelectFile, SaveFile, ResolveAuto, CancelAiResolve, MoveCommit,
                               SetCommitAction, ResetFile, UndoAiAnswer, Close>;

}  // namespace quarn::app::app_state::rebase
