// The JSON codec of the AI conversation, translation and voice messages; one of several units so that they
// compile in parallel.

#include "core/protocol/ai_messages.hpp"
#include "core/protocol/message_ops.hpp"

namespace quarn::core::protocol::detail {

constinit const GroupOps<MessageGroup::Ai> kAiOps = make_group_ops<MessageGroup::Ai>();

}  // namespace quarn::core::protocol::detail
