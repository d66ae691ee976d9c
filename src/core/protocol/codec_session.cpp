// The JSON codec of the session, tab and profile messages; one of several units so that they compile in
// parallel.

#include "core/protocol/message_ops.hpp"
#include "core/protocol/session_messages.hpp"

namespace quarn::core::protocol::detail {

constinit const KindOps kSessionOps5[17] = {
    make_ops<CreateSession>(),        make_ops<SessionCreated>(),       make_ops<SplitTerminal>(),
    make_ops<ListSessions>(),         make_ops<SessionList>(),          make_ops<ListTabGroups>(),
    make_ops<TabGroupList>(),         make_ops<CreateTabGroup>(),       make_ops<DeleteTabGroup>(),
    make_ops<RenameTabGroup>(),       make_ops<MoveTabToGroup>(),       make_ops<GetTabInfoList>(),
    make_ops<TabInfoList>(),          make_ops<UpdateTerminalLayout>(), make_ops<MoveSessionToTab>(),
    make_ops<ListTerminalProfiles>(), make_ops<TerminalProfileList>(),
};

constinit const KindOps kSessionOps29[4] = {
    make_ops<RecentProjectDirectoryList>(),
    make_ops<KnownAppList>(),
    make_ops<RemoveRecentProjectDirectory>(),
    make_ops<TerminalCommandHistoryList>(),
};

constinit const KindOps kSessionOps158[15] = {
    make_ops<CloseSession>(),
    make_ops<CloseTab>(),
    make_ops<RenameSession>(),
    make_ops<SessionClosed>(),
    make_ops<DetachSession>(),
    make_ops<ApplyEnvironment>(),
    make_ops<ApplyEnvironmentResult>(),
    make_ops<SetNotificationEnabled>(),
    make_ops<SetNotificationEnabledResult>(),
    make_ops<SetAutoConfirmEnabled>(),
    make_ops<SetAutoConfirmEnabledResult>(),
    make_ops<SetSessionEncoding>(),
    make_ops<SetSessionEncodingResult>(),
    make_ops<ClearSessionScreen>(),
    make_ops<ClearSessionScreenResult>(),
};

}  // namespace quarn::core::protocol::detail
