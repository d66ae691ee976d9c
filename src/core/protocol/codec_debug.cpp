// The JSON codec of the debug, quick command, port-forward and reverse-proxy messages; one of several units
// so that they compile in parallel.

#include "core/protocol/debug_messages.hpp"
#include "core/protocol/message_ops.hpp"

namespace quarn::core::protocol::detail {

constinit const GroupOps<MessageGroup::Debug> kDebugOps = make_group_ops<MessageGroup::Debug>();

}  // namespace quarn::core::protocol::detail
