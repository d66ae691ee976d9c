#pragma once
// Git branch, worktree, merge and rebase messages. Payload types of Message; each names its MessageKind.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "core/json/rules.hpp"
#include "core/json/value.hpp"
#include "core/protocol/message_kind.hpp"
#include "core/records/records.hpp"

namespace quarn::core::protocol {

// client -> server: list the submodules of the session's repository. Answered by GitSubmoduleListResult.
struct GitSubmoduleList {
    static constexpr MessageKind kind = MessageKind::GitSubmoduleList;
    SessionId session_id;
    bool operator==(const GitSubmoduleList&) const = default;
};
QUARN_DESCRIBE(GitSubmoduleList, (session_id))

// server -> client: the repository root and its submodules.
struct GitSubmoduleListResult {
    static constexpr MessageKind kind = MessageKind::GitSubmoduleListResult;
    SessionId session_id;
    std::optional<std::string> repo_root;
    std::vector<GitSubmoduleInfo> submodules;
    bool operator==(const GitSubmoduleListResult&) const = default;
};
QUARN_DESCRIBE(GitSubmoduleListResult, (session_id, repo_root, submodules))

// client -> server: list branches and tags. Answered by GitBranchesResult.
struct GitBranches {
    static constexpr MessageKind kind = MessageKind::GitBranches;
    SessionId session_id;
    bool operator==(const GitBranches&) const = default;
};
QUARN_DESCRIBE(GitBranches, (session_id))

// server -> client: current branch or detached commit, branches, upstream commit, tags.
struct GitBranchesResult {
    static constexpr MessageKind kind = MessageKind::GitBranchesResult;
    SessionId session_id;
    std::optional<std::string> current;
    std::optional<std::string> detached_head;
    std::vector<GitBranchInfo> branches;
    std::optional<std::string> remote_tracking_hash;
    std::vector<std::string> tags;
    bool operator==(const GitBranchesResult&) const = default;
};
QUARN_DESCRIBE(GitBranchesResult, (session_id, current, detached_head, branches, remote_tracking_hash, tags))
QUARN_JSON_RECORD(GitBranchesResult, json::plain, json::omit_empty("tags"))

// client -> server: switch the working tree to a branch, tag or commit, optionally creating a local branch.
// Answered by GitCheckoutResult.
struct GitCheckout {
    static constexpr MessageKind kind = MessageKind::GitCheckout;
    SessionId session_id;
    std::string ref;
    bool create_branch = false;
    std::string branch_name;
    bool track = false;
    bool force = false;
    bool merge = false;
    bool operator==(const GitCheckout&) const = default;
};
QUARN_DESCRIBE(GitCheckout, (session_id, ref, create_branch, branch_name, track, force, merge))
QUARN_JSON_RECORD(GitCheckout, json::plain, json::defaulted("ref").alias("branch"),
                  json::defaulted("create_branch"), json::defaulted("branch_name"), json::defaulted("track"),
                  json::defaulted("force"), json::defaulted("merge"))

// server -> client: outcome of the checkout.
struct GitCheckoutResult {
    static constexpr MessageKind kind = MessageKind::GitCheckoutResult;
    SessionId session_id;
    std::optional<std::string> error;
    bool operator==(const GitCheckoutResult&) const = default;
};
QUARN_DESCRIBE(GitCheckoutResult, (session_id, error))

// client -> server: create a branch at a given starting point. Answered by GitCreateBranchResult.
struct GitCreateBranch {
    static constexpr MessageKind kind = MessageKind::GitCreateBranch;
    SessionId session_id;
    std::string source_ref;
    std::string branch;
    bool operator==(const GitCreateBranch&) const = default;
};
QUARN_DESCRIBE(GitCreateBranch, (session_id, source_ref, branch))

// server -> client: outcome of the branch creation.
struct GitCreateBranchResult {
    static constexpr MessageKind kind = MessageKind::GitCreateBranchResult;
    SessionId session_id;
    std::optional<std::string> error;
    bool operator==(const GitCreateBranchResult&) const = default;
};
QUARN_DESCRIBE(GitCreateBranchResult, (session_id, error))

// client -> server: create a linked worktree for a branch and open a terminal session in it. Answered by
// GitCreateWorktreeResult.
struct GitCreateWorktree {
    static constexpr MessageKind kind = MessageKind::GitCreateWorktree;
    SessionId session_id;
    std::string branch;
    std::string name;
    bool operator==(const GitCreateWorktree&) const = default;
};
QUARN_DESCRIBE(GitCreateWorktree, (session_id, branch, name))

// server -> client: the new worktree's folder and session, or the failure.
struct GitCreateWorktreeResult {
    static constexpr MessageKind kind = MessageKind::GitCreateWorktreeResult;
    SessionId session_id;
    std::optional<std::string> worktree_path;
    std::optional<SessionId> new_session_id;
    std::optional<std::string> error;
    bool operator==(const GitCreateWorktreeResult&) const = default;
};
QUARN_DESCRIBE(GitCreateWorktreeResult, (session_id, worktree_path, new_session_id, error))

// client -> server: delete a branch, optionally together with its linked worktree. Answered by
// GitDeleteBranchResult.
struct GitDeleteBranch {
    static constexpr MessageKind kind = MessageKind::GitDeleteBranch;
    SessionId session_id;
    std::string branch;
    bool is_worktree = false;
    bool operator==(const GitDeleteBranch&) const = default;
};
QUARN_DESCRIBE(GitDeleteBranch, (session_id, branch, is_worktree))

// server -> client: outcome of the deletion.
struct GitDeleteBranchResult {
    static constexpr MessageKind kind = MessageKind::GitDeleteBranchResult;
    SessionId session_id;
    std::optional<std::string> error;
    bool operator==(const GitDeleteBranchResult&) const = default;
};
QUARN_DESCRIBE(GitDeleteBranchResult, (session_id, error))

// client -> server: merge a branch into the current branch. Answered by GitMergeResult.
struct GitMerge {
    static constexpr MessageKind kind = MessageKind::GitMerge;
    SessionId session_id;
    std::string branch;
    bool operator==(const GitMerge&) const = default;
};
QUARN_DESCRIBE(GitMerge, (session_id, branch))

// server -> client: outcome of the merge.
struct GitMergeResult {
    static constexpr MessageKind kind = MessageKind::GitMergeResult;
    SessionId session_id;
    std::optional<std::string> error;
    bool operator==(const GitMergeResult&) const = default;
};
QUARN_DESCRIBE(GitMergeResult, (session_id, error))

// client -> server: compute the todo list for rebasing the current branch onto a target branch, without
// starting the rebase. Answered by GitRebaseStartResult.
struct GitRebaseStart {
    static constexpr MessageKind kind = MessageKind::GitRebaseStart;
    SessionId session_id;
    std::string target_branch;
    bool operator==(const GitRebaseStart&) const = default;
};
QUARN_DESCRIBE(GitRebaseStart, (session_id, target_branch))

// server -> client: the branch being rebased and the proposed todo list.
struct GitRebaseStartResult {
    static constexpr MessageKind kind = MessageKind::GitRebaseStartResult;
    SessionId session_id;
    std::optional<std::string> error;
    std::optional<std::string> source_branch;
    std::vector<GitRebaseTodoCommit> commits;
    bool operator==(const GitRebaseStartResult&) const = default;
};
QUARN_DESCRIBE(GitRebaseStartResult, (session_id, error, source_branch, commits))
QUARN_JSON_RECORD(GitRebaseStartResult, json::plain, json::omit_empty("commits"))

// client -> server: run the interactive rebase with the edited todo list. Answered by GitRebaseApplyResult.
struct GitRebaseApply {
    static constexpr MessageKind kind = MessageKind::GitRebaseApply;
    SessionId session_id;
    std::string target_branch;
    std::vector<GitRebaseTodoCommit> commits;
    bool operator==(const GitRebaseApply&) const = default;
};
QUARN_DESCRIBE(GitRebaseApply, (session_id, target_branch, commits))

// server -> client: rebase progress after the run, or the failure.
struct GitRebaseApplyResult {
    static constexpr MessageKind kind = MessageKind::GitRebaseApplyResult;
    SessionId session_id;
    std::optional<std::string> error;
    std::optional<GitRebaseState> state;
    bool operator==(const GitRebaseApplyResult&) const = default;
};
QUARN_DESCRIBE(GitRebaseApplyResult, (session_id, error, state))

// client -> server: fetch the versions of one conflicted file. Answered by GitRebaseConflictContentResult.
struct GitRebaseConflictContent {
    static constexpr MessageKind kind = MessageKind::GitRebaseConflictContent;
    SessionId session_id;
    std::string path;
    bool operator==(const GitRebaseConflictContent&) const = default;
};
QUARN_DESCRIBE(GitRebaseConflictContent, (session_id, path))

// server -> client: common-ancestor, target-side and incoming-side text of the file and the two sides'
// commits.
struct GitRebaseConflictContentResult {
    static constexpr MessageKind kind = MessageKind::GitRebaseConflictContentResult;
    SessionId session_id;
    std::string path;
    std::optional<std::string> base;
    std::optional<std::string> ours;
    std::optional<std::string> theirs;
    std::optional<std::string> error;
    std::optional<GitCommitMeta> ours_commit;
    std::optional<GitCommitMeta> theirs_commit;
    bool operator==(const GitRebaseConflictContentResult&) const = default;
};
QUARN_DESCRIBE(GitRebaseConflictContentResult,
               (session_id, path, base, ours, theirs, error, ours_commit, theirs_commit))

// client -> server: write the resolved text of one conflicted file and mark it resolved. Answered by
// GitRebaseResolveResult.
struct GitRebaseResolve {
    static constexpr MessageKind kind = MessageKind::GitRebaseResolve;
    SessionId session_id;
    std::string path;
    std::string content;
    bool operator==(const GitRebaseResolve&) const = default;
};
QUARN_DESCRIBE(GitRebaseResolve, (session_id, path, content))

// server -> client: outcome of the write-back.
struct GitRebaseResolveResult {
    static constexpr MessageKind kind = MessageKind::GitRebaseResolveResult;
    SessionId session_id;
    std::string path;
    std::optional<std::string> error;
    bool operator==(const GitRebaseResolveResult&) const = default;
};
QUARN_DESCRIBE(GitRebaseResolveResult, (session_id, path, error))

// client -> server: continue the rebase after resolving. Answered by GitRebaseContinueResult.
struct GitRebaseContinue {
    static constexpr MessageKind kind = MessageKind::GitRebaseContinue;
    SessionId session_id;
    bool operator==(const GitRebaseContinue&) const = default;
};
QUARN_DESCRIBE(GitRebaseContinue, (session_id))

// server -> client: rebase progress after continuing, or the failure.
struct GitRebaseContinueResult {
    static constexpr MessageKind kind = MessageKind::GitRebaseContinueResult;
    SessionId session_id;
    std::optional<std::string> error;
    std::optional<GitRebaseState> state;
    bool operator==(const GitRebaseContinueResult&) const = default;
};
QUARN_DESCRIBE(GitRebaseContinueResult, (session_id, error, state))

// client -> server: skip the commit that stopped the rebase. Answered by GitRebaseSkipResult.
struct GitRebaseSkip {
    static constexpr MessageKind kind = MessageKind::GitRebaseSkip;
    SessionId session_id;
    bool operator==(const GitRebaseSkip&) const = default;
};
QUARN_DESCRIBE(GitRebaseSkip, (session_id))

// server -> client: rebase progress after skipping, or the failure.
struct GitRebaseSkipResult {
    static constexpr MessageKind kind = MessageKind::GitRebaseSkipResult;
    SessionId session_id;
    std::optional<std::string> error;
    std::optional<GitRebaseState> state;
    bool operator==(const GitRebaseSkipResult&) const = default;
};
QUARN_DESCRIBE(GitRebaseSkipResult, (session_id, error, state))

// client -> server: abort the rebase in progress. Answered by GitRebaseAbortResult.
struct GitRebaseAbort {
    static constexpr MessageKind kind = MessageKind::GitRebaseAbort;
    SessionId session_id;
    bool operator==(const GitRebaseAbort&) const = default;
};
QUARN_DESCRIBE(GitRebaseAbort, (session_id))

// server -> client: outcome of the abort.
struct GitRebaseAbortResult {
    static constexpr MessageKind kind = MessageKind::GitRebaseAbortResult;
    SessionId session_id;
    std::optional<std::string> error;
    bool operator==(const GitRebaseAbortResult&) const = default;
};
QUARN_DESCRIBE(GitRebaseAbortResult, (session_id, error))

// client -> server: start an AI run that resolves the given conflict hunks. Answered by a stream of
// GitRebaseAiResolveResult.
struct GitRebaseAiResolve {
    static constexpr MessageKind kind = MessageKind::GitRebaseAiResolve;
    SessionId session_id;
    std::uint32_t run_id = 0;
    std::string instruction;
    std::optional<std::string> ours_label;
    std::optional<std::string> theirs_label;
    std::vector<GitRebaseAiTarget> targets;
    bool operator==(const GitRebaseAiResolve&) const = default;
};
QUARN_DESCRIBE(GitRebaseAiResolve, (session_id, run_id, instruction, ours_label, theirs_label, targets))
QUARN_JSON_RECORD(GitRebaseAiResolve, json::plain, json::defaulted("instruction"))

// client -> server: cancel the session's running AI run. Answered by no direct reply; the run ends with its
// final GitRebaseAiResolveResult.
struct GitRebaseAiResolveCancel {
    static constexpr MessageKind kind = MessageKind::GitRebaseAiResolveCancel;
    SessionId session_id;
    bool operator==(const GitRebaseAiResolveCancel&) const = default;
};
QUARN_DESCRIBE(GitRebaseAiResolveCancel, (session_id))

// server -> client: one step of an AI run: a hunk event, or the end of the run.
struct GitRebaseAiResolveResult {
    static constexpr MessageKind kind = MessageKind::GitRebaseAiResolveResult;
    SessionId session_id;
    std::uint32_t run_id = 0;
    std::optional<GitRebaseAiHunkEvent> hunk;
    std::optional<std::string> error;
    bool done = false;
    bool operator==(const GitRebaseAiResolveResult&) const = default;
};
QUARN_DESCRIBE(GitRebaseAiResolveResult, (session_id, run_id, hunk, error, done))
QUARN_JSON_RECORD(GitRebaseAiResolveResult, json::plain, json::defaulted("run_id"), json::defaulted("done"))

}  // namespace quarn::core::protocol
