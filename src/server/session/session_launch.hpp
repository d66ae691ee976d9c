#pragma once
// What a new session runs and how its transport is opened: the launch plan resolved from a creation
// request, the environment a shell starts with, and the PTY or serial line behind the session.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "common/async/async.hpp"
#include "core/json/rules.hpp"
#include "core/records/session.hpp"
#include "server/config/types.hpp"
#include "server/session/session_io.hpp"
#include "server/session/session_manager.hpp"
#include "server/session/shell_integration.hpp"

namespace quarn::server::session {

// The system the server and its local shells run on.
inline constexpr core::SessionTerminalOs kHostOs = core::SessionTerminalOs::Linux;

// The resolved launch of a session; its diagnostic form is the creation log line.
struct LaunchPlan {
    std::string requested_profile;  // "<none>" when no profile was named
    std::string requested_shell;    // "<default>" when no shell was asked for
    std::string title;
    // A shell: its program, the arguments it starts with (integration's, once the environment is
    // prepared) and the arguments of its profile, which a respawn starts from.
    std::string program;
    std::vector<std::string> args;
    std::vector<std::string> profile_args;
    std::optional<core::SessionTerminalOs> terminal_os;
    std::optional<std::string> cwd;
    std::uint64_t env_count = 0;
    // A serial line.
    std::optional<config::UartPortConfig> uart;
};
QUARN_DESCRIBE(LaunchPlan, (requested_profile, requested_shell, title, program, args, profile_args,
                            terminal_os, cwd, env_count, uart))

std::string launch_plan_text(const LaunchPlan& plan);

// The named profile (or its alias), else the shell asked for, else the default profile, else the
// default shell.
Result<LaunchPlan> resolve_launch(const CreateSessionArgs& args,
                                  const std::vector<config::UartPortConfig>& ports,
                                  const std::vector<core::TerminalProfile>& profiles);

// The variables and arguments a shell starts with, and the files its integration leaves behind.
struct ShellEnvironment {
    EnvMap env;
    std::vector<std::string> args;
    std::vector<std::filesystem::path> temp_paths;
    bool integrated = false;
};

// Integration is tried only when `integrate`, its marks carrying the session's `nonce`; the login
// environment may run a login shell, so it is gathered on the blocking pool.
Async<Result<ShellEnvironment>> prepare_shell_environment(
    SessionId id, ShellKind kind, const std::string& program, std::vector<std::string> args, bool integrate,
    const std::optional<std::string>& cwd, const EnvMap& requested,
    const std::vector<config::TerminalEnvVar>& configured, std::string nonce);

Result<SessionIo> open_pty_io(SessionId id, TerminalSize size, const std::string& program,
                              const std::vector<std::string>& args, const EnvMap& env,
                              const std::optional<std::string>& cwd);

// The session's transport, opened for the plan; a shell's plan gets its final arguments and
// environment size.
struct OpenedTransport {
    SessionIo io;
    std::vector<std::filesystem::path> temp_paths;
    bool integrated = false;
    std::string integration_nonce;  // the nonce of the shell's marks, new for each session
};
Async<Result<OpenedTransport>> open_transport(SessionId id, LaunchPlan& plan, const CreateSessionArgs& args,
                                              const std::vector<config::TerminalEnvVar>& configured);

}  // namespace quarn::server::session
