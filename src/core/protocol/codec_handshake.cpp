// The JSON codec of the handshake and control messages; one of several units so that they compile in
// parallel.

#include "core/protocol/handshake_messages.hpp"
#include "core/protocol/message_ops.hpp"

namespace quarn::core::protocol::detail {

constinit const GroupOps<MessageGroup::Handshake> kHandshakeOps = make_group_ops<MessageGroup::Handshake>();

}  // namespace quarn::core::protocol::detail
