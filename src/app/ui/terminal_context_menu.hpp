#pragma once
// The terminal pane's context menu: its entries, built from the model at every opening, and the
// actions of the entries that act on the model alone. The view handles paste, image paste, closing
// (it asks first) and the mouse-input switch itself.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/app_state/app_state.hpp"
#include "app/widgets/menu/menu_item.hpp"
#include "core/records/session.hpp"

namespace quarn::app::terminal {

using app_state::AppState;
using app_state::WindowId;
using core::SessionId;

// What the menu reads besides the model.
struct TerminalMenuInputs {
    bool clipboard_text = false;   // non-empty text on the clipboard
    bool clipboard_image = false;  // a usable image on the clipboard
    bool mouse_reporting = false;  // the program asked for mouse reports
};

// True when a profile lies anywhere in the tree.
bool has_any_leaf(const std::vector<core::EnvironmentNodeInfo>& tree);
// Profiles become submenus with apply and clear; groups hold their members' entries and are left
// out when no profile lies below them.
std::vector<widgets::MenuEntry> build_env_menu(const std::vector<core::EnvironmentNodeInfo>& tree);

// The session's project configuration folder: its working path joined with ".quarn", with the
// separator of the path's system; none without a working path.
std::optional<std::string> project_config_folder(const core::SessionInfo& info);

std::vector<widgets::MenuEntry> build_terminal_menu(const AppState& state, WindowId window,
                                                    const SessionId& id, const TerminalMenuInputs& inputs);

// Runs an entry that needs only the model; false for the view's own entries and unknown ids.
bool run_terminal_menu_action(AppState& state, WindowId window, const SessionId& id, std::string_view action);

// Every line of the terminal, oldest first: wrapped rows joined, other lines without trailing blanks,
// separated by line feeds.
std::string terminal_all_text(const emulator::Terminal& terminal);

// Starts the session's local screen afresh (same size, type, encoding and interactive modes; history
// and queued output dropped) and asks the server to clear its screen.
void clear_serial_terminal(AppState& state, const SessionId& id);

// The name the close question shows: the title, else the id; without a record the menu's own label.
std::string close_dialog_name(const AppState& state, const SessionId& id);
// Closes the session on the server; without a client the status line reports the connection error.
void confirm_close_session(AppState& state, const SessionId& id);

}  // namespace quarn::app::terminal
