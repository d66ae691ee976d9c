#pragma once
// Shell integration: interactive zsh, bash and fish sessions report their working folder (OSC 7) and
// the start and end of every command line (OSC 133 C and D) in their own output. The user's start-up
// files are never changed: each session gets small start-up scripts in the per-user private
// temporary folder, and the shell is started so that it reads them after the user's own files.
//
// Also here: the login environment of bash. bash started with its own rc file is not a login shell,
// so the login files are run once in a separate `bash --login` whose environment is handed to the
// session.

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/async/async.hpp"
#include "common/shell_quote.hpp"
#include "core/expected.hpp"
#include "core/records/session_id.hpp"
#include "server/session/session_error.hpp"

namespace quarn::server::session {

enum class ShellKind { Zsh, Bash, Fish, Other };

// From the program's file name (the whole text when it has none), lower-cased in ASCII.
ShellKind shell_kind_for_program(std::string_view program);

struct ShellIntegration {
    // Files first, then their folder; deleted when the session ends (remove_integration_files).
    std::vector<std::filesystem::path> cleanup_paths;
    // Set in the shell's environment over every other source except the terminal's own variables.
    std::vector<std::pair<std::string, std::string>> env;
    // When present, replaces the shell's argument list.
    std::optional<std::vector<std::string>> args;
};

// The per-user private temporary folder, $XDG_RUNTIME_DIR/quarn or else ~/.ostrelterminal/tmp,
// created 0700 when missing. Refused when it is not a directory of this user (a link, say); a looser
// mode is tightened to 0700.
quarn::expected<std::filesystem::path, std::string> private_temp_dir();

// "{dir}/quarn-shell-{kind}-{session}-{nanos}.{extension}".
std::filesystem::path integration_temp_path(const std::filesystem::path& dir, const core::SessionId& session,
                                            std::string_view kind, std::string_view extension);

// For use between single quotes in sh, bash and zsh: every ' becomes '\''.
using common::shell_single_quote;
// For use between single quotes in fish: \ becomes \\, then ' becomes \'.
std::string fish_single_quote(std::string_view text);
// Percent-encodes every byte outside A-Z a-z 0-9 . ~ _ - (and /, when `keep_slash`), upper-case hex.
std::string percent_encode(std::string_view text, bool keep_slash);

// The command at the end of an rc script that reports the folder before the first prompt: the
// requested folder when there is one, else $PWD.
std::string initial_osc7_expr(ShellKind kind, const std::optional<std::string>& cwd);

// A session's secret for its shell's marks: 32 random lower-case hexadecimal digits. Every mark the
// scripts write carries it (";nonce=..."); a mark without it is text some program printed.
std::string new_integration_nonce();
bool is_integration_nonce(std::string_view nonce);

// Writes the start-up scripts of a session, with the session's `nonce` (new_integration_nonce). Nothing
// (start the shell unchanged) for `Other`, when `env` holds QUARN_SHELL_INTEGRATION=0, and for bash
// started with --rcfile, --init-file, --norc or -c. `env` is the environment requested for the session
// (empty on a respawn).
quarn::expected<std::optional<ShellIntegration>, SessionError> prepare_integration(
    const core::SessionId& session, ShellKind kind, const std::vector<std::string>& args,
    const std::optional<std::string>& cwd, const std::map<std::string, std::string>& env,
    std::string_view nonce);

// Creates the file with mode 0600 (never an existing file or a link) and writes it whole.
quarn::expected<void, SessionError> write_script(const std::filesystem::path& path,
                                                 std::string_view contents);

// Deletes the paths in order; missing ones are skipped, other failures logged.
void remove_integration_files(const std::vector<std::filesystem::path>& paths);

// The 17-byte marker that the login shell prints before its environment.
inline constexpr std::string_view kLoginEnvironmentMarker = "\x1eQUARN_LOGIN_ENV\x1f";
inline constexpr std::chrono::milliseconds kLoginEnvironmentTimeout{5000};

// Runs `program --login -c "printf <marker> && env -0"` with `env` added to the server's
// environment and returns the variables it prints. Empty when the shell cannot be started, fails,
// prints no marker or does not finish within `timeout` (its whole process group is then killed).
// Blocks the calling thread: call it from the blocking pool, or use the awaitable form.
std::map<std::string, std::string> bash_login_environment(
    const std::string& program, const std::map<std::string, std::string>& env,
    std::chrono::milliseconds timeout = kLoginEnvironmentTimeout);
// The same on the current runtime's blocking pool, so that no runtime worker waits for the shell.
Async<std::map<std::string, std::string>> bash_login_environment_async(
    std::string program, std::map<std::string, std::string> env,
    std::chrono::milliseconds timeout = kLoginEnvironmentTimeout);

// The variables after the first marker of a login shell's output: NUL-separated NAME=value entries
// with valid names and UTF-8 text, without the shell's own bookkeeping variables (PWD, SHLVL, _...).
std::map<std::string, std::string> parse_login_environment(std::string_view output);

}  // namespace quarn::server::session
