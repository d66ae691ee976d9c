#pragma once
// The commit context: one bounded block of text that tells a model what a commit would take: scope,
// hints about the kind of change, recent commit messages as style samples, diff statistics, a folder
// summary for large change sets, one line per file and the diffs, each cut by fixed rules to the
// model's input budget. Blocking; runs git in the repository's top level with the read switches.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/records/git.hpp"
#include "server/git/repo.hpp"

namespace quarn::server::git::ai {

struct CommitContextSettings {
    std::size_t recent_commits_count = 3;
    std::size_t max_files = 50;
    std::size_t max_diff_lines = 200;
    std::size_t diff_context_lines = 1;
    std::size_t max_file_diff_bytes = 65536;
    std::size_t max_diff_line_chars = 400;
    std::size_t max_full_diff_files = 10;
    std::size_t input_budget_chars = 503808;
};

struct CommitContext {
    std::string text;
    std::vector<std::string> recent_commits;  // full messages, trimmed
};

// Untracked files are read up to this many bytes.
inline constexpr std::size_t kUntrackedReadLimit = 262144;

// The staged entries when anything is staged, else every entry of the working tree.
Result<std::vector<core::GitChangedFile>> select_commit_changes(const std::string& dir);
// Nothing when there is nothing to commit.
Result<std::optional<CommitContext>> build_commit_context(const std::string& dir,
                                                          const CommitContextSettings& settings);

// One file's diff cut to about `max_lines` lines, every hunk kept in view; whether anything was cut.
std::pair<std::string, bool> truncate_diff_preserve_hunks(std::string_view diff, std::size_t max_lines);
// Lines longer than `limit` characters keep their first `limit` and " [... line truncated]".
std::string truncate_long_lines(std::string_view text, std::size_t limit);
// `wanted` of `items`, first and last always among them when there are two or more.
std::vector<std::size_t> evenly_spaced_indices(const std::vector<std::size_t>& items, std::size_t wanted);
// 2 for lock files and minified files, 1 for generated ones, 0 for the rest.
int file_priority(std::string_view path);

}  // namespace quarn::server::git::ai
