#pragma once
// What session creation and respawn need of shell integration: the kind of shell a program is, the
// preparation that may add start-up scripts, variables and arguments to a shell, and the captured login
// environment of bash. The start-up scripts themselves are not installed by this build yet:
// `prepare_integration` reports no integration, so every shell starts unchanged.

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/expected.hpp"
#include "core/records/session_id.hpp"
#include "server/session/session_error.hpp"

namespace quarn::server::session {

using EnvMap = std::map<std::string, std::string>;

enum class ShellKind { Zsh, Bash, Fish, Other };

// By the program's file name, lower-cased in ASCII: "zsh", "bash", "fish", else Other.
ShellKind shell_kind_for_program(std::string_view program);

// The file-name part of a program path (the whole text when it has none), lower-cased in ASCII.
std::string program_file_name_lower(std::string_view program);

struct ShellIntegration {
    std::vector<std::filesystem::path> cleanup_paths;      // deleted when the session ends
    std::vector<std::pair<std::string, std::string>> env;  // set over every other source
    std::optional<std::vector<std::string>> args;          // replaces the argument list
};

quarn::expected<std::optional<ShellIntegration>, SessionError> prepare_integration(
    const core::SessionId& session, ShellKind kind, const std::vector<std::string>& args,
    const std::optional<std::string>& cwd, const EnvMap& env);

// The variables a login bash would have; empty when they cannot be read.
EnvMap bash_login_environment(const std::string& program, const EnvMap& env);

// For use between single quotes in sh, bash and zsh: every ' becomes '\''.
std::string shell_single_quote(std::string_view text);

}  // namespace quarn::server::session
