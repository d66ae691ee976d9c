#pragma once
// A project's tool files, ".quarn/launch.json" (launch configurations) and ".quarn/commands.json"
// (quick commands), both in the ".quarn" folder at the project root: the top of the git work tree that
// holds the session's folder, or that folder itself outside a work tree. Both files are read afresh on
// every request.
//
// The parsers are pure and strict: a key given twice (also through its alias), a value of the wrong
// type and text after the document are errors. The loaders find the session's project root and read
// the files on the blocking pool.

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/async/async.hpp"
#include "core/expected.hpp"
#include "core/records/launch.hpp"
#include "core/records/session_id.hpp"
#include "server/debug/error.hpp"

namespace quarn::server::session {
class SessionManager;
}

namespace quarn::server::debug {

inline constexpr std::string_view kToolFolder = ".quarn";
inline constexpr std::string_view kLaunchFile = "launch.json";
inline constexpr std::string_view kCommandFile = "commands.json";
// The operating system whose quick commands this server lists.
inline constexpr std::string_view kServerOs = "linux";
// The cause behind "Failed to parse " when a command file is JSON of neither accepted form.
inline constexpr std::string_view kNoCommandFileForm =
    "data did not match any variant of untagged enum CommandFile";

// ---- launch file ------------------------------------------------------------------------------------

// The launch list of a launch file: the "launch" entries, then the "configurations" entries, in file
// order, without those whose name is blank. The error is the JSON reader's message with line and column.
quarn::expected<std::vector<core::DebugLaunchConfig>, std::string> parse_launch_file(std::string_view text);

// The keys of a top-level object as a bracketed list of quoted strings ("[]" for any other value);
// nothing when the text is not JSON. For the log only.
std::optional<std::string> top_level_keys(std::string_view text);

// ---- command file -----------------------------------------------------------------------------------

enum class CommandOs { Any, Windows, Linux, Macos };

struct CommandEntry {
    core::QuickCommand command;
    CommandOs os = CommandOs::Any;
};

// The entries of a command file, a bare array of entries or an object whose "commands" (alias
// "quickCommands") holds them. Text that is not JSON gives the reader's message; JSON of neither form
// gives kNoCommandFileForm.
quarn::expected<std::vector<CommandEntry>, std::string> parse_command_file(std::string_view text);

// The first entry that is not valid, as the cause of "Invalid {path}": a blank name, a blank command,
// or a name (compared exactly) that an earlier entry has. Nothing when all are valid.
std::optional<std::string> check_command_entries(const std::vector<CommandEntry>& entries);

// The commands for the operating system named "windows", "linux" or "macos" (entries without a
// restriction always), in file order.
std::vector<core::QuickCommand> filter_commands_for_os(std::vector<CommandEntry> entries,
                                                       std::string_view os = kServerOs);

// ---- workspace variables ----------------------------------------------------------------------------

// Every "${workspaceFolder}", then "${workspaceRoot}", then "${workspace_folder}" replaced by
// `workspace`; no other syntax, no escaping.
std::string expand_workspace_vars(std::string_view text, std::string_view workspace);
// The same for a line that a shell runs, so that no character of the folder's name acts as shell syntax:
// a folder name of letters, digits and "/._-+,:@%=" goes in as it is; any other becomes one literal word,
// quoted for where it stands (outside quotes, in single or double quotes, within "$(...)" or backquotes).
// A placeholder in a comment stays as it is.
std::string expand_workspace_vars_in_shell_line(std::string_view line, std::string_view workspace);

// ---- loaders ----------------------------------------------------------------------------------------

// The top of the git work tree holding `folder`; nothing outside a work tree or when git fails (logged).
Async<std::optional<std::string>> repo_root_for_workspace(std::string folder);
// The same lookup without logging.
Async<std::optional<std::string>> git_root(std::string folder);
// git_root on the calling thread (it waits for git).
std::optional<std::string> git_root_blocking(const std::string& folder);

// A tool file is never larger than this: a bigger one is refused unread.
inline constexpr std::size_t kMaxToolFileSize = std::size_t{1} << 20;

// A tool file read whole on the calling thread: its text, or why not. Only a regular file is read, never
// a FIFO or a device, and never more than kMaxToolFileSize bytes.
struct ToolFileText {
    enum class Status {
        Read,
        Missing,
        Refused,   // not a regular file, or a link that leaves the folder it is read beneath
        TooLarge,  // more than kMaxToolFileSize bytes
        Failed,    // the system's error, or not UTF-8
    };
    Status status = Status::Read;
    std::string text;
    std::string error;  // Refused and Failed: why
};
// `relative` (".quarn/launch.json") beneath the folder `base`: a symbolic link on the way may not lead
// out of `base`.
ToolFileText read_tool_file(const std::string& base, std::string_view relative);
// The rest of an open file, with the same checks.
ToolFileText read_tool_file(int fd);
// The error for a file that was neither read nor missing: "{path} is larger than 1 MiB", else
// "Failed to read {path}" with the reason beneath it.
ChainError tool_file_error(const std::string& path, const ToolFileText& file);

struct LaunchList {
    std::string root;
    std::vector<core::DebugLaunchConfig> launches;
};
// The launch list of the session's project, looked for from the folder its explorer views (else its
// working folder). A missing or unreadable file is an empty list.
Async<quarn::expected<LaunchList, ChainError>> load_launches(std::shared_ptr<session::SessionManager> manager,
                                                             core::SessionId session);

struct CommandPaths {
    std::string root;
    std::string file;  // the command file, which need not exist
};
// Where the session's command file is, looked for from the session's working folder.
Async<quarn::expected<CommandPaths, ChainError>> command_paths(
    std::shared_ptr<session::SessionManager> manager, core::SessionId session);

struct CommandList {
    std::string root;
    std::vector<core::QuickCommand> commands;
};
// The session's quick commands for this server's operating system; a missing file is an empty list.
Async<quarn::expected<CommandList, ChainError>> load_commands(
    std::shared_ptr<session::SessionManager> manager, core::SessionId session);

}  // namespace quarn::server::debug
