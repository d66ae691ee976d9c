#pragma once
// Git status, history, commit and stash messages. Payload types of Message; each names its MessageKind.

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

// client -> server: list the changed files of the working tree, or the files that one commit changed.
// Answered by GitChangedFilesList.
struct GitChangedFiles {
    static constexpr MessageKind kind = MessageKind::GitChangedFiles;
    SessionId session_id;
    std::optional<std::string> commit;
    bool operator==(const GitChangedFiles&) const = default;
};
QUARN_DESCRIBE(GitChangedFiles, (session_id, commit))

// server -> client: the changed files and the repository they belong to.
struct GitChangedFilesList {
    static constexpr MessageKind kind = MessageKind::GitChangedFilesList;
    SessionId session_id;
    std::optional<std::string> commit;
    std::optional<std::string> repo_root;
    std::vector<GitChangedFile> items;
    // Set when `items` holds only the first of this many changed files (a list too large to send whole).
    std::optional<std::uint64_t> total_count;
    bool operator==(const GitChangedFilesList&) const = default;
};
QUARN_DESCRIBE(GitChangedFilesList, (session_id, commit, repo_root, items, total_count))

// client -> server: read the commit history, optionally of one path, revision or branch. Answered by
// GitLogList.
struct GitLog {
    static constexpr MessageKind kind = MessageKind::GitLog;
    SessionId session_id;
    std::optional<std::string> path;
    std::optional<std::string> commit;
    std::optional<std::string> branch;
    bool operator==(const GitLog&) const = default;
};
QUARN_DESCRIBE(GitLog, (session_id, path, commit, branch))

// server -> client: the commits found.
struct GitLogList {
    static constexpr MessageKind kind = MessageKind::GitLogList;
    SessionId session_id;
    std::optional<std::string> commit;
    std::optional<std::string> branch;
    std::optional<std::string> repo_root;
    std::vector<GitCommitInfo> commits;
    bool operator==(const GitLogList&) const = default;
};
QUARN_DESCRIBE(GitLogList, (session_id, commit, branch, repo_root, commits))

// client -> server: the diff of one file (unstaged, staged, of one commit, or of a commit against the working
// tree). Answered by GitDiffResult.
struct GitDiff {
    static constexpr MessageKind kind = MessageKind::GitDiff;
    SessionId session_id;
    std::string path;
    std::optional<std::string> commit;
    bool cached = false;
    bool compare_with_worktree = false;
    bool operator==(const GitDiff&) const = default;
};
QUARN_DESCRIBE(GitDiff, (session_id, path, commit, cached, compare_with_worktree))
QUARN_JSON_RECORD(GitDiff, json::plain, json::defaulted("cached"), json::defaulted("compare_with_worktree"))

// server -> client: the diff text of the file.
struct GitDiffResult {
    static constexpr MessageKind kind = MessageKind::GitDiffResult;
    SessionId session_id;
    std::string path;
    std::vector<std::uint8_t> diff;
    bool operator==(const GitDiffResult&) const = default;
};
QUARN_DESCRIBE(GitDiffResult, (session_id, path, diff))
QUARN_JSON_RECORD(GitDiffResult, json::plain, json::field("diff").secret())

// client -> server: stage files. Answered by GitStageResult.
struct GitStage {
    static constexpr MessageKind kind = MessageKind::GitStage;
    SessionId session_id;
    std::vector<std::string> paths;
    std::optional<std::string> repo_root;
    bool operator==(const GitStage&) const = default;
};
QUARN_DESCRIBE(GitStage, (session_id, paths, repo_root))

// client -> server: unstage files. Answered by GitUnstageResult.
struct GitUnstage {
    static constexpr MessageKind kind = MessageKind::GitUnstage;
    SessionId session_id;
    std::vector<std::string> paths;
    std::optional<std::string> repo_root;
    bool operator==(const GitUnstage&) const = default;
};
QUARN_DESCRIBE(GitUnstage, (session_id, paths, repo_root))

// client -> server: throw away the uncommitted changes of files. Answered by GitDiscardResult.
struct GitDiscard {
    static constexpr MessageKind kind = MessageKind::GitDiscard;
    SessionId session_id;
    std::vector<std::string> paths;
    std::optional<std::string> repo_root;
    bool operator==(const GitDiscard&) const = default;
};
QUARN_DESCRIBE(GitDiscard, (session_id, paths, repo_root))

// client -> server: commit the staged changes, optionally moving or creating a branch when HEAD is detached.
// Answered by GitCommitResult.
struct GitCommit {
    static constexpr MessageKind kind = MessageKind::GitCommit;
    SessionId session_id;
    std::string message;
    std::optional<std::string> expected_detached_head;
    std::optional<std::string> target_branch;
    bool create_branch = false;
    bool operator==(const GitCommit&) const = default;
};
QUARN_DESCRIBE(GitCommit, (session_id, message, expected_detached_head, target_branch, create_branch))
QUARN_JSON_RECORD(GitCommit, json::plain, json::defaulted("create_branch"))

// client -> server: fetch into the repository from its remote. Answered by GitFetchResult.
struct GitFetch {
    static constexpr MessageKind kind = MessageKind::GitFetch;
    SessionId session_id;
    bool operator==(const GitFetch&) const = default;
};
QUARN_DESCRIBE(GitFetch, (session_id))

// client -> server: pull into the current branch. Answered by GitPullResult.
struct GitPull {
    static constexpr MessageKind kind = MessageKind::GitPull;
    SessionId session_id;
    bool operator==(const GitPull&) const = default;
};
QUARN_DESCRIBE(GitPull, (session_id))

// client -> server: push with the given options. Answered by GitPushResult.
struct GitPush {
    static constexpr MessageKind kind = MessageKind::GitPush;
    SessionId session_id;
    bool push_all = false;
    bool force = false;
    bool force_with_lease = false;
    bool set_upstream = false;
    bool tags = false;
    bool dry_run = false;
    std::string remote;
    std::string branch;
    bool operator==(const GitPush&) const = default;
};
QUARN_DESCRIBE(GitPush,
               (session_id, push_all, force, force_with_lease, set_upstream, tags, dry_run, remote, branch))
QUARN_JSON_RECORD(GitPush, json::plain, json::defaulted("push_all"), json::defaulted("force"),
                  json::defaulted("force_with_lease"), json::defaulted("set_upstream"),
                  json::defaulted("tags"), json::defaulted("dry_run"), json::defaulted("remote"),
                  json::defaulted("branch"))

// client -> server: restore one file in the working tree to its content at a given revision. Answered by
// GitRevertResult.
struct GitRevert {
    static constexpr MessageKind kind = MessageKind::GitRevert;
    SessionId session_id;
    std::string path;
    std::string commit;
    bool operator==(const GitRevert&) const = default;
};
QUARN_DESCRIBE(GitRevert, (session_id, path, commit))

// server -> client: outcome of the restore.
struct GitRevertResult {
    static constexpr MessageKind kind = MessageKind::GitRevertResult;
    SessionId session_id;
    std::string path;
    std::optional<std::string> error;
    bool operator==(const GitRevertResult&) const = default;
};
QUARN_DESCRIBE(GitRevertResult, (session_id, path, error))

// client -> server: have an AI agent write a commit message for the pending changes. Answered by
// GitGenerateCommitMessageAccepted at once, GitGenerateCommitMessageResult when done.
struct GitGenerateCommitMessageAgent {
    static constexpr MessageKind kind = MessageKind::GitGenerateCommitMessageAgent;
    SessionId session_id;
    bool operator==(const GitGenerateCommitMessageAgent&) const = default;
};
QUARN_DESCRIBE(GitGenerateCommitMessageAgent, (session_id))

// server -> client: the generation has started.
struct GitGenerateCommitMessageAccepted {
    static constexpr MessageKind kind = MessageKind::GitGenerateCommitMessageAccepted;
    SessionId session_id;
    bool operator==(const GitGenerateCommitMessageAccepted&) const = default;
};
QUARN_DESCRIBE(GitGenerateCommitMessageAccepted, (session_id))

// client -> server: have every hunk of a file's diff explained by an AI model. Answered by a stream of
// GitAnalyzeDiffResult.
struct GitAnalyzeDiff {
    static constexpr MessageKind kind = MessageKind::GitAnalyzeDiff;
    SessionId session_id;
    std::string path;
    std::optional<std::string> commit;
    bool cached = false;
    bool compare_with_worktree = false;
    bool operator==(const GitAnalyzeDiff&) const = default;
};
QUARN_DESCRIBE(GitAnalyzeDiff, (session_id, path, commit, cached, compare_with_worktree))
QUARN_JSON_RECORD(GitAnalyzeDiff, json::plain, json::defaulted("cached"),
                  json::defaulted("compare_with_worktree"))

// server -> client: outcome of the staging.
struct GitStageResult {
    static constexpr MessageKind kind = MessageKind::GitStageResult;
    SessionId session_id;
    std::optional<std::string> error;
    bool operator==(const GitStageResult&) const = default;
};
QUARN_DESCRIBE(GitStageResult, (session_id, error))

// server -> client: outcome of the unstaging.
struct GitUnstageResult {
    static constexpr MessageKind kind = MessageKind::GitUnstageResult;
    SessionId session_id;
    std::optional<std::string> error;
    bool operator==(const GitUnstageResult&) const = default;
};
QUARN_DESCRIBE(GitUnstageResult, (session_id, error))

// server -> client: outcome of the discard.
struct GitDiscardResult {
    static constexpr MessageKind kind = MessageKind::GitDiscardResult;
    SessionId session_id;
    std::optional<std::string> error;
    bool operator==(const GitDiscardResult&) const = default;
};
QUARN_DESCRIBE(GitDiscardResult, (session_id, error))

// server -> client: outcome of the commit.
struct GitCommitResult {
    static constexpr MessageKind kind = MessageKind::GitCommitResult;
    SessionId session_id;
    std::optional<std::string> error;
    bool operator==(const GitCommitResult&) const = default;
};
QUARN_DESCRIBE(GitCommitResult, (session_id, error))

// server -> client: outcome of the fetch.
struct GitFetchResult {
    static constexpr MessageKind kind = MessageKind::GitFetchResult;
    SessionId session_id;
    std::optional<std::string> error;
    bool operator==(const GitFetchResult&) const = default;
};
QUARN_DESCRIBE(GitFetchResult, (session_id, error))

// server -> client: outcome of the pull.
struct GitPullResult {
    static constexpr MessageKind kind = MessageKind::GitPullResult;
    SessionId session_id;
    std::optional<std::string> error;
    bool operator==(const GitPullResult&) const = default;
};
QUARN_DESCRIBE(GitPullResult, (session_id, error))

// server -> client: outcome of the push.
struct GitPushResult {
    static constexpr MessageKind kind = MessageKind::GitPushResult;
    SessionId session_id;
    std::optional<std::string> error;
    bool operator==(const GitPushResult&) const = default;
};
QUARN_DESCRIBE(GitPushResult, (session_id, error))

// server -> client: the generated message, or why there is none.
struct GitGenerateCommitMessageResult {
    static constexpr MessageKind kind = MessageKind::GitGenerateCommitMessageResult;
    SessionId session_id;
    std::optional<std::string> message;
    std::optional<std::string> error;
    bool operator==(const GitGenerateCommitMessageResult&) const = default;
};
QUARN_DESCRIBE(GitGenerateCommitMessageResult, (session_id, message, error))

// server -> client: one step of the hunk analysis: the hunks explained so far, or the failure.
struct GitAnalyzeDiffResult {
    static constexpr MessageKind kind = MessageKind::GitAnalyzeDiffResult;
    SessionId session_id;
    std::vector<HunkAnalysis> hunks;
    std::optional<std::string> error;
    bool done = false;
    bool operator==(const GitAnalyzeDiffResult&) const = default;
};
QUARN_DESCRIBE(GitAnalyzeDiffResult, (session_id, hunks, error, done))
QUARN_JSON_RECORD(GitAnalyzeDiffResult, json::plain, json::defaulted("hunks"), json::defaulted("done"))

// client -> server: list the stashes. Answered by GitStashListResult.
struct GitStashList {
    static constexpr MessageKind kind = MessageKind::GitStashList;
    SessionId session_id;
    bool operator==(const GitStashList&) const = default;
};
QUARN_DESCRIBE(GitStashList, (session_id))

// server -> client: the stashes and the repository they belong to.
struct GitStashListResult {
    static constexpr MessageKind kind = MessageKind::GitStashListResult;
    SessionId session_id;
    std::optional<std::string> repo_root;
    std::vector<GitStashEntry> stashes;
    bool operator==(const GitStashListResult&) const = default;
};
QUARN_DESCRIBE(GitStashListResult, (session_id, repo_root, stashes))

// client -> server: stash the uncommitted changes, optionally of some paths only, with an optional message.
// Answered by GitStashResult.
struct GitStashPush {
    static constexpr MessageKind kind = MessageKind::GitStashPush;
    SessionId session_id;
    std::optional<std::string> message;
    std::vector<std::string> paths;
    bool operator==(const GitStashPush&) const = default;
};
QUARN_DESCRIBE(GitStashPush, (session_id, message, paths))
QUARN_JSON_RECORD(GitStashPush, json::plain, json::omit_empty("paths"))

// client -> server: apply a stash and leave it in the list. Answered by GitStashResult.
struct GitStashApply {
    static constexpr MessageKind kind = MessageKind::GitStashApply;
    SessionId session_id;
    std::uint32_t index = 0;
    bool operator==(const GitStashApply&) const = default;
};
QUARN_DESCRIBE(GitStashApply, (session_id, index))

// client -> server: apply a stash and remove it from the list. Answered by GitStashResult.
struct GitStashPop {
    static constexpr MessageKind kind = MessageKind::GitStashPop;
    SessionId session_id;
    std::uint32_t index = 0;
    bool operator==(const GitStashPop&) const = default;
};
QUARN_DESCRIBE(GitStashPop, (session_id, index))

// client -> server: remove a stash without applying it. Answered by GitStashResult.
struct GitStashDrop {
    static constexpr MessageKind kind = MessageKind::GitStashDrop;
    SessionId session_id;
    std::uint32_t index = 0;
    bool operator==(const GitStashDrop&) const = default;
};
QUARN_DESCRIBE(GitStashDrop, (session_id, index))

// server -> client: outcome of a stash operation.
struct GitStashResult {
    static constexpr MessageKind kind = MessageKind::GitStashResult;
    SessionId session_id;
    std::optional<std::string> error;
    bool operator==(const GitStashResult&) const = default;
};
QUARN_DESCRIBE(GitStashResult, (session_id, error))

}  // namespace quarn::core::protocol
