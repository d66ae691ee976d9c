// The JSON codec of the handshake and control messages; one of several units so that they compile in
// parallel.

#include "core/protocol/handshake_messages.hpp"
#include "core/protocol/message_ops.hpp"

namespace quarn::core::protocol::detail {

constinit const KindOps kHandshakeOps0[5] = {
    make_ops<Hello>(),    make_ops<AuthChallenge>(), make_ops<AuthResponse>(),
    make_ops<HelloAck>(), make_ops<ServerInfo>(),
};

constinit const KindOps kHandshakeOps217[3] = {
    make_ops<Ping>(),
    make_ops<Pong>(),
    make_ops<Error>(),
};

}  // namespace quarn::core::protocol::detail
