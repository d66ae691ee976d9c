// The JSON codec of the terminal stream, history and attention messages; one of several units so that they
// compile in parallel.

#include "core/protocol/message_ops.hpp"
#include "core/protocol/stream_messages.hpp"

namespace quarn::core::protocol::detail {

constinit const KindOps kStreamOps152[6] = {
    make_ops<SessionBufferInfo>(),       make_ops<FetchHistoryRaw>(),
    make_ops<ExportSessionRawHistory>(), make_ops<ExportSessionRawHistoryResult>(),
    make_ops<HistoryRawChunk>(),         make_ops<HistorySnapshot>(),
};

constinit const KindOps kStreamOps173[11] = {
    make_ops<Output>(),
    make_ops<Input>(),
    make_ops<Resize>(),
    make_ops<ConfirmSession>(),
    make_ops<SetupMcpApp>(),
    make_ops<SetupMcpAppResult>(),
    make_ops<ConfirmSessionResult>(),
    make_ops<StreamStart>(),
    make_ops<StreamEnd>(),
    make_ops<ViewerJoined>(),
    make_ops<ViewerLeft>(),
};

constinit const KindOps kStreamOps210[3] = {
    make_ops<TerminalAttentionRequired>(),
    make_ops<TerminalAttentionResolved>(),
    make_ops<TerminalTaskCompleted>(),
};

}  // namespace quarn::core::protocol::detail
