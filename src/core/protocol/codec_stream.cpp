// The JSON codec of the terminal stream, history and attention messages; one of several units so that they
// compile in parallel.

#include "core/protocol/message_ops.hpp"
#include "core/protocol/stream_messages.hpp"

namespace quarn::core::protocol::detail {

constinit const GroupOps<MessageGroup::Stream> kStreamOps = make_group_ops<MessageGroup::Stream>();

}  // namespace quarn::core::protocol::detail
