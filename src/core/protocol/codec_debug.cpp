// The JSON codec of the debug, quick command, port-forward and reverse-proxy messages; one of several units
// so that they compile in parallel.

#include "core/protocol/debug_messages.hpp"
#include "core/protocol/message_ops.hpp"

namespace quarn::core::protocol::detail {

constinit const KindOps kDebugOps128[12] = {
    make_ops<RequestSharedPortForward>(),
    make_ops<SharedPortForwardReady>(),
    make_ops<DebugLaunchList>(),
    make_ops<DebugLaunchListResult>(),
    make_ops<DebugStart>(),
    make_ops<DebugStartResult>(),
    make_ops<DebugOutput>(),
    make_ops<DebugDap>(),
    make_ops<QuickCommandList>(),
    make_ops<QuickCommandListResult>(),
    make_ops<RunQuickCommand>(),
    make_ops<RunQuickCommandResult>(),
};

constinit const KindOps kDebugOps206[4] = {
    make_ops<RequestReverseProxy>(),
    make_ops<ReverseProxyReady>(),
    make_ops<ListReverseProxies>(),
    make_ops<ReverseProxyList>(),
};

}  // namespace quarn::core::protocol::detail
