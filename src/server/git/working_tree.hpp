#pragma once
// Changes to single files of a repository: staging, unstaging, discarding, committing (also on a
// detached HEAD, moving or creating a branch), restoring one file from a commit, the diff of one file,
// and a file's content at a revision. Paths are relative to the repository root and reach git as
// literal pathspecs (lists of them on standard input). Blocking: call from the blocking pool.

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "server/git/repo.hpp"

namespace quarn::server::git {

// In the pinned root when there is one, else at the top level of `dir`.
Result<void> git_do_stage(const std::string& dir, const std::optional<std::string>& pinned_root,
                          const std::vector<std::string>& paths);
Result<void> git_do_unstage(const std::string& dir, const std::optional<std::string>& pinned_root,
                            const std::vector<std::string>& paths);
// Tracked paths get their index version back (one checkout); untracked files and folders listed by
// status are deleted, a symbolic link as the link itself. Stops at the first path it refuses or fails on.
Result<void> git_do_discard(const std::string& dir, const std::optional<std::string>& pinned_root,
                            const std::vector<std::string>& paths);

struct CommitRequest {
    std::string message;
    // The detached HEAD the message was written for: the commit is refused when HEAD moved meanwhile.
    std::optional<std::string> expected_detached_head;
    // With a detached HEAD: the branch to move to the new commit (it must be contained in HEAD), or
    // with create_branch the branch to create there.
    std::optional<std::string> target_branch;
    bool create_branch = false;
};
Result<void> git_do_guarded_commit(const std::string& dir, const CommitRequest& request);

// The working-tree file at `path` as it was in `commit` (the index is left alone).
Result<void> git_do_restore_file(const std::string& dir, const std::string& path, const std::string& commit);

// The diff of one file with the whole file as context: the commit's own change (all added for a root
// commit), the commit against the working tree, the staged change, or the unstaged change
// (an untracked file as wholly added). Empty for an empty path or a file that exists nowhere.
Result<std::string> git_read_file_diff(const std::string& dir, const std::string& path,
                                       const std::optional<std::string>& commit, bool cached,
                                       bool compare_with_worktree);

// (path relative to the root, content) of a file at a revision, for the voice-input polisher.
quarn::expected<std::pair<std::string, std::string>, std::string> git_show_file_at_revision(
    const std::string& dir, const std::string& file_path, const std::string& revision);

}  // namespace quarn::server::git
