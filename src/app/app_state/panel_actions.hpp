#pragma once
// What the content panel asks of the model: its tab's panes (split, sides, left and chat panels, the
// editor's file), the requests its panes make of the server and a drag out's staged download,
// applied by the UI thread in posting order.

#include "app/app_state/app_state.hpp"
#include "app/app_state/messages.hpp"
#include "core/protocol/file_messages.hpp"

namespace quarn::app::app_state {

UiEvents apply_intent(AppState& state, ui_message::SetContentSplit& m);
UiEvents apply_intent(AppState& state, ui_message::SetContentSplitRatio& m);
UiEvents apply_intent(AppState& state, ui_message::SwapContentSplitSides& m);
UiEvents apply_intent(AppState& state, ui_message::SetLeftPanelVisible& m);
UiEvents apply_intent(AppState& state, ui_message::SetChatPanelVisible& m);
UiEvents apply_intent(AppState& state, ui_message::OpenFileInEditor& m);
UiEvents apply_intent(AppState& state, ui_message::CloseFileEditor& m);
UiEvents apply_intent(AppState& state, ui_message::HideFileEditor& m);
UiEvents apply_intent(AppState& state, ui_message::ClearSearchGoto& m);
UiEvents apply_intent(AppState& state, ui_message::ClearDiffEncoding& m);
UiEvents apply_intent(AppState& state, ui_message::AnalyseDiff& m);
UiEvents apply_intent(AppState& state, ui_message::StartRebase& m);
UiEvents apply_intent(AppState& state, ui_message::CloseRebaseView& m);
UiEvents apply_intent(AppState& state, ui_message::RetryConnection& m);
UiEvents apply_intent(AppState& state, ui_message::NavigateExplorer& m);
UiEvents apply_intent(AppState& state, ui_message::SaveSessionViewState& m);
UiEvents apply_intent(AppState& state, ui_message::KeepEditorInTab& m);
UiEvents apply_intent(AppState& state, ui_message::RefetchEditorFile& m);
// Saves and the files they write over (state/disk_checks.cpp, disk_check.hpp).
UiEvents apply_intent(AppState& state, ui_message::SaveEditorFile& m);
UiEvents apply_intent(AppState& state, ui_message::SetViewDirty& m);
UiEvents apply_intent(AppState& state, ui_message::AnswerDiskChange& m);
UiEvents apply_intent(AppState& state, ui_message::DiffViewClosed& m);
// A file's content answering the reads that saves wait on: each save is written or its question
// raised into `events`. True when one waited on it.
bool answer_disk_checks(AppState& state, WindowId window, TabInfo& tab, const core::protocol::FileContent& m,
                        UiEvents& events);
// Ends the diff view's save in flight with the server's answer; false when `m` is not its answer.
bool finish_diff_save(TabInfo& tab, const core::protocol::SaveFileResult& m);
UiEvents apply_intent(AppState& state, ui_message::TranslateEditorText& m);
UiEvents apply_intent(AppState& state, ui_message::StartStagedDownload& m);
// The explorer's requests and its path clipboard (state/explorer_actions.cpp).
UiEvents apply_intent(AppState& state, ui_message::ExplorerIntent& m);
// The sidebar's tabs, filter, debug start and transfers (state/sidebar_actions.cpp).
UiEvents apply_intent(AppState& state, ui_message::SidebarIntent& m);
// Sends `message`; one that cannot be sent shows "<what> not sent: <error>" in the window.
UiEvents send_request(AppState& state, WindowId window, core::protocol::Message message,
                      std::string_view what);
// The git panel's intents (state/git_panel_actions.cpp).
UiEvents apply_intent(AppState& state, ui_message::GitPanelIntent& m);
// The rebase views' acts on the window's flow (state/rebase/rebase_actions.cpp).
UiEvents apply_intent(AppState& state, ui_message::RebaseIntent& m);
// The chat panel's, the voice dialog's and the device panels' requests (state/chat_actions.cpp,
// state/voice_actions.cpp, state/device_actions.cpp).
UiEvents apply_intent(AppState& state, ui_message::ChatOpenConversation& m);
UiEvents apply_intent(AppState& state, ui_message::VoiceIntent& m);
UiEvents apply_intent(AppState& state, ui_message::DeviceIntent& m);
// The message a device request sends.
core::protocol::Message device_request(ui_message::DeviceIntent m);

// The paths of a finished staged download, taken from the model (none while none is ready).
std::optional<std::vector<std::string>> take_staged_download(AppState& state);

}  // namespace quarn::app::app_state
