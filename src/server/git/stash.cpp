/*
 * Reads and changes the stash of the work tree a folder lies in, and lists its submodules. Each
 * operation first finds the checked top-level folder and runs git there, so paths and results are
 * relative to that root. A git that cannot start and a git that exits with a failure both become
 * errors, except that a failing submodule status yields an empty list. Stash entries are addressed
 * by position, and a push, pop or drop shifts those positions, so an index holds only until the
 * next such change.
 */
#include "server/git/stash.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <spdlog/spdlog.h>

#include "server/git/parse.hpp"

namespace quarn::server::git {

namespace {

// Index 2 gives "stash@{2}", git's name for the third newest entry.
std::string stash_ref(std::uint32_t index) {
    return "stash@{" + std::to_string(index) + "}";
}

// The checked root of `dir`.
Result<std::string> checked_root(const std::string& dir) {
    return checked_repo_root(dir);
}

// Git's trimmed output in `dir` when it ran and succeeded.
std::optional<std::string> git_output(const std::string& dir, const std::vector<std::string>& args) {
    auto output = run(dir, args);
    if (!output || !output->success()) return std::nullopt;
    return trimmed(output->out);
}

}  // namespace

// Costs one git run for the list and one more for each entry. If any entry cannot be shown, the
// whole read fails instead of returning a partial list.
Result<std::pair<std::string, std::vector<core::GitStashEntry>>> git_read_stash_list(const std::string& dir) {
    auto root = checked_root(dir);
    if (!root) return quarn::unexpected(root.error());
    spdlog::trace("[git_stash_list] git stash list (repo_root={})", *root);
    // NUL separates the selector, subject and relative date, and the 0x1e byte ends each record,
    // so spaces and punctuation in a stash message cannot break the split.
    auto listed = run_checked(*root, {"stash", "list", "--format=%gd%x00%gs%x00%cr%x1e"});
    if (!listed) return quarn::unexpected(listed.error());
    if (!listed->success()) return quarn::unexpected(git_failure(*listed, "git stash list failed: "));
    auto entries = parse_stash_list(listed->out);
    for (auto& entry : entries) {
        // Untracked files are stored apart from the tracked changes, and git leaves them out here
        // unless asked.
        auto shown = run_checked(*root, {"stash", "show", "--name-status", "--include-untracked",
                                         "--end-of-options", stash_ref(entry.index)});
        if (!shown) return quarn::unexpected(shown.error());
        if (!shown->success()) return quarn::unexpected(git_failure(*shown, "git stash show failed: "));
        entry.files = parse_stash_files(shown->out);
    }
    return std::pair{std::move(*root), std::move(entries)};
}

// Takes untracked files along and leaves staged changes in the index. Git also exits successfully
// when there is nothing to stash, so success does not prove that a new entry exists.
Result<void> git_do_stash_push(const std::string& dir, const std::optional<std::string>& message,
                               const std::vector<std::string>& paths) {
    spdlog::info("[git_stash_push] working_path={} message={} paths={}", dir,
                 message ? fmt::format("Some({})", debug_quote(*message)) : std::string("None"), paths);
    auto root = checked_root(dir);
    if (!root) return quarn::unexpected(root.error());
    // stash relies on pathspec magic itself, so each path is marked literal on its own.
    std::vector<std::string> args{"stash", "push", "--include-untracked", "--keep-index"};
    // A blank message counts as none, and git then writes its own description.
    if (message && !trimmed(*message).empty()) {
        args.push_back("-m");
        args.push_back(trimmed(*message));
    }
    // No paths means the whole work tree. Otherwise "a*.txt" is sent as ":(literal)a*.txt" and
    // matches only a file of exactly that name.
    if (!paths.empty()) {
        args.push_back("--");
        for (const auto& path : paths)
            args.push_back(":(literal)" + path);
    }
    auto output = run_checked(*root, args);
    if (!output) return quarn::unexpected(output.error());
    if (!output->success()) return quarn::unexpected(git_failure(*output, "git stash push failed: "));
    return {};
}

// The name doubles as git's subcommand in git_do_stash_ref_op, so it must stay git's own spelling.
std::string_view stash_op_name(StashOp op) {
    switch (op) {
        case StashOp::Apply:
            return "apply";
        case StashOp::Pop:
            return "pop";
        case StashOp::Drop:
            return "drop";
    }
    return "drop";
}

// The inverse of stash_op_name for its three names; any other text reads as Drop.
StashOp stash_op_from_name(std::string_view name) {
    if (name == "apply") return StashOp::Apply;
    if (name == "pop") return StashOp::Pop;
    return StashOp::Drop;
}

// Apply keeps the entry, while pop removes it once it has applied without conflicts. The index is
// not checked here; git refuses one that does not exist.
Result<void> git_do_stash_ref_op(const std::string& dir, StashOp op, std::uint32_t index) {
    const auto name = std::string(stash_op_name(op));
    spdlog::info("[git_stash_{}] working_path={} index={}", name, dir, index);
    auto root = checked_root(dir);
    if (!root) return quarn::unexpected(root.error());
    auto output = run_checked(*root, {"stash", name, "--end-of-options", stash_ref(index)});
    if (!output) return quarn::unexpected(output.error());
    if (!output->success()) return quarn::unexpected(git_failure(*output, "git stash " + name + " failed: "));
    return {};
}

Result<std::pair<std::string, std::vector<core::GitSubmoduleInfo>>> git_read_submodule_list(
    const std::string& dir) {
    auto root = checked_root(dir);
    if (!root) return quarn::unexpected(root.error());
    spdlog::trace("[git_submodule_list] git submodule status (repo_root={})", *root);
    auto status = run_checked(*root, {"submodule", "status"});
    if (!status) return quarn::unexpected(status.error());
    std::vector<core::GitSubmoduleInfo> submodules;
    // Git fails here, for example, when the index holds a submodule that .gitmodules does not
    // describe; the caller still gets the root.
    if (!status->success()) {
        spdlog::warn("[git_submodule_list] git submodule status failed in {}, returning no submodules: {}",
                     *root, trimmed(status->err));
        return std::pair{std::move(*root), std::move(submodules)};
    }
    for (auto& line : parse_submodule_status(status->out)) {
        core::GitSubmoduleInfo info{line.path, std::nullopt, std::nullopt};
        // A leading "-" marks a submodule that is not initialised. Its folder has no repository of
        // its own, so git run there would answer for the parent; the recorded commit is used
        // instead.
        if (line.flag == '-') {
            info.head_detached = short_hash(line.commit);
        } else {
            const auto folder = *root + "/" + line.path;
            // The branch name is tried first; "-q" makes a detached HEAD a quiet failure, which
            // leads on to the short commit id.
            if (auto branch = git_output(folder, {"symbolic-ref", "--short", "-q", "HEAD"});
                branch && !branch->empty()) {
                info.head = std::move(*branch);
            } else if (auto head = git_output(folder, {"rev-parse", "--short", "HEAD"});
                       head && !head->empty()) {
                info.head_detached = std::move(*head);
            } else {
                // Neither query answered, so the commit from the status line stands in.
                info.head_detached = short_hash(line.commit);
            }
        }
        submodules.push_back(std::move(info));
    }
    return std::pair{std::move(*root), std::move(submodules)};
}

// A text shorter than seven characters comes back whole.
std::string short_hash(std::string_view commit) {
    return std::string(commit.substr(0, 7));
}

}  // namespace quarn::server::git
