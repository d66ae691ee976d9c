#pragma once
// The "shell" tool of the commit-message agent. The model reads diffs that anyone may have written, so
// the tool runs no shell: a command line is split by our own tokenizer into at most four read-only git
// commands (diff, show, log, status, ls-files, rev-parse) joined by "&&" or ";", after an optional
// leading "cd <dir>"; each runs as an argument vector with the repository's own commands switched off,
// in a folder inside the repository, under a time limit that kills the whole process group. Anything
// else is refused with "only read-only git commands may run: {why}".

#include <chrono>
#include <cstddef>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/tool.hpp"

namespace quarn::agent {

// Bytes of each stream kept from a run; the rest is only counted.
inline constexpr std::size_t kShellKeepBytes = 131073;
// Trimmed git output above this is cut to its first 1024 characters and a note.
inline constexpr std::size_t kShellGitOutputLimit = 131072;
inline constexpr std::size_t kShellMaxCommands = 4;

struct ShellLine {
    std::optional<std::string> cd;                   // the leading "cd <dir>"
    std::vector<std::vector<std::string>> commands;  // each git command's words after "git"
    std::vector<bool> and_then;                      // per command after the first: joined by "&&" (else ";")
};

// The line split and checked, or why it is refused (without the common prefix).
quarn::expected<ShellLine, std::string> parse_shell_line(std::string_view command);

// Any word of any segment (split at line feeds, "&", ";", "|"), quotes and a leading path removed, is
// "git" or "git.exe".
bool is_git_command(std::string_view command);

struct ShellToolOptions {
    std::string root;  // the repository's top level; every command runs inside it
    std::string git_program = "git";
    std::map<std::string, std::string> env;  // added to every run (GIT_OPTIONAL_LOCKS=0 is always set)
    // The git arguments (after "git") as they run in `cwd`: the read hardening. The default adds the
    // switches that need no lookup.
    std::function<quarn::expected<std::vector<std::string>, std::string>(const std::vector<std::string>& args,
                                                                         const std::string& cwd)>
        prepare;
};

// The switches of a read that need no look-up: no fsmonitor, hooks or signature checks, and no
// external diff or textconv for the subcommands that diff.
std::vector<std::string> basic_read_arguments(const std::vector<std::string>& args);

class ShellTool : public Tool {
public:
    explicit ShellTool(ShellToolOptions options);
    ToolDefinition definition() const override;
    Async<ToolOutput> execute(core::json::Value arguments) const override;

    // The blocking body of execute, for tests and benchmarks.
    ToolOutput run(std::string_view command, std::optional<std::string> cwd,
                   std::chrono::seconds timeout) const;

private:
    std::shared_ptr<const ShellToolOptions> options_;
};

}  // namespace quarn::agent
