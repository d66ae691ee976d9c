#pragma once
// What a session's git operations need of git: the repository checks, the readers of status, history
// and worktrees, and the checks of values that come from clients. Every value that comes from a client
// reaches git behind "--end-of-options", "--" or on standard input and is checked first: revisions may
// not look like options or hold characters git gives meaning to, names must be names git accepts,
// paths are literal pathspecs that stay inside the repository.
// Every function blocks until git has exited; call them from the blocking pool.

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/expected.hpp"
#include "core/records/file_ops.hpp"
#include "core/records/git.hpp"
#include "server/git/tracker.hpp"
#include "server/session/session_error.hpp"

namespace quarn::server::git {

template <class T>
using Result = quarn::expected<T, session::SessionError>;

// The configuration ("-c" value) for a diff of one path: git refreshes that path's index entry alone
// instead of starting threads that each scan a share of the whole index for it.
inline constexpr std::string_view kOnePathDiff = "core.preloadIndex=false";

// The text of the error for a folder outside any work tree.
inline constexpr std::string_view kNotARepository = "Not a git repository";

session::SessionError fs_error(std::string text);
bool is_not_a_repository(const session::SessionError& error);

// Runs `git` with `args` in `dir` through the tracker, standard input closed, both outputs captured.
// With `no_optional_locks` git does not refresh the index while it reads. Fails only when git cannot
// be started (or prints more than the output limit).
quarn::expected<GitOutput, std::string> run(const std::string& dir, const std::vector<std::string>& args,
                                            bool no_optional_locks = false);
// As run(), with `input` written to git's standard input while its output is read.
quarn::expected<GitOutput, std::string> run_with_input(const std::string& dir,
                                                       const std::vector<std::string>& args,
                                                       std::string input, bool no_optional_locks = false);
// The same with the failure to start as a file-system error.
Result<GitOutput> run_checked(const std::string& dir, const std::vector<std::string>& args,
                              bool no_optional_locks = false);
// A file-system error with `prefix` and git's trimmed standard error; without one, the last line of its
// standard output, else its exit status.
session::SessionError git_failure(const GitOutput& output, std::string_view prefix = {});

// Success inside a work tree; "Not a git repository" elsewhere (also inside a .git folder).
Result<void> check_repo(const std::string& dir);
// The work tree's top-level folder.
Result<std::string> repo_root(const std::string& dir);
// Both in one git run: the top-level folder of the work tree `dir` lies in, or "Not a git repository";
// no run while an earlier read's lookup there holds (remembered_top_level).
Result<std::string> checked_repo_root(const std::string& dir);
// The folder a write operation runs in: the client's pinned root as given once it is checked, else the
// top level of the working folder.
Result<std::string> resolve_op_repo_root(const std::string& working_path,
                                         const std::optional<std::string>& pinned_root);
// Git's standard output whatever its exit status; empty when git cannot run.
std::string run_diff_best_effort(const std::string& dir, const std::vector<std::string>& args);
// Runs git with `args` (a subcommand, "--pathspec-from-file=-", "--pathspec-file-nul") and `paths` on
// standard input, each ended by a NUL byte and read as a literal path, never as an option or pattern.
// A failed exit gives git's trimmed standard error.
Result<void> run_git_with_pathspec_stdin(const std::string& dir, const std::vector<std::string>& args,
                                         const std::vector<std::string>& paths);

// A revision a client may name: a ref, a commit id, or either with "~n", "^n" or "@{...}" suffixes.
// Refused: empty, longer than 1024 bytes, a leading "-", control characters, space and the
// characters `: ? * [ \` that git reads as paths, globs or ranges, and "..".
bool is_safe_revision(std::string_view revision);
// The revision, or "Invalid git revision: {revision}".
Result<void> check_revision(std::string_view revision);
// A new branch (or worktree) name: what `git check-ref-format --branch` accepts as it stands (no
// "@{-n}" shorthand), and no leading "-". Else a refusal 'Invalid branch name "{name}": {fault}'.
Result<void> check_branch_name(const std::string& dir, const std::string& name);
// Which of git's rules for branch names `name` breaks, as a clause ("it begins with "-""); a
// general one when none of them explains a refusal.
std::string branch_name_fault(std::string_view name);
// A remote's name or URL: not blank, no leading "-", no control characters. Else "Invalid remote: {}".
Result<void> check_remote(std::string_view remote);

// A client's file path as git should see it, relative to `root` ("/"-separated, leading "./" and
// "." components dropped); nothing for an empty path. Refused when it leaves the repository: an
// absolute path outside `root`, or a ".." component.
quarn::expected<std::optional<std::string>, std::string> repo_relative_path(const std::string& root,
                                                                            std::string_view path);

// The changed files of the work tree and index (staged and unstaged entries, untracked files,
// conflicts, submodules), with paths from the repository's top folder wherever `dir` lies in it. A
// failing status gives none.
Result<std::vector<core::GitChangedFile>> read_working_tree_changed_files(const std::string& dir);
// Its two halves: the status run, and the entries of its output.
Result<GitOutput> run_working_tree_status(const std::string& dir);
std::vector<core::GitChangedFile> working_tree_changed_files(const GitOutput& status);
// The files one commit changed (the first parent's change for a merge); no repository check.
Result<std::vector<core::GitChangedFile>> read_commit_changed_files(const std::string& dir,
                                                                    const std::string& commit);
// The working tree's or one commit's, in a checked repository.
Result<std::vector<core::GitChangedFile>> read_changed_files(const std::string& dir,
                                                             const std::optional<std::string>& commit);

// Up to 100 commits, newest first in topological order, of the revision (the commit, else the branch,
// else HEAD), optionally only those that touch `path`. A repository without commits has none.
Result<std::vector<core::GitCommitInfo>> read_log(const std::string& dir,
                                                  const std::optional<std::string>& path,
                                                  const std::optional<std::string>& commit,
                                                  const std::optional<std::string>& branch);
// The same with the top-level folder of `dir`'s work tree.
Result<std::pair<std::string, std::vector<core::GitCommitInfo>>> read_root_and_log(
    const std::string& dir, const std::optional<std::string>& path, const std::optional<std::string>& commit,
    const std::optional<std::string>& branch);

// Whether `path` is `root` or lies below it, compared component by component (both already resolved).
bool is_within(const std::filesystem::path& path, const std::filesystem::path& root);
// Whether two folder texts name one folder as git prints them: a "\\?\" prefix and backslashes are
// not told apart; letter case is (file names on Linux are case-sensitive).
bool same_path(std::string_view a, std::string_view b);
// Branch reference ("refs/heads/x") -> folder of the linked worktree that has it checked out; the main
// worktree is left out.
quarn::expected<std::map<std::string, std::string>, std::string> parse_worktree_porcelain(
    const std::string& dir);

// The line ranges of `file` (zero-based, end exclusive) that differ from HEAD, for the editor's gutter.
// Nothing for a file new since HEAD. A folder's repository root, once found, is remembered for the process.
Result<std::vector<core::FileDiffRange>> worktree_file_diff_ranges(const std::string& dir,
                                                                   const std::string& file);

// `git commit -m <message>` in `dir`; git's trimmed standard error when it refuses.
Result<void> git_do_commit(const std::string& dir, const std::string& message);

}  // namespace quarn::server::git
