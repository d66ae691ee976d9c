// The JSON codec of the git branch, worktree, merge and rebase messages; one of several units so that they
// compile in parallel.

#include "core/protocol/git_branch_messages.hpp"
#include "core/protocol/message_ops.hpp"

namespace quarn::core::protocol::detail {

constinit const KindOps kGitBranchOps75[31] = {
    make_ops<GitSubmoduleList>(),
    make_ops<GitSubmoduleListResult>(),
    make_ops<GitBranches>(),
    make_ops<GitBranchesResult>(),
    make_ops<GitCheckout>(),
    make_ops<GitCheckoutResult>(),
    make_ops<GitCreateBranch>(),
    make_ops<GitCreateBranchResult>(),
    make_ops<GitCreateWorktree>(),
    make_ops<GitCreateWorktreeResult>(),
    make_ops<GitDeleteBranch>(),
    make_ops<GitDeleteBranchResult>(),
    make_ops<GitMerge>(),
    make_ops<GitMergeResult>(),
    make_ops<GitRebaseStart>(),
    make_ops<GitRebaseStartResult>(),
    make_ops<GitRebaseApply>(),
    make_ops<GitRebaseApplyResult>(),
    make_ops<GitRebaseConflictContent>(),
    make_ops<GitRebaseConflictContentResult>(),
    make_ops<GitRebaseResolve>(),
    make_ops<GitRebaseResolveResult>(),
    make_ops<GitRebaseContinue>(),
    make_ops<GitRebaseContinueResult>(),
    make_ops<GitRebaseSkip>(),
    make_ops<GitRebaseSkipResult>(),
    make_ops<GitRebaseAbort>(),
    make_ops<GitRebaseAbortResult>(),
    make_ops<GitRebaseAiResolve>(),
    make_ops<GitRebaseAiResolveCancel>(),
    make_ops<GitRebaseAiResolveResult>(),
};

}  // namespace quarn::core::protocol::detail
