// The JSON codec of the git branch, worktree, merge and rebase messages; one of several units so that they
// compile in parallel.

#include "core/protocol/git_branch_messages.hpp"
#include "core/protocol/message_ops.hpp"

namespace quarn::core::protocol::detail {

constinit const GroupOps<MessageGroup::GitBranch> kGitBranchOps = make_group_ops<MessageGroup::GitBranch>();

}  // namespace quarn::core::protocol::detail
