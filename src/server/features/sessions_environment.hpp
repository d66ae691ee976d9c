#pragma once
// Environment profiles applied to a running shell: the profile's variables go into a small script in
// the per-user private folder, and the command that runs (and deletes) it is typed into the session.

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "common/async/async.hpp"
#include "core/protocol/session_messages.hpp"
#include "server/config/types.hpp"
#include "server/features/sessions.hpp"
#include "server/session/session_manager.hpp"

namespace quarn::server::features {

enum class EnvironmentScriptKind { Sh, PowerShell, Batch };

std::string_view environment_script_extension(EnvironmentScriptKind kind);

// The script that exports (enabled) or unsets the variables in their configured order; names are
// reduced to ASCII letters, digits and "_" (the full name in PowerShell's unset line). sh and ps1
// scripts delete themselves at their end.
std::string environment_script(EnvironmentScriptKind kind,
                               const std::vector<config::EnvironmentVariable>& variables, bool enabled,
                               const std::filesystem::path& script);

// The command line typed into the session to run the script, ending in one carriage return.
std::string environment_command(EnvironmentScriptKind kind, const std::filesystem::path& script);

// Looks the profile up in a fresh configuration snapshot, writes its script (created with its final
// mode 0700 in the private folder) and types the command into the session.
Async<session::Result<void>> apply_environment(session::SessionManager& manager, core::SessionId id,
                                               std::string environment_id, bool enabled);

namespace detail {
// The ApplyEnvironment request: access check, apply_environment, ApplyEnvironmentResult.
Async<HandlerResult> handle_apply_environment(SessionConnection& connection,
                                              core::protocol::ApplyEnvironment request);
}  // namespace detail

}  // namespace quarn::server::features
