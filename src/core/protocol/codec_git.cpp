// The JSON codec of the git status, history, commit and stash messages; one of several units so that they
// compile in parallel.

#include "core/protocol/git_messages.hpp"
#include "core/protocol/message_ops.hpp"

namespace quarn::core::protocol::detail {

constinit const GroupOps<MessageGroup::Git> kGitOps = make_group_ops<MessageGroup::Git>();

}  // namespace quarn::core::protocol::detail
