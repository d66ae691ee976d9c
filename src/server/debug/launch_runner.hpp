#pragma once
// Running one launch configuration of a project for a terminal session: workspace variables expanded,
// the working folder resolved, the pre-tasks run through `sh -lc`, then the debug adapter or the program
// itself (from its argument list, no shell). Every line of output, every exit line and the end of the run
// go to every primary client. Nothing stops a launch: it ends when its last child ends.

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/expected.hpp"
#include "core/records/launch.hpp"
#include "core/records/session_id.hpp"
#include "server/debug/dap_session.hpp"
#include "server/debug/error.hpp"

namespace quarn::server::session {
class SessionManager;
}

namespace quarn::server::debug {

// A configuration for a debug adapter: a type or request that is not blank, an adapter (even empty) or
// a debug server port.
bool is_dap_config(const core::DebugLaunchConfig& config);

// What runs directly: the command, else the runtime with its arguments and the program, else the program;
// the first that is not blank, with the arguments.
std::optional<std::pair<std::string, std::vector<std::string>>> launch_command(
    const core::DebugLaunchConfig& config);

// The one-line description of a configuration in logs and refusal texts.
std::string launch_summary(const core::DebugLaunchConfig& config);

// The configuration with "${workspaceFolder}" and its two other names replaced by `root` in every value
// the runner uses (not in names, types or keys).
core::DebugLaunchConfig expand_launch_config(core::DebugLaunchConfig config, const std::string& root);

// `cwd` when absolute, else joined onto the root; the root without one.
std::string launch_working_folder(const core::DebugLaunchConfig& config, const std::string& root);

// Whether the configuration's adapter is CodeLLDB: type "lldb" (any case, blanks around), or an adapter
// naming lldb.
bool selects_codelldb(const core::DebugLaunchConfig& config);

// Loads the session's launch list, picks the configuration named `name` and starts its run as a detached
// task. Refused: "Launch configuration not found", "Launch command is empty and no DAP/preTask fields
// were provided"; a launch file that cannot be loaded gives its error.
Async<quarn::expected<void, ChainError>> start_launch(std::shared_ptr<session::SessionManager> manager,
                                                      Broadcast broadcast, core::SessionId session,
                                                      std::string name);

// The whole run of one configuration.
Async<void> run_launch_task(core::SessionId session, std::string root, core::DebugLaunchConfig config,
                            Broadcast broadcast);

}  // namespace quarn::server::debug
