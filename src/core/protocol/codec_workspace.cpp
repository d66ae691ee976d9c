// The JSON codec of the workspace listing, watch and search messages; one of several units so that they
// compile in parallel.

#include "core/protocol/message_ops.hpp"
#include "core/protocol/workspace_messages.hpp"

namespace quarn::core::protocol::detail {

constinit const GroupOps<MessageGroup::Workspace> kWorkspaceOps = make_group_ops<MessageGroup::Workspace>();

}  // namespace quarn::core::protocol::detail
