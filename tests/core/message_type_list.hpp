#pragma once
// Every payload type of Message, in kind order; tests check the order against each type's kind.

#include <boost/mp11/list.hpp>

#include "core/protocol/messages.hpp"

namespace quarn::core::protocol::testing {

using AllMessageTypes = boost::mp11::mp_list<
    Hello, AuthChallenge, AuthResponse, HelloAck, ServerInfo, CreateSession, SessionCreated, SplitTerminal,
    ListSessions, SessionList, ListTabGroups, TabGroupList, CreateTabGroup, DeleteTabGroup, RenameTabGroup,
    MoveTabToGroup, GetTabInfoList, TabInfoList, UpdateTerminalLayout, MoveSessionToTab, ListTerminalProfiles,
    TerminalProfileList, ListPathContent, SetFsWatchers, PathContentList, FindFiles, FindFilesResult,
    SearchPathNames, SearchPathNamesResult, RecentProjectDirectoryList, KnownAppList,
    RemoveRecentProjectDirectory, TerminalCommandHistoryList, ListAiConversations, StopWatchingAiConversation,
    AiConversationList, ReadAiConversation, AiConversationMessages, AiConversationMessagesUpdate,
    TranslateMessage, TranslateMessageResult, GitChangedFiles, GitChangedFilesList, GitLog, GitLogList,
    GitDiff, GitDiffResult, GitStage, GitUnstage, GitDiscard, GitCommit, GitFetch, GitPull, GitPush,
    GitRevert, GitRevertResult, GitGenerateCommitMessageAgent, GitGenerateCommitMessageAccepted,
    GitAnalyzeDiff, GitStageResult, GitUnstageResult, GitDiscardResult, GitCommitResult, GitFetchResult,
    GitPullResult, GitPushResult, GitGenerateCommitMessageResult, GitAnalyzeDiffResult, GitStashList,
    GitStashListResult, GitStashPush, GitStashApply, GitStashPop, GitStashDrop, GitStashResult,
    GitSubmoduleList, GitSubmoduleListResult, GitBranches, GitBranchesResult, GitCheckout, GitCheckoutResult,
    GitCreateBranch, GitCreateBranchResult, GitCreateWorktree, GitCreateWorktreeResult, GitDeleteBranch,
    GitDeleteBranchResult, GitMerge, GitMergeResult, GitRebaseStart, GitRebaseStartResult, GitRebaseApply,
    GitRebaseApplyResult, GitRebaseConflictContent, GitRebaseConflictContentResult, GitRebaseResolve,
    GitRebaseResolveResult, GitRebaseContinue, GitRebaseContinueResult, GitRebaseSkip, GitRebaseSkipResult,
    GitRebaseAbort, GitRebaseAbortResult, GitRebaseAiResolve, GitRebaseAiResolveCancel,
    GitRebaseAiResolveResult, FetchFile, FileContent, SaveFile, SaveFileResult, TempFileUploadStart,
    TempFileUploadResult, UploadStart, UploadResult, DownloadStart, DownloadResult, CreatePath,
    CreatePathResult, DeletePaths, DeletePathsResult, PastePaths, PastePathsResult, RenamePath,
    RenamePathResult, GenerateQuarnConfig, GenerateQuarnConfigResult, StartStaticHttpServer,
    StartStaticHttpServerResult, RequestSharedPortForward, SharedPortForwardReady, DebugLaunchList,
    DebugLaunchListResult, DebugStart, DebugStartResult, DebugOutput, DebugDap, QuickCommandList,
    QuickCommandListResult, RunQuickCommand, RunQuickCommandResult, ListRelayServers, RelayRegisterServer,
    RelayServerRegistered, RelayServerList, RelayAllocateUdpPairing, RelayUdpPairingAllocated,
    RelayReleaseUdpPairing, RelayScreenTokenRequest, RelayScreenTokenResponse, RelayScreenTokenRevoke,
    RelayScreenSourcesRequest, RelayScreenSourcesResponse, SessionBufferInfo, FetchHistoryRaw,
    ExportSessionRawHistory, ExportSessionRawHistoryResult, HistoryRawChunk, HistorySnapshot, CloseSession,
    CloseTab, RenameSession, SessionClosed, DetachSession, ApplyEnvironment, ApplyEnvironmentResult,
    SetNotificationEnabled, SetNotificationEnabledResult, SetAutoConfirmEnabled, SetAutoConfirmEnabledResult,
    SetSessionEncoding, SetSessionEncodingResult, ClearSessionScreen, ClearSessionScreenResult, Output, Input,
    Resize, ConfirmSession, SetupMcpApp, SetupMcpAppResult, ConfirmSessionResult, StreamStart, StreamEnd,
    ViewerJoined, ViewerLeft, ListScreenSources, ScreenSourcesResult, StartScreenStream, ScreenStreamReady,
    StopScreenStream, ScreenStreamStopped, ScreenStreamNotify, ScreenStreamStats, BootSimulator,
    BootSimulatorResult, ShutdownSimulator, ShutdownSimulatorResult, CopySimulatorClipboard,
    CopySimulatorClipboardResult, BootAndroidEmulator, BootAndroidEmulatorResult, AndroidEmulatorBooted,
    AndroidEmulatorShutdown, ShutdownAndroidEmulator, ShutdownAndroidEmulatorResult, RotateAndroidDevice,
    RotateAndroidDeviceResult, RequestReverseProxy, ReverseProxyReady, ListReverseProxies, ReverseProxyList,
    TerminalAttentionRequired, TerminalAttentionResolved, TerminalTaskCompleted, TranscribeAudio,
    TranscribeAudioResult, PolishVoiceInputText, PolishVoiceInputTextResult, Ping, Pong, Error>;

}  // namespace quarn::core::protocol::testing
