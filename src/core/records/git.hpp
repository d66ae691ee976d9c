#pragma once
// Git records: changed files, history, branches, stashes, submodules, rebase progress and plans, and
// the AI conflict resolution and diff analysis.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/json/rules.hpp"

namespace quarn::core {

enum class GitFileStatus { Modified, Added, Deleted, Untracked, Conflict };
QUARN_DESCRIBE_ENUM(GitFileStatus, Modified, Added, Deleted, Untracked, Conflict)

struct GitChangedFile {
    std::string file;
    GitFileStatus status = GitFileStatus::Modified;
    bool staged = false;
    bool is_submodule = false;
    bool submodule_dirty = false;
    bool operator==(const GitChangedFile&) const = default;
};
QUARN_DESCRIBE(GitChangedFile, (file, status, staged, is_submodule, submodule_dirty))
QUARN_JSON_RECORD(GitChangedFile, json::plain, json::defaulted("staged"), json::defaulted("is_submodule"),
                  json::defaulted("submodule_dirty"))

struct GitSubmoduleInfo {
    std::string path;
    std::optional<std::string> head;
    std::optional<std::string> head_detached;
    bool operator==(const GitSubmoduleInfo&) const = default;
};
QUARN_DESCRIBE(GitSubmoduleInfo, (path, head, head_detached))

struct GitStashEntry {
    std::uint32_t index = 0;  // the stash's number in git's stash list
    std::string message;
    std::string branch;
    std::string date;
    std::vector<GitChangedFile> files;
    bool operator==(const GitStashEntry&) const = default;
};
QUARN_DESCRIBE(GitStashEntry, (index, message, branch, date, files))
QUARN_JSON_RECORD(GitStashEntry, json::plain, json::omit_empty("files"))

struct GitCommitInfo {
    std::string hash;
    std::string message;
    std::string author;
    std::string date;
    std::string exact_time;
    std::vector<std::string> parents;
    bool operator==(const GitCommitInfo&) const = default;
};
QUARN_DESCRIBE(GitCommitInfo, (hash, message, author, date, exact_time, parents))
QUARN_JSON_RECORD(GitCommitInfo, json::plain, json::defaulted("exact_time"), json::defaulted("parents"))

struct GitCommitMeta {
    std::string hash;
    std::string message;
    std::string author;
    std::string date;
    bool operator==(const GitCommitMeta&) const = default;
};
QUARN_DESCRIBE(GitCommitMeta, (hash, message, author, date))

struct GitBranchInfo {
    std::string name;
    bool is_current = false;
    bool is_remote = false;
    std::optional<std::string> worktree_path;
    bool operator==(const GitBranchInfo&) const = default;
};
QUARN_DESCRIBE(GitBranchInfo, (name, is_current, is_remote, worktree_path))

// The progress of a rebase; the default value means nothing in progress.
struct GitRebaseState {
    bool done = false;
    std::uint64_t step = 0;
    std::uint64_t total = 0;
    std::string commit_hash;
    std::string commit_message;
    std::string commit_author;
    std::string commit_date;
    std::string base_hash;
    std::string base_message;
    std::string base_author;
    std::string base_date;
    std::vector<std::string> conflict_files;
    bool empty = false;
    // Once done: the rebased branch's upstream ("origin/main"), none without one (nothing to force-push to).
    std::optional<std::string> upstream;
    bool operator==(const GitRebaseState&) const = default;
};
QUARN_DESCRIBE(GitRebaseState,
               (done, step, total, commit_hash, commit_message, commit_author, commit_date, base_hash,
                base_message, base_author, base_date, conflict_files, empty, upstream))
QUARN_JSON_RECORD(GitRebaseState, json::plain, json::defaulted("step"), json::defaulted("total"),
                  json::defaulted("commit_hash"), json::defaulted("commit_message"),
                  json::omit_empty("commit_author"), json::omit_empty("commit_date"),
                  json::omit_empty("base_hash"), json::omit_empty("base_message"),
                  json::omit_empty("base_author"), json::omit_empty("base_date"),
                  json::omit_empty("conflict_files"), json::defaulted("empty"), json::omit_empty("upstream"))

// The action a rebase plan entry takes unless told otherwise.
std::string default_rebase_action();

// One line of a rebase plan.
struct GitRebaseTodoCommit {
    std::string hash;
    std::string message;
    std::string author;
    std::string date;
    std::string action = default_rebase_action();  // "pick", "squash", "fixup", "edit" or "drop"
    bool operator==(const GitRebaseTodoCommit&) const = default;
};
QUARN_DESCRIBE(GitRebaseTodoCommit, (hash, message, author, date, action))
QUARN_JSON_RECORD(GitRebaseTodoCommit, json::plain, json::defaulted("action"))

// One conflict hunk handed to the AI.
struct GitRebaseAiHunk {
    std::uint32_t idx = 0;
    std::vector<std::string> base;
    std::vector<std::string> ours;
    std::vector<std::string> theirs;
    bool operator==(const GitRebaseAiHunk&) const = default;
};
QUARN_DESCRIBE(GitRebaseAiHunk, (idx, base, ours, theirs))
QUARN_JSON_RECORD(GitRebaseAiHunk, json::plain, json::defaulted("base"), json::defaulted("ours"),
                  json::defaulted("theirs"))

// One conflicted file handed to the AI.
struct GitRebaseAiTarget {
    std::string path;
    std::vector<GitRebaseAiHunk> hunks;
    bool operator==(const GitRebaseAiTarget&) const = default;
};
QUARN_DESCRIBE(GitRebaseAiTarget, (path, hunks))
QUARN_JSON_RECORD(GitRebaseAiTarget, json::plain, json::defaulted("hunks"))

// One streamed step of an AI conflict resolution.
struct GitRebaseAiHunkEvent {
    std::string path;
    std::uint32_t idx = 0;
    std::string status;  // "running", "done" or "error"
    std::optional<std::vector<std::string>> lines;
    std::optional<std::string> strategy;
    std::optional<std::string> explanation;
    std::optional<float> confidence;
    std::optional<std::string> error;
    bool operator==(const GitRebaseAiHunkEvent&) const = default;
};
QUARN_DESCRIBE(GitRebaseAiHunkEvent, (path, idx, status, lines, strategy, explanation, confidence, error))

// The AI's analysis of one diff hunk.
struct HunkAnalysis {
    std::uint32_t old_start = 0;
    std::uint32_t old_count = 0;
    std::uint32_t new_start = 0;
    std::uint32_t new_count = 0;
    std::string analysis;
    bool operator==(const HunkAnalysis&) const = default;
};
QUARN_DESCRIBE(HunkAnalysis, (old_start, old_count, new_start, new_count, analysis))

}  // namespace quarn::core
