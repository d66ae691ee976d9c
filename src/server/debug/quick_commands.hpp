#pragma once
// Quick commands: the list message of a session, and running one command inside the session's own
// shell. A run writes a small script into the per-user private temporary folder and types a line that
// sources it, so the command runs in the project root, visible in the terminal, and its `cd` and
// exported variables stay in the shell. The POSIX script removes itself at its end.

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "common/async/async.hpp"
#include "core/expected.hpp"
#include "core/protocol/debug_messages.hpp"
#include "core/records/launch.hpp"
#include "core/records/session.hpp"
#include "server/debug/tool_files.hpp"
#include "server/session/session_error.hpp"

namespace quarn::server::debug {

enum class ScriptFlavour { Posix, Batch, PowerShell };

// The flavour for a session's terminal operating system; nothing for a session that is no shell.
std::optional<ScriptFlavour> script_flavour(std::optional<core::SessionTerminalOs> os, bool powershell);
std::string_view script_extension(ScriptFlavour flavour);
// Whether a shell program (a path or a name, ".exe" allowed) is PowerShell.
bool is_powershell_program(std::string_view program);

// The script that enters `root`, sets the command's variables and runs it (and, for the POSIX and
// PowerShell flavours, removes `script_path`).
std::string quick_command_script(ScriptFlavour flavour, std::string_view root,
                                 const core::QuickCommand& command, std::string_view script_path);
// The line typed into the shell to run the script, ending with a carriage return.
std::string quick_command_line(ScriptFlavour flavour, std::string_view script_path);

// The session's QuickCommandListResult: its project root and commands, or the error with its chain.
Async<core::protocol::QuickCommandListResult> command_list(std::shared_ptr<session::SessionManager> manager,
                                                           core::SessionId session);

// Why the command's environment cannot go into a script: a name that is no identifier, a value with a
// NUL byte. Nothing when it can.
std::optional<ChainError> check_command_environment(const core::QuickCommand& command);

// Runs the command named exactly `name` ("Quick command not found" when there is none).
Async<quarn::expected<void, ChainError>> run_command(std::shared_ptr<session::SessionManager> manager,
                                                     core::SessionId session, std::string name);

// Writes the script for `command` and types its line into the session; returns once the line is
// queued for the terminal, not when the command has run.
Async<quarn::expected<void, session::SessionError>> run_quick_command(
    std::shared_ptr<session::SessionManager> manager, core::SessionId session, std::string root,
    core::QuickCommand command);

}  // namespace quarn::server::debug
