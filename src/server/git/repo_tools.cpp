/*
 * Turns a model's JSON arguments into bounded, read-only answers about one repository. A tool's
 * execute hands its arguments to run, which reads them into a record, checks the values, then
 * starts git or opens a file and returns either text or an error message. The two commit tools
 * settle on a revision through resolve_rev; the file reader works on the file system alone, after
 * validate_relative_repo_path has accepted the path. Git's output is made valid UTF-8 and then cut
 * by truncate_output, in that order. The only state a tool holds is its root folder, and run
 * finishes within execute without suspending, so the calling thread waits for git.
 */
#include "server/git/repo_tools.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>

#include "common/unicode_trim.hpp"
#include "core/json/document.hpp"
#include "core/utf8.hpp"
#include "server/git/parse.hpp"
#include "server/git/repo.hpp"

namespace quarn::server::git::repo_tools {

namespace {

// The tools' argument records: other keys are ignored, null reads as absent, an array gives the fields
// in order.
struct CommitDiffArgs {
    // Absent leaves the choice to resolve_rev.
    std::optional<std::string> rev;
    std::optional<std::string> path;
};
QUARN_DESCRIBE(CommitDiffArgs, (rev, path))
QUARN_JSON_RECORD(CommitDiffArgs, core::json::plain)

struct CommitInfoArgs {
    std::optional<std::string> rev;
};
QUARN_DESCRIBE(CommitInfoArgs, (rev))
QUARN_JSON_RECORD(CommitInfoArgs, core::json::plain)

struct RepoReadArgs {
    std::string path;
    // One-based number of the first line wanted; 0 counts as 1.
    std::optional<std::uint64_t> offset;
    // Number of lines wanted: 500 when absent, and cut to 2000 when larger.
    std::optional<std::uint64_t> limit;
};
QUARN_DESCRIBE(RepoReadArgs, (path, offset, limit))
QUARN_JSON_RECORD(RepoReadArgs, core::json::plain)

struct RepoSearchArgs {
    std::string pattern;
    // Passed to git as it stands, so patterns such as "*.rs" keep their meaning.
    std::optional<std::string> pathspec;
};
QUARN_DESCRIBE(RepoSearchArgs, (pattern, pathspec))
QUARN_JSON_RECORD(RepoSearchArgs, core::json::plain)

template <class T>
quarn::expected<T, std::string> read_args(const core::json::Value& arguments) {
    // The value is written out as text and read again as T, so a missing or mistyped field comes
    // back as a description the model can act on.
    auto args = core::json::read_document<T>(arguments.to_text());
    if (!args) return quarn::unexpected("invalid arguments: " + args.error().description);
    return std::move(*args);
}

constexpr std::string_view kRevDescription = "Revision such as HEAD, REBASE_HEAD, or a commit hash";

}  // namespace

// A non-zero exit counts as a failure here. A command whose exit status carries an answer, such as
// git grep with 1 for "no match", has to use git_command itself, as RepoSearchTool::run does.
quarn::expected<GitOutput, std::string> run_git(const std::string& dir,
                                                const std::vector<std::string>& args) {
    auto output = git_command().args(args).current_dir(dir).output();
    if (!output)
        return quarn::unexpected(
            fmt::format("failed to run git {}: {}", fmt::join(args, " "), output.error()));
    // A present exit code prints as "Some(128)"; a run that ended without one prints as "None".
    if (!output->success())
        return quarn::unexpected(
            fmt::format("git {} failed with {}: {}", fmt::join(args, " "),
                        output->exit_code ? fmt::format("Some({})", *output->exit_code) : std::string("None"),
                        trimmed(output->err)));
    return std::move(*output);
}

// Works on the text alone and never touches the disk, so links are left to the caller. The path is
// rebuilt from its kept components: "src/./a//b.txt" becomes "src/a/b.txt".
quarn::expected<std::string, std::string> validate_relative_repo_path(std::string_view path) {
    if (path.empty()) return quarn::unexpected(std::string("path must not be empty"));
    if (path.front() == '/') return quarn::unexpected(std::string("absolute paths are not allowed"));
    if (path.front() == '\\') return quarn::unexpected(std::string("rooted paths are not allowed"));
    std::string out;
    for (auto part : split(path, '/')) {
        // Empty parts come from doubled or trailing slashes.
        if (part.empty() || part == ".") continue;
        if (part == "..")
            return quarn::unexpected(std::string("parent-directory components are not allowed"));
        // The lower-case copy serves the comparison only; the result keeps the caller's spelling.
        // Whole components are compared at every depth, so "sub/.GIT/config" is refused while
        // ".gitignore" passes. The lambda takes unsigned char because tolower is undefined for
        // negative values.
        std::string lower(part);
        std::transform(lower.begin(), lower.end(), lower.begin(),
                       [](unsigned char c) { return std::tolower(c); });
        if (lower == ".git") return quarn::unexpected(std::string("access to .git is not allowed"));
        if (!out.empty()) out += '/';
        out += part;
    }
    // Reached by paths such as "./", whose components were all dropped.
    if (out.empty()) return quarn::unexpected(std::string("path must not be empty"));
    return out;
}

agent::ToolDefinition function_tool(std::string name, std::string description, std::string_view parameters) {
    return agent::function_tool(std::move(name), std::move(description), parameters);
}

// A given revision is checked for form only; whether it exists shows when the caller's git command
// runs.
quarn::expected<std::string, std::string> resolve_rev(const std::string& dir,
                                                      const std::optional<std::string>& rev) {
    if (rev) {
        const auto trimmed_rev = common::trim_unicode_whitespace(*rev);
        // The length is measured in bytes after trimming, so surrounding blanks do not count.
        if (trimmed_rev.empty() || trimmed_rev.size() > 128)
            return quarn::unexpected(std::string("rev must contain 1 to 128 bytes"));
        // The commands place the revision among git's options, where a leading dash would make it
        // one.
        if (trimmed_rev.starts_with('-'))
            return quarn::unexpected(std::string("rev must not start with '-'"));
        return std::string(trimmed_rev);
    }
    // REBASE_HEAD must be tried first: HEAD also resolves during a rebase and would hide the
    // commit being replayed.
    for (const char* name : {"REBASE_HEAD", "HEAD"})
        if (run_git(dir, {"rev-parse", "--verify", "--quiet", name})) return std::string(name);
    // Neither name resolved, as in a repository without commits; the caller's own git command then
    // reports the error.
    return std::string("HEAD");
}

std::string truncate_output(std::string_view text, std::size_t limit) {
    if (text.size() <= limit) return std::string(common::trim_unicode_whitespace(text));
    // The byte at `cut` is the first one dropped. While it is a UTF-8 continuation byte (10xxxxxx)
    // the cut would split a character, so it moves back to the lead byte. With limit 4 and "abc€",
    // bytes 61 62 63 E2 82 AC, index 4 holds 82, so cut becomes 3 and "abc" is kept.
    std::size_t cut = limit;
    while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80)
        --cut;
    std::string_view head = text.substr(0, cut);
    const auto kept = common::trim_unicode_whitespace(head);
    // Drops trailing whitespace but keeps leading whitespace, unlike the branch for text that
    // fits. The note reports `cut`, the length before this trim.
    head = kept.empty() ? std::string_view()
                        : head.substr(0, static_cast<std::size_t>(kept.data() - head.data()) + kept.size());
    return fmt::format("{}\n[output truncated: {} bytes total, kept first {}]", head, text.size(), cut);
}

// The doubled braces are fmt escapes, needed because kRevDescription is formatted into the schema.
agent::ToolDefinition GitCommitDiffTool::definition() const {
    return function_tool(
        "git_commit_diff",
        "Show the patch a commit introduced, optionally limited to one file. Without `rev`, uses REBASE_HEAD "
        "(the "
        "commit being replayed) during a rebase, else HEAD.",
        fmt::format(
            R"({{"properties":{{"path":{{"description":"Optional repository-relative file path to limit the )"
            R"(diff to","type":"string"}},"rev":{{"description":"{}","type":"string"}}}},"type":"object"}})",
            kRevDescription));
}

agent::ToolOutput GitCommitDiffTool::run(const core::json::Value& arguments) const {
    auto args = read_args<CommitDiffArgs>(arguments);
    if (!args) return quarn::unexpected(args.error());
    auto rev = resolve_rev(root_, args->rev);
    if (!rev) return quarn::unexpected(rev.error());
    // The empty format leaves out the commit header, so the output is the patch alone.
    std::vector<std::string> command{"show", "--format=", *rev};
    if (args->path) {
        const auto path = common::trim_unicode_whitespace(*args->path);
        if (path.empty() || path.size() > 256 || path.starts_with('-'))
            return quarn::unexpected(std::string("invalid path filter"));
        // Without the separator git could not always tell a path from a revision of the same name.
        command.emplace_back("--");
        command.emplace_back(path);
    }
    auto out = run_git(root_, command);
    if (!out) return quarn::unexpected(out.error());
    // Patches can carry file content in any encoding. Converting first gives truncate_output whole
    // characters to cut between, and its limit and sizes count the converted text.
    const std::string text = core::lossy_utf8(out->out);
    // A successful run can print nothing, for instance when the commit did not touch the given
    // path.
    if (common::trim_unicode_whitespace(text).empty())
        return std::string("No diff (empty patch for this revision/path).");
    return truncate_output(text, kCommitDiffLimit);
}

Async<agent::ToolOutput> GitCommitDiffTool::execute(core::json::Value arguments) const {
    co_return run(arguments);
}

agent::ToolDefinition GitCommitInfoTool::definition() const {
    return function_tool(
        "git_commit_info",
        "Show a commit's message, author, and changed-file summary. Without `rev`, uses REBASE_HEAD (the "
        "commit "
        "being replayed) during a rebase, else HEAD.",
        fmt::format(R"({{"properties":{{"rev":{{"description":"{}","type":"string"}}}},"type":"object"}})",
                    kRevDescription));
}

agent::ToolOutput GitCommitInfoTool::run(const core::json::Value& arguments) const {
    auto args = read_args<CommitInfoArgs>(arguments);
    if (!args) return quarn::unexpected(args.error());
    auto rev = resolve_rev(root_, args->rev);
    if (!rev) return quarn::unexpected(rev.error());
    auto header = run_git(root_, {"log", "-1", "--format=fuller", *rev});
    if (!header) return quarn::unexpected(header.error());
    // The empty format keeps the header from appearing twice, since the first run already gave it.
    auto stat = run_git(root_, {"show", "--stat", "--format=", *rev});
    if (!stat) return quarn::unexpected(stat.error());
    // The header comes first, so truncation takes from the file list before it reaches the
    // message.
    const std::string text = core::lossy_utf8(header->out) + "\nChanged files:\n" +
                             std::string(common::trim_unicode_whitespace(core::lossy_utf8(stat->out)));
    return truncate_output(text, kCommitInfoLimit);
}

Async<agent::ToolOutput> GitCommitInfoTool::execute(core::json::Value arguments) const {
    co_return run(arguments);
}

agent::ToolDefinition RepoReadTool::definition() const {
    return function_tool(
        "git_repo_read",
        "Read a UTF-8 regular file inside the repository. Paths outside the repository and .git are "
        "rejected.",
        R"({"properties":{"limit":{"maximum":2000,"minimum":1,"type":"integer"},"offset":{"minimum":1,"type":"integer"},"path":{"type":"string"}},"required":["path"],"type":"object"})");
}

// The checks run from cheap to costly: path text, file type, resolved location, size, and only
// then the content.
agent::ToolOutput RepoReadTool::run(const core::json::Value& arguments) const {
    namespace fs = std::filesystem;
    auto args = read_args<RepoReadArgs>(arguments);
    if (!args) return quarn::unexpected(args.error());
    const std::string& p = args->path;
    auto relative = validate_relative_repo_path(p);
    if (!relative) return quarn::unexpected(relative.error());
    const fs::path file = fs::path(root_) / *relative;
    std::error_code ec;
    // symlink_status does not follow the last component; status would describe the link's target
    // and the test below could not see a link.
    const auto status = fs::symlink_status(file, ec);
    if (ec) return quarn::unexpected(fmt::format("failed to inspect `{}`: {}", p, ec.message()));
    if (fs::is_symlink(status))
        return quarn::unexpected(fmt::format("symbolic links are not supported: `{}`", p));
    if (!fs::is_regular_file(status))
        return quarn::unexpected(fmt::format("path is not a regular file: `{}`", p));
    // The link test covers the last component only. Resolving the whole path exposes a linked
    // parent folder, such as "docs/a.txt" where "docs" points elsewhere.
    const auto canonical = fs::canonical(file, ec);
    if (ec) return quarn::unexpected(fmt::format("failed to canonicalize `{}`: {}", p, ec.message()));
    // The comparison goes component by component, so root_ must itself be a resolved path.
    if (!is_within(canonical, fs::path(root_)))
        return quarn::unexpected(fmt::format("path escapes the repository: `{}`", p));
    // Measured before reading, so an oversized file is not loaded into memory.
    const auto size = fs::file_size(canonical, ec);
    if (ec) return quarn::unexpected(fmt::format("failed to inspect `{}`: {}", p, ec.message()));
    if (size > kRepoReadMaxBytes)
        return quarn::unexpected(
            fmt::format("file is too large: {} bytes (limit {})", size, kRepoReadMaxBytes));
    std::ifstream in(canonical, std::ios::binary);
    std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (!in.good() && !in.eof())
        return quarn::unexpected(fmt::format("failed to read `{}`: {}", p, std::strerror(errno)));
    // Has to come before the UTF-8 check, which a NUL byte passes; ASCII text stored as UTF-16 is
    // full of them.
    if (content.find('\0') != std::string::npos)
        return quarn::unexpected(std::string("binary or UTF-16 files are not supported by the agent"));
    if (!core::valid_utf8(content)) return quarn::unexpected(std::string("content is not valid UTF-8"));
    // Offset 3 skips 2 lines. Raising 0 to 1 first keeps the unsigned subtraction from wrapping.
    const std::uint64_t skip = args->offset ? std::max<std::uint64_t>(*args->offset, 1) - 1 : 0;
    const std::uint64_t take = args->limit ? std::min<std::uint64_t>(*args->limit, 2000) : 500;
    std::string out;
    std::uint64_t number = 0, taken = 0;
    std::size_t start = 0;
    // A final newline adds no empty last line: "a\nb\n" gives two. An offset past the end gives
    // empty text, not an error.
    while (start < content.size() && taken < take) {
        std::size_t end = content.find('\n', start);
        if (end == std::string::npos) end = content.size();
        std::string_view line(content.data() + start, end - start);
        if (line.ends_with('\r')) line.remove_suffix(1);
        ++number;
        if (number > skip) {
            if (taken) out += '\n';
            out += fmt::format("{}: {}", number, line);
            ++taken;
        }
        // For a last line without a newline this is one past the size, which ends the loop.
        start = end + 1;
    }
    return out;
}

Async<agent::ToolOutput> RepoReadTool::execute(core::json::Value arguments) const {
    co_return run(arguments);
}

agent::ToolDefinition RepoSearchTool::definition() const {
    return function_tool(
        "git_repo_search", "Search tracked repository text with git grep. This never invokes a shell.",
        R"({"properties":{"pathspec":{"description":"Optional Git pathspec such as *.rs","type":"string"},"pattern":{"maxLength":256,"type":"string"}},"required":["pattern"],"type":"object"})");
}

agent::ToolOutput RepoSearchTool::run(const core::json::Value& arguments) const {
    auto args = read_args<RepoSearchArgs>(arguments);
    if (!args) return quarn::unexpected(args.error());
    if (args->pattern.empty() || args->pattern.size() > 256)
        return quarn::unexpected(std::string("pattern must contain 1 to 256 bytes"));
    // "-I" skips binary files, "--full-name" prints paths from the repository's top folder, and
    // "-e" lets a pattern begin with a dash.
    std::vector<std::string> command{"grep", "-n", "-I", "--full-name", "-e", args->pattern, "--"};
    if (args->pathspec) {
        if (args->pathspec->size() > 256) return quarn::unexpected(std::string("pathspec is too long"));
        command.push_back(*args->pathspec);
    }
    auto out = git_command().args(command).current_dir(root_).output();
    if (!out) return quarn::unexpected("failed to run git grep: " + out.error());
    // Git grep exits with 0 for matches and 1 for none. A missing exit code equals neither, so it
    // is reported as a failure too.
    if (out->exit_code != 0 && out->exit_code != 1)
        return quarn::unexpected("git grep failed: " + trimmed(out->err));
    const std::string text = core::lossy_utf8(out->out);
    if (common::trim_unicode_whitespace(text).empty()) return std::string("No matches found.");
    return truncate_output(text, kRepoSearchLimit);
}

Async<agent::ToolOutput> RepoSearchTool::execute(core::json::Value arguments) const {
    co_return run(arguments);
}

}  // namespace quarn::server::git::repo_tools
