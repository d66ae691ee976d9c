#include "server/git/rebase.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <spdlog/spdlog.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "common/shell_quote.hpp"
#include "server/git/parse.hpp"
#include "server/session/shell_integration.hpp"

namespace quarn::server::git {

namespace fs = std::filesystem;
using session::SessionError;

namespace rebase {

// The state of a finished rebase: with the branch's upstream, where a force push with lease goes.
core::GitRebaseState finished_state(const std::string& root) {
    core::GitRebaseState state;
    state.done = true;
    // A branch without an upstream makes this command fail, which is a normal case: the state is
    // still done and its upstream is left unset.
    auto upstream = run(root, {"rev-parse", "--abbrev-ref", "--symbolic-full-name", "@{upstream}"}, true);
    if (upstream && upstream->success() && !trimmed(upstream->out).empty())
        state.upstream = trimmed(upstream->out);
    return state;
}

namespace {

// Joins without quoting, so the text is fit for log lines and messages but not for running again:
// an argument with a space looks like two.
std::string joined(const std::vector<std::string>& args) {
    return fmt::format("{}", fmt::join(args, " "));
}

// Gives "Some(1)" for exit code 1 and "None" when the process left no exit code, as after a
// signal.
std::string exit_code_text(const GitOutput& output) {
    return output.exit_code ? fmt::format("Some({})", *output.exit_code) : std::string("None");
}

// The exit code wins over the signal, and the last text covers a result that carries neither.
std::string status_text(const GitOutput& output) {
    if (output.exit_code) return fmt::format("exit status: {}", *output.exit_code);
    if (output.signal) return fmt::format("signal: {}", *output.signal);
    return "exit status: unknown";
}

// Logs the message and returns it as the error, so a caller that uses this must not log the same
// failure again.
SessionError fs_error_with_context(const std::string& context, const std::string& error) {
    auto message = context + ": " + error;
    spdlog::error("[git rebase] {}", message);
    return fs_error(std::move(message));
}

// The error result means only that the command could not be run. A git that ran and exited with a
// failure is returned as a normal output, so callers have to check success() themselves.
Result<GitOutput> run_logged(const std::string& cwd, const std::vector<std::string>& args,
                             const std::vector<EnvPair>& env, bool read_only) {
    spdlog::info("[git rebase] $ git {}  (cwd: {})", joined(args), cwd);
    auto command = git_command();
    command.args(args).current_dir(cwd);
    // With this variable at 0 git skips locks it can do without, such as the one status takes to
    // write back a refreshed index. Locks that a command needs are still taken.
    if (read_only) command.env("GIT_OPTIONAL_LOCKS", "0");
    for (const auto& [name, value] : env)
        command.env(name, value);
    auto output = command.output();
    if (!output)
        return quarn::unexpected(fs_error_with_context(
            fmt::format("failed to run `git {}` in `{}`", joined(args), cwd), output.error()));
    spdlog::info("[git rebase]   → exit {}{}", exit_code_text(*output), stderr_preview(output->err));
    return std::move(*output);
}

// Recognises a lock failure by the text ".lock" in standard error, as in a message that names
// "index.lock". A successful run never counts, whatever it printed.
bool failed_on_lock(const GitOutput& output) {
    return !output.success() && core::lossy_utf8(output.err).find(".lock") != std::string::npos;
}

// Calls `run` until it succeeds, cannot be started, fails for a reason other than a lock, or has
// been called kLockAttempts times. The last output is returned as it is, so a lock that stays busy
// reaches the caller as an ordinary git failure. `run` must be fit to be repeated from the start.
template <class Run>
Result<GitOutput> with_lock_retries(Run run) {
    for (int attempt = 1;; ++attempt) {
        auto output = run();
        if (!output || output->success()) return output;
        if (!failed_on_lock(*output) || attempt >= kLockAttempts) return output;
        spdlog::warn("[git rebase] index lock busy (attempt {}/{}), retrying in 200ms", attempt,
                     kLockAttempts);
        // Blocks the calling thread between attempts.
        std::this_thread::sleep_for(kLockRetryDelay);
    }
}

// Accepts a whole decimal number only: "12" gives 12, while "12a", "-1" and a value too large for
// 64 bits give nothing.
std::optional<std::uint64_t> parse_count(const std::optional<std::string>& text) {
    if (!text) return std::nullopt;
    std::uint64_t value = 0;
    const auto [end, error] = std::from_chars(text->data(), text->data() + text->size(), value);
    // from_chars stops at the first character that is no digit without reporting an error, so the
    // end pointer has to be checked as well.
    if (error != std::errc() || end != text->data() + text->size()) return std::nullopt;
    return value;
}

}  // namespace

Result<GitOutput> run_git(const std::string& cwd, const std::vector<std::string>& args) {
    // Optional locks are off on this path, and through it for run_git_write too, which adds only
    // the retries.
    return run_logged(cwd, args, {}, true);
}

// Makes a single attempt, for callers such as run_rebase_interactive that must decide between
// attempts which command to run next.
Result<GitOutput> run_git_env_once(const std::string& cwd, const std::vector<std::string>& args,
                                   const std::vector<EnvPair>& env) {
    return run_logged(cwd, args, env, false);
}

Result<GitOutput> run_git_write(const std::string& cwd, const std::vector<std::string>& args) {
    return with_lock_retries([&] { return run_git(cwd, args); });
}

Result<GitOutput> run_git_write_env(const std::string& cwd, const std::vector<std::string>& args,
                                    EnvPair env) {
    return with_lock_retries([&] { return run_git_env_once(cwd, args, {env}); });
}

// Cuts after `n` code points rather than bytes, so a preview of valid UTF-8 never ends inside a
// character. With "aéb" and n = 2 it keeps three bytes: one for "a" and two for "é".
std::string char_preview(std::string_view text, std::size_t n) {
    std::size_t pos = 0;
    for (std::size_t count = 0; pos < text.size() && count < n; ++count) {
        ++pos;
        // Bytes of the form 10xxxxxx continue the current character, so they are taken along
        // without being counted.
        while (pos < text.size() && (static_cast<unsigned char>(text[pos]) & 0xC0) == 0x80)
            ++pos;
    }
    return std::string(text.substr(0, pos));
}

// Starts with a line break so it can be appended to the exit line of a log entry; blank standard
// error adds nothing at all.
std::string stderr_preview(std::string_view err) {
    const auto text = trimmed(err);
    if (text.empty()) return {};
    return "\n  stderr: " + char_preview(text, 300);
}

// Meant for an output that has failed. The message is never blank: when git printed nothing to
// standard error, the exit code or signal stands in for it.
SessionError stderr_of(const GitOutput& output) {
    auto message = trimmed(output.err);
    if (message.empty())
        message = fmt::format("git exited with {} and produced no stderr", status_text(output));
    spdlog::error("[git rebase] git command failed: status={} error={}", status_text(output), message);
    return fs_error(std::move(message));
}

// Lets git resolve the name, because the folder is not always "<root>/.git": a linked work tree
// keeps its own rebase files elsewhere. The path may not exist.
Result<std::string> git_internal_path(const std::string& cwd, const std::string& name) {
    auto output = run_git(cwd, {"rev-parse", "--git-path", name});
    if (!output) return quarn::unexpected(output.error());
    if (!output->success()) return quarn::unexpected(stderr_of(*output));
    const auto path = trimmed(output->out);
    if (path.empty()) {
        auto message = fmt::format(
            "`git rev-parse --git-path {}` returned an empty path in `{}`: empty git path", name, cwd);
        spdlog::error("[git rebase] {}", message);
        return quarn::unexpected(fs_error(std::move(message)));
    }
    // git may answer with a path relative to the folder it ran in, so that folder is put in front;
    // ".git/rebase-merge" run in "/r" becomes "/r/.git/rebase-merge".
    if (path.starts_with('/')) return path;
    return (fs::path(cwd) / path).string();
}

// Gives nothing for a path that cannot be resolved, a file that cannot be opened and a blank file
// alike, so a caller never receives an empty string.
std::optional<std::string> read_git_file(const std::string& cwd, const std::string& name) {
    auto path = git_internal_path(cwd, name);
    if (!path) return std::nullopt;
    std::ifstream file(*path, std::ios::binary);
    if (!file) {
        // A missing file or parent folder is the usual case when no rebase runs or the other
        // backend is in use, so only other errors are logged.
        if (errno != ENOENT && errno != ENOTDIR)
            spdlog::error("[git rebase] failed to read rebase state file `{}`: {}", *path,
                          std::strerror(errno));
        return std::nullopt;
    }
    std::ostringstream content;
    content << file.rdbuf();
    auto text = trimmed(content.str());
    if (text.empty()) return std::nullopt;
    return text;
}

// git keeps its progress in "rebase-merge" or "rebase-apply" depending on the backend, and either
// folder means a rebase is under way. A path that cannot be resolved counts as absent, so this
// never reports an error.
bool rebase_in_progress(const std::string& cwd) {
    const auto merge = git_internal_path(cwd, "rebase-merge");
    const auto apply = git_internal_path(cwd, "rebase-apply");
    std::error_code ec;
    if (merge && fs::exists(*merge, ec)) return true;
    return apply && fs::exists(*apply, ec);
}

Result<core::GitCommitMeta> commit_metadata(const std::string& cwd, const std::string& revision) {
    auto output =
        run_git(cwd, {"log", "-1", "--format=%H%x00%s%x00%an%x00%ar", "--end-of-options", revision});
    if (!output) return quarn::unexpected(output.error());
    // The exit status is not turned into an error here: a git that fails without output leaves the
    // hash empty, which commit_meta_opt uses to tell that there is no such commit.
    auto text = core::lossy_utf8(output->out);
    // Drops the line break that log prints at the end, which would otherwise stick to the date.
    // The NUL separators are not whitespace and stay.
    while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back())))
        text.pop_back();
    const auto parts = split_n(text, '\0', 4);
    core::GitCommitMeta meta;
    // Follows the order of the format string; the two must be changed together. Splitting into at
    // most four parts keeps the index below within the array.
    std::array<std::string*, 4> fields{&meta.hash, &meta.message, &meta.author, &meta.date};
    for (std::size_t i = 0; i < parts.size(); ++i)
        *fields[i] = std::string(parts[i]);
    return meta;
}

// Tells a revision without a commit (an empty optional) from a git that could not be run (an
// error).
Result<std::optional<core::GitCommitMeta>> commit_meta_opt(const std::string& cwd,
                                                           const std::string& revision) {
    auto meta = commit_metadata(cwd, revision);
    if (!meta) return quarn::unexpected(meta.error());
    if (meta->hash.empty()) return std::optional<core::GitCommitMeta>{};
    return std::optional<core::GitCommitMeta>(std::move(*meta));
}

Result<std::vector<std::string>> unmerged_files(const std::string& cwd) {
    // "-z" ends entries with NUL and leaves paths unquoted, so names with spaces or line breaks
    // arrive intact.
    auto output = run_git_write(cwd, {"status", "--porcelain=v1", "-z", "-uall"});
    if (!output) return quarn::unexpected(output.error());
    if (!output->success()) return quarn::unexpected(stderr_of(*output));
    const auto text = core::lossy_utf8(output->out);
    // Only the log line is shortened to 600 characters; the parser below gets the full text.
    spdlog::info("[git rebase] status porcelain ({} bytes): {}", text.size(),
                 debug_quote(char_preview(text, 600)));
    auto files = parse_unmerged_paths(text);
    std::vector<std::string> shown;
    for (const auto& file : files)
        shown.push_back(debug_quote(file));
    spdlog::info("[git rebase] unmerged files: [{}]", fmt::join(shown, ", "));
    return files;
}

namespace {

// The todo entry the rebase stands on, as either backend's progress file numbers it.
std::pair<std::optional<std::string>, std::optional<std::string>> todo_position(const std::string& root) {
    // A file that is missing gives an empty optional, so two positions compare equal when neither
    // backend's number has changed between the readings.
    return {read_git_file(root, "rebase-merge/msgnum"), read_git_file(root, "rebase-apply/next")};
}

// A refused step: git's standard error, else what it printed on standard output ("needs merge" goes
// there).
SessionError refusal_of(const GitOutput& output) {
    if (!trimmed(output.err).empty()) return stderr_of(output);
    // Works on a copy with standard output put in place of standard error, so that stderr_of can
    // format and log it together with the real exit status.
    GitOutput shown = output;
    shown.err = output.out;
    return stderr_of(shown);
}

}  // namespace

Result<core::GitRebaseState> git_rebase_step_cmd(const std::string& cwd, const std::string& step) {
    auto root = checked_repo_root(cwd);
    if (!root) return quarn::unexpected(root.error());
    spdlog::info("[git rebase] $ git rebase {}  (cwd: {})", step, *root);
    // Has to be read before the step runs, since git updates the number as it goes. If it is "2"
    // before and a failed step leaves it at "2", the step was refused; if it has become "3", the
    // rebase moved on and stopped there.
    const auto before = todo_position(*root);
    // The command "true" as editor exits at once without touching the file, so git takes the
    // prepared commit message and never waits for a terminal.
    auto output = run_git_write_env(*root, {"rebase", step}, {"GIT_EDITOR", "true"});
    if (!output) return quarn::unexpected(output.error());
    spdlog::info("[git rebase]   → exit {}{}", exit_code_text(*output), stderr_preview(output->err));
    if (rebase_in_progress(*root)) {
        // A failed step that left the rebase on the same entry was refused (unmerged paths, unstaged
        // changes): git's message is the answer and the stop stays as it was. A stop on new conflicts or
        // on an edit entry further on is an answer, not a failure.
        if (!output->success() && todo_position(*root) == before)
            return quarn::unexpected(refusal_of(*output));
        return git_rebase_state(cwd);
    }
    // No rebase is left at this point, so a failure cannot be a stop: this is the answer, for
    // instance, when there was no rebase to continue.
    if (!output->success()) return quarn::unexpected(stderr_of(*output));
    return finished_state(*root);
}

}  // namespace rebase

using namespace rebase;

namespace {

// Numbers the exports of this process; together with the process id it makes up the file names,
// and being atomic it serves calls from several threads.
std::atomic<std::uint64_t> todo_export_seq{0};

// A private folder for the files of one todo export; removed with everything in it when it goes.
class ExportFolder {
public:
    static Result<ExportFolder> create() {
        auto base = session::private_temp_dir();
        if (!base) return quarn::unexpected(fs_error(base.error()));
        std::string pattern = (*base / "quarn-rebase-XXXXXX").string();
        // mkdtemp replaces the X characters in the buffer itself and creates the folder for this
        // user alone, so `pattern` holds the real path afterwards.
        if (::mkdtemp(pattern.data()) == nullptr)
            return quarn::unexpected(
                fs_error_with_context("failed to create rebase todo folder", std::strerror(errno)));
        return ExportFolder(pattern);
    }
    // Empties the source's path, so that the destructor of the moved-from object does not delete
    // the folder the new owner still uses.
    ExportFolder(ExportFolder&& other) noexcept : path_(std::exchange(other.path_, {})) {}
    ExportFolder& operator=(ExportFolder&&) = delete;
    ~ExportFolder() {
        std::error_code ec;
        // The error code overload keeps a failed removal from throwing out of the destructor; such
        // a failure is ignored.
        if (!path_.empty()) fs::remove_all(path_, ec);
    }
    const fs::path& path() const { return path_; }

private:
    explicit ExportFolder(fs::path path) : path_(std::move(path)) {}
    fs::path path_;
};

// Editor values and the script are read by a shell, where an unquoted path with a space would fall
// apart into several words.
std::string single_quoted(const std::string& text) {
    return "'" + common::shell_single_quote(text) + "'";
}

// Git's own todo for `git rebase -i <target>`: the sequence editor copies it and fails, so git stops
// before replaying anything. Nothing when git never got that far (its error is the answer then).
Result<std::vector<std::string>> export_git_rebase_todo(const std::string& root, const std::string& target) {
    // Must live until the copy has been read at the end of the function, as its destructor deletes
    // both the script and the copy.
    auto folder = ExportFolder::create();
    if (!folder) return quarn::unexpected(folder.error());
    const auto seq = todo_export_seq.fetch_add(1);
    const auto pid = ::getpid();
    const auto copy = folder->path() / fmt::format("quarn-rebase-todo-{}-{}.txt", pid, seq);
    const auto script = folder->path() / fmt::format("quarn-rebase-editor-{}-{}.sh", pid, seq);
    {
        std::ofstream out(script, std::ios::binary | std::ios::trunc);
        out << "#!/bin/sh\ncp \"$1\" " << single_quoted(copy.string()) << "\nexit 1\n";
        // Closing first writes out what is buffered, so the check that follows also catches a
        // write that fails late, such as on a full disk.
        out.close();
        if (!out || ::chmod(script.c_str(), 0700) != 0)
            return quarn::unexpected(
                fs_error_with_context(fmt::format("failed to write rebase todo editor `{}`", script.string()),
                                      std::strerror(errno)));
    }
    // This run is expected to fail because of the script, so its status alone says nothing;
    // whether the copy exists decides below.
    auto run = run_git_write_env(root, {"rebase", "-i", "--end-of-options", target},
                                 {"GIT_SEQUENCE_EDITOR", single_quoted(script.string())});
    // git normally clears up after the failed editor itself.
    if (rebase_in_progress(root)) (void)git_command().args({"rebase", "--abort"}).current_dir(root).output();
    std::ifstream in(copy, std::ios::binary);
    // Without a copy git never reached the editor. Only now does the result of the run matter: its
    // failure is returned, and a run that succeeded without calling the editor means an empty
    // list.
    if (!in) {
        if (run && !run->success()) return quarn::unexpected(stderr_of(*run));
        if (!run) return quarn::unexpected(run.error());
        return std::vector<std::string>{};
    }
    std::ostringstream todo;
    todo << in.rdbuf();
    return parse_todo_commits(todo.str());
}

// Runs log twice: first to turn the ids, which may be shortened, into full hashes, then to read
// the details of those. `ids` must not be empty, since log without a revision falls back to HEAD.
Result<std::vector<core::GitRebaseTodoCommit>> todo_commits(const std::string& root,
                                                            const std::vector<std::string>& ids) {
    std::vector<std::string> args{"log", "--no-walk=unsorted", "--format=%H", "--end-of-options"};
    args.insert(args.end(), ids.begin(), ids.end());
    auto full = run_git(root, args);
    if (!full) return quarn::unexpected(full.error());
    if (!full->success()) return quarn::unexpected(stderr_of(*full));
    std::vector<std::string> hashes;
    const auto ids_text = core::lossy_utf8(full->out);
    for (auto line : split(ids_text, '\n')) {
        auto hash = trimmed(line);
        if (!hash.empty()) hashes.push_back(std::move(hash));
    }
    std::vector<core::GitRebaseTodoCommit> commits;
    if (hashes.empty()) return commits;
    args = {"log", "--no-walk=unsorted", "--format=%H%x00%s%x00%an%x00%ar", "--end-of-options"};
    args.insert(args.end(), hashes.begin(), hashes.end());
    auto meta = run_git(root, args);
    if (!meta) return quarn::unexpected(meta.error());
    if (!meta->success()) return quarn::unexpected(stderr_of(*meta));
    const auto meta_text = core::lossy_utf8(meta->out);
    // A subject is a single line, so each line of output is one commit and NUL parts its fields.
    for (auto line : split(meta_text, '\n')) {
        if (line.empty()) continue;
        const auto parts = split_n(line, '\0', 4);
        core::GitRebaseTodoCommit commit;
        std::array<std::string*, 4> fields{&commit.hash, &commit.message, &commit.author, &commit.date};
        for (std::size_t i = 0; i < parts.size(); ++i)
            *fields[i] = std::string(parts[i]);
        // Every commit starts out as "pick"; the client changes the action before it sends the
        // list back to git_rebase_apply.
        commit.action = "pick";
        commits.push_back(std::move(commit));
    }
    return commits;
}

Result<std::string> checked_root(const std::string& cwd) {
    return checked_repo_root(cwd);
}

// `git rebase -i` with the client's todo; a run that fails on a lock file is repeated, as a continue
// once the rebase has started.
Result<GitOutput> run_rebase_interactive(const std::string& root, const std::string& target,
                                         const std::string& editor) {
    const std::vector<EnvPair> env{{"GIT_SEQUENCE_EDITOR", editor}, {"GIT_EDITOR", "true"}};
    auto output = run_git_env_once(root, {"rebase", "-i", "--end-of-options", target}, env);
    // The run above counts as the first attempt, so with a limit of 3 there would be at most two
    // more. An output that is no lock failure ends the loop at once.
    for (int attempt = 1; output && failed_on_lock(*output) && attempt < kLockAttempts; ++attempt) {
        spdlog::warn("[git rebase] index lock contention (attempt {}/{}), retrying in 200ms", attempt,
                     kLockAttempts);
        std::this_thread::sleep_for(kLockRetryDelay);
        if (rebase_in_progress(root)) {
            output = run_git_env_once(root, {"rebase", "--continue"}, {{"GIT_EDITOR", "true"}});
        } else {
            output = run_git_env_once(root, {"rebase", "-i", "--end-of-options", target}, env);
        }
    }
    return output;
}

}  // namespace

Result<void> check_todo_entry(const core::GitRebaseTodoCommit& entry) {
    static constexpr std::string_view kActions[] = {"pick", "squash", "fixup", "edit", "drop"};
    if (std::find(std::begin(kActions), std::end(kActions), entry.action) == std::end(kActions))
        return quarn::unexpected(fs_error("Invalid rebase todo action: " + debug_quote(entry.action)));
    // "abcd" passes and "abc" is too short; names such as "HEAD~1" are refused because of their
    // other characters.
    const bool hex = entry.hash.size() >= 4 && entry.hash.size() <= 64 &&
                     std::all_of(entry.hash.begin(), entry.hash.end(), [](char c) {
                         return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
                     });
    if (!hex) return quarn::unexpected(fs_error("Invalid commit id: " + debug_quote(entry.hash)));
    return {};
}

Result<RebasePlan> git_rebase_start(const std::string& cwd, const std::string& target_branch) {
    auto root = checked_root(cwd);
    if (!root) return quarn::unexpected(root.error());
    if (auto safe = check_revision(target_branch); !safe) return quarn::unexpected(safe.error());
    // Must come before the export, which ends by aborting any rebase it finds in progress and
    // would throw away the user's own.
    if (rebase_in_progress(*root)) return quarn::unexpected(fs_error(std::string(kRebaseInProgress)));
    RebasePlan plan;
    auto head = run_git(cwd, {"rev-parse", "--abbrev-ref", "HEAD"});
    if (!head) return quarn::unexpected(head.error());
    // On a detached HEAD git answers with the word "HEAD" itself, so the source branch stays
    // unset.
    if (auto name = trimmed(head->out); !name.empty() && name != "HEAD") plan.source_branch = std::move(name);
    auto ids = export_git_rebase_todo(*root, target_branch);
    if (!ids) return quarn::unexpected(ids.error());
    if (ids->empty()) return plan;
    auto commits = todo_commits(*root, *ids);
    if (!commits) return quarn::unexpected(commits.error());
    plan.commits = std::move(*commits);
    return plan;
}

Result<core::GitRebaseState> git_rebase_apply(const std::string& cwd, const std::string& target_branch,
                                              const std::vector<core::GitRebaseTodoCommit>& todo) {
    auto root = checked_root(cwd);
    if (!root) return quarn::unexpected(root.error());
    if (auto safe = check_revision(target_branch); !safe) return quarn::unexpected(safe.error());
    // The whole list is checked before anything is written or run, so one bad entry leaves the
    // repository untouched.
    for (const auto& entry : todo)
        if (auto valid = check_todo_entry(entry); !valid) return quarn::unexpected(valid.error());
    if (rebase_in_progress(*root)) return quarn::unexpected(fs_error(std::string(kRebaseInProgress)));
    auto todo_path = git_internal_path(*root, "quarn-rebase-todo");
    if (!todo_path) return quarn::unexpected(todo_path.error());
    std::string text;
    // A dropped commit is simply left out. The entries pick a1b2, drop c3d4, fixup e5f6 give the
    // two lines "pick a1b2" and "fixup e5f6".
    for (const auto& entry : todo)
        if (entry.action != "drop") text += entry.action + " " + entry.hash + "\n";
    {
        std::ofstream out(*todo_path, std::ios::binary | std::ios::trunc);
        out << text;
        out.close();
        if (!out)
            return quarn::unexpected(fs_error_with_context(
                fmt::format("failed to write rebase todo `{}`", *todo_path), std::strerror(errno)));
    }
    spdlog::info("[git rebase]   todo:\n{}", text);
    // git appends the path of its own todo, which the copy replaces.
    const auto editor = "cp " + single_quoted(*todo_path) + " ";
    auto output = run_rebase_interactive(*root, target_branch, editor);
    if (!output) return quarn::unexpected(output.error());
    std::error_code ec;
    // remove also returns false when the file is already gone, without setting an error. A real
    // failure is only logged, since the outcome of the rebase matters more than a leftover file.
    if (!fs::remove(*todo_path, ec) && ec)
        spdlog::error("[git rebase] failed to remove rebase todo `{}`: {}", *todo_path, ec.message());
    const bool in_progress = rebase_in_progress(*root);
    if (output->success() && !in_progress) return finished_state(*root);
    // The exit status does not count here: git exits with a failure on a conflict but with success
    // on an "edit" entry, and both are stops to be shown to the user.
    if (in_progress) return git_rebase_state(cwd);
    return quarn::unexpected(stderr_of(*output));
}

Result<core::GitRebaseState> git_rebase_continue(const std::string& cwd) {
    return git_rebase_step_cmd(cwd, "--continue");
}

Result<core::GitRebaseState> git_rebase_skip(const std::string& cwd) {
    return git_rebase_step_cmd(cwd, "--skip");
}

Result<void> git_rebase_abort(const std::string& cwd) {
    if (auto repo = check_repo(cwd); !repo) return quarn::unexpected(repo.error());
    // Goes through the lock retries like the steps do; after a failure git's own message is the
    // answer.
    auto output = run_git_write(cwd, {"rebase", "--abort"});
    if (!output) return quarn::unexpected(output.error());
    if (!output->success()) return quarn::unexpected(stderr_of(*output));
    return {};
}

Result<core::GitRebaseState> git_rebase_state(const std::string& cwd) {
    auto root = checked_root(cwd);
    if (!root) return quarn::unexpected(root.error());
    // With no rebase under way the state is the finished one, whether a rebase has just ended or
    // none was ever started.
    if (!rebase_in_progress(*root)) return finished_state(*root);
    core::GitRebaseState state;
    // Progress counts come from the merge backend's files and are 0 when a file is missing or
    // holds no number.
    state.step = parse_count(read_git_file(*root, "rebase-merge/msgnum")).value_or(0);
    state.total = parse_count(read_git_file(*root, "rebase-merge/end")).value_or(0);
    // git writes this file only when it stops at a commit; without it the commit fields keep their
    // defaults.
    if (auto stopped = read_git_file(*root, "rebase-merge/stopped-sha")) {
        auto meta = commit_metadata(cwd, *stopped);
        if (!meta) return quarn::unexpected(meta.error());
        state.commit_hash = *stopped;
        state.commit_message = meta->message;
        state.commit_author = meta->author;
        state.commit_date = meta->date;
    }
    // During a rebase HEAD is the last commit already replayed, so this is what the stopped commit
    // is being applied onto.
    auto base = commit_metadata(cwd, "HEAD");
    if (!base) return quarn::unexpected(base.error());
    state.base_hash = base->hash;
    state.base_message = base->message;
    state.base_author = base->author;
    state.base_date = base->date;
    auto conflicts = unmerged_files(cwd);
    if (!conflicts) return quarn::unexpected(conflicts.error());
    state.conflict_files = std::move(*conflicts);
    state.done = false;
    // Means that no file is unmerged, not that the rebase is over: a stop on an "edit" entry has
    // done = false and empty = true.
    state.empty = state.conflict_files.empty();
    return state;
}

}  // namespace quarn::server::git
