// The JSON codec of the workspace file operation and transfer messages; one of several units so that they
// compile in parallel.

#include "core/protocol/file_messages.hpp"
#include "core/protocol/message_ops.hpp"

namespace quarn::core::protocol::detail {

constinit const GroupOps<MessageGroup::File> kFileOps = make_group_ops<MessageGroup::File>();

}  // namespace quarn::core::protocol::detail
