#pragma once
// Interactive rebases driven by a client: planning (the commits git would replay onto a target),
// applying an edited todo list, continuing, skipping and aborting, and the progress snapshot every
// answer carries. The rebase lives in the repository, not here: every call re-reads it. A rebase that
// is already in progress (also one started in a terminal) is never thrown away by planning or applying.
// Write runs that fail on a lock file are retried, 8 runs 200 ms apart. Blocking: call from the
// blocking pool.

#include <chrono>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/records/git.hpp"
#include "server/git/repo.hpp"

namespace quarn::server::git {

inline constexpr std::string_view kRebaseInProgress =
    "A rebase is already in progress; continue or abort it first";

struct RebasePlan {
    std::optional<std::string> source_branch;        // none on a detached HEAD
    std::vector<core::GitRebaseTodoCommit> commits;  // oldest first, each "pick"
};
// What `git rebase -i <target>` would replay, read from git's own todo list; nothing is changed. A
// target git refuses (a dirty tree, an unknown branch) gives git's message.
Result<RebasePlan> git_rebase_start(const std::string& cwd, const std::string& target_branch);

// Rebases onto `target_branch` with the client's todo (pick, squash, fixup, edit; drop leaves a commit
// out): done, or stopped on a conflict, an edit or an empty commit.
Result<core::GitRebaseState> git_rebase_apply(const std::string& cwd, const std::string& target_branch,
                                              const std::vector<core::GitRebaseTodoCommit>& todo);
Result<core::GitRebaseState> git_rebase_continue(const std::string& cwd);
Result<core::GitRebaseState> git_rebase_skip(const std::string& cwd);
Result<void> git_rebase_abort(const std::string& cwd);

// The rebase's progress: done when none is in progress, else the step, the stopped commit, HEAD and the
// conflicted paths.
Result<core::GitRebaseState> git_rebase_state(const std::string& cwd);

// A todo entry a client may send: one of the five actions and a hexadecimal id of 4 to 64 digits.
Result<void> check_todo_entry(const core::GitRebaseTodoCommit& entry);

namespace rebase {

using EnvPair = std::pair<std::string, std::string>;

inline constexpr int kLockAttempts = 8;
inline constexpr std::chrono::milliseconds kLockRetryDelay{200};

// git with `args` in `cwd`, logged; read runs take no optional locks. A failed exit is a result too;
// only a failure to start is an error.
Result<GitOutput> run_git(const std::string& cwd, const std::vector<std::string>& args);
Result<GitOutput> run_git_env_once(const std::string& cwd, const std::vector<std::string>& args,
                                   const std::vector<EnvPair>& env);
// The same, run again while it fails on a lock file.
Result<GitOutput> run_git_write(const std::string& cwd, const std::vector<std::string>& args);
Result<GitOutput> run_git_write_env(const std::string& cwd, const std::vector<std::string>& args,
                                    EnvPair env);

// The first `n` characters.
std::string char_preview(std::string_view text, std::size_t n);
// "\n  stderr: " and the first 300 characters of the trimmed standard error, or nothing.
std::string stderr_preview(std::string_view err);
// The failed run as an error: git's trimmed standard error, or "git exited with {status} and produced
// no stderr".
session::SessionError stderr_of(const GitOutput& output);

// A file in the git folder ("rebase-merge", "quarn-rebase-todo").
Result<std::string> git_internal_path(const std::string& cwd, const std::string& name);
// Its trimmed content; nothing when it is missing, unreadable or empty.
std::optional<std::string> read_git_file(const std::string& cwd, const std::string& name);
bool rebase_in_progress(const std::string& cwd);

// Hash, subject, author and relative date of a revision; empty fields when git knows none.
Result<core::GitCommitMeta> commit_metadata(const std::string& cwd, const std::string& revision);
// Nothing for a revision git knows none of.
Result<std::optional<core::GitCommitMeta>> commit_meta_opt(const std::string& cwd,
                                                           const std::string& revision);
Result<std::vector<std::string>> unmerged_files(const std::string& cwd);

// `git rebase --continue` or `--skip` with every commit message accepted as it stands. A step git
// refuses without moving to another entry is git's error; the rebase stays where it was.
Result<core::GitRebaseState> git_rebase_step_cmd(const std::string& cwd, const std::string& step);

}  // namespace rebase

}  // namespace quarn::server::git
