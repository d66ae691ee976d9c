#pragma once
// What the application model tells the windows (UI events and their builders, status messages) and
// what reaches the model from other threads and from components (AppMessage, UiMessage).

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <tuple>
#include <type_traits>
#include <variant>
#include <vector>

#include "app/app_state/client_connection.hpp"
#include "app/app_state/model_event.hpp"
#include "app/app_state/state/rebase/rebase_intent.hpp"
#include "app/app_state/tab_info.hpp"
#include "app/client_config.hpp"
#include "app/i18n/i18n.hpp"
#include "client/connection/events.hpp"
#include "common/async/channel.hpp"
#include "core/records/files.hpp"
#include "core/records/session.hpp"
#include "core/records/session_id.hpp"
#include "emulator/terminal.hpp"
#include "ui/session_persist_state.hpp"
#include "ui/window_id.hpp"

namespace quarn::app::app_state {

using ui::WindowId;
using UiEvents = std::vector<AddressedEvent>;

// A target that addresses every window (2^39).
inline constexpr WindowId kAllWindows{549755813888ULL};

// ---- Builders: each returns events for one window, in a fixed order --------------------------------

// Everything the window shows: 19 events, from the settings to the find results.
UiEvents full_sync_events(WindowId window);
UiEvents tab_strip_events(WindowId window);        // tabs, then tabs and groups
UiEvents terminal_layout_events(WindowId window);  // layout, then every pane's screen
UiEvents terminal_buffer_events(WindowId window);  // every pane's screen
UiEvents file_explorer_events(WindowId window);
UiEvents terminal_profiles_events(WindowId window);
UiEvents ai_conversation_messages_events(WindowId window);
UiEvents git_files_events(WindowId window);
UiEvents screen_stream_events(WindowId window, std::string source_key);
UiEvents screen_stream_frame_events(WindowId window, std::string source_key);
// For the message's own window.
AddressedEvent status_message_event(StatusMessage message);
AddressedEvent window_event(WindowId window, ModelEvent what);

// Appends `more` to `events`.
void append_events(UiEvents& events, UiEvents more);

// ---- Commands of the UI (UiMessage) ----------------------------------------------------------------
// What components, window callbacks and background tasks ask of the model; handled on the UI thread
// by handle_ui_message in posting order.

namespace ui_message {
struct SetThemeMode {
    ThemeModeConfig mode;
};
struct SetWindowTheme {
    WindowTheme theme;
};
struct SetTerminalFontSize {
    std::uint16_t size;
};
struct SetTerminalFont {
    std::string font;
};
struct SetTerminalTheme {
    std::string theme;
};
struct SetLanguage {
    i18n::Locale locale;
};
struct SetEditorFont {
    std::string font;
};
struct SetEditorFontSize {
    std::uint16_t size;
};
struct SetEditorTabWidth {
    std::uint16_t width;
};
struct SetFont {
    std::string font;
};
struct SetMicrophoneDevice {
    std::string device_key;
};
struct NewSessionInWindow {
    WindowId window;
};
struct CloseTab {
    std::string tab_id;  // as text
    WindowId window;
};
struct ActivateTab {
    core::SessionId tab_id;
    WindowId window;
};
struct AbortRebaseAndActivateTab {
    core::SessionId session_id;
    core::SessionId tab_id;
    WindowId window;
};
struct NewSessionFromTab {
    core::SessionId tab_id;
    WindowId window;
};
struct DetachTabToNewWindow {
    WindowId window;
    core::SessionId tab_id;
    std::optional<std::pair<std::int32_t, std::int32_t>> position;  // screen point where it was released
};
struct OpenGroupInNewWindow {
    std::optional<std::string> server_id;
    WindowId window;
    std::int32_t group_id;
};
struct MoveTabToWindow {
    core::SessionId tab_id;
    WindowId from;
    WindowId to;
};
struct MergeTabIntoActiveTab {
    WindowId from;
    WindowId to;
    core::SessionId tab_id;
    core::SessionId target_session;
    core::TabSplitPlacement placement;
};
struct FocusWindow {
    WindowId window;
};
struct CloseWindow {
    WindowId window;
};
struct SwitchServer {
    std::int32_t index;  // -1: the local server
};
struct ResizeSession {
    core::SessionId session_id;
    std::uint16_t rows;
    std::uint16_t cols;
};
struct TerminalStreamStarted {
    core::SessionId session_id;
};
// A stream that could not start, or whose connection died: it is tried again after a back-off.
struct TerminalStreamFailed {
    core::SessionId session_id;
};
struct TerminalStreamRetry {
    core::SessionId session_id;
};
struct SplitTerminal {
    std::optional<std::string> profile_id;
    core::SessionId session_id;
    std::uint8_t placement;  // 0 left, 1 right, 2 top, 3 bottom
};
struct SelectGroup {
    std::optional<std::string> server_id;
    WindowId window;
    std::int32_t group_id;
};
struct SelectGroupAndTab {
    std::optional<std::string> server_id;
    WindowId window;
    std::int32_t group_id;
    core::SessionId tab_id;
};
struct MoveTabToGroup {
    std::optional<std::string> server_id;
    WindowId window;
    core::SessionId tab_id;
    std::int32_t group_id;
};
struct CreateGroupWithTab {
    std::string name;
    WindowId window;
    core::SessionId tab_id;
};
struct RefreshAllWindows {};
struct DeliverWindowValue {
    WindowId window;
    std::uint64_t value;
};
struct ShowStatus {
    StatusMessage message;
};
// A request that goes to the server as it is; one that cannot be sent shows "<what> not sent: <error>"
// in the window's status line.
struct SendRequest {
    WindowId window;
    core::protocol::Message message;
    std::string what;
};
// The server manager's list, whole, after one of its edits.
struct ReplaceServers {
    std::vector<ClientManagedServer> servers;
};
// The connected server's web settings page, asked for from the server manager.
struct OpenServerSettings {};
// Debounced searches, posted once their delay passed without a newer request.
struct SearchPathNames {
    std::string root_path;
    std::string query;
    WindowId window;
    core::SessionId session_id;
};
struct FindFiles {
    std::string root_path;
    std::string query;
    std::string include;
    std::string exclude;
    bool case_sensitive = false;
    bool whole_word = false;
    bool use_regex = false;
    WindowId window;
    core::SessionId session_id;
};
// A running transfer's progress, sampled by its poller.
struct TransferProgress {
    std::string task_id;
    std::string current_file;
    std::uint64_t current_size = 0;
    std::uint64_t current_done = 0;
    std::uint64_t files_completed = 0;
};
// A stream transfer ended: the server's result, or the error of a request that brought none.
struct TransferStreamResult {
    std::string task_id;
    std::uint64_t files = 0;
    std::uint64_t bytes = 0;
    std::optional<std::string> error;
};
// A promised file of a drag out of a window: download the one remote path into the folder, without
// the drag-out flag; `done` is called once with the download's error (none on success).
struct StartDownload {
    std::vector<std::string> remote_paths;
    std::string folder;
    WindowId window;
    core::SessionId session;
    std::function<void(std::optional<std::string> error)> done;
};
// ---- Remote screen streams: what their threads and timers tell the model ------------------------
// A new picture (or cursor) of the stream is in its slots.
struct ScreenStreamFrame {
    std::string source;
};
struct ScreenStreamCursor {
    std::string source;
};
// The stream registered or ended; the model reconnects, abandons or forgets it.
struct ScreenStreamClosed {
    std::string source;
};
// A reconnect's delay passed.
struct ScreenStreamRetry {
    std::string source;
};
// The screen server refused the stream's subscription with this status.
struct ScreenStreamSubscribeFailed {
    std::string source;
    std::uint8_t status = 0;
};
// What a remote screen window asks of the model: the server's source list, or a stream started or
// stopped (server none: the local server).
struct ScreenStreamIntent {
    enum class Op : std::uint8_t { ListSources, Start, Stop };
    Op op = Op::ListSources;
    std::string source;
    std::optional<std::string> server_id;
};
// ---- Intents of the terminal pane: what the user did to a session, applied in posting order -----
// Keys, mouse reports and dropped text typed into the session; a key-down clears the selection first.
struct TypeIntoSession {
    core::SessionId session;
    std::string bytes;
    bool clear_selection = false;
};
// The clipboard's text pasted into the session (none: the clipboard held no text).
struct PasteIntoSession {
    core::SessionId session;
    std::optional<std::string> text;
};
// The system clipboard's image uploaded and its path pasted into the session.
struct PasteImageIntoSession {
    core::SessionId session;
};
// Small local files dropped on a session of another server, uploaded there.
struct UploadDroppedFiles {
    core::SessionId session;
    WindowId window;
    std::vector<std::string> paths;
};
// An entry of the terminal's context menu that acts on the model alone.
struct RunTerminalMenuAction {
    WindowId window;
    core::SessionId session;
    std::string action;
};
struct ToggleMouseInput {
    core::SessionId session;
};
// The pane the user clicked in a split becomes the window's focused session (when it shows it).
struct FocusSession {
    WindowId window;
    core::SessionId session;
};
// A notification card's buttons: confirm the agent waiting in the session, or dismiss its attention.
struct ConfirmAgent {
    core::SessionId session;
};
struct DismissAttention {
    core::SessionId session;
};
// A profile chosen in the profile menu: a new 24 x 80 session of it on its server (none: the
// connected one).
struct NewSessionFromProfile {
    std::string profile_id;
    std::optional<std::string> server_id;
};
// The user renamed a tab: its active session takes the name.
struct RenameTab {
    WindowId window;
    core::SessionId tab_id;
    std::string name;
};
// A local folder dropped on the title bar: a new tab of a session working in it.
struct NewSessionInFolder {
    WindowId window;
    std::string folder;
};
// The user confirmed closing the session.
struct CloseSession {
    core::SessionId session;
};
// A new session with the default profile in the window, at the window's terminal size.
struct NewDefaultSessionInWindow {
    WindowId window;
};
// Copies the selection to the clipboard; with `clear_when_copied` a copied selection goes away.
struct CopySelection {
    core::SessionId session;
    bool clear_when_copied = false;
};
// The selection between two absolute cells, both included.
struct SelectCells {
    core::SessionId session;
    std::size_t start_line = 0;
    std::size_t start_col = 0;
    std::size_t end_line = 0;
    std::size_t end_col = 0;
};
// Scrolls the viewport by `lines` (positive: towards older lines); at the oldest loaded line more
// history is asked for.
struct ScrollSession {
    core::SessionId session;
    std::int32_t lines = 0;
};
// Puts an absolute line at the top of the viewport.
struct ScrollSessionToLine {
    core::SessionId session;
    std::uint64_t line = 0;
};
// The pane's grid changed: the session is resized after the debounce.
struct PaneResized {
    core::SessionId session;
    std::uint16_t rows;
    std::uint16_t cols;
};
// The split container's layout changed (a divider moved): the tab's whole new layout goes to the
// server, which answers with the tab's update.
struct PaneLayoutChanged {
    core::SessionId tab_id;
    core::TerminalLayout layout;
};
// ---- Intents of the content panel: its tab's panes and what they ask of the server ----------------
// The editor or diff pane shares the terminal area with the terminal (split) or takes it whole.
struct SetContentSplit {
    WindowId window;
    bool split = true;
};
// The split's divider was dragged: the editor or diff pane's share of the area, in percent.
struct SetContentSplitRatio {
    WindowId window;
    float percent = 50.0f;
};
// The editor or diff pane's header was dropped on the other side: the pane changes sides.
struct SwapContentSplitSides {
    WindowId window;
};
// The left panel was shown or hidden: the tab keeps it and the explorer's watchers follow.
struct SetLeftPanelVisible {
    WindowId window;
    bool visible = true;
};
// The chat panel was shown (the conversations and the tab's open one are asked for) or hidden (the
// open one is no longer watched).
struct SetChatPanelVisible {
    WindowId window;
    bool visible = false;
};
// A file opened in the tab's editor: its content is asked for; with `search_goto` (path, line, match)
// the editor goes to that match once the file is loaded.
struct OpenFileInEditor {
    WindowId window;
    core::SessionId session;
    std::string path;
    std::optional<std::tuple<std::string, std::uint32_t, std::string>> search_goto;
};
// The user closed the editor: the tab forgets its file.
struct CloseFileEditor {
    WindowId window;
};
// Another pane took the editor's place (a diff, the rebase or the conflict view).
struct HideFileEditor {
    WindowId window;
};
// The editor went to the search match the tab waited for.
struct ClearSearchGoto {
    WindowId window;
};
// The diff's edit was saved: its text is UTF-8 again.
struct ClearDiffEncoding {
    WindowId window;
};
// The AI analysis of the diff the tab shows.
struct AnalyseDiff {
    WindowId window;
    core::SessionId session;
};
// The rebase view opened: a new flow of `branch` onto `onto` in the window, and the server starts the
// rebase on the session (none: the flow waits without one).
struct StartRebase {
    WindowId window;
    std::optional<core::SessionId> session;
    std::string branch;
    std::string onto;
};
struct CloseRebaseView {
    WindowId window;
};
// The connection overlay's retry after a failed connection.
struct RetryConnection {
    WindowId window;
};
// The explorer shows this folder.
struct NavigateExplorer {
    core::SessionId session;
    std::string path;
};
// The session's view state (which panes show), kept and written to the session's state file (of the
// local server's sessions).
struct SaveSessionViewState {
    core::SessionId session;
    ui::SessionPersistState state;
};
// The active tab changed while the editor showed a file: the tab left (`session`) keeps it, with the
// editor's text when it differs from the tab's copy (`text`) and whether it is unsaved.
struct KeepEditorInTab {
    WindowId window;
    core::SessionId session;
    std::string path;
    bool preview = false;
    bool modified = false;
    std::optional<std::string> text;
};
// The tab's cached, unmodified file is dropped and fetched again (it may have changed while away).
struct RefetchEditorFile {
    WindowId window;
    core::SessionId session;
    std::string path;
};
// The editor or the diff view writes its text (UTF-8) to the file, once a fresh read shows the file as
// the view last knew it (disk_check.hpp); the tab keeps the save in flight. A save that cannot be sent
// answers at once with a failed save result and a status line.
struct SaveEditorFile {
    WindowId window;
    core::SessionId session;
    std::string path;
    std::string text;
    SaveOrigin origin = SaveOrigin::Editor;
};
// The editor (or the diff view, for the file at `path`) holds unsaved edits, or none (no path: clean).
// While clean it follows its file: a new copy from disk replaces what it shows.
struct SetViewDirty {
    WindowId window;
    SaveOrigin origin = SaveOrigin::Editor;
    std::optional<std::string> path;
};
// The user's answer to a save whose file changed on disk since its view read it.
struct AnswerDiskChange {
    WindowId window;
    SaveOrigin origin = SaveOrigin::Editor;
    DiskChangeChoice choice = DiskChangeChoice::Keep;
};
// Another pane took the diff view's place, or it was closed: the tab's diff no longer follows its file.
struct DiffViewClosed {
    WindowId window;
};
// An AI translation of text selected in the editor, answered to component `component_id`.
struct TranslateEditorText {
    WindowId window;
    std::uint64_t component_id = 0;
    core::SessionId session;
    std::string request_key;
    std::string text;
    std::string path;
};
// Remote files dragged out of the window download into a fresh staging folder, handed to the window
// system once complete.
struct StartStagedDownload {
    WindowId window;
    core::SessionId session;
    std::vector<std::string> paths;
};
// ---- Intents of the explorer: its listings and pinned tree, file operations, the path clipboard ----
// A folder's listing is asked for (an expanded tree folder, a pinned root).
struct ExplorerListFolder {
    core::SessionId session;
    std::string path;
};
// The window's tab keeps the pinned tree: its root, open folders and cached listings.
struct ExplorerNailState {
    WindowId window;
    bool nailed = false;
    std::optional<std::string> root;
    std::vector<std::string> expanded;
    std::map<std::string, std::vector<core::FileListItem>> listings;
};
struct ExplorerCreatePath {
    core::SessionId session;
    std::string path;
    bool is_dir = false;
};
struct ExplorerRenamePath {
    core::SessionId session;
    std::string old_path;
    std::string new_path;
};
struct ExplorerDeletePaths {
    core::SessionId session;
    std::vector<std::string> paths;
};
struct ExplorerPastePaths {
    core::SessionId session;
    std::vector<std::string> sources;
    std::string destination;
    bool cut = false;
};
// Cut or copy: the paths and the server they belong to.
struct ExplorerSetClipboard {
    std::vector<std::string> paths;
    bool cut = false;
    std::optional<std::string> server_id;
};
// The server writes ".quarn/commands.json" or ".quarn/launch.json" (`kind` "commands" or "launch").
struct ExplorerGenerateConfig {
    core::SessionId session;
    std::string folder;
    std::string kind;
};
struct ExplorerHostFolder {
    core::SessionId session;
    std::string folder;
};
// A new session working in `folder`, running `app` when one is given.
struct ExplorerOpenInApp {
    WindowId window;
    std::string folder;
    std::optional<std::string> app;
};
struct ExplorerIntent {
    std::variant<ExplorerListFolder, ExplorerNailState, ExplorerCreatePath, ExplorerRenamePath,
                 ExplorerDeletePaths, ExplorerPastePaths, ExplorerSetClipboard, ExplorerGenerateConfig,
                 ExplorerHostFolder, ExplorerOpenInApp>
        what;
};
// The search panel's query, sent as FindFiles once the search delay passes without a newer one.
struct RequestFindFiles {
    WindowId window;
    core::SessionId session_id;
    std::string root_path;
    std::string query;
    std::string include;
    std::string exclude;
    bool case_sensitive = false;
    bool whole_word = false;
    bool use_regex = false;
};
// A blank query: the session's results go, and a search still waiting for its delay is dropped.
struct ClearFindFiles {
    WindowId window;
    core::SessionId session_id;
};
// ---- Intents of the sidebar: its tabs' data, the explorer's filter, debug launches, transfers ------
// The window's tab keeps the sidebar tab shown, and the session's watches follow it.
struct SidebarTabShown {
    WindowId window;
    LeftPanelTab tab = LeftPanelTab::Recent;
};
// The git tab shows the repository of `path`.
struct SidebarGitRefresh {
    core::SessionId session;
    std::string path;
};
// The git tab shows one file's history: the changed files and branches are asked for first.
struct SidebarGitFileHistory {
    core::SessionId session;
};
struct SidebarDebugLaunches {
    core::SessionId session;
};
// The explorer's pinned tree moved to `path` (Home, a recent folder): the session's viewing path
// follows and the folder is listed.
struct SidebarPinnedFolder {
    core::SessionId session;
    std::string path;
};
// The filter of the pinned tree changed. Every change advances the name search's generation, so a
// search still waiting for its delay is dropped; a blank query clears the tab's results.
struct SidebarNameFilter {
    WindowId window;
    core::SessionId session;
    std::string root;
    std::string query;
};
// The debug tab starts the launch `name` of the session.
struct SidebarDebugStart {
    WindowId window;
    core::SessionId session;
    std::string name;
};
// Local files dropped on a session of another server: one upload of them all into `folder`.
struct SidebarUpload {
    WindowId window;
    core::SessionId session;
    std::string folder;
    std::vector<std::string> paths;
};
// The transfers section: a task's cancel or remove button, the Clear button, the header's toggle.
struct SidebarTransferCancel {
    std::string task_id;
};
struct SidebarTransfersClear {};
struct SidebarTransfersToggle {};
struct SidebarIntent {
    std::variant<SidebarTabShown, SidebarGitRefresh, SidebarGitFileHistory, SidebarDebugLaunches,
                 SidebarPinnedFolder, SidebarNameFilter, SidebarDebugStart, SidebarUpload,
                 SidebarTransferCancel, SidebarTransfersClear, SidebarTransfersToggle>
        what;
};
// ---- Intents of the git panel ---------------------------------------------------------------------
// Paths staged (or unstaged) in the session's repository.
struct GitPanelStage {
    core::SessionId session;
    std::vector<std::string> paths;
    bool stage = true;
};
// Paths whose changes are thrown away, in the repository the tab shows.
struct GitPanelDiscard {
    WindowId window;
    core::SessionId session;
    std::vector<std::string> paths;
};
// A stash of the given paths (none: every change), with an optional message.
struct GitPanelStashPush {
    core::SessionId session;
    std::optional<std::string> message;
    std::vector<std::string> paths;
};
// A file's diff (or, for a conflicted file, its conflict content) is opened.
struct GitPanelOpenFile {
    core::SessionId session;
    std::string path;
    std::optional<std::string> commit;
    bool cached = false;
    bool conflict = false;
    bool compare_with_worktree = false;  // `commit` against the working tree
};
// The tab shows the repository at `root` (a submodule entered, a breadcrumb chosen): its git data is
// emptied and asked for again.
struct GitPanelSwitchRepo {
    core::SessionId session;
    std::string root;
};
// The window's active tab forgets its git data.
struct GitPanelReset {
    WindowId window;
};
// The parked generated commit message (and the generation's error) of the session's tab is dropped.
struct GitPanelClearGenerated {
    core::SessionId session;
};
// The commit box's text is kept with the session's tab.
struct GitPanelCommitText {
    core::SessionId session;
    std::string text;
};
// A git request that goes to the server as it is, for the views that still build their own (the
// rebase view's push); one that cannot be sent shows a status line in the window.
struct GitPanelSend {
    WindowId window;
    core::protocol::Message message;
};
// The user's acts on the window's rebase flow (state/rebase/).
struct RebaseIntent {
    WindowId window;
    rebase::RebaseAct what;
};
// ---- Requests of the git panel: the user's act; the model builds the server's message ---------------
// One that cannot be sent shows "Git request not sent: <error>" in the window.
// A page of the tab's history: of the file `path` (none: every file), of `branch` (none: the checked-out
// one), after the commit `after`. A first page (no `after`) makes `branch` the one the tab's history
// follows.
struct GitShowHistory {
    WindowId window;
    core::SessionId session;
    std::optional<std::string> path;
    std::optional<std::string> after;
    std::optional<std::string> branch;
};
// The files a commit of the history changed.
struct GitLoadCommitFiles {
    WindowId window;
    core::SessionId session;
    std::string commit;
};
// `ref` checked out, as the checkout dialog chose (a branch or commit clicked: the defaults).
struct GitCheckout {
    WindowId window;
    core::SessionId session;
    std::string ref;
    bool create_branch = false;
    std::string branch_name;
    bool track = false;
    bool force = false;
    bool merge = false;
};
// A branch `name` made at `source_ref`, named as typed: the server refuses a bad ref.
struct GitCreateBranch {
    WindowId window;
    core::SessionId session;
    std::string source_ref;
    std::string name;
};
struct GitCreateWorktree {
    WindowId window;
    core::SessionId session;
    std::string branch;
    std::string name;
};
struct GitDeleteBranch {
    WindowId window;
    core::SessionId session;
    std::string branch;
    bool worktree = false;
};
// `branch` merged into the checked-out branch.
struct GitMerge {
    WindowId window;
    core::SessionId session;
    std::string branch;
};
struct GitFetch {
    WindowId window;
    core::SessionId session;
};
struct GitPull {
    WindowId window;
    core::SessionId session;
};
// A push as the push dialog chose (the header's button: the defaults, the branch to its upstream).
struct GitPush {
    WindowId window;
    core::SessionId session;
    bool all = false;
    bool force = false;
    bool force_with_lease = false;
    bool set_upstream = false;
    bool tags = false;
    bool dry_run = false;
    std::string remote;
    std::string refspec;
};
// The file `path` put back as it was at `revision`.
struct GitRevertFileTo {
    WindowId window;
    core::SessionId session;
    std::string path;
    std::string revision;
};
// The commit box's message committed. On a detached HEAD the server checks that HEAD is still
// `expected_detached_head`, and the commit goes to `target_branch` (made first when `create_branch`).
// The tab keeps the message as the one in flight until the server answers.
struct GitCommit {
    WindowId window;
    core::SessionId session;
    std::string message;
    std::optional<std::string> expected_detached_head;
    std::optional<std::string> target_branch;
    bool create_branch = false;
};
struct GitApplyStash {
    WindowId window;
    core::SessionId session;
    std::uint32_t index = 0;
};
struct GitPopStash {
    WindowId window;
    core::SessionId session;
    std::uint32_t index = 0;
};
struct GitDropStash {
    WindowId window;
    core::SessionId session;
    std::uint32_t index = 0;
};
// A commit message written by the AI for the staged changes.
struct GitGenerateCommitMessage {
    WindowId window;
    core::SessionId session;
};
struct GitPanelIntent {
    std::variant<GitPanelStage, GitPanelDiscard, GitPanelStashPush, GitPanelOpenFile, GitPanelSwitchRepo,
                 GitPanelReset, GitPanelClearGenerated, GitPanelCommitText, GitPanelSend, GitShowHistory,
                 GitLoadCommitFiles, GitCheckout, GitCreateBranch, GitCreateWorktree, GitDeleteBranch,
                 GitMerge, GitFetch, GitPull, GitPush, GitRevertFileTo, GitCommit, GitApplyStash, GitPopStash,
                 GitDropStash, GitGenerateCommitMessage>
        what;
};
// ---- Requests of the chat panel, the voice dialog and the device panels -----------------------------
// The window's active tab shows the conversation `id` of `session`: the one it watched before is let
// go. One that cannot be sent shows "Chat request not sent: <error>" in the window.
struct ChatOpenConversation {
    WindowId window;
    core::SessionId session;
    std::string id;
};
// The voice dialog's kept speech, already compressed, for transcription; and a transcript to polish for
// the dialog `component`, answered under `request_id`. One that cannot be sent shows "Voice request not
// sent: <error>" in the window.
struct TranscribeSpeech {
    WindowId window;
    core::VoiceInputOptimizationContext context;
    std::vector<std::uint8_t> packed;
};
struct PolishVoiceText {
    WindowId window;
    std::uint64_t component = 0;
    std::string request_id;
    std::string text;
    core::VoiceInputOptimizationContext context;
};
struct VoiceIntent {
    std::variant<TranscribeSpeech, PolishVoiceText> what;
};
// The device panels' requests to a screen server (`server`: none for the local one): simulators by
// their spec, Android devices by serial, emulators by AVD name.
struct BootSimulator {
    std::string spec;
    std::optional<std::string> server;
};
struct ShutDownSimulator {
    std::string spec;
    std::optional<std::string> server;
};
struct CopySimulatorClipboard {
    std::string spec;
};
struct RotateAndroidDevice {
    std::string serial;
};
struct BootAndroidEmulator {
    std::string avd;
};
struct ShutDownAndroidEmulator {
    std::string serial;
};
// A server's screen and device sources listed again.
struct ListDeviceSources {
    std::optional<std::string> server;
};
struct DeviceIntent {
    std::variant<BootSimulator, ShutDownSimulator, CopySimulatorClipboard, RotateAndroidDevice,
                 BootAndroidEmulator, ShutDownAndroidEmulator, ListDeviceSources>
        what;
};
}  // namespace ui_message

using UiMessageVariant = std::variant<
    ui_message::SetThemeMode, ui_message::SetWindowTheme, ui_message::SetTerminalFontSize,
    ui_message::SetTerminalFont, ui_message::SetTerminalTheme, ui_message::SetLanguage,
    ui_message::SetEditorFont, ui_message::SetEditorFontSize, ui_message::SetEditorTabWidth,
    ui_message::SetFont, ui_message::SetMicrophoneDevice, ui_message::NewSessionInWindow,
    ui_message::CloseTab, ui_message::ActivateTab, ui_message::AbortRebaseAndActivateTab,
    ui_message::NewSessionFromTab, ui_message::DetachTabToNewWindow, ui_message::OpenGroupInNewWindow,
    ui_message::MoveTabToWindow, ui_message::MergeTabIntoActiveTab, ui_message::FocusWindow,
    ui_message::CloseWindow, ui_message::SwitchServer, ui_message::ResizeSession,
    ui_message::TerminalStreamStarted, ui_message::TerminalStreamFailed, ui_message::TerminalStreamRetry,
    ui_message::SplitTerminal, ui_message::SelectGroup, ui_message::SelectGroupAndTab,
    ui_message::MoveTabToGroup, ui_message::CreateGroupWithTab, ui_message::RefreshAllWindows,
    ui_message::DeliverWindowValue, ui_message::ShowStatus, ui_message::SendRequest,
    ui_message::SearchPathNames, ui_message::FindFiles, ui_message::ReplaceServers,
    ui_message::OpenServerSettings, ui_message::TransferProgress, ui_message::TransferStreamResult,
    ui_message::StartDownload, ui_message::TypeIntoSession, ui_message::PasteIntoSession,
    ui_message::PasteImageIntoSession, ui_message::UploadDroppedFiles, ui_message::RunTerminalMenuAction,
    ui_message::ToggleMouseInput, ui_message::CloseSession, ui_message::NewDefaultSessionInWindow,
    ui_message::CopySelection, ui_message::SelectCells, ui_message::ScrollSession,
    ui_message::ScrollSessionToLine, ui_message::PaneResized, ui_message::PaneLayoutChanged,
    ui_message::FocusSession, ui_message::ConfirmAgent, ui_message::DismissAttention,
    ui_message::NewSessionFromProfile, ui_message::RenameTab, ui_message::NewSessionInFolder,
    ui_message::SetContentSplit, ui_message::SetContentSplitRatio, ui_message::SwapContentSplitSides,
    ui_message::SetLeftPanelVisible, ui_message::SetChatPanelVisible, ui_message::OpenFileInEditor,
    ui_message::CloseFileEditor, ui_message::HideFileEditor, ui_message::ClearSearchGoto,
    ui_message::ClearDiffEncoding, ui_message::AnalyseDiff, ui_message::StartRebase,
    ui_message::CloseRebaseView, ui_message::RetryConnection, ui_message::NavigateExplorer,
    ui_message::SaveSessionViewState, ui_message::KeepEditorInTab, ui_message::RefetchEditorFile,
    ui_message::SaveEditorFile, ui_message::SetViewDirty, ui_message::AnswerDiskChange,
    ui_message::DiffViewClosed, ui_message::TranslateEditorText, ui_message::StartStagedDownload,
    ui_message::ExplorerIntent, ui_message::RequestFindFiles, ui_message::ClearFindFiles,
    ui_message::SidebarIntent, ui_message::ScreenStreamFrame, ui_message::ScreenStreamCursor,
    ui_message::ScreenStreamClosed, ui_message::ScreenStreamRetry, ui_message::ScreenStreamSubscribeFailed,
    ui_message::GitPanelIntent, ui_message::ScreenStreamIntent, ui_message::RebaseIntent,
    ui_message::ChatOpenConversation, ui_message::VoiceIntent, ui_message::DeviceIntent>;

// The copy, move and destruction of a variant of this many alternatives are defined once, in
// messages.cpp: inline, they cost every translation unit that passes a message seconds of template
// instantiation and inlining.
struct UiMessage : UiMessageVariant {
    using ShowStatus = ui_message::ShowStatus;
    using UiMessageVariant::UiMessageVariant;
    UiMessage() = default;
    UiMessage(const UiMessage& other);
    UiMessage(UiMessage&& other) noexcept(std::is_nothrow_move_constructible_v<UiMessageVariant>);
    UiMessage& operator=(const UiMessage& other);
    UiMessage& operator=(UiMessage&& other) noexcept(std::is_nothrow_move_assignable_v<UiMessageVariant>);
    ~UiMessage();
};

// ---- Messages into the UI thread (AppMessage) ------------------------------------------------------

// The answers of the instance socket's requests.
struct IpcStateSnapshot {
    std::uint64_t windows = 0;
    bool connected = false;
    bool is_local = false;
};
struct IpcOpenAck {
    bool accepted = false;
    std::string reason;  // why it was rejected
};
// One answer back to the instance socket's task; a closed receiver is ignored.
template <class T>
using ReplySender = common::async::Sender<T>;

namespace app_message {
// One client event of the primary connection, with the epoch it was started under.
struct Streaming {
    client::connection::StreamingMessage message;
    std::uint64_t epoch = 0;
};
struct ConnectedToServer {
    std::shared_ptr<ClientConnection> client;
    std::uint64_t epoch = 0;
    std::uint64_t generation = 0;
};
struct ConnectionError {
    std::string error;
    std::uint64_t epoch = 0;
    std::uint64_t generation = 0;
    // The error names what stands in the way and what to do (another program on the local server's
    // port): the window shows it in place of "Could not reach".
    bool named = false;
};
struct Ui {
    UiMessage message;
};
struct TerminalUpdated {
    core::SessionId session_id;
};
struct TerminalRebuilt {
    std::shared_ptr<emulator::Terminal> terminal;
    core::SessionId session_id;
    std::optional<std::uint64_t> top_line;
    std::uint64_t generation = 0;
};
struct IpcQuery {
    ReplySender<IpcStateSnapshot> reply;
};
struct IpcOpenTerminal {
    std::string folder;
    std::optional<std::string> file;
    std::map<std::string, std::string> env;
    ReplySender<IpcOpenAck> reply;
};
struct IpcActivate {
    ReplySender<std::monostate> reply;
};
}  // namespace app_message

using AppMessageVariant =
    std::variant<app_message::Streaming, app_message::ConnectedToServer, app_message::ConnectionError,
                 app_message::Ui, app_message::TerminalUpdated, app_message::TerminalRebuilt,
                 app_message::IpcQuery, app_message::IpcOpenTerminal, app_message::IpcActivate>;

struct AppMessage : AppMessageVariant {
    using Streaming = app_message::Streaming;
    using ConnectedToServer = app_message::ConnectedToServer;
    using ConnectionError = app_message::ConnectionError;
    using Ui = app_message::Ui;
    using TerminalUpdated = app_message::TerminalUpdated;
    using TerminalRebuilt = app_message::TerminalRebuilt;
    using IpcQuery = app_message::IpcQuery;
    using IpcOpenTerminal = app_message::IpcOpenTerminal;
    using IpcActivate = app_message::IpcActivate;
    using AppMessageVariant::AppMessageVariant;
    // Defined in messages.cpp, as UiMessage's are.
    AppMessage() = default;
    AppMessage(const AppMessage& other);
    AppMessage(AppMessage&& other) noexcept(std::is_nothrow_move_constructible_v<AppMessageVariant>);
    AppMessage& operator=(const AppMessage& other);
    AppMessage& operator=(AppMessage&& other) noexcept(std::is_nothrow_move_assignable_v<AppMessageVariant>);
    ~AppMessage();
};

}  // namespace quarn::app::app_state
