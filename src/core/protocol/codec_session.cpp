// The JSON codec of the session, tab and profile messages; one of several units so that they compile in
// parallel.

#include "core/protocol/message_ops.hpp"
#include "core/protocol/session_messages.hpp"

namespace quarn::core::protocol::detail {

constinit const GroupOps<MessageGroup::Session> kSessionOps = make_group_ops<MessageGroup::Session>();

}  // namespace quarn::core::protocol::detail
