// The JSON codec of the relay messages; one of several units so that they compile in parallel.

#include "core/protocol/message_ops.hpp"
#include "core/protocol/relay_messages.hpp"

namespace quarn::core::protocol::detail {

constinit const KindOps kRelayOps140[12] = {
    make_ops<ListRelayServers>(),          make_ops<RelayRegisterServer>(),
    make_ops<RelayServerRegistered>(),     make_ops<RelayServerList>(),
    make_ops<RelayAllocateUdpPairing>(),   make_ops<RelayUdpPairingAllocated>(),
    make_ops<RelayReleaseUdpPairing>(),    make_ops<RelayScreenTokenRequest>(),
    make_ops<RelayScreenTokenResponse>(),  make_ops<RelayScreenTokenRevoke>(),
    make_ops<RelayScreenSourcesRequest>(), make_ops<RelayScreenSourcesResponse>(),
};

}  // namespace quarn::core::protocol::detail
