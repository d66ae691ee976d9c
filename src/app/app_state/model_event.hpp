#pragma once
// What the model tells the windows: one record per thing that happened, named for it. Most carry
// nothing, since a view that cares reads the model again; the few that do carry what the model does
// not keep (a status line, a saved file's outcome, a rebase step).
//
// A handler returns them addressed (`AddressedEvent`); the main loop hands each window the ones meant
// for it, and the window's root walks its component tree with it (`ui::UIEvent`). A view picks what it
// handles by type:
//
//     void TitleBar::handle_event(UIEvent& e) {
//         if (holds<model_event::TabsChanged>(e) || holds<model_event::TabGroupsChanged>(e)) ...
//         if (const auto* shown = get_if<model_event::LeftPanelShown>(e)) ...

#include <cstdint>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "app/app_state/disk_check.hpp"
#include "core/protocol/git_branch_messages.hpp"
#include "core/records/session_id.hpp"
#include "ui/ui_event.hpp"
#include "ui/window_id.hpp"

namespace quarn::app::app_state {

using ui::WindowId;

enum class StatusLevel : std::uint8_t { Info = 0, Success = 1, Warning = 2, Error = 3 };

// One status-bar message, already translated and formatted.
struct StatusMessage {
    std::string text;
    WindowId window;
    StatusLevel level = StatusLevel::Info;
    bool operator==(const StatusMessage&) const = default;
};

// One step of the rebase flow as the rebase view receives it, in the order start, apply, conflict
// content, resolve, continue, skip, abort, AI resolve.
using RebaseServerUpdate =
    std::variant<core::protocol::GitRebaseStartResult, core::protocol::GitRebaseApplyResult,
                 core::protocol::GitRebaseConflictContentResult, core::protocol::GitRebaseResolveResult,
                 core::protocol::GitRebaseContinueResult, core::protocol::GitRebaseSkipResult,
                 core::protocol::GitRebaseAbortResult, core::protocol::GitRebaseAiResolveResult>;

namespace model_event {

struct SettingsChanged {};  // theme, fonts, language
struct TabsChanged {};
struct TabGroupsChanged {};  // the tabs and their groups
// A session's screen changed (none: every pane repaints).
struct TerminalScreenChanged {
    std::optional<core::SessionId> session;
};
struct TerminalLayoutChanged {};
// The side panel was shown or hidden; none in a full sync.
struct LeftPanelShown {
    std::optional<bool> shown;
};
// The chat panel was shown or hidden; none in a full sync.
struct ChatPanelShown {
    std::optional<bool> shown;
};
struct FileExplorerChanged {};
struct RecentProjectsChanged {};
struct RecentCommandsChanged {};
struct TerminalProfilesChanged {};
struct AiConversationsChanged {};
struct AiConversationMessagesChanged {};
struct GitFilesChanged {};
struct GitHistoryChanged {};
struct GitCommitFilesChanged {};
struct EditorContentChanged {};
struct GitDiffChanged {};
// A generated commit message for the session is ready.
struct GitCommitMessageReady {
    core::SessionId session;
};
struct HunkAnalysisChanged {};
struct GitBranchesChanged {};
struct FindResultsChanged {};
struct AttentionChanged {};
// A recording turned into text, or the reason it was not.
struct VoiceTranscriptionResult {
    std::optional<double> decompress_ms;
    std::optional<double> transcribe_ms;
    std::string text;
    std::optional<std::string> error;
    bool operator==(const VoiceTranscriptionResult&) const = default;
};
struct TabLeaving {};  // the active tab is about to be left
struct WindowValue {
    std::uint64_t value = 0;
};
// A save finished: the path, and the server's error when it failed.
struct FileSaved {
    std::string path;
    std::optional<std::string> error;
};
// A save found its file changed on disk since its view read it, or could not read it (`error`):
// nothing was written, and the window asks what to do (AnswerDiskChange).
struct FileChangedOnDisk {
    std::string path;
    SaveOrigin origin = SaveOrigin::Editor;
    std::optional<std::string> error;
};
struct DebugPanelChanged {};
struct ActiveSessionChanged {};
// A message translated for the component that asked.
struct TranslationResult {
    std::string message_id;
    std::string translation;
    std::optional<std::string> error;
    std::uint64_t component_id = 0;
    bool operator==(const TranslationResult&) const = default;
};
// Dictated text polished for the component that asked.
struct VoicePolishResult {
    std::string request_id;
    std::string text;
    std::optional<std::string> error;
    std::uint64_t component_id = 0;
    bool operator==(const VoicePolishResult&) const = default;
};
struct ContentRelayout {};  // the content panel lays out its panes from the model again
// The rebase view opens (onto a branch) or closes.
struct RebaseViewRequest {
    bool open = false;
    std::string onto;
};
// A rebase answer for the window, as the model applied it to the window's flow.
struct GitRebaseUpdate {
    RebaseServerUpdate update;
    // The window's flow took it: its own session's answer, while the flow is open.
    bool applied = false;
    // What the flow shows changed.
    bool changed = false;
    // The rebase ended: its page closes.
    bool close = false;
    // A file's versions, for a rebase (which a pane set aside over it gives way to).
    bool file_versions = false;
    // The conflicted file that opened outside a rebase, in a flow of its own.
    std::optional<std::string> opened_file;
};
struct ConnectionStateChanged {};
struct ScreenCatalogueChanged {};
struct ScreenStreamChanged {
    std::string source_key;
};
struct ScreenFrameArrived {
    std::string source_key;
};
struct ScreenStatsChanged {};
// The server no longer offers the source; views pick another.
struct ScreenSourceAbandoned {
    std::string source_key;
    std::optional<std::string> server_id;
};
// The server made the commit of `message` for the session: the commit box lets the message go.
struct GitCommitted {
    core::SessionId session;
    std::string message;
};
struct GitStashesChanged {};
struct GitSubmodulesChanged {};
struct TransfersChanged {};
// The folder of the window's active session moved (a "cd" in its shell): the sidebar follows it.
struct SessionFolderChanged {};

using Any =
    std::variant<SettingsChanged, TabsChanged, TabGroupsChanged, TerminalScreenChanged, TerminalLayoutChanged,
                 LeftPanelShown, ChatPanelShown, FileExplorerChanged, RecentProjectsChanged,
                 RecentCommandsChanged, TerminalProfilesChanged, AiConversationsChanged,
                 AiConversationMessagesChanged, GitFilesChanged, GitHistoryChanged, GitCommitFilesChanged,
                 EditorContentChanged, GitDiffChanged, GitCommitMessageReady, HunkAnalysisChanged,
                 GitBranchesChanged, FindResultsChanged, AttentionChanged, VoiceTranscriptionResult,
                 TabLeaving, WindowValue, FileSaved, StatusMessage, DebugPanelChanged, ActiveSessionChanged,
                 TranslationResult, VoicePolishResult, ContentRelayout, RebaseViewRequest, GitRebaseUpdate,
                 ConnectionStateChanged, ScreenCatalogueChanged, ScreenStreamChanged, ScreenFrameArrived,
                 ScreenStatsChanged, GitStashesChanged, GitSubmodulesChanged, TransfersChanged,
                 ScreenSourceAbandoned, SessionFolderChanged, FileChangedOnDisk, GitCommitted>;

}  // namespace model_event

using RebaseViewRequest = model_event::RebaseViewRequest;

}  // namespace quarn::app::app_state

namespace quarn::ui {

// The component tree carries the application's model events without knowing them.
// Its copy, move and destruction are defined once, in messages.cpp: inline, a variant of this many
// alternatives costs every translation unit that passes an event seconds of instantiation.
struct ModelEvent : app::app_state::model_event::Any {
    using Any = app::app_state::model_event::Any;
    using Any::Any;
    ModelEvent() = default;
    ModelEvent(const ModelEvent& other);
    ModelEvent(ModelEvent&& other) noexcept(std::is_nothrow_move_constructible_v<Any>);
    ModelEvent& operator=(const ModelEvent& other);
    ModelEvent& operator=(ModelEvent&& other) noexcept(std::is_nothrow_move_assignable_v<Any>);
    ~ModelEvent();
};

}  // namespace quarn::ui

namespace quarn::app::app_state {

using ui::ModelEvent;
using ui::UIEvent;

// A model event and the window it is meant for; none: every window.
struct AddressedEvent {
    ModelEvent what;
    std::optional<WindowId> target_window;
};

template <class T>
bool holds(const ModelEvent& e) {
    return std::holds_alternative<T>(e);
}
template <class T>
bool holds(const UIEvent& e) {
    return std::holds_alternative<T>(e.what);
}
template <class T>
bool holds(const AddressedEvent& e) {
    return std::holds_alternative<T>(e.what);
}
template <class T>
const T* get_if(const UIEvent& e) {
    return std::get_if<T>(&e.what);
}
template <class T>
const T* get_if(const AddressedEvent& e) {
    return std::get_if<T>(&e.what);
}

// Walks `root`'s tree with `what`, as the main loop does; true when a view took it.
template <class Component>
bool handle_model_event(Component& root, const ModelEvent& what) {
    UIEvent e(what);
    root.handle_event(e);
    return e.consumed;
}
// `from` raises `what` in its window: it goes up to the root, which walks the tree with it.
template <class Component>
void raise_model_event(Component& from, const ModelEvent& what) {
    UIEvent e(what);
    from.dispatch_event(e);
}

}  // namespace quarn::app::app_state
