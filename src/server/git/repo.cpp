/*
 * Runs git for the rest of the server and turns its output into records or session errors. The run
 * helpers hand back a non-zero exit as a normal result, and the functions built on them decide
 * what it means. Reads first settle the repository root, then check client revisions and paths,
 * run git and pass the text to the parsers. Client text is checked before it reaches a command
 * line, and "--end-of-options", "--" or a literal pathspec keeps git from reading it as anything
 * else. The state held here is a table of found roots, guarded by a mutex.
 */
#include "server/git/repo.hpp"

#include <fmt/ranges.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <filesystem>
#include <future>
#include <mutex>
#include <unordered_map>

#include "common/unicode_trim.hpp"
#include "core/utf8.hpp"
#include "server/git/filter_lookup.hpp"
#include "server/git/parse.hpp"

namespace quarn::server::git {

using session::SessionError;

SessionError fs_error(std::string text) {
    return SessionError::file_system_error(std::move(text));
}

// Compares the whole text, so it recognises only errors that carry kNotARepository unchanged.
// Adding a prefix to that message on the way up would make this return false.
bool is_not_a_repository(const SessionError& error) {
    return error.kind == SessionError::Kind::FileSystemError && error.detail == kNotARepository;
}

// The error side holds only a run that gave no output at all; a non-zero exit is a value, so
// callers test success(). With GIT_OPTIONAL_LOCKS=0 a read such as status skips refreshing the
// index on disk, and so does not hold the lock a concurrent write needs.
quarn::expected<GitOutput, std::string> run(const std::string& dir, const std::vector<std::string>& args,
                                            bool no_optional_locks) {
    auto command = git_command();
    command.args(args).current_dir(dir);
    if (no_optional_locks) command.env("GIT_OPTIONAL_LOCKS", "0");
    return command.output();
}

quarn::expected<GitOutput, std::string> run_with_input(const std::string& dir,
                                                       const std::vector<std::string>& args,
                                                       std::string input, bool no_optional_locks) {
    auto command = git_command();
    command.args(args).current_dir(dir).input(std::move(input));
    if (no_optional_locks) command.env("GIT_OPTIONAL_LOCKS", "0");
    return command.output();
}

// Only the error type changes compared with run: a non-zero exit still comes back as a value, and
// callers must test success() before they use the output.
Result<GitOutput> run_checked(const std::string& dir, const std::vector<std::string>& args,
                              bool no_optional_locks) {
    auto output = run(dir, args, no_optional_locks);
    if (!output) return quarn::unexpected(fs_error(output.error()));
    return std::move(*output);
}

// The reason is the first of these that is not empty: standard error, the last line of standard
// output, the exit status. The prefix goes in front of whichever is used.
SessionError git_failure(const GitOutput& output, std::string_view prefix) {
    std::string reason = trimmed(output.err);
    if (reason.empty()) {
        // Some refusals go to standard output alone, their summary last ("no changes added to commit").
        const std::string out = trimmed(output.out);
        // Without a newline find_last_of gives npos, and npos + 1 wraps to 0, so the whole text is
        // kept. "a\nb" gives "b".
        reason = out.substr(out.find_last_of('\n') + 1);
    }
    if (reason.empty())
        reason =
            output.exit_code ? fmt::format("git exited with status {}", *output.exit_code) : "git failed";
    return fs_error(std::string(prefix) + reason);
}

// Inside a .git folder git exits with success but prints "false", so both the exit and the text
// are tested.
Result<void> check_repo(const std::string& dir) {
    auto output = run_checked(dir, {"rev-parse", "--is-inside-work-tree"});
    if (!output) return quarn::unexpected(output.error());
    if (!output->success() || common::trim_ascii_whitespace(output->out) != "true")
        return quarn::unexpected(fs_error(std::string(kNotARepository)));
    return {};
}

Result<std::string> repo_root(const std::string& dir) {
    auto output = run_checked(dir, {"rev-parse", "--show-toplevel"});
    if (!output) return quarn::unexpected(output.error());
    if (!output->success()) return quarn::unexpected(fs_error(std::string(kNotARepository)));
    return trimmed(output->out);
}

// Answers check_repo and repo_root in one run. git prints the answers in the order of the options,
// so the first line must be "true" and the second is the root: "true\n/srv/app\n" gives
// "/srv/app".
Result<std::string> checked_repo_root(const std::string& dir) {
    // What an earlier read here found holds while nothing it depends on has changed.
    if (auto top = remembered_top_level(dir)) return std::move(*top);
    // A folder inside .git is no work tree: "false" first, then --show-toplevel fails.
    auto output = run_checked(dir, {"rev-parse", "--is-inside-work-tree", "--show-toplevel"});
    if (!output) return quarn::unexpected(output.error());
    const auto lines = split(output->out, '\n');
    if (!output->success() || lines.size() < 2 || lines[0] != "true")
        return quarn::unexpected(fs_error(std::string(kNotARepository)));
    return trimmed(lines[1]);
}

// A pinned root wins and working_path is then not looked at. It is returned as given, checked to
// lie in a work tree but not replaced by that tree's top level.
Result<std::string> resolve_op_repo_root(const std::string& working_path,
                                         const std::optional<std::string>& pinned_root) {
    if (pinned_root) {
        if (auto repo = check_repo(*pinned_root); !repo) return quarn::unexpected(repo.error());
        return *pinned_root;
    }
    return checked_repo_root(working_path);
}

// A run that exits with a failure still gives what it printed, and one that could not start gives
// an empty string. An empty result therefore does not prove that there is no difference.
std::string run_diff_best_effort(const std::string& dir, const std::vector<std::string>& args) {
    auto output = run(dir, args);
    return output ? std::move(output->out) : std::string();
}

// The paths go through standard input, so a long list cannot exceed the limit on command line
// length. `args` must itself hold the options that make git read NUL-separated pathspecs from
// there; they are not added here.
Result<void> run_git_with_pathspec_stdin(const std::string& dir, const std::vector<std::string>& args,
                                         const std::vector<std::string>& paths) {
    // Each path ends with a NUL, the one byte a path cannot hold, so spaces and newlines in names
    // need no quoting.
    std::string input;
    for (const auto& path : paths) {
        input += path;
        input += '\0';
    }
    auto command = git_command();
    // Literal: a client's "*.c" names the file of that name, not every C file.
    command.arg("--literal-pathspecs").args(args).current_dir(dir).input(std::move(input));
    auto output = command.output();
    if (!output) return quarn::unexpected(fs_error(output.error()));
    if (!output->success()) {
        spdlog::info("[git] command failed in {}: [\"{}\"] stderr={} stdout={}", dir,
                     fmt::join(args, "\", \""), trimmed(output->err), trimmed(output->out));
        return quarn::unexpected(git_failure(*output));
    }
    return {};
}

// Accepts a single revision, not a range or a path in a tree: "HEAD~2" and "main^" pass,
// "main..dev" and "HEAD:a.c" do not. A leading "-" would read as an option. Bytes are compared
// unsigned, so the bytes of non-ASCII names are not mistaken for control characters.
bool is_safe_revision(std::string_view revision) {
    if (revision.empty() || revision.size() > 1024 || revision.front() == '-') return false;
    if (revision.find("..") != std::string_view::npos) return false;
    for (const unsigned char c : revision) {
        if (c < 0x20 || c == 0x7f || c == ' ' || c == ':' || c == '?' || c == '*' || c == '[' || c == '\\')
            return false;
    }
    return true;
}

Result<void> check_revision(std::string_view revision) {
    if (!is_safe_revision(revision))
        return quarn::unexpected(fs_error("Invalid git revision: " + std::string(revision)));
    return {};
}

// Finds words for a refusal and does not decide one: it returns text for a good name too, so call
// it only after check_branch_name has refused. The first fault found is reported, and the last
// sentence covers rules of git's that are not tested here.
std::string branch_name_fault(std::string_view name) {
    if (name.empty()) return "it is empty";
    if (name.front() == '-') return "it begins with \"-\"";
    if (name.size() > 1024) return "it is longer than 1024 bytes";
    for (const unsigned char c : name) {
        if (c < 0x20 || c == 0x7f) return "it holds a control character";
        if (c == ' ') return "it holds a space";
        if (std::string_view("~^:?*[\\").find(static_cast<char>(c)) != std::string_view::npos)
            return fmt::format("it holds \"{}\"", static_cast<char>(c));
    }
    for (const std::string_view bad : {"..", "@{"}) {
        if (name.find(bad) != std::string_view::npos) return fmt::format("it holds \"{}\"", bad);
    }
    if (name == "HEAD") return "\"HEAD\" is reserved";
    if (name.front() == '/' || name.back() == '/' || name.find("//") != std::string_view::npos)
        return "it has an empty part between slashes";
    if (name.back() == '.') return "it ends with \".\"";
    // git applies these two rules to every part, not just the whole name: "feature/.tmp" and
    // "a.lock/b" are both refused.
    for (const auto part : split(name, '/')) {
        if (part.starts_with('.')) return "a part of it begins with \".\"";
        if (part.ends_with(".lock")) return "a part of it ends with \".lock\"";
    }
    return "git does not take it as a branch name";
}

Result<void> check_branch_name(const std::string& dir, const std::string& name) {
    const auto refused = [&] {
        return quarn::unexpected(SessionError::refused_input(
            fmt::format("Invalid branch name \"{}\": {}", name, branch_name_fault(name))));
    };
    // These cases are settled without starting git; a name beginning with "-" must not reach the
    // command line, where it would read as an option.
    if (name.empty() || name.front() == '-' || name.size() > 1024) return refused();
    auto output = run_checked(dir, {"check-ref-format", "--branch", name});
    if (!output) return quarn::unexpected(output.error());
    // "--branch" also expands "@{-1}" to the branch it names: only a name that stays itself is one.
    if (!output->success() || trimmed(output->out) != name) return refused();
    return {};
}

// A remote may be a name or a URL, so little else is restricted. The emptiness test comes first
// because front() needs at least one character.
Result<void> check_remote(std::string_view remote) {
    bool control = false;
    for (const unsigned char c : remote)
        control = control || c < 0x20 || c == 0x7f;
    if (common::trim_ascii_whitespace(remote).empty() || remote.front() == '-' || control)
        return quarn::unexpected(fs_error("Invalid remote: " + std::string(remote)));
    return {};
}

// Gives the path relative to the root with "/" between parts, nothing when the path is empty or
// names the root itself, and an error when it leads outside. The work is on the text alone: the
// file need not exist and symbolic links are not followed.
quarn::expected<std::optional<std::string>, std::string> repo_relative_path(const std::string& root,
                                                                            std::string_view path) {
    std::string text(common::trim_ascii_whitespace(path));
    if (text.empty()) return std::optional<std::string>{};
    if (text.find('\0') != std::string::npos) return quarn::unexpected(std::string("Invalid path"));
    for (auto& c : text)
        if (c == '\\') c = '/';
    // An absolute path is normalized before it is compared. With root "/repo", "/repo/src/../a.c"
    // becomes "a.c", while "/repository/a.c" becomes "../repository/a.c" and is refused. The root
    // itself becomes ".", which the loop below drops.
    if (text.front() == '/') {
        const auto absolute = std::filesystem::path(text).lexically_normal();
        const auto base = std::filesystem::path(root).lexically_normal();
        const auto relative = absolute.lexically_relative(base);
        if (relative.empty() || relative.begin()->string() == "..")
            return quarn::unexpected("Path is outside the repository: " + text);
        text = relative.generic_string();
    }
    std::string out;
    // Empty and "." parts vanish, so "src//./a.c" becomes "src/a.c". In a relative path ".." is
    // refused, not resolved, even where it would stay inside, as in "a/../b".
    for (auto part : split(text, '/')) {
        if (part.empty() || part == ".") continue;
        if (part == "..") return quarn::unexpected("Path is outside the repository: " + std::string(path));
        if (!out.empty()) out += '/';
        out += part;
    }
    if (out.empty()) return std::optional<std::string>{};
    return std::optional<std::string>(std::move(out));
}

// "-z" ends entries with NUL and leaves paths unquoted, and "-uall" lists the files within an
// untracked folder instead of the folder alone.
Result<GitOutput> run_working_tree_status(const std::string& dir) {
    // One status gives the entries and the submodules' states; it takes no index lock. Paths are the
    // repository's whatever folder it runs in.
    spdlog::trace("[git_changed_files] git status --porcelain=v2 -z -uall --ignore-submodules=none");
    return run_checked(dir,
                       {"-c", "status.relativePaths=false", "status", "--porcelain=v2", "-z", "-uall",
                        "--ignore-submodules=none"},
                       true);
}

// A failed status is logged and gives an empty list, the same as a clean tree; to tell them apart,
// test status.success() before calling this.
std::vector<core::GitChangedFile> working_tree_changed_files(const GitOutput& status) {
    if (!status.success()) {
        spdlog::warn("[git_changed_files] git status failed: {}", trimmed(status.err));
        return {};
    }
    return parse_status_v2(status.out);
}

Result<std::vector<core::GitChangedFile>> read_working_tree_changed_files(const std::string& dir) {
    auto status = run_working_tree_status(dir);
    if (!status) return quarn::unexpected(status.error());
    return working_tree_changed_files(*status);
}

// The check comes first because a status refused outside a repository would otherwise end as an
// empty list instead of kNotARepository.
Result<std::vector<core::GitChangedFile>> read_changed_files(const std::string& dir,
                                                             const std::optional<std::string>& commit) {
    if (auto repo = check_repo(dir); !repo) return quarn::unexpected(repo.error());
    if (!commit) return read_working_tree_changed_files(dir);
    return read_commit_changed_files(dir, *commit);
}

// "--root" lists the files of a first commit as added, and "-m" compares a merge with each of its
// parents; without them git would print nothing for a first commit or a merge. In a merge git can
// name the same file once per parent.
Result<std::vector<core::GitChangedFile>> read_commit_changed_files(const std::string& dir,
                                                                    const std::string& commit) {
    if (auto safe = check_revision(commit); !safe) return quarn::unexpected(safe.error());
    spdlog::info("[git_changed_files] git diff-tree --no-commit-id --name-status -r -m --root {}", commit);
    auto output = run_checked(dir, {"diff-tree", "--no-commit-id", "--name-status", "-r", "-m", "--root",
                                    "--end-of-options", commit});
    if (!output) return quarn::unexpected(output.error());
    if (!output->success()) return quarn::unexpected(git_failure(*output, "git diff-tree failed: "));
    return parse_name_status(output->out);
}

namespace {

// The log in `cwd` of the files `pathspec` names (none: the whole history).
Result<std::vector<core::GitCommitInfo>> run_log(const std::string& cwd,
                                                 const std::optional<std::string>& commit,
                                                 const std::optional<std::string>& branch,
                                                 std::optional<std::string> pathspec) {
    // A commit wins over a branch, and an empty string counts as not given: commit "abc123" with
    // branch "main" logs from abc123.
    std::string revision = "HEAD";
    if (commit && !commit->empty()) {
        revision = *commit;
    } else if (branch && !branch->empty()) {
        revision = *branch;
    }
    if (auto safe = check_revision(revision); !safe) return quarn::unexpected(safe.error());
    std::vector<std::string> args{
        "log", "--max-count=100", "--topo-order", std::string(kLogFormat), "--end-of-options", revision};
    // After "--" git reads only paths, so a file that shares its name with a branch is not
    // ambiguous.
    if (pathspec) {
        args.push_back("--");
        args.push_back(std::move(*pathspec));
    }
    spdlog::trace("[git_log] cwd={} git {}", cwd, fmt::join(args, " "));
    auto output = run_checked(cwd, args);
    if (!output) return quarn::unexpected(output.error());
    if (!output->success()) {
        const auto error = trimmed(output->err);
        // No commits yet, or a path git never saw: no history.
        if (error.find("ambiguous argument 'HEAD'") != std::string::npos ||
            error.find("unknown revision or path") != std::string::npos ||
            error.find("bad revision 'HEAD'") != std::string::npos)
            return std::vector<core::GitCommitInfo>{};
        return quarn::unexpected(fs_error("git log failed: " + error));
    }
    return parse_log_records(output->out);
}

// A leading backslash counts as well, because repo_relative_path turns it into "/". The text is
// trimmed the same way there, so both agree on what is absolute.
bool is_absolute_text(std::string_view path) {
    path = common::trim_ascii_whitespace(path);
    return !path.empty() && (path.front() == '/' || path.front() == '\\');
}

}  // namespace

Result<std::vector<core::GitCommitInfo>> read_log(const std::string& dir,
                                                  const std::optional<std::string>& path,
                                                  const std::optional<std::string>& commit,
                                                  const std::optional<std::string>& branch) {
    auto found = read_root_and_log(dir, path, commit, branch);
    if (!found) return quarn::unexpected(found.error());
    return std::move(found->second);
}

// An absolute path needs the root first, so its two steps run in order. Otherwise the log can
// start at once, and an unknown root is looked up alongside it.
Result<std::pair<std::string, std::vector<core::GitCommitInfo>>> read_root_and_log(
    const std::string& dir, const std::optional<std::string>& path, const std::optional<std::string>& commit,
    const std::optional<std::string>& branch) {
    using Found = std::pair<std::string, std::vector<core::GitCommitInfo>>;
    if (path && is_absolute_text(*path)) {
        // The path is made relative to the root: the log waits for it.
        auto root = checked_repo_root(dir);
        if (!root) return quarn::unexpected(root.error());
        auto relative = repo_relative_path(*root, *path);
        if (!relative) return quarn::unexpected(fs_error(relative.error()));
        std::optional<std::string> pathspec;
        // The log runs at the root here, so the pathspec needs no "top". As a literal,
        // "src/a[1].c" names that one file and is not a pattern.
        if (*relative) pathspec = ":(literal)" + **relative;
        auto commits = run_log(*root, commit, branch, std::move(pathspec));
        if (!commits) return quarn::unexpected(commits.error());
        return Found{std::move(*root), std::move(*commits)};
    }
    // Any other path is the repository's own, read from the top level by ":(top)": the log runs in the
    // session's folder beside the lookup of the root, whose check decides.
    std::optional<std::string> pathspec;
    if (path) {
        // The path is not absolute here, so "/" is only a placeholder root and just the cleaning
        // and the ".." check take effect. An empty path or "." leaves no pathspec and gives the
        // whole history.
        auto relative = repo_relative_path("/", *path);
        if (!relative) return quarn::unexpected(fs_error(relative.error()));
        if (*relative) pathspec = ":(top,literal)" + **relative;
    }
    // A root an earlier read found and that still holds needs no run: the log alone, on this thread.
    if (auto top = remembered_top_level(dir)) {
        auto commits = run_log(dir, commit, branch, std::move(pathspec));
        if (!commits) return quarn::unexpected(commits.error());
        return Found{std::move(*top), std::move(*commits)};
    }
    // The task refers to this function's locals, so it must end before they do. get() is called
    // ahead of every return below, and the future std::async returns also waits in its destructor
    // if something throws.
    auto log_run = std::async(std::launch::async, [&] { return run_log(dir, commit, branch, pathspec); });
    auto root = checked_repo_root(dir);
    auto commits = log_run.get();
    // The root's error goes first: outside a repository both runs fail, and this one gives
    // kNotARepository instead of git's text from the log.
    if (!root) return quarn::unexpected(root.error());
    if (!commits) return quarn::unexpected(commits.error());
    return Found{std::move(*root), std::move(*commits)};
}

// Compares whole components, so "/repo" contains "/repo/a" but not "/repository/a"; a path is
// within itself. Neither side is normalized, so a ".." in `path` is not resolved.
bool is_within(const std::filesystem::path& path, const std::filesystem::path& root) {
    auto [root_end, path_end] = std::mismatch(root.begin(), root.end(), path.begin(), path.end());
    if (root_end == root.end()) return true;
    // "/repo/" has an empty last component.
    return std::next(root_end) == root.end() && root_end->empty();
}

// Ignores the "\\?\" prefix of Windows paths and the kind of slash: "\\?\C:\repo" equals
// "C:/repo". Letter case and a trailing slash still count.
bool same_path(std::string_view a, std::string_view b) {
    const auto normal = [](std::string_view path) {
        if (path.starts_with("\\\\?\\")) path.remove_prefix(4);
        std::string text = core::lossy_utf8(path);
        std::replace(text.begin(), text.end(), '\\', '/');
        return text;
    };
    return normal(a) == normal(b);
}

// Maps each branch to its worktree's folder, leaving out the main worktree, which is recognised as
// the parent of the common git folder.
quarn::expected<std::map<std::string, std::string>, std::string> parse_worktree_porcelain(
    const std::string& dir) {
    auto output = run(dir, {"worktree", "list", "--porcelain"});
    if (!output) return quarn::unexpected(output.error());
    if (!output->success()) return quarn::unexpected("git worktree list failed: " + trimmed(output->err));
    std::optional<std::string> main_worktree;
    // This lookup is best effort: if it fails, main_worktree stays empty and no worktree is
    // filtered out.
    if (auto common_dir = run(dir, {"rev-parse", "--git-common-dir"}); common_dir && common_dir->success()) {
        std::error_code ec;
        // git may print a relative or an absolute folder. Joining handles both, since an absolute
        // right side replaces `dir`: "/repo" and ".git" give "/repo/.git", whose parent is
        // "/repo".
        const auto canonical = std::filesystem::canonical(
            std::filesystem::path(dir) / std::string(common::trim_ascii_whitespace(common_dir->out)), ec);
        if (!ec) main_worktree = canonical.parent_path().string();
    }
    std::map<std::string, std::string> worktrees;
    for (auto& [branch, folder] : parse_worktree_list(output->out)) {
        if (main_worktree && same_path(folder, *main_worktree)) continue;
        worktrees[branch] = std::move(folder);
    }
    return worktrees;
}

// Finds the root once per folder and reuses it for the life of the process, so later calls need
// only the diff run.
Result<std::vector<core::FileDiffRange>> worktree_file_diff_ranges(const std::string& dir,
                                                                   const std::string& file) {
    // Only roots found are remembered: a folder outside a repository may become one later (git init).
    static std::mutex mutex;
    static std::unordered_map<std::string, std::string> roots;
    std::optional<std::string> root;
    {
        // The lock covers only the table, not the git run, so a slow lookup does not hold up other
        // folders. Two threads that miss together both look up the root, and the later one
        // overwrites the entry.
        std::lock_guard lock(mutex);
        if (auto it = roots.find(dir); it != roots.end()) root = it->second;
    }
    if (!root) {
        if (auto found = repo_root(dir)) {
            root = *found;
            std::lock_guard lock(mutex);
            roots[dir] = *found;
        }
    }
    if (!root) return quarn::unexpected(fs_error(std::string(kNotARepository)));
    auto relative = repo_relative_path(*root, file);
    if (!relative) return quarn::unexpected(fs_error(relative.error()));
    if (!*relative) return std::vector<core::FileDiffRange>{};
    // Comparing with HEAD covers staged and unstaged changes alike, and "--unified=0" leaves out
    // context, so the hunks span changed lines only. If the diff cannot run, the text is empty.
    const auto diff =
        run_diff_best_effort(*root, {"--literal-pathspecs", "-c", std::string(kOnePathDiff), "diff", "--unified=0",
                                     "HEAD", "--", **relative});
    return parse_diff_ranges(core::lossy_utf8(diff));
}

// Commits what is already staged; nothing is added here. Since "-m" takes the next argument as it
// is, a message beginning with "-" is still a message. With nothing to commit git explains itself
// on standard output, which git_failure falls back to.
Result<void> git_do_commit(const std::string& dir, const std::string& message) {
    if (auto repo = check_repo(dir); !repo) return quarn::unexpected(repo.error());
    auto output = run_checked(dir, {"commit", "-m", message});
    if (!output) return quarn::unexpected(output.error());
    if (!output->success()) return quarn::unexpected(git_failure(*output));
    return {};
}

}  // namespace quarn::server::git
