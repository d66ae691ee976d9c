/*
 * Runs git as a child process and parses its text output into changed files, log entries, linked
 * worktrees, diff line ranges and stash results. Every call goes through run or run_with_input, so
 * one set of environment settings applies to all of them. A nonzero exit is left to the caller,
 * which turns it into an error, an empty answer or a fallback. Client revisions pass
 * is_safe_revision and client paths repo_relative_path before they reach a command, and commands
 * taking such a path run at the repository root. The only state kept between calls is the
 * mutex-guarded table of roots in worktree_file_diff_ranges.
 */
#include "server/features/sessions_git_cli.hpp"
#include "common/unicode_trim.hpp"

#include <fmt/ranges.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <filesystem>
#include <mutex>
#include <unordered_map>

namespace quarn::server::features::git {

namespace {

using session::SessionError;

std::string trimmed(const std::string& text) {
    return session::lossy_utf8(common::trim_ascii_whitespace(text));
}

// With `front` false, leading line breaks stay, so a commit message that begins with blank lines
// keeps them.
std::string_view trim_line_breaks(std::string_view text, bool front = true) {
    while (front && !text.empty() && (text.front() == '\r' || text.front() == '\n'))
        text.remove_prefix(1);
    while (!text.empty() && (text.back() == '\r' || text.back() == '\n'))
        text.remove_suffix(1);
    return text;
}

// The result has at least one part: empty text gives one empty part, and a trailing separator
// gives an empty last part. Callers may therefore use front() and back() unchecked, but must skip
// empty parts. The parts are views, so the text has to outlive them.
std::vector<std::string_view> split(std::string_view text, char separator) {
    std::vector<std::string_view> parts;
    std::size_t start = 0;
    for (;;) {
        const auto end = text.find(separator, start);
        parts.push_back(
            text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
        if (end == std::string_view::npos) return parts;
        start = end + 1;
    }
}

// At most `limit` fields; the last one keeps the rest of the text.
std::vector<std::string_view> split_n(std::string_view text, char separator, std::size_t limit) {
    std::vector<std::string_view> parts;
    // With limit 3, "a b c d" becomes "a", "b" and "c d". Comparing size() + 1 with the limit,
    // rather than subtracting from it, keeps a limit of 0 from wrapping round; it then acts like
    // 1.
    while (parts.size() + 1 < limit) {
        const auto end = text.find(separator);
        if (end == std::string_view::npos) break;
        parts.push_back(text.substr(0, end));
        text.remove_prefix(end + 1);
    }
    parts.push_back(text);
    return parts;
}

// Only a failure reported by run becomes a session error. A git that ran and exited nonzero comes
// back as normal output, so callers still have to test success().
Result<session::ProcessOutput> run_checked(const std::string& dir, const std::vector<std::string>& args,
                                           bool no_optional_locks = false) {
    auto output = run(dir, args, no_optional_locks);
    if (!output) return quarn::unexpected(SessionError::file_system_error(output.error()));
    return std::move(*output);
}

// Git's letters are folded into fewer states: a rename counts as modified and a copy as added.
// Other letters give no status, such as the space porcelain v1 prints for a side without changes.
std::optional<core::GitFileStatus> status_from_letter(char letter) {
    switch (letter) {
        case 'M':
        case 'R':
            return core::GitFileStatus::Modified;
        case 'A':
        case 'C':
            return core::GitFileStatus::Added;
        case 'D':
            return core::GitFileStatus::Deleted;
        default:
            return std::nullopt;
    }
}

// The changed-file list with at most one entry per (path, staged).
struct ChangedFiles {
    std::vector<core::GitChangedFile> items;
    // Maps (path, staged) to a position in `items`; entries are not removed or reordered while the
    // list is built, so the positions stay valid.
    std::map<std::pair<std::string, bool>, std::size_t> index;

    void push(std::string path, core::GitFileStatus status, bool staged, bool submodule, bool dirty) {
        // items.size() is the slot the push_back below will fill. For a key already present
        // nothing is inserted: the later status wins, while the submodule flags are only ever
        // raised, not cleared.
        auto [it, inserted] = index.try_emplace({path, staged}, items.size());
        if (!inserted) {
            auto& item = items[it->second];
            item.status = status;
            item.is_submodule = item.is_submodule || submodule;
            item.submodule_dirty = item.submodule_dirty || dirty;
            return;
        }
        items.push_back(core::GitChangedFile{std::move(path), status, staged, submodule, dirty});
    }
};

// Combines two status runs: v2 fills a path-to-dirty map of submodules, then v1 supplies the
// entries and looks each path up in that map. If v2 exits nonzero the list is still built, with no
// submodule flags. If v1 exits nonzero the answer is an empty list and a warning in the log, not
// an error.
Result<std::vector<core::GitChangedFile>> read_working_tree(const std::string& dir) {
    // Submodules and whether their content changed come from the v2 format only.
    std::map<std::string, bool> submodules;
    auto v2 = run_checked(dir, {"status", "--porcelain=v2", "-z", "-uall", "--ignore-submodules=none"}, true);
    if (!v2) return quarn::unexpected(v2.error());
    if (v2->success()) {
        for (auto record : split(v2->out, '\0')) {
            if (record.empty()) continue;
            // The limit is the number of space-separated fields in a v2 record: 9 for an ordinary
            // change, 10 for a rename or copy, 11 for an unmerged path. The path is the last
            // field, so stopping there keeps a path such as "my file.txt" in one piece. Untracked
            // entries get limit 0 and are skipped.
            const std::size_t limit = record[0] == '1'   ? 9
                                      : record[0] == '2' ? 10
                                      : record[0] == 'u' ? 11
                                                         : 0;
            if (limit == 0) continue;
            const auto fields = split_n(record, ' ', limit);
            // The third field starts with S for a submodule and N for anything else.
            if (fields.size() < 3 || !fields[2].starts_with('S')) continue;
            const auto state = fields[2];
            // Dirty means changed or untracked content inside the submodule. "S.M." and "S..U" are
            // dirty, while "SC..", where only the checked-out commit differs, is recorded as a
            // submodule that is not dirty.
            submodules[session::lossy_utf8(fields.back())] =
                (state.size() > 2 && state[2] == 'M') || (state.size() > 3 && state[3] == 'U');
        }
    }

    spdlog::trace("[git_changed_files] git status --porcelain=v1 -z -uall --ignore-submodules=none");
    auto v1 = run_checked(dir, {"status", "--porcelain=v1", "-z", "-uall", "--ignore-submodules=none"}, true);
    if (!v1) return quarn::unexpected(v1.error());
    if (!v1->success()) {
        spdlog::warn("[git_changed_files] git status failed: {}", trimmed(v1->err));
        return std::vector<core::GitChangedFile>{};
    }
    ChangedFiles files;
    const auto records = split(v1->out, '\0');
    for (std::size_t i = 0; i < records.size(); ++i) {
        const auto record = records[i];
        // An entry is two status letters, a space and a path of at least one byte. This also drops
        // the empty part after the final NUL.
        if (record.size() < 4) continue;
        const char x = record[0];
        const char y = record[1];
        auto path = session::lossy_utf8(record.substr(3));
        if (path.empty()) continue;
        if (x == '?' && y == '?') {
            files.push(std::move(path), core::GitFileStatus::Untracked, false, false, false);
            continue;
        }
        const auto sub = submodules.find(path);
        const bool is_submodule = sub != submodules.end();
        const bool dirty = is_submodule && sub->second;
        const std::string pair{x, y};
        // These pairs are the unmerged states. They are handled before the letters are read
        // singly, since "AA" would otherwise give a staged and an unstaged addition instead of one
        // conflict.
        if (pair == "AA" || pair == "AU" || pair == "UA" || pair == "UD" || pair == "UU" || pair == "DD" ||
            pair == "DU") {
            files.push(std::move(path), core::GitFileStatus::Conflict, false, is_submodule, dirty);
            continue;
        }
        // With -z the old path is a record of its own, without status letters. Left in the loop,
        // an old name "MODEL" would be read as status M for a file "EL".
        if (x == 'R' || x == 'C' || y == 'R' || y == 'C') ++i;  // the old path follows
        // The first letter is the index side and the second the work tree side, so "MM a.txt"
        // gives two entries and " M a.txt" only an unstaged one. The path is copied here because
        // the second push may need it too.
        if (auto status = status_from_letter(x)) files.push(path, *status, true, is_submodule, dirty);
        if (auto status = status_from_letter(y)) files.push(path, *status, false, is_submodule, dirty);
    }
    return std::move(files.items);
}

}  // namespace

namespace {

session::ProcessOptions git_options(const std::string& dir, bool no_optional_locks) {
    session::ProcessOptions options;
    options.cwd = dir;
    // GIT_CONFIG_COUNT must equal the number of key and value pairs below it. Turning
    // core.quotepath off makes git print non-ASCII names as they are instead of as octal escapes,
    // which the parsers here do not decode. The prompt settings keep git from waiting for
    // credentials nobody can type.
    options.env = {{"GIT_CONFIG_COUNT", "1"},
                   {"GIT_CONFIG_KEY_0", "core.quotepath"},
                   {"GIT_CONFIG_VALUE_0", "off"},
                   {"GIT_TERMINAL_PROMPT", "0"},
                   {"GCM_INTERACTIVE", "never"}};
    // Lets git status skip writing its refreshed index, so a background read does not take the
    // index lock another git command may want.
    if (no_optional_locks) options.env["GIT_OPTIONAL_LOCKS"] = "0";
    return options;
}

}  // namespace

quarn::expected<session::ProcessOutput, std::string> run(const std::string& dir,
                                                         const std::vector<std::string>& args,
                                                         bool no_optional_locks) {
    return session::run_captured("git", args, git_options(dir, no_optional_locks));
}

quarn::expected<session::ProcessOutput, std::string> run_with_input(const std::string& dir,
                                                                    const std::vector<std::string>& args,
                                                                    std::string input,
                                                                    bool no_optional_locks) {
    auto options = git_options(dir, no_optional_locks);
    options.input = std::move(input);
    return session::run_captured("git", args, options);
}

// Both tests are needed: inside a .git folder or a bare repository git exits with success but
// prints "false".
Result<void> check_repo(const std::string& dir) {
    auto output = run_checked(dir, {"rev-parse", "--is-inside-work-tree"});
    if (!output) return quarn::unexpected(output.error());
    if (!output->success() || common::trim_ascii_whitespace(output->out) != "true")
        return quarn::unexpected(SessionError::file_system_error(std::string(kNotARepository)));
    return {};
}

Result<std::string> repo_root(const std::string& dir) {
    auto output = run_checked(dir, {"rev-parse", "--show-toplevel"});
    if (!output) return quarn::unexpected(output.error());
    if (!output->success())
        return quarn::unexpected(SessionError::file_system_error(std::string(kNotARepository)));
    return trimmed(output->out);
}

// Accepts a single revision, such as "main", "HEAD~2" or "stash@{0}". It refuses a leading dash,
// which git could read as an option, ranges such as "main..dev", and "HEAD:src/a.c", which names a
// file rather than a commit.
bool is_safe_revision(std::string_view revision) {
    if (revision.empty() || revision.size() > 1024 || revision.front() == '-') return false;
    if (revision.find("..") != std::string_view::npos) return false;
    // The byte is read as unsigned so that UTF-8 bytes of 0x80 and above do not turn negative and
    // fail the control character test; non-ASCII branch names pass.
    for (const unsigned char c : revision) {
        if (c < 0x20 || c == 0x7f || c == ' ' || c == ':' || c == '?' || c == '*' || c == '[' || c == '\\')
            return false;
    }
    return true;
}

// There are three outcomes: an error for a path that leaves the repository, no value for an empty
// path or the root itself, and otherwise a path with forward slashes and no "." parts. The work is
// purely on the text, so symbolic links are not resolved and the file need not exist.
quarn::expected<std::optional<std::string>, std::string> repo_relative_path(const std::string& root,
                                                                            std::string_view path) {
    std::string text(common::trim_ascii_whitespace(path));
    if (text.empty()) return std::optional<std::string>{};
    if (text.find('\0') != std::string::npos) return quarn::unexpected(std::string("Invalid path"));
    for (auto& c : text)
        if (c == '\\') c = '/';
    std::string_view rest = text;
    if (rest.front() == '/') {
        const std::filesystem::path absolute = std::filesystem::path(text).lexically_normal();
        const std::filesystem::path base = std::filesystem::path(root).lexically_normal();
        // With root "/repo", "/repo/src/a.c" gives "src/a.c", "/repo" gives ".", which the loop
        // below drops, and "/other/x" gives "../other/x", which is refused.
        auto relative = absolute.lexically_relative(base);
        if (relative.empty() || relative.begin()->string() == "..")
            return quarn::unexpected("Path is outside the repository: " + text);
        text = relative.generic_string();
        // The view has to be set again because the assignment above replaced the text it pointed
        // into.
        rest = text;
    }
    std::string out;
    for (auto part : split(rest, '/')) {
        if (part.empty() || part == ".") continue;
        // A relative path is refused for any "..", even "a/../b", which would stay inside. An
        // absolute one was normalised above, so "/repo/a/../b" is accepted as "b".
        if (part == "..") return quarn::unexpected("Path is outside the repository: " + std::string(path));
        if (!out.empty()) out += '/';
        out += part;
    }
    if (out.empty()) return std::optional<std::string>{};
    return std::optional<std::string>(std::move(out));
}

Result<std::vector<core::GitChangedFile>> read_changed_files(const std::string& dir,
                                                             const std::optional<std::string>& commit) {
    if (auto repo = check_repo(dir); !repo) return quarn::unexpected(repo.error());
    if (!commit) return read_working_tree(dir);
    if (!is_safe_revision(*commit))
        return quarn::unexpected(SessionError::file_system_error("Invalid git revision: " + *commit));
    spdlog::info("[git_changed_files] git diff-tree --no-commit-id --name-status -r -m --root {}", *commit);
    // -m compares a merge with each of its parents, and --root lists the files of a first commit
    // as added; without them such commits would show nothing.
    auto output = run_checked(dir, {"diff-tree", "--no-commit-id", "--name-status", "-r", "-m", "--root",
                                    "--end-of-options", *commit});
    if (!output) return quarn::unexpected(output.error());
    if (!output->success())
        return quarn::unexpected(
            SessionError::file_system_error("git diff-tree failed: " + trimmed(output->err)));
    std::vector<core::GitChangedFile> files;
    for (auto line : split(output->out, '\n')) {
        line = common::trim_ascii_whitespace(line);
        if (line.empty()) continue;
        // A line is "M", a tab and the path. The status is taken from the first field and the path
        // from the last, which for a line with two paths is the new one.
        const auto fields = split(line, '\t');
        const auto code = common::trim_ascii_whitespace(fields.front());
        const auto path = session::lossy_utf8(common::trim_ascii_whitespace(fields.back()));
        if (path.empty() || code.empty()) continue;
        const auto status = status_from_letter(code.front());
        if (!status) continue;
        // A merge can list a file once per parent. The first status is kept here, unlike in
        // ChangedFiles::push, where the last one wins.
        const bool seen =
            std::any_of(files.begin(), files.end(), [&](const auto& f) { return f.file == path; });
        if (!seen) files.push_back(core::GitChangedFile{path, *status, false, false, false});
    }
    return files;
}

Result<std::vector<core::GitCommitInfo>> read_log(const std::string& dir,
                                                  const std::optional<std::string>& path,
                                                  const std::optional<std::string>& commit,
                                                  const std::optional<std::string>& branch) {
    if (auto repo = check_repo(dir); !repo) return quarn::unexpected(repo.error());
    auto root = repo_root(dir);
    if (!root) return quarn::unexpected(root.error());
    std::string revision = "HEAD";
    // A commit takes precedence over a branch, and an empty string counts as not given.
    if (commit && !commit->empty()) {
        revision = *commit;
    } else if (branch && !branch->empty()) {
        revision = *branch;
    }
    if (!is_safe_revision(revision))
        return quarn::unexpected(SessionError::file_system_error("Invalid git revision: " + revision));
    // Paths are taken literally: no pathspec magic from a client.
    std::vector<std::string> args{"--literal-pathspecs",
                                  "log",
                                  "--max-count=100",
                                  "--topo-order",
                                  "--format=%H%x00%P%x00%B%x00%an%x00%cr%x00%ci%x1e",
                                  "--end-of-options",
                                  revision};
    if (path) {
        auto relative = repo_relative_path(*root, *path);
        if (!relative) return quarn::unexpected(SessionError::file_system_error(relative.error()));
        // No value means the whole repository, so no path is added and the full log is read.
        if (*relative) {
            args.push_back("--");
            args.push_back(**relative);
        }
    }
    spdlog::trace("[git_log] cwd={} git {}", *root, fmt::join(args, " "));
    // Git resolves paths against its working folder and this one is relative to the root. Run from
    // "/repo/src", "src/a.c" would mean "/repo/src/src/a.c".
    auto output = run_checked(*root, args);
    if (!output) return quarn::unexpected(output.error());
    if (!output->success()) {
        const auto error = trimmed(output->err);
        // No commits yet, or a path git never saw: no history.
        if (error.find("ambiguous argument 'HEAD'") != std::string::npos ||
            error.find("unknown revision or path") != std::string::npos ||
            error.find("bad revision 'HEAD'") != std::string::npos)
            return std::vector<core::GitCommitInfo>{};
        return quarn::unexpected(SessionError::file_system_error("git log failed: " + error));
    }
    std::vector<core::GitCommitInfo> commits;
    const auto text = session::lossy_utf8(output->out);
    for (auto piece : split(text, '\x1e')) {
        // Git puts a line break after each commit, so every piece but the first starts with one;
        // left in place it would become part of the hash.
        piece = trim_line_breaks(piece);
        if (piece.empty()) continue;
        const auto fields = split_n(piece, '\0', 6);
        if (fields.size() < 6 || fields[0].empty()) continue;
        core::GitCommitInfo info;
        info.hash = std::string(fields[0]);
        // A first commit has no parents, and splitting its empty field gives one empty part, which
        // is skipped. A merge gives one entry per parent.
        for (auto parent : split(fields[1], ' '))
            if (!common::trim_ascii_whitespace(parent).empty()) info.parents.emplace_back(common::trim_ascii_whitespace(parent));
        info.message = std::string(trim_line_breaks(fields[2], false));
        info.author = std::string(fields[3]);
        info.date = std::string(fields[4]);
        info.exact_time = std::string(trim_line_breaks(fields[5], false));
        commits.push_back(std::move(info));
    }
    return commits;
}

// The result maps the full branch ref as git prints it, such as "refs/heads/topic", to the folder
// of the linked worktree that has it checked out. Worktrees on a detached head have no branch line
// and do not appear.
quarn::expected<std::map<std::string, std::string>, std::string> parse_worktree_porcelain(
    const std::string& dir) {
    auto output = run(dir, {"worktree", "list", "--porcelain"});
    if (!output) return quarn::unexpected(output.error());
    if (!output->success()) return quarn::unexpected("git worktree list failed: " + trimmed(output->err));
    std::optional<std::string> main_worktree;
    if (auto common = run(dir, {"rev-parse", "--git-common-dir"}); common && common->success()) {
        std::error_code ec;
        // Git may print the common folder relative to `dir`, for instance ".git", so it is joined
        // to it; an absolute answer replaces `dir` in the join. "/repo/.git" then gives the main
        // worktree "/repo". If this fails, the main worktree is not filtered out below.
        const auto canonical = std::filesystem::canonical(std::filesystem::path(dir) / common::trim_ascii_whitespace(common->out), ec);
        if (!ec) main_worktree = canonical.parent_path().string();
    }
    std::map<std::string, std::string> worktrees;
    std::string current;
    for (auto line : split(output->out, '\n')) {
        while (!line.empty() && (line.back() == ' ' || line.back() == '\t' || line.back() == '\r'))
            line.remove_suffix(1);
        if (line.empty()) {
            // A blank line ends a worktree's block; forgetting the folder keeps a later branch
            // line from being assigned to the wrong worktree.
            current.clear();
        } else if (line.starts_with("worktree ")) {
            current = session::lossy_utf8(common::trim_ascii_whitespace(line.substr(9)));
        } else if (line.starts_with("branch ") && !current.empty()) {
            if (main_worktree && std::filesystem::path(current) == std::filesystem::path(*main_worktree))
                continue;
            worktrees[std::string(common::trim_ascii_whitespace(line.substr(7)))] = current;
        }
    }
    return worktrees;
}

// Finds the lines of the file that were added or changed since HEAD, as zero-based ranges whose
// end is exclusive. Deletions alone give no range. A file that HEAD does not have gives an empty
// list, as does a diff that could not be read; only a missing repository or an unusable path is an
// error.
Result<std::vector<core::FileDiffRange>> worktree_file_diff_ranges(const std::string& dir,
                                                                   const std::string& file) {
    // Only roots found are remembered: a folder outside a repository may become one later (git init).
    static std::mutex mutex;
    static std::unordered_map<std::string, std::string> roots;
    std::optional<std::string> root;
    {
        // The mutex covers the table access only, not the git call. Two threads may therefore look
        // up the same folder at once, and the later one simply stores its root over the other's.
        std::lock_guard lock(mutex);
        if (auto it = roots.find(dir); it != roots.end()) root = it->second;
    }
    if (!root) {
        auto found = repo_root(dir);
        if (found) {
            root = *found;
            std::lock_guard lock(mutex);
            roots[dir] = *found;
        }
    }
    if (!root) return quarn::unexpected(SessionError::file_system_error(std::string(kNotARepository)));
    auto relative = repo_relative_path(*root, file);
    if (!relative) return quarn::unexpected(SessionError::file_system_error(relative.error()));
    if (!*relative) return std::vector<core::FileDiffRange>{};
    auto output = run(*root, {"--literal-pathspecs", "diff", "--unified=0", "HEAD", "--", **relative});
    // The exit code is not consulted: in a repository without commits HEAD cannot be resolved, git
    // prints nothing to standard output, and the answer is no ranges.
    if (!output || common::trim_ascii_whitespace(output->out).empty()) return std::vector<core::FileDiffRange>{};
    const auto text = session::lossy_utf8(output->out);
    const auto lines = split(text, '\n');
    if (std::any_of(lines.begin(), lines.end(), [](auto l) { return l == "--- /dev/null"; }))
        return std::vector<core::FileDiffRange>{};

    std::vector<core::FileDiffRange> ranges;
    std::uint32_t line = 0;
    bool in_hunk = false;
    // The first line of the run of added lines being read, or empty between runs.
    std::optional<std::uint32_t> pending;
    auto flush = [&](std::uint32_t end) {
        if (pending && *pending < end) ranges.push_back(core::FileDiffRange{*pending, end});
        pending.reset();
    };
    // Reads the new file's start line from a hunk header: "@@ -10,2 +12,3 @@" gives 12, and the
    // count may be absent. At most ten digits are accepted, so the 64-bit sum cannot overflow
    // before it is checked against the 32-bit maximum.
    auto hunk_start = [](std::string_view header) -> std::optional<std::uint32_t> {
        const auto plus = header.find('+');
        if (plus == std::string_view::npos) return std::nullopt;
        auto numbers = header.substr(plus + 1);
        numbers = numbers.substr(0, numbers.find(' '));
        numbers = numbers.substr(0, numbers.find(','));
        if (numbers.empty() || numbers.size() > 10) return std::nullopt;
        std::uint64_t value = 0;
        for (char c : numbers) {
            if (c < '0' || c > '9') return std::nullopt;
            value = value * 10 + static_cast<std::uint64_t>(c - '0');
        }
        if (value > 0xffffffffu) return std::nullopt;
        return static_cast<std::uint32_t>(value);
    };
    for (auto text_line : lines) {
        if (text_line.starts_with("@@ ")) {
            if (auto start = hunk_start(text_line)) {
                // The open run must be closed before `line` jumps to the new hunk, or its end
                // would be taken from the wrong place.
                flush(line);
                // Git counts lines from 1. "@@ -4,0 +5,2 @@" sets `line` to 4, and its two added
                // lines give the range 4 to 6. A start of 0, seen when the new file is empty,
                // stays 0 instead of wrapping.
                line = *start == 0 ? 0 : *start - 1;
                in_hunk = true;
                continue;
            }
        }
        if (!in_hunk) continue;
        if (text_line.starts_with("+++") || text_line.starts_with("---") ||
            text_line.starts_with("diff --git "))
            continue;
        if (text_line.starts_with('+')) {
            if (!pending) pending = line;
            ++line;
            continue;
        }
        flush(line);
        if (text_line.empty() || text_line.starts_with(' ')) ++line;
    }
    // Closes a run still open when the diff text does not end in a line break.
    flush(line);
    return ranges;
}

std::string_view stash_op_name(StashOp op) {
    switch (op) {
        case StashOp::Apply:
            return "apply";
        case StashOp::Pop:
            return "pop";
        case StashOp::Drop:
            return "drop";
    }
    return "apply";
}

// Index 2 addresses "stash@{2}". A pop or drop that succeeds renumbers the older entries, so an
// index read before it may then name a different stash.
quarn::expected<void, std::string> stash(const std::string& dir, std::uint32_t index, StashOp op) {
    spdlog::info("[git_stash_{}] working_path={} index={}", stash_op_name(op), dir, index);
    auto root = repo_root(dir);
    if (!root) return quarn::unexpected(root.error().detail);
    auto output = run(*root, {"stash", std::string(stash_op_name(op)), "--end-of-options",
                              "stash@{" + std::to_string(index) + "}"});
    if (!output) return quarn::unexpected(output.error());
    if (!output->success()) {
        auto error = trimmed(output->err);
        // Git reports merge conflicts from applying a stash on standard output, so that text is
        // used when standard error is empty.
        return quarn::unexpected(error.empty() ? trimmed(output->out) : error);
    }
    return {};
}

}  // namespace quarn::server::features::git
