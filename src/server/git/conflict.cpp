/*
 * Reads the three versions of a conflicted file out of git's index for display, and takes the
 * user's merged text back into the work tree and the index. Both directions start from the checked
 * repository root, because the index lists paths relative to it. Reading turns blobs into UTF-8
 * text; writing goes the other way and takes its encoding from the "ours" blob. The write path
 * runs its checks on the path, the content and the target before it touches the disk, then writes,
 * then stages, and that order has to stay.
 */
#include "server/git/conflict.hpp"

#include <fmt/format.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <thread>

#include "server/features/files.hpp"
#include "server/git/parse.hpp"
#include "server/git/rebase.hpp"
#include "server/git/repo_tools.hpp"

namespace quarn::server::git {

namespace fs = std::filesystem;

namespace {

Result<std::string> checked_root(const std::string& cwd) {
    return checked_repo_root(cwd);
}

// Returns the raw bytes of a blob, named by object id or as "HEAD:<path>". `--end-of-options`
// keeps a name that begins with a dash from being read as an option. A git that ran but failed is
// reported with its stderr.
Result<std::string> read_blob(const std::string& cwd, const std::string& object) {
    auto output = rebase::run_git(cwd, {"cat-file", "blob", "--end-of-options", object});
    if (!output) return quarn::unexpected(output.error());
    if (!output->success()) return quarn::unexpected(rebase::stderr_of(*output));
    return std::move(output->out);
}

// A stage the index does not hold is a success with an empty optional, not an error: a file added
// on both sides has no stage 1, and one deleted on a side lacks that side's stage. An error means
// that a listed blob could not be read.
Result<std::optional<std::string>> stage_text(const std::string& cwd,
                                              const std::map<std::uint8_t, std::string>& stages,
                                              std::uint8_t stage) {
    const auto found = stages.find(stage);
    if (found == stages.end()) return std::optional<std::string>{};
    auto blob = read_blob(cwd, found->second);
    if (!blob) return quarn::unexpected(blob.error());
    return std::optional<std::string>(decode_blob(*blob).text);
}

// Resolves symbolic links and ".." and fails when the path does not exist. The `is_within` checks
// below depend on it: both sides must be resolved, or a link could make an outside path look like
// an inside one.
Result<fs::path> canonical(const fs::path& path, std::string_view context) {
    std::error_code ec;
    auto resolved = fs::canonical(path, ec);
    if (ec) return quarn::unexpected(fs_error(fmt::format("{}: {}", context, ec.message())));
    return resolved;
}

// The bytes to write: UTF-8 as given, or UTF-16 like "ours" was.
Result<std::string> encoded_like_ours(const std::string& root, std::string_view index,
                                      const std::string& path, const std::string& content) {
    const auto stages = parse_unmerged_stages(index, path);
    const auto ours = stages.find(2);
    // A path resolved before at this stop: HEAD's version is ours.
    auto blob = ours != stages.end() ? read_blob(root, ours->second) : read_blob(root, "HEAD:" + path);
    // With no stage 2 and no such file in HEAD there is no earlier version whose encoding could be
    // copied, so the text goes out as given. A stage 2 blob that is listed but unreadable is an
    // error instead, since writing UTF-8 over a UTF-16 file would change its encoding unnoticed.
    if (!blob && ours == stages.end()) return content;
    if (!blob) return quarn::unexpected(blob.error());
    const auto decoded = decode_blob(*blob);
    if (decoded.encoding == BlobEncoding::Utf8) return content;
    return encode_utf16(content, decoded.encoding, decoded.bom);
}

Result<void> write_file(const fs::path& target, const std::string& path, const std::string& bytes) {
    auto saved = features::save_file(target, bytes.size(), [&bytes](int fd) -> features::FileStatus {
        std::size_t done = 0;
        while (done < bytes.size()) {
            // `write` may take fewer bytes than asked, so the loop goes on from `done`; a call
            // interrupted by a signal is simply repeated.
            const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
            if (n < 0) {
                if (errno == EINTR) continue;
                return quarn::unexpected(std::string(std::strerror(errno)));
            }
            done += static_cast<std::size_t>(n);
        }
        return {};
    });
    if (!saved)
        return quarn::unexpected(fs_error(fmt::format("failed to write `{}`: {}", path, saved.error())));
    return {};
}

// Whether `path` was resolved at the stop of a rebase, cherry-pick or merge that goes on: staged and
// different from HEAD. Such a resolution may be written again.
bool resolved_at_stop(const std::string& root, const std::string& path) {
    bool stopped = false;
    // Each of these references exists while its kind of operation is stopped, and `rev-parse
    // --verify` succeeds when it does. Without this condition any ordinary staged change would
    // count as a resolution that may be overwritten.
    for (const char* head : {"REBASE_HEAD", "CHERRY_PICK_HEAD", "MERGE_HEAD"}) {
        const auto found = repo_tools::run_git(root, {"rev-parse", "-q", "--verify", head});
        stopped = stopped || (found && found->success());
    }
    if (!stopped) return false;
    const auto staged = repo_tools::run_git(root, {"diff", "--cached", "--name-only", "-z", "HEAD"});
    if (!staged || !staged->success()) return false;
    const std::string_view names = staged->out;
    for (std::size_t at = 0; at < names.size();) {
        // Names end in a zero byte (`-z`), so spaces, quotes and line breaks in them need no
        // unescaping. For "a\0bc\0" the loop compares "a" (at 0, end 1), then "bc" (at 2, end 4),
        // and stops at 5. The `min` covers a last name without its terminator.
        const std::size_t end = std::min(names.find('\0', at), names.size());
        if (names.substr(at, end - at) == path) return true;
        at = end + 1;
    }
    return false;
}

// Stages the resolved file, waiting out another git's index lock.
Result<void> stage_resolution(const std::string& root, const std::string& path) {
    // An error that mentions ".lock" is taken for another git holding the index and tried again
    // after a pause, until `kLockAttempts` attempts have been made. Other errors return at once,
    // as waiting would not cure them.
    for (int attempt = 1;; ++attempt) {
        auto added = repo_tools::run_git(root, {"--literal-pathspecs", "add", "-A", "--", path});
        if (added) return {};
        if (added.error().find(".lock") == std::string::npos || attempt >= rebase::kLockAttempts)
            return quarn::unexpected(fs_error(added.error()));
        std::this_thread::sleep_for(rebase::kLockRetryDelay);
    }
}

}  // namespace

Result<RebaseConflictContent> git_rebase_conflict_content(const std::string& cwd, const std::string& path) {
    // Conflicted paths are relative to the root, whatever folder the session is in.
    auto root = checked_root(cwd);
    if (!root) return quarn::unexpected(root.error());
    // `--literal-pathspecs` makes characters such as "*" or "[" in the path stand for themselves;
    // otherwise a file with such a name could match the entries of other files too.
    auto listed = rebase::run_git(*root, {"--literal-pathspecs", "ls-files", "-u", "-z", "--", path});
    if (!listed) return quarn::unexpected(listed.error());
    if (!listed->success()) return quarn::unexpected(rebase::stderr_of(*listed));
    const auto stages = parse_unmerged_stages(listed->out);
    if (stages.empty()) return quarn::unexpected(fs_error("no unmerged index stages found for " + path));

    RebaseConflictContent content;
    auto ours = rebase::commit_meta_opt(cwd, "HEAD");
    if (!ours) return quarn::unexpected(ours.error());
    content.ours_commit = std::move(*ours);
    // The first reference that exists names the other side, and the rest are not asked. When none
    // exists, `theirs_commit` stays empty and the versions are still returned.
    for (const char* head : {"REBASE_HEAD", "CHERRY_PICK_HEAD", "MERGE_HEAD"}) {
        auto theirs = rebase::commit_meta_opt(cwd, head);
        if (!theirs) return quarn::unexpected(theirs.error());
        if (*theirs) {
            content.theirs_commit = std::move(*theirs);
            break;
        }
    }
    // Git numbers the stages 1 for the base, 2 for ours and 3 for theirs, so stage 2 lands in
    // `versions[1]`, which is `content.ours`. The order of this array must follow those numbers.
    std::optional<std::string>* versions[] = {&content.base, &content.ours, &content.theirs};
    for (std::uint8_t stage = 1; stage <= 3; ++stage) {
        auto text = stage_text(*root, stages, stage);
        if (!text) return quarn::unexpected(text.error());
        *versions[stage - 1] = std::move(*text);
    }
    return content;
}

Result<void> git_resolve_conflict_content(const std::string& cwd, const std::string& path,
                                          const std::string& content) {
    auto root_text = checked_root(cwd);
    if (!root_text) return quarn::unexpected(root_text.error());
    auto root = canonical(*root_text, fmt::format("failed to canonicalize repository root `{}`", *root_text));
    if (!root) return quarn::unexpected(root.error());
    // Lists the conflicts of the whole repository rather than of one path, so that `path` can be
    // compared exactly with the names git gives. The same output later supplies the stage 2 blob
    // for the encoding; it has to be read before staging, which removes those entries.
    auto listed = repo_tools::run_git(root->string(), {"ls-files", "-u", "-z"});
    if (!listed) return quarn::unexpected(fs_error(listed.error()));
    if (!core::valid_utf8(listed->out))
        return quarn::unexpected(fs_error("conflict paths or index output are not valid UTF-8"));
    const auto index = parse_unmerged_index(listed->out);
    if (index.error) return quarn::unexpected(fs_error(*index.error));
    if (std::find(index.paths.begin(), index.paths.end(), path) == index.paths.end() &&
        !resolved_at_stop(root->string(), path))
        return quarn::unexpected(fs_error(fmt::format("`{}` is not a current unmerged conflict path", path)));
    if (content.size() > kMaxResolvedContent)
        return quarn::unexpected(fs_error(fmt::format("resolved content is too large: {} bytes (limit {})",
                                                      content.size(), kMaxResolvedContent)));
    if (has_conflict_markers(content))
        return quarn::unexpected(fs_error("resolved content still contains Git conflict markers"));
    auto relative = repo_tools::validate_relative_repo_path(path);
    if (!relative) return quarn::unexpected(fs_error(relative.error()));

    const auto target = *root / *relative;
    if (!target.has_parent_path())
        return quarn::unexpected(fs_error(fmt::format("conflict path has no parent: `{}`", path)));
    // The parent is resolved separately because the file itself may be missing, for instance when
    // one side deleted it. If "sub" is a link to a folder outside the repository, "sub/a.txt"
    // resolves to a parent outside the root and is refused.
    auto parent = canonical(target.parent_path(), fmt::format("failed to canonicalize parent of `{}`", path));
    if (!parent) return quarn::unexpected(parent.error());
    if (!is_within(*parent, *root))
        return quarn::unexpected(
            fs_error(fmt::format("parent directory escapes the repository: `{}`", path)));
    std::error_code ec;
    // `symlink_status` looks at the link itself; `status` would follow it and report the type of
    // the file behind it. A target that does not exist skips this block and is created by the
    // write.
    const auto status = fs::symlink_status(target, ec);
    if (!ec && fs::exists(status)) {
        if (fs::is_symlink(status))
            return quarn::unexpected(fs_error(fmt::format("refusing to overwrite symbolic link `{}`", path)));
        if (!fs::is_regular_file(status))
            return quarn::unexpected(
                fs_error(fmt::format("conflict target is not a regular file: `{}`", path)));
        auto file = canonical(target, fmt::format("failed to canonicalize `{}`", path));
        if (!file) return quarn::unexpected(file.error());
        if (!is_within(*file, *root))
            return quarn::unexpected(fs_error(fmt::format("path escapes the repository: `{}`", path)));
    }
    auto bytes = encoded_like_ours(root->string(), listed->out, path, content);
    if (!bytes) return quarn::unexpected(bytes.error());
    // If staging fails after this, the new content stays in the work tree and the error is
    // returned. The path is then still listed as unmerged, so the same call can be repeated.
    if (auto written = write_file(target, path, *bytes); !written) return written;
    return stage_resolution(root->string(), path);
}

}  // namespace quarn::server::git
