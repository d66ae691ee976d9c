#pragma once
// The one rule every save of the editor and of the diff view goes through: a file is written only over
// what its view last read or wrote of it. The model keeps those bytes per tab; a save first reads the
// file again, writes when the bytes are the same, and otherwise (or when the file cannot be read) writes
// nothing and asks the window whether to overwrite it, reload it or leave both as they are. While a
// view holds no unsaved edits it follows its file instead: a new copy from disk replaces what it shows.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quarn::app::app_state {

// Which view a save comes from.
enum class SaveOrigin : std::uint8_t { Editor, Diff };

// A save waiting on the fresh read of its file, and then, when the file changed, on the user's answer.
struct DiskCheck {
    std::string path;  // the path written, as the view names it
    std::string text;  // what the view saves
    bool asked = false;
    // What the read found: the bytes a reload shows (none: the file could not be read).
    std::optional<std::vector<std::uint8_t>> now;
    bool operator==(const DiskCheck&) const = default;
};

// The answers to "the file changed on disk".
enum class DiskChangeChoice : std::uint8_t { Overwrite, Reload, Keep };

// Whether the file still holds what the view knew of it: the same bytes. A view that knows nothing of
// its file, and a file that could not be read, count as changed.
bool unchanged_on_disk(const std::optional<std::vector<std::uint8_t>>& known,
                       const std::optional<std::vector<std::uint8_t>>& now);

// The working file's bytes as a working-tree diff of the whole file shows them: its context and added
// lines with their own endings, and a final line break unless git marks it missing. None unless the diff
// is one file's single hunk over the whole new side, the only diffs whose new side is edited.
std::optional<std::vector<std::uint8_t>> worktree_bytes_from_diff(std::string_view diff);

}  // namespace quarn::app::app_state
