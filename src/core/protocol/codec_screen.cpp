// The JSON codec of the screen stream and device messages; one of several units so that they compile in
// parallel.

#include "core/protocol/message_ops.hpp"
#include "core/protocol/screen_messages.hpp"

namespace quarn::core::protocol::detail {

constinit const GroupOps<MessageGroup::Screen> kScreenOps = make_group_ops<MessageGroup::Screen>();

}  // namespace quarn::core::protocol::detail
