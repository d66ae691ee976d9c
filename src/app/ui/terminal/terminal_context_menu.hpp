#pragma once
// The terminal pane's context menu: its entries, built from the model at every opening. The view
// posts the chosen entry as an intent; the model runs it (app_state/terminal_actions.hpp).

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/app_state/app_state.hpp"
#include "app/app_state/terminal_actions.hpp"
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

std::vector<widgets::MenuEntry> build_terminal_menu(const AppState& state, WindowId window,
                                                    const SessionId& id, const TerminalMenuInputs& inputs);

// The name the close question shows: the title, else the id; without a record the menu's own label.
std::string close_dialog_name(const AppState& state, const SessionId& id);

// The entries' model side lives with the model's intents.
using app_state::clear_serial_terminal;
using app_state::confirm_close_session;
using app_state::project_config_folder;
using app_state::run_terminal_menu_action;
using app_state::terminal_all_text;

}  // namespace quarn::app::terminal
