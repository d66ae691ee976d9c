// The JSON codec of the relay messages; one of several units so that they compile in parallel.

#include "core/protocol/message_ops.hpp"
#include "core/protocol/relay_messages.hpp"

namespace quarn::core::protocol::detail {

constinit const GroupOps<MessageGroup::Relay> kRelayOps = make_group_ops<MessageGroup::Relay>();

}  // namespace quarn::core::protocol::detail
