#pragma once
// Small helpers of the application model: session id display, the explorer's parent-folder rule,
// the client-side terminal, and the paths of the per-session UI-state files.

#include <filesystem>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/async/rw_lock.hpp"
#include "core/records/session_id.hpp"
#include "emulator/terminal.hpp"

namespace quarn::app::app_state {

// A session's terminal, shared by its runtime, the views, the parse worker and key encoding.
using TerminalLock = common::async::AsyncRwLock<emulator::Terminal>;
using SharedTerminal = std::shared_ptr<TerminalLock>;

// Scrollback kept by a client-side terminal, in logical lines.
// The server's own limit, so that the history a view can scroll through is all the server keeps.
inline constexpr std::size_t kClientScrollbackLines = emulator::Terminal::default_scrollback_limit;

// The first 8 characters of the session id's text.
std::string short_session_id(const core::SessionId& id);

// Exactly two bytes: an ASCII letter and ':'.
bool is_windows_drive_designator(std::string_view text);

// The folder that holds `path` on a server with Unix paths, or with Windows paths. On Windows the
// parent of a drive root ("C:\") is "/", the drive list.
std::string explorer_parent_folder(std::string_view path, bool windows_paths);
// The paths of `paths` that lie directly in `folder` and are not in `known`, in order.
std::vector<std::string> paths_directly_in(std::span<const std::string> paths, std::string_view folder,
                                           const std::set<std::string>& known, bool windows_paths);

// A client-side emulator: the session's type and encoding, the server's lines of scrollback.
emulator::Terminal new_client_terminal(std::uint16_t rows, std::uint16_t cols, std::string_view terminal_type,
                                       std::optional<std::string_view> encoding);
SharedTerminal share_terminal(emulator::Terminal terminal);
// Puts a terminal into these interactive modes, as the program's own sequences would.
void restore_interactive_modes(emulator::Terminal& terminal, const emulator::InteractiveModes& modes);
// The text of a range of lines (columns inclusive; end_col past the line's end takes all of it):
// soft-wrapped rows join into one line, each line loses its trailing blanks, lines are separated by
// line feeds with none after the last.
std::string terminal_range_text(const emulator::Terminal& terminal, std::size_t start_line, std::size_t start_col,
                                std::size_t end_line, std::size_t end_col);
// Gives a terminal with no keyboard flags these flags over this stack (oldest first).
void restore_kitty_state(emulator::Terminal& terminal, std::uint16_t flags, std::span<const std::uint16_t> stack);

// The home folder of the session-state files: USERPROFILE when set, else HOME; "." when the chosen
// variable is unset or empty (an empty USERPROFILE does not fall back to HOME).
std::filesystem::path session_home_dir();
// The folder name of a server key: the key itself when it matches [A-Za-z0-9._-]{1,128} and is not
// "." or "..", else "id-" and the first 32 hex digits of its SHA-256. A key chosen by a server never
// leaves the sessions folder.
std::string server_key_folder_name(std::string_view server_key);
// <home>/.ostrelterminal/sessions/<folder of server key>
std::filesystem::path session_state_dir(std::string_view server_key);
// session_state_dir(server key) / "<session id>.json"
std::filesystem::path session_state_path(std::string_view server_key, const core::SessionId& session);

}  // namespace quarn::app::app_state
