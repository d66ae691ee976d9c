#pragma once
// What the terminal pane asks of the model: its intents (keys, pastes, drops, selection, scrolling,
// resizes, menu entries), applied by the UI thread in posting order, and the model's side of the
// pane's context menu.

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/app_state/app_state.hpp"
#include "app/app_state/messages.hpp"
#include "app/app_state/paste_image.hpp"

namespace quarn::app::app_state {

// Where a pasted clipboard image comes from: the window system's clipboard once start-up installed
// its reader; none before (or in headless tests), so that nothing is pasted.
std::function<std::optional<RgbaImage>()>& clipboard_image_reader();

// ---- The pane's intents ------------------------------------------------------------------------------
UiEvents apply_intent(AppState& state, ui_message::TypeIntoSession& m);
UiEvents apply_intent(AppState& state, ui_message::PasteIntoSession& m);
UiEvents apply_intent(AppState& state, ui_message::PasteImageIntoSession& m);
UiEvents apply_intent(AppState& state, ui_message::UploadDroppedFiles& m);
UiEvents apply_intent(AppState& state, ui_message::RunTerminalMenuAction& m);
UiEvents apply_intent(AppState& state, ui_message::ToggleMouseInput& m);
UiEvents apply_intent(AppState& state, ui_message::CloseSession& m);
UiEvents apply_intent(AppState& state, ui_message::NewDefaultSessionInWindow& m);
UiEvents apply_intent(AppState& state, ui_message::CopySelection& m);
UiEvents apply_intent(AppState& state, ui_message::SelectCells& m);
UiEvents apply_intent(AppState& state, ui_message::ScrollSession& m);
UiEvents apply_intent(AppState& state, ui_message::ScrollSessionToLine& m);
UiEvents apply_intent(AppState& state, ui_message::PaneResized& m);
UiEvents apply_intent(AppState& state, ui_message::PaneLayoutChanged& m);
UiEvents apply_intent(AppState& state, ui_message::FocusSession& m);
UiEvents apply_intent(AppState& state, ui_message::ConfirmAgent& m);
UiEvents apply_intent(AppState& state, ui_message::DismissAttention& m);

// ---- The context menu's model side -------------------------------------------------------------------

// The known applications of the session's server; none when the server listed none.
const std::vector<core::KnownAppInfo>* known_apps_of(const AppState& state, const core::SessionInfo* info);

// The session's project configuration folder: its working path joined with ".quarn", with the
// separator of the path's system; none without a working path.
std::optional<std::string> project_config_folder(const core::SessionInfo& info);

// Runs an entry that needs only the model; false for the view's own entries and unknown ids.
bool run_terminal_menu_action(AppState& state, WindowId window, const SessionId& id, std::string_view action);

// Every line of the terminal, oldest first: wrapped rows joined, other lines without trailing blanks,
// separated by line feeds.
std::string terminal_all_text(const emulator::Terminal& terminal);

// Starts the session's local screen afresh (same size, type, encoding and interactive modes; history
// and queued output dropped) and asks the server to clear its screen.
void clear_serial_terminal(AppState& state, const SessionId& id);

// Closes the session on the server; without a client the status line reports the connection error.
void confirm_close_session(AppState& state, const SessionId& id);

}  // namespace quarn::app::app_state
