#pragma once
// The commit history's data and the rules behind its painting, without a window: the two-lane graph
// (the first-parent line of the newest commit, and one side lane for everything else), the rows'
// heights and tops, and which files of a commit belong to a file's or folder's history.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/records/git.hpp"

namespace quarn::app::ui::git {

struct GitHistoryFile {
    std::string path;  // relative to the repository root
    core::GitFileStatus status = core::GitFileStatus::Modified;
    bool operator==(const GitHistoryFile&) const = default;
};

struct GitHistoryItem {
    std::string hash;
    std::vector<std::string> parents;  // first parent first
    std::string message;
    std::string author;
    std::string date;
    std::string exact_time;
    std::vector<GitHistoryFile> files;  // empty until the commit's files arrive
    std::optional<std::string> translation;
    bool showing_translation = false;
    bool off_main_line = false;  // written by the graph

    static GitHistoryItem from(const core::GitCommitInfo& c);
    // The translation while it is shown, else the message.
    const std::string& shown_text() const;
};

struct GraphMeta {
    bool off_main_line = false;
    bool is_first = false;
    bool is_last = false;
    bool merges_side_line = false;  // a main-line merge of a side line
    bool side_line_starts = false;  // the main-line commit a merged side line forks from
    bool side_line_passes = false;  // strictly between such a merge and its fork point
    bool operator==(const GraphMeta&) const = default;
    // Any lane besides the main one is drawn on the row: the text moves right.
    bool uses_side_lane() const {
        return off_main_line || merges_side_line || side_line_starts || side_line_passes;
    }
};

// One flag set per item; also marks `off_main_line` in the items.
std::vector<GraphMeta> compute_graph_meta(std::vector<GitHistoryItem>& items);

// The graph kept while pages of history are appended: a walk that stopped at a commit not listed yet
// waits for it, so a page costs what its rows cost. Its flags equal `compute_graph_meta` over all rows.
class HistoryGraph {
public:
    const std::vector<GraphMeta>& meta() const { return meta_; }
    void clear();
    // Takes in the rows past those it holds, which must be unchanged, and marks their `off_main_line`.
    void extend(std::vector<GitHistoryItem>& items);

private:
    // A merge's walk waiting for a commit: its second parent itself, or the first parent of the side
    // line's row reached after `steps` steps.
    struct Waiting {
        std::size_t merge = 0;
        bool second_parent = false;
        std::size_t steps = 0;
    };
    std::optional<std::size_t> listed(const std::string& hash) const;
    // Follows the main line on from row `at`; false when it enters a row taken in before `fresh`.
    bool walk_main(const std::vector<GitHistoryItem>& items, std::size_t at, std::size_t fresh);
    void take_merge(const std::vector<GitHistoryItem>& items, std::size_t merge);
    void reach_side_row(const std::vector<GitHistoryItem>& items, const Waiting& walk, std::size_t row);
    void walk_side(const std::vector<GitHistoryItem>& items, std::size_t merge, std::size_t at,
                   std::size_t steps);

    std::vector<GraphMeta> meta_;
    std::unordered_map<std::string, std::size_t> index_;
    std::optional<std::string> main_waits_for_;
    std::unordered_multimap<std::string, Waiting> waiting_;
};

inline constexpr std::int32_t kHistoryRowHeight = 28;
inline constexpr std::int32_t kHistoryFileRowHeight = 22;

// 0, h0, h0 + h1, ...: one entry more than there are items. The expanded commit is followed by its files.
std::vector<std::int32_t> history_row_tops(const std::vector<GitHistoryItem>& items,
                                           const std::optional<std::string>& expanded_hash);
// Adds the tops of the rows past those `tops` holds (empty, or as history_row_tops made them).
void extend_history_row_tops(std::vector<std::int32_t>& tops, const std::vector<GitHistoryItem>& items,
                             const std::optional<std::string>& expanded_hash);
// The row whose [top, next top) holds content y, by binary search; none past the end or above 0.
std::optional<std::size_t> history_row_at(const std::vector<std::int32_t>& tops, std::int32_t content_y);
// The scrollbar thumb's length for a frame `h` high over `content` pixels: 18 at least.
std::int32_t history_thumb_length(std::int32_t h, std::int32_t content);

// Trimmed, "\" as "/", leading "./" and trailing "/" removed.
std::string normalize_git_history_path(std::string_view path);
// Whether the commit file `file` belongs to the history of `history` (a file or folder, relative or
// absolute, or a path that only shares its last parts with the repository's).
bool history_path_matches(std::string_view history, std::string_view file);

}  // namespace quarn::app::ui::git
