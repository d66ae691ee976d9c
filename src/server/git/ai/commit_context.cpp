/*
 * Builds the text handed to a model for writing a commit message from the state of a git work
 * tree. The selected changes are staged files if there are any, otherwise unstaged and untracked
 * ones. These are sorted by priority, capped in number, and summarized one by one into a shortened
 * diff or a note saying why there is none. The prompt is then appended in order: instructions,
 * branch, scope, hints, recent commits, stat, file list and diffs. The size budget is checked
 * while the file list and diffs are added, and a final cut covers the earlier sections, which are
 * appended unchecked.
 */
#include "server/git/ai/commit_context.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <fmt/ranges.h>
#include <spdlog/spdlog.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>
#include <tuple>

#include "common/unicode_trim.hpp"
#include "core/utf8.hpp"
#include "server/git/parse.hpp"

namespace quarn::server::git::ai {

namespace {

using core::GitChangedFile;
using core::GitFileStatus;

// The lambda takes unsigned char because tolower is undefined for negative values, which a plain
// char can give for bytes above 0x7F.
std::string lower(std::string_view text) {
    std::string out(text);
    std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
    return out;
}

// Lines as a line iterator sees them: split at "\n", a final "\r" dropped, no empty last line.
std::vector<std::string_view> lines_of(std::string_view text) {
    // The views point into the caller's buffer, so that text must outlive the result. For
    // "a\r\n\nb\n" the result is "a", "" and "b": inner empty lines stay, and the last line feed
    // opens no further line.
    std::vector<std::string_view> out;
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t end = text.find('\n', start);
        if (end == std::string_view::npos) end = text.size();
        std::string_view line = text.substr(start, end - start);
        if (line.ends_with('\r')) line.remove_suffix(1);
        out.push_back(line);
        start = end + 1;
    }
    return out;
}

std::string status_word(GitFileStatus status) {
    switch (status) {
        case GitFileStatus::Modified:
            return "modified";
        case GitFileStatus::Added:
            return "added";
        case GitFileStatus::Deleted:
            return "deleted";
        case GitFileStatus::Untracked:
            return "untracked";
        case GitFileStatus::Conflict:
            return "conflict";
    }
    return "modified";
}

// Counts UTF-8 characters. A sequence length of 0 advances by one byte, so malformed input still
// ends the loop and counts one per such byte. char_prefix_bytes steps in the same way, and the two
// must stay in agreement.
std::size_t char_count(std::string_view text) {
    std::size_t count = 0;
    for (std::size_t i = 0; i < text.size(); ++count) {
        const auto* p = reinterpret_cast<const unsigned char*>(text.data() + i);
        const std::size_t n = *p < 0x80 ? 1 : core::utf8_sequence_length(p, text.size() - i);
        i += n ? n : 1;
    }
    return count;
}

// Byte length of the first `chars` characters, or the whole size when the text is shorter. For
// "héllo" and 3 it gives 4, since "é" takes two bytes.
std::size_t char_prefix_bytes(std::string_view text, std::size_t chars) {
    std::size_t i = 0;
    for (std::size_t count = 0; i < text.size() && count < chars; ++count) {
        const auto* p = reinterpret_cast<const unsigned char*>(text.data() + i);
        const std::size_t n = *p < 0x80 ? 1 : core::utf8_sequence_length(p, text.size() - i);
        i += n ? n : 1;
    }
    return i;
}

// Moved back to the start of a UTF-8 character.
std::size_t char_boundary(std::string_view text, std::size_t at) {
    // Bytes of the form 10xxxxxx continue a character, so the position moves left past them. A
    // position at the end of the text is already a boundary and stays.
    at = std::min(at, text.size());
    while (at > 0 && at < text.size() && (static_cast<unsigned char>(text[at]) & 0xC0) == 0x80)
        --at;
    return at;
}

// The order of value when a diff is shortened: headers and hunk headers are picked first, then
// changes, then context, which is also the first to be dropped again.
enum class LineKind { Header, HunkHeader, Change, Context };

// The tests for "--- " and "+++ " must come before those for '-' and '+', or file headers would
// count as changes. Whatever matches nothing, such as "new file mode 100644", falls to Context.
LineKind classify(std::string_view line) {
    if (line.starts_with("diff --git ") || line.starts_with("index ") || line.starts_with("--- ") ||
        line.starts_with("+++ "))
        return LineKind::Header;
    if (line.starts_with("@@ ")) return LineKind::HunkHeader;
    if (line.starts_with('+') || line.starts_with('-')) return LineKind::Change;
    return LineKind::Context;
}

// The lines are views into the diff or string literals. `skipped` counts the lines left out, not
// the markers standing in for them.
struct Rendered {
    std::vector<std::string_view> lines;
    std::size_t skipped = 0;
};

// Puts one "[...]" between kept lines where a run was dropped: with a, b, c, d and only a and d
// kept, the result is a, [...], d with 2 skipped. Runs before the first or after the last kept
// line get no marker but are counted. `kept` needs an entry for each line.
Rendered assemble(const std::vector<std::string_view>& lines, const std::vector<bool>& kept) {
    Rendered out;
    std::size_t since = 0;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        if (!kept[i]) {
            ++out.skipped;
            ++since;
            continue;
        }
        if (since > 0 && !out.lines.empty()) out.lines.push_back("[...]");
        since = 0;
        out.lines.push_back(lines[i]);
    }
    return out;
}

// Compared with the lowercased first line of a message, so entries must be in lower case.
constexpr std::array<std::string_view, 8> kRecentPreambles = {"based on the",
                                                              "here is",
                                                              "here's",
                                                              "commit message:",
                                                              "suggested commit message:",
                                                              "proposed commit message:",
                                                              "generated commit message:",
                                                              "the commit message"};

std::string first_nonempty_line(std::string_view message) {
    for (auto line : lines_of(message))
        if (!common::trim_unicode_whitespace(line).empty())
            return std::string(common::trim_unicode_whitespace(line));
    return {};
}

// When `diff` is empty, `note` gives the reason; with a diff, the note can report that it was
// shortened. `size` is the byte length of the stored diff, not of the file, and is 0 without a
// diff.
struct FileChangeSummary {
    GitChangedFile file;
    std::optional<std::string> diff;
    std::optional<std::string> note;
    std::uint64_t size = 0;
};

// Text for the error message only; the arguments themselves are passed to run as a list.
std::string diff_command_text(const std::vector<std::string>& args) {
    return fmt::format("git {}", fmt::join(args, " "));
}

// Gives one file its diff or a note. Untracked files are read from disk and turned into a diff of
// added lines, as plain git diff does not show them; others go through git diff. `root` must be
// the top of the work tree, since file.file is appended to it. Failing file access or a failing
// git diff is returned as an error, while binary, oversized and whitespace-only content is a
// normal result with a note.
Result<FileChangeSummary> summarize(const std::string& root, const GitChangedFile& file,
                                    const CommitContextSettings& s) {
    FileChangeSummary summary{file, {}, {}, 0};
    auto finish = [&](std::optional<std::string> diff, std::optional<std::string> note) {
        // The size has to be read before the diff is moved into the summary.
        summary.size = diff ? diff->size() : 0;
        summary.diff = std::move(diff);
        summary.note = std::move(note);
        return summary;
    };
    if (file.status == GitFileStatus::Untracked) {
        const std::string path = root + "/" + file.file;
        struct stat st {};
        // Links are not followed: one may lead anywhere, to a key file say.
        if (::lstat(path.c_str(), &st) != 0) return quarn::unexpected(fs_error(std::strerror(errno)));
        if (!S_ISREG(st.st_mode)) return finish(std::nullopt, "untracked non-file omitted");
        // The path can be replaced between lstat and open. O_NOFOLLOW refuses a link in the last
        // component, O_NONBLOCK keeps the open from waiting on a FIFO, and the fstat below checks
        // the type of what was really opened.
        const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
        if (fd < 0) return quarn::unexpected(fs_error(std::strerror(errno)));
        struct stat opened {};
        if (::fstat(fd, &opened) != 0 || !S_ISREG(opened.st_mode)) {
            ::close(fd);
            return finish(std::nullopt, "untracked non-file omitted");
        }
        std::string bytes(kUntrackedReadLimit, '\0');
        std::size_t got = 0;
        // A read may return fewer bytes than asked for, so the loop goes on until the buffer is
        // full or the file ends. An interrupted call is repeated.
        while (got < bytes.size()) {
            const ssize_t n = ::read(fd, bytes.data() + got, bytes.size() - got);
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) {
                // Saved first, because close may overwrite errno.
                const int error = errno;
                ::close(fd);
                return quarn::unexpected(fs_error(std::strerror(error)));
            }
            if (n == 0) break;
            got += static_cast<std::size_t>(n);
        }
        ::close(fd);
        bytes.resize(got);
        const auto on_disk = static_cast<std::uint64_t>(opened.st_size);
        // A NUL byte in the part that was read marks the file as binary.
        if (bytes.find('\0') != std::string::npos) return finish(std::nullopt, "binary file omitted");
        // Long lines are cut before the size test, so a file with one huge line can still pass
        // with a short excerpt. The note reports the size on disk, which may exceed what was read.
        const std::string cut = truncate_long_lines(core::lossy_utf8(bytes), s.max_diff_line_chars);
        if (cut.size() > s.max_file_diff_bytes)
            return finish(std::nullopt,
                          fmt::format("large untracked file ({} bytes), content omitted", on_disk));
        // These made-up headers contain no "@@" line. If the file is later reduced to hunk
        // headers, only its "---" and "+++" lines remain.
        std::string diff = "new file mode 100644\n--- /dev/null\n+++ b/" + file.file + "\n";
        for (auto line : lines_of(cut)) {
            diff += '+';
            diff += line;
            diff += '\n';
        }
        auto [text, truncated] = truncate_diff_preserve_hunks(diff, s.max_diff_lines);
        std::optional<std::string> note;
        // The read limit takes precedence: if the diff was shortened as well, only this note is
        // given.
        if (on_disk > kUntrackedReadLimit) {
            note = "untracked file read limit reached";
        } else if (truncated) {
            note = fmt::format("diff truncated to {} lines", s.max_diff_lines);
        }
        return finish(std::move(text), std::move(note));
    }

    std::vector<std::string> args{"diff", fmt::format("--unified={}", s.diff_context_lines)};
    if (file.staged) args.emplace_back("--cached");
    args.emplace_back("--");
    // The literal prefix keeps characters such as '*' or '[' in a file name from acting as a
    // pattern.
    args.push_back(":(literal)" + file.file);
    auto out = run(root, args, true);
    if (!out) return quarn::unexpected(fs_error(out.error()));
    if (!out->success())
        return quarn::unexpected(
            fs_error(fmt::format("{} failed: {}", diff_command_text(args), trimmed(out->err))));
    if (common::trim_unicode_whitespace(out->out).empty())
        return finish(std::nullopt, "empty or binary diff omitted");
    for (auto line : lines_of(out->out))
        if (line.starts_with("Binary files")) return finish(std::nullopt, "binary file, content omitted");
    // With -w and --quiet, git exits with 0 when nothing but whitespace differs. If this extra
    // call fails, the code simply goes on with the full diff.
    std::vector<std::string> quiet{"diff", "-w", "--quiet"};
    if (file.staged) quiet.emplace_back("--cached");
    quiet.emplace_back("--");
    quiet.push_back(":(literal)" + file.file);
    if (auto q = run(root, quiet, true); q && q->exit_code == 0)
        return finish(std::nullopt, "whitespace-only change, diff omitted");
    const std::string cut = truncate_long_lines(core::lossy_utf8(out->out), s.max_diff_line_chars);
    if (cut.size() > s.max_file_diff_bytes)
        return finish(std::nullopt, fmt::format("large file ({} bytes), diff omitted", cut.size()));
    auto [text, truncated] = truncate_diff_preserve_hunks(cut, s.max_diff_lines);
    std::optional<std::string> note;
    if (truncated) note = fmt::format("diff truncated to {} lines", s.max_diff_lines);
    return finish(std::move(text), std::move(note));
}

// Expects a lowercased path and matches anywhere in it, directories included.
bool is_test_path(const std::string& lower_path) {
    return lower_path.find("test") != std::string::npos || lower_path.find("spec") != std::string::npos ||
           lower_path.find("__tests__") != std::string::npos;
}

// Expects a lowercased path. The first test looks at the start of the whole path, so ".github/x"
// matches by it but "src/.env" does not.
bool is_config_path(const std::string& p) {
    if (p.starts_with('.')) return true;
    for (std::string_view key :
         {"config", "makefile", "dockerfile", "docker-compose", ".yml", ".yaml", ".toml", ".json"})
        if (p.find(key) != std::string::npos) return true;
    return false;
}

}  // namespace

// Lower values sort first: 0 for ordinary files, 1 for generated ones, 2 for lock and minified
// files. "web/package-lock.json" gives 2, so it is among the first to go when max_files cuts the
// list.
int file_priority(std::string_view path) {
    const std::string p = lower(path);
    for (std::string_view suffix :
         {"cargo.lock", "package-lock.json", "yarn.lock", "pnpm-lock.yaml", "go.sum", "composer.lock",
          "gemfile.lock", "poetry.lock", ".min.js", ".min.css"})
        if (p.ends_with(suffix)) return 2;
    if (p.find(".generated.") != std::string::npos || p.find("autogenerated") != std::string::npos) return 1;
    return 0;
}

// Picks up to `wanted` entries, always with the first and last once two or more are taken. Ten
// entries and wanted 3 give positions 0, 9/2 = 4 and 9. One pick takes the middle entry, which
// also avoids dividing by k - 1 = 0.
std::vector<std::size_t> evenly_spaced_indices(const std::vector<std::size_t>& items, std::size_t wanted) {
    const std::size_t count = items.size();
    const std::size_t k = std::min(wanted, count);
    if (k == 0) return {};
    if (k == 1) return {items[count / 2]};
    std::vector<std::size_t> out;
    out.reserve(k);
    for (std::size_t i = 0; i < k; ++i)
        out.push_back(items[i * (count - 1) / (k - 1)]);
    return out;
}

// The limit counts characters, not bytes, and the marker is added on top of it: "abcdef" with
// limit 3 becomes "abc [... line truncated]". Line feeds are kept as they were, including a
// missing last one.
std::string truncate_long_lines(std::string_view text, std::size_t limit) {
    std::string out;
    out.reserve(text.size());
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t end = text.find('\n', start);
        const bool has_lf = end != std::string_view::npos;
        if (!has_lf) end = text.size();
        const std::string_view line = text.substr(start, end - start);
        if (char_count(line) > limit) {
            out += line.substr(0, char_prefix_bytes(line, limit));
            out += " [... line truncated]";
        } else {
            out += line;
        }
        if (has_lf) out += '\n';
        start = end + 1;
    }
    return out;
}

// Shortens a diff by choosing lines by kind across its whole length, instead of cutting off the
// end, so late hunks stay visible. The flag tells whether anything was cut. An uncut diff is
// returned unchanged; a shortened one has no final line feed and carries a closing note beyond
// max_lines.
std::pair<std::string, bool> truncate_diff_preserve_hunks(std::string_view diff, std::size_t max_lines) {
    const auto lines = lines_of(diff);
    if (lines.size() <= max_lines) return {std::string(diff), false};
    // Too small to share out between kinds, so the first lines are taken as they are. This also
    // keeps max_lines - 2 below from wrapping around.
    if (max_lines < 4) {
        std::vector<std::string_view> head(lines.begin(),
                                           lines.begin() + static_cast<std::ptrdiff_t>(max_lines));
        head.push_back("[...]");
        return {fmt::format("{}", fmt::join(head, "\n")), true};
    }
    const std::size_t n = lines.size();
    std::vector<LineKind> kinds(n);
    for (std::size_t i = 0; i < n; ++i)
        kinds[i] = classify(lines[i]);
    // With max_lines 100 the budget is 98 and the reserve 98 / 5 = 19. The reserve is an upper
    // limit for context lines; it is not withheld from the changes, so context gets only what they
    // leave over.
    const std::size_t budget = max_lines - 2;
    std::size_t reserve = std::max<std::size_t>(2, budget / 5);
    std::vector<bool> kept(n, false);
    std::size_t count = 0;

    for (std::size_t i = 0; i < n && count < budget; ++i)
        if (kinds[i] == LineKind::Header) {
            kept[i] = true;
            ++count;
        }
    std::vector<std::size_t> hunks;
    for (std::size_t i = 0; i < n; ++i)
        if (kinds[i] == LineKind::HunkHeader) hunks.push_back(i);
    // If the hunk headers do not fit, a spread over the whole diff is kept, not just the first
    // ones.
    for (auto i : evenly_spaced_indices(hunks, budget > count ? budget - count : 0)) {
        if (!kept[i]) {
            kept[i] = true;
            ++count;
        }
    }
    // Changed lines are grouped by hunk header. Hunks without changes form no group, and changes
    // before the first header form one of their own.
    std::vector<std::vector<std::size_t>> groups;
    std::vector<std::size_t> current;
    for (std::size_t i = 0; i < n; ++i) {
        if (kinds[i] == LineKind::HunkHeader) {
            if (!current.empty()) groups.push_back(std::move(current));
            current.clear();
        } else if (kinds[i] == LineKind::Change) {
            current.push_back(i);
        }
    }
    if (!current.empty()) groups.push_back(std::move(current));
    std::size_t rest = budget > count ? budget - count : 0;
    std::vector<std::size_t> quota(groups.size(), 0);
    // Hands out one line per group in turn, so a large hunk cannot use up the budget. Groups of 1
    // and 10 lines with 5 to give end with quotas 1 and 4. A round without progress means the
    // groups are exhausted.
    while (rest > 0) {
        bool progress = false;
        for (std::size_t g = 0; g < groups.size() && rest > 0; ++g) {
            if (quota[g] < groups[g].size()) {
                ++quota[g];
                --rest;
                progress = true;
            }
        }
        if (!progress) break;
    }
    for (std::size_t g = 0; g < groups.size(); ++g)
        for (auto i : evenly_spaced_indices(groups[g], quota[g])) {
            if (!kept[i]) {
                kept[i] = true;
                ++count;
            }
        }
    // The anchors are fixed before context is added, so added context lines do not pull in further
    // neighbours.
    std::vector<std::size_t> anchors;
    for (std::size_t i = 0; i < n; ++i)
        if (kept[i]) anchors.push_back(i);
    for (auto i : anchors) {
        if (reserve == 0 || count >= budget) break;
        // The nearest line before an anchor comes first, then the second before, then those after
        // it. Early anchors are served first until the reserve or budget runs out.
        for (long offset : {-1L, -2L, 1L, 2L}) {
            if (reserve == 0 || count >= budget) break;
            const long j = static_cast<long>(i) + offset;
            if (j < 0 || j >= static_cast<long>(n)) continue;
            const auto u = static_cast<std::size_t>(j);
            if (kinds[u] != LineKind::Context || kept[u]) continue;
            kept[u] = true;
            --reserve;
            ++count;
        }
    }

    // Hunk of each line: the index of the preceding hunk header (n for none).
    std::vector<std::size_t> hunk_of(n, n);
    for (std::size_t i = 0, h = n; i < n; ++i) {
        if (kinds[i] == LineKind::HunkHeader) h = i;
        hunk_of[i] = h;
    }
    Rendered rendered = assemble(lines, kept);
    // The "[...]" markers were not counted in the budget and can push the result over the limit.
    // Dropping a line may just turn it into another marker, so the text is assembled anew each
    // time; the loop ends because the number of kept lines falls with each drop.
    while (rendered.lines.size() > max_lines) {
        std::optional<std::size_t> drop;
        for (std::size_t i = n; i-- > 0;)
            if (kept[i] && kinds[i] == LineKind::Context) {
                drop = i;
                break;
            }
        if (!drop) {
            // Without context left, the last change goes whose hunk still has another kept change.
            // A hunk thus never loses its only remaining change here.
            for (std::size_t i = n; i-- > 0 && !drop;) {
                if (!kept[i] || kinds[i] != LineKind::Change) continue;
                for (std::size_t j = 0; j < n; ++j)
                    if (j != i && kept[j] && kinds[j] == LineKind::Change && hunk_of[j] == hunk_of[i]) {
                        drop = i;
                        break;
                    }
            }
        }
        // Only headers and single changes are left, so the assembled lines are cut at the end and
        // the last one becomes the marker.
        if (!drop) {
            rendered.lines.resize(max_lines);
            rendered.lines.back() = "[...]";
            break;
        }
        kept[*drop] = false;
        rendered = assemble(lines, kept);
    }
    // The line list holds a view of this string, so it must live until the join.
    const std::string note = fmt::format("[{} context lines omitted]", rendered.skipped);
    rendered.lines.push_back(note);
    return {fmt::format("{}", fmt::join(rendered.lines, "\n")), true};
}

// One staged file is enough to leave out the unstaged ones. The result is therefore wholly staged
// or wholly unstaged, which the scope line and the use of --cached in build_commit_context rely
// on.
Result<std::vector<GitChangedFile>> select_commit_changes(const std::string& dir) {
    auto files = read_working_tree_changed_files(dir);
    if (!files) return quarn::unexpected(files.error());
    const bool staged = std::any_of(files->begin(), files->end(), [](const auto& f) { return f.staged; });
    if (!staged) return std::move(*files);
    std::vector<GitChangedFile> out;
    for (auto& f : *files)
        if (f.staged) out.push_back(std::move(f));
    return out;
}

// An empty optional means there is nothing to commit and is not an error. Failures of the log,
// branch or stat calls only leave their section out or empty, but a failure in summarizing one
// file fails the whole call.
Result<std::optional<CommitContext>> build_commit_context(const std::string& dir,
                                                          const CommitContextSettings& s) {
    if (auto ok = check_repo(dir); !ok) return quarn::unexpected(ok.error());
    auto root_found = repo_root(dir);
    if (!root_found) return quarn::unexpected(root_found.error());
    const std::string root = *root_found;
    auto selected = select_commit_changes(root);
    if (!selected) return quarn::unexpected(selected.error());
    auto changes = std::move(*selected);
    if (changes.empty()) return std::optional<CommitContext>();
    const bool staged = std::any_of(changes.begin(), changes.end(), [](const auto& f) { return f.staged; });

    CommitContext context;
    if (s.recent_commits_count > 0) {
        if (auto log = read_log(root, std::nullopt, std::nullopt, std::nullopt)) {
            for (const auto& commit : *log) {
                if (context.recent_commits.size() >= s.recent_commits_count) break;
                // Merge commits are skipped, as are empty messages and those opening with a listed
                // preamble. Skipped commits do not count towards the limit.
                if (commit.parents.size() > 1) continue;
                const std::string first = lower(first_nonempty_line(commit.message));
                if (first.empty()) continue;
                if (std::any_of(kRecentPreambles.begin(), kRecentPreambles.end(),
                                [&](auto p) { return first.starts_with(p); }))
                    continue;
                context.recent_commits.emplace_back(common::trim_unicode_whitespace(commit.message));
            }
        }
    }

    std::string& text = context.text;
    text += "Analyze the changes below and generate a precise commit message.\n";
    text += "Identify the primary purpose of the change.\n";
    text += "Focus on the intent and motivation, not just listing what changed.\n";
    text += "\n";
    if (auto branch = run(root, {"rev-parse", "--abbrev-ref", "HEAD"}, true); branch && branch->success()) {
        const std::string name(common::trim_unicode_whitespace(branch->out));
        // For a detached head git prints just "HEAD", which names no branch.
        if (!name.empty() && name != "HEAD") text += "Current branch: " + name + "\n";
    }
    text += staged ? "Scope: staged files only.\n"
                   : "Scope: unstaged and untracked files because nothing is staged.\n";

    std::vector<std::string> hints;
    // all_of is true for an empty list; the early return above makes sure there is at least one
    // change.
    auto all = [&](auto predicate) { return std::all_of(changes.begin(), changes.end(), predicate); };
    if (all([](const auto& f) {
            return f.status == GitFileStatus::Added || f.status == GitFileStatus::Untracked;
        }))
        hints.emplace_back("Only new files added — likely a new feature or module");
    const bool all_tests = all([](const auto& f) { return is_test_path(lower(f.file)); });
    if (all_tests) hints.emplace_back("Only test files changed");
    // A change made only of files like "tests/config.json" fits both tests and gets the test hint
    // alone.
    if (!all_tests && all([](const auto& f) { return is_config_path(lower(f.file)); }))
        hints.emplace_back("Only configuration/build files changed");
    // Looks for git's short rename notation, as in "src/{old => new}/a.cpp".
    if (std::any_of(changes.begin(), changes.end(), [](const auto& f) {
            return f.file.find(" => ") != std::string::npos ||
                   f.file.find_first_of("{}") != std::string::npos;
        }))
        hints.emplace_back("File renames detected — likely a refactoring");
    if (all([](const auto& f) { return f.status == GitFileStatus::Deleted; }))
        hints.emplace_back("All files deleted — likely removing a feature or cleanup");
    if (!hints.empty()) {
        text += "\n";
        for (const auto& h : hints)
            text += "Hint: " + h + "\n";
    }

    text += "\nRecent commits (derive the dominant style; ignore isolated outliers):\n";
    if (context.recent_commits.empty()) {
        text += "- No recent commits available.\n";
    } else {
        for (const auto& m : context.recent_commits)
            text += "--- commit ---\n" + m + "\n--- end commit ---\n";
    }
    text += "\n";

    std::vector<std::string> stat_args{"diff", "--stat"};
    if (staged) stat_args.emplace_back("--cached");
    // git diff does not report untracked files, so with nothing else changed the stat is empty and
    // the section is left out.
    if (auto stat = run(root, stat_args, true);
        stat && stat->success() && !common::trim_unicode_whitespace(stat->out).empty())
        text += "Diff stat:\n" + std::string(common::trim_unicode_whitespace(stat->out)) + "\n\n";

    auto order_key = [](const GitChangedFile& f) {
        return std::make_tuple(file_priority(f.file), static_cast<int>(f.status), std::string_view(f.file),
                               f.staged);
    };
    // Must run before the resize below, so that the cut removes the files of lowest priority.
    // Sizes are not known yet, hence the second sort after summarizing.
    std::stable_sort(changes.begin(), changes.end(),
                     [&](const auto& a, const auto& b) { return order_key(a) < order_key(b); });
    std::size_t dropped = 0;
    if (changes.size() > s.max_files) {
        dropped = changes.size() - s.max_files;
        spdlog::warn(
            "[git-commit] Summarizing {} files and omitting detailed diffs for {} because max_files={}",
            changes.size(), dropped, s.max_files);
        text += "Large change set; all files are listed, but detailed diffs are limited.\n";
        text += "Directory summary:\n";
        std::map<std::string, std::array<std::size_t, 5>> folders;
        for (const auto& f : changes) {
            const auto slash = f.file.rfind('/');
            const std::string folder = slash == std::string::npos ? "." : f.file.substr(0, slash);
            // The status value is the array index, so the enum must run from 0 to 4 in the order
            // the format string names. The tally is taken before the resize and so includes the
            // files about to be dropped. "src/a/b.cpp" counts under "src/a", a file at the top
            // under ".".
            ++folders[folder][static_cast<std::size_t>(f.status)];
        }
        for (const auto& [folder, c] : folders)
            text += fmt::format("- {}: {} modified, {} added, {} deleted, {} untracked, {} conflict\n",
                                folder, c[0], c[1], c[2], c[3], c[4]);
        text += "\n";
        changes.resize(s.max_files);
    }

    std::vector<FileChangeSummary> summaries;
    for (const auto& f : changes) {
        auto summary = summarize(root, f, s);
        if (!summary) return quarn::unexpected(summary.error());
        summaries.push_back(std::move(*summary));
    }
    // Subtracting the size from the maximum puts larger diffs first in an ascending sort, within
    // equal priority and status. This order decides who gets the full diffs and who is reached
    // before the budget ends.
    std::stable_sort(summaries.begin(), summaries.end(), [](const auto& a, const auto& b) {
        auto key = [](const FileChangeSummary& x) {
            return std::make_tuple(file_priority(x.file.file), static_cast<int>(x.file.status),
                                   std::numeric_limits<std::uint64_t>::max() - x.size,
                                   std::string_view(x.file.file), x.file.staged);
        };
        return key(a) < key(b);
    });

    std::uint64_t total = 0;
    for (const auto& x : summaries)
        if (x.diff) total += x.size;
    // With a budget of 10000, diffs totalling up to 8000 bytes are all marked full. Above that,
    // only the first max_full_diff_files summaries with a diff are; files without one use up no
    // place.
    const std::uint64_t four_fifths = s.input_budget_chars * 4 / 5;
    std::vector<bool> full(summaries.size(), false);
    std::size_t full_count = 0;
    for (std::size_t i = 0; i < summaries.size(); ++i) {
        if (!summaries[i].diff) continue;
        if (total <= four_fifths || full_count < s.max_full_diff_files) {
            full[i] = true;
            ++full_count;
        }
    }

    text += "Changed files:\n";
    std::size_t omitted = 0;
    for (std::size_t i = 0; i < summaries.size(); ++i) {
        const auto& x = summaries[i];
        std::string line = "- " + status_word(x.file.status) + " " + x.file.file;
        if (x.file.staged) line += " (staged)";
        line += fmt::format(" [{} bytes", x.size);
        if (x.note) line += ", " + *x.note;
        if (x.diff && !full[i]) line += ", hunk headers only";
        line += "]\n";
        // Written as a sum, because subtracting from the unsigned budget could wrap around. A line
        // that does not fit is counted and the loop goes on, so a shorter one may still get in.
        if (s.input_budget_chars >= text.size() + line.size() + 256) {
            text += line;
        } else {
            ++omitted;
        }
    }
    if (omitted) text += fmt::format("- Omitted {} additional files due to context budget.\n", omitted);
    if (dropped) text += fmt::format("- Detailed diffs omitted for {} lower-priority files.\n", dropped);

    text += "\nDiffs:\n";
    if (total > four_fifths)
        text +=
            "Large change set: full diffs are limited to the top files; other files show hunk headers "
            "only.\n";
    for (std::size_t i = 0; i < summaries.size(); ++i) {
        const auto& x = summaries[i];
        if (!x.diff) continue;
        std::string body;
        if (full[i]) {
            body = *x.diff;
        } else {
            std::vector<std::string_view> heads;
            for (auto line : lines_of(*x.diff))
                if (line.starts_with("diff --git ") || line.starts_with("--- ") || line.starts_with("+++ ") ||
                    line.starts_with("@@ "))
                    heads.push_back(line);
            body = fmt::format("{}", fmt::join(heads, "\n"));
        }
        // Unlike the file list, this stops at the first body that does not fit, so later, smaller
        // diffs are not tried. The 128 bytes leave room for the heading and the notice.
        if (s.input_budget_chars < text.size() + body.size() + 128) {
            spdlog::warn("[git-commit] Context budget reached before adding {}", x.file.file);
            text += "\n[Additional diffs omitted due to context budget]\n";
            break;
        }
        text += "\n--- " + x.file.file + " ---\n" + body;
        if (!body.ends_with('\n')) text += "\n";
    }
    if (text.size() > s.input_budget_chars) {
        // The notice is exactly 48 bytes long with its two line feeds, so the result stays within
        // the budget; change both together. A budget under 48 leaves the text empty. char_boundary
        // keeps the cut from splitting a character.
        const std::size_t cut = s.input_budget_chars >= 48 ? s.input_budget_chars - 48 : 0;
        text.resize(char_boundary(text, cut));
        if (s.input_budget_chars >= 48) text += "\n[Context truncated to configured input budget]\n";
    }
    return std::optional<CommitContext>(std::move(context));
}

}  // namespace quarn::server::git::ai
