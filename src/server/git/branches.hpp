#pragma once
// Branch work of a repository: checkout, creating and deleting branches (with their linked worktree),
// linked worktrees next to the repository ("<repo>-worktrees/<name>"), and merges. References from
// clients must be safe revisions and new names valid branch names. Blocking: call from the blocking pool.

#include <string>

#include "server/git/repo.hpp"

namespace quarn::server::git {

struct CheckoutRequest {
    std::string ref;
    std::string branch_name;
    bool create_branch = false;  // create or reset `branch_name` at `ref`
    bool track = false;          // only when `ref` names a local or remote branch
    bool force = false;
    bool merge = false;
};
Result<void> git_do_checkout(const std::string& dir, const CheckoutRequest& request);

// A new branch `branch` at `source_ref`; an existing branch of that name is left alone (git refuses).
Result<void> git_do_create_branch(const std::string& dir, const std::string& source_ref,
                                  const std::string& branch);

// Deletes the branch even when unmerged; with `is_worktree` first removes the linked worktree that has
// it checked out (even with local changes), and keeps the branch when that fails.
Result<void> git_do_delete_branch(const std::string& dir, const std::string& branch, bool is_worktree);

// A linked worktree "<parent>/<repo>-worktrees/<name>" on the branch `name` (created at `branch` when
// missing), also when that branch is checked out elsewhere. Its canonical path.
Result<std::string> git_create_worktree(const std::string& dir, const std::string& branch,
                                        const std::string& name);

// `git merge --no-ff` of the branch, with recorded conflict resolutions reused; a conflict leaves the
// repository merging and fails with git's message.
Result<void> git_do_merge(const std::string& dir, const std::string& branch);

}  // namespace quarn::server::git
