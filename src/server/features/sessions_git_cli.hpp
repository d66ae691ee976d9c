#pragma once
// What a session's git operations need of git: the `git` program run with an argument vector (never
// through a shell) in a given folder, and the few readers built on it. Every value that comes from a
// client reaches git behind "--end-of-options" or "--" and is checked first: revisions may not look
// like options or hold characters git gives meaning to, paths must stay inside the repository.
// Every function blocks until git has exited; call them from the blocking pool.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/expected.hpp"
#include "core/records/file_ops.hpp"
#include "core/records/git.hpp"
#include "server/session/session_error.hpp"
#include "server/session/shell_integration_process.hpp"

namespace quarn::server::features::git {

template <class T>
using Result = quarn::expected<T, session::SessionError>;

// The text of the error for a folder outside any work tree.
inline constexpr std::string_view kNotARepository = "Not a git repository";

// Runs `git` with `args` in `dir`, standard input closed, both outputs captured. Paths come back
// unquoted (core.quotepath off) and git never prompts for credentials. With `no_optional_locks` git
// does not refresh the index while it reads. Fails only when git cannot be started.
quarn::expected<session::ProcessOutput, std::string> run(const std::string& dir,
                                                         const std::vector<std::string>& args,
                                                         bool no_optional_locks = false);
// As run(), with `input` written to git's standard input while its output is read.
quarn::expected<session::ProcessOutput, std::string> run_with_input(const std::string& dir,
                                                                    const std::vector<std::string>& args,
                                                                    std::string input,
                                                                    bool no_optional_locks = false);

// Success inside a work tree; "Not a git repository" elsewhere (also inside a .git folder).
Result<void> check_repo(const std::string& dir);
// The work tree's top-level folder.
Result<std::string> repo_root(const std::string& dir);

// A revision a client may name: a ref, a commit id, or either with "~n", "^n" or "@{...}" suffixes.
// Refused: empty, longer than 1024 bytes, a leading "-", control characters, space and the
// characters `: ? * [ \` that git reads as paths, globs or ranges, and "..".
bool is_safe_revision(std::string_view revision);

// A client's file path as git should see it, relative to `root` ("/"-separated, leading "./" and
// "." components dropped); nothing for an empty path. Refused when it leaves the repository: an
// absolute path outside `root`, or a ".." component.
quarn::expected<std::optional<std::string>, std::string> repo_relative_path(const std::string& root,
                                                                            std::string_view path);

// The changed files of the work tree and index (staged and unstaged entries, untracked files,
// conflicts, submodules), or of one commit.
Result<std::vector<core::GitChangedFile>> read_changed_files(const std::string& dir,
                                                             const std::optional<std::string>& commit);

// Up to 100 commits, newest first in topological order, of the revision (the commit, else the branch,
// else HEAD), optionally only those that touch `path`. A repository without commits has none.
Result<std::vector<core::GitCommitInfo>> read_log(const std::string& dir,
                                                  const std::optional<std::string>& path,
                                                  const std::optional<std::string>& commit,
                                                  const std::optional<std::string>& branch);

// Branch reference ("refs/heads/x") -> folder of the linked worktree that has it checked out; the main
// worktree is left out.
quarn::expected<std::map<std::string, std::string>, std::string> parse_worktree_porcelain(
    const std::string& dir);

// The line ranges of `file` (zero-based, end exclusive) that differ from HEAD, for the editor's gutter.
// Nothing for a file new since HEAD. A folder's repository root, once found, is remembered for the process.
Result<std::vector<core::FileDiffRange>> worktree_file_diff_ranges(const std::string& dir,
                                                                   const std::string& file);

enum class StashOp { Apply, Pop, Drop };
std::string_view stash_op_name(StashOp op);
// `git stash <op> stash@{index}` at the repository root of `dir`; the error text is git's.
quarn::expected<void, std::string> stash(const std::string& dir, std::uint32_t index, StashOp op);

}  // namespace quarn::server::features::git
