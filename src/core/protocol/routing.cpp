// The routing questions asked of a message: request connections, terminal connections, and the session
// a message concerns.

#include <array>
#include <initializer_list>

#include "core/protocol/kind_ops.hpp"
#include "core/protocol/session_messages.hpp"
#include "core/protocol/stream_messages.hpp"

namespace quarn::core::protocol {

namespace {

using K = MessageKind;

constexpr std::array<bool, kMessageKindCount> kind_set(std::initializer_list<MessageKind> kinds) {
    std::array<bool, kMessageKindCount> set{};
    for (auto k : kinds)
        set[static_cast<std::size_t>(k)] = true;
    return set;
}

constexpr auto kRequestKinds = kind_set({
    K::GetTabInfoList,
    K::ListPathContent,
    K::FindFiles,
    K::SearchPathNames,
    K::RemoveRecentProjectDirectory,
    K::ListAiConversations,
    K::ReadAiConversation,
    K::TranslateMessage,
    K::GitChangedFiles,
    K::GitLog,
    K::GitDiff,
    K::GitStage,
    K::GitUnstage,
    K::GitDiscard,
    K::GitCommit,
    K::GitFetch,
    K::GitPull,
    K::GitPush,
    K::GitRevert,
    K::GitGenerateCommitMessageAgent,
    K::GitAnalyzeDiff,
    K::GitStashList,
    K::GitStashPush,
    K::GitStashApply,
    K::GitStashPop,
    K::GitStashDrop,
    K::GitSubmoduleList,
    K::GitBranches,
    K::GitCheckout,
    K::GitCreateBranch,
    K::GitCreateWorktree,
    K::GitDeleteBranch,
    K::GitMerge,
    K::GitRebaseStart,
    K::GitRebaseApply,
    K::GitRebaseConflictContent,
    K::GitRebaseResolve,
    K::GitRebaseContinue,
    K::GitRebaseSkip,
    K::GitRebaseAbort,
    K::GitRebaseAiResolve,
    K::GitRebaseAiResolveCancel,
    K::FetchFile,
    K::SaveFile,
    K::TempFileUploadStart,
    K::UploadStart,
    K::DownloadStart,
    K::CreatePath,
    K::DeletePaths,
    K::PastePaths,
    K::RenamePath,
    K::GenerateQuarnConfig,
    K::StartStaticHttpServer,
    K::RequestSharedPortForward,
    K::DebugLaunchList,
    K::DebugStart,
    K::QuickCommandList,
    K::RunQuickCommand,
    K::FetchHistoryRaw,
    K::ExportSessionRawHistory,
    K::ApplyEnvironment,
    K::SetNotificationEnabled,
    K::SetAutoConfirmEnabled,
    K::SetSessionEncoding,
    K::ClearSessionScreen,
    K::ConfirmSession,
    K::SetupMcpApp,
    K::ListScreenSources,
    K::StartScreenStream,
    K::StopScreenStream,
    K::BootSimulator,
    K::ShutdownSimulator,
    K::BootAndroidEmulator,
    K::ShutdownAndroidEmulator,
    K::RotateAndroidDevice,
    K::TranscribeAudio,
    K::PolishVoiceInputText,
});

constexpr auto kTerminalClientKinds =
    kind_set({K::SetFsWatchers, K::Input, K::Resize, K::StreamStart, K::StreamEnd});

enum class SessionSource : std::uint8_t { None, Field, Target, Attention, Completion };

constexpr std::array<SessionSource, kMessageKindCount> make_session_sources() {
    std::array<SessionSource, kMessageKindCount> s{};
    auto field = [&](std::size_t first, std::size_t last) {
        for (std::size_t i = first; i <= last; ++i)
            s[i] = SessionSource::Field;
    };
    // By index: the kinds whose "session_id" field names their session. DetachSession (162) and
    // PolishVoiceInputTextResult (216) carry one too, but name no session for routing.
    field(6, 6);
    field(15, 15);
    field(19, 19);
    field(22, 28);
    field(33, 123);
    field(124, 125);  // optional: absent when the field is
    field(126, 139);
    field(152, 158);
    field(160, 161);
    field(163, 183);
    field(211, 211);
    s[static_cast<std::size_t>(K::SplitTerminal)] = SessionSource::Target;
    s[static_cast<std::size_t>(K::TerminalAttentionRequired)] = SessionSource::Attention;
    s[static_cast<std::size_t>(K::TerminalTaskCompleted)] = SessionSource::Completion;
    return s;
}
constexpr auto kSessionSources = make_session_sources();

}  // namespace

bool Message::is_request_message() const noexcept {
    return kRequestKinds[index()];
}

bool Message::is_terminal_client_message() const noexcept {
    return kTerminalClientKinds[index()];
}

std::optional<SessionId> Message::session_id() const {
    switch (kSessionSources[index()]) {
        case SessionSource::None:
            return std::nullopt;
        case SessionSource::Field: {
            const SessionId* id = detail::ops_of(kind_).session_field(payload_);
            if (!id) return std::nullopt;
            return *id;
        }
        case SessionSource::Target:
            return get<SplitTerminal>().target_session_id;
        case SessionSource::Attention:
            return get<TerminalAttentionRequired>().attention.session_id;
        case SessionSource::Completion:
            return get<TerminalTaskCompleted>().completion.session_id;
    }
    return std::nullopt;
}

}  // namespace quarn::core::protocol
