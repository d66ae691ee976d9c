#pragma once
// What a new terminal runs and with which environment: the default shell and its login arguments, the
// profiles the server offers (the local shell and one per configured serial port), how a chosen profile
// becomes a launch, and the variables every PTY session receives.

#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/expected.hpp"
#include "core/records/server_lists.hpp"
#include "server/config/types.hpp"
#include "server/session/session_error.hpp"
#include "server/session/shell_integration.hpp"

namespace quarn::server::session {

// The server's version text, as sessions see it in QUARN_VERSION.
std::string_view server_version();

struct ShellLaunchProfile {
    std::string title;
    std::string program;
    std::vector<std::string> args;
};
struct UartLaunchProfile {
    config::UartPortConfig settings;
    std::string title;
};
using LaunchProfile = std::variant<ShellLaunchProfile, UartLaunchProfile>;

// COMSPEC when set, else SHELL; when that is missing or empty, the login shell from the password
// database, else "/bin/sh".
std::string default_shell();
// ["-l"] for zsh and fish (by file name, any letter case), else nothing.
std::vector<std::string> login_shell_args(std::string_view program);
// The configured server name trimmed; nothing when blank.
std::optional<std::string> local_server_name(std::string_view name);

// The one local profile, "default-shell"; logged once when the session manager is made.
std::vector<core::TerminalProfile> discover_local_profiles();

// The local profiles, then "uart:<id>" for every configured port in order.
std::vector<core::TerminalProfile> available_terminal_profiles(
    const std::vector<config::UartPortConfig>& ports, const std::vector<core::TerminalProfile>& local);
quarn::expected<LaunchProfile, SessionError> launch_profile(const std::vector<config::UartPortConfig>& ports,
                                                            const core::TerminalProfile& profile);

// The login environment of a bash session with integration, then the requested variables over it.
EnvMap base_terminal_env(ShellKind kind, const std::string& program, bool integration_active,
                         const EnvMap& requested);
// Enabled variables with a name that is not blank, the name trimmed, the value as it is.
void apply_configured_env_vars(EnvMap& env, const std::vector<config::TerminalEnvVar>& vars);
// QUARN, QUARN_APP, QUARN_VERSION, TERM_PROGRAM, TERM_PROGRAM_VERSION, and ConEmuPID, TERM and COLORTERM
// where no usable value stands (in `env` or the server's own environment).
void apply_quarn_terminal_env(EnvMap& env);

}  // namespace quarn::server::session
