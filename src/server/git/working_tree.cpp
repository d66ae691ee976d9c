/*
 * Carries out working-tree requests (stage, unstage, discard, commit, restore, diff, show) by
 * running git, mostly at the repository root. As a rule a request resolves the root and checks its
 * revision, branch name or paths, then runs git and turns a failed exit into an error; the diff
 * code is laxer and often answers with an empty text. No state is kept between calls, so each one
 * asks the repository afresh.
 */
#include "server/git/working_tree.hpp"

#include <fmt/ranges.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <filesystem>
#include <system_error>

#include "server/git/parse.hpp"

namespace quarn::server::git {

namespace fs = std::filesystem;

namespace {

Result<void> run_ok(const std::string& dir, const std::vector<std::string>& args) {
    auto output = run_checked(dir, args);
    if (!output) return quarn::unexpected(output.error());
    if (!output->success()) return quarn::unexpected(git_failure(*output));
    return {};
}

Result<void> pathspec_run(const std::string& dir, const std::optional<std::string>& pinned_root,
                          const std::string& subcommand, const std::vector<std::string>& paths) {
    auto root = resolve_op_repo_root(dir, pinned_root);
    if (!root) return quarn::unexpected(root.error());
    // The paths travel on standard input, separated by NUL bytes, so a long list cannot exceed the
    // command-line limit and a newline in a file name does not split it.
    return run_git_with_pathspec_stdin(*root, {subcommand, "--pathspec-from-file=-", "--pathspec-file-nul"},
                                       paths);
}

Result<fs::path> resolved_path(const fs::path& path) {
    std::error_code ec;
    auto resolved = fs::canonical(path, ec);
    if (ec) return quarn::unexpected(fs_error(ec.message()));
    return resolved;
}

// Deletes one untracked path below `root` that status listed. A link goes as the link; anything else
// only when it resolves inside the repository.
Result<void> discard_untracked(const fs::path& root, const std::string& path) {
    const auto unsafe = [&] {
        return quarn::unexpected(fs_error("refusing to discard unsafe untracked path: " + path));
    };
    // Joining an absolute path to the root would drop the root: "/r" / "/etc/x" is "/etc/x".
    if (path.starts_with('/')) return unsafe();
    const fs::path relative(path);
    // Compared part by part: "a/../../x" is refused, while a file named "a..b" passes.
    for (const auto& part : relative)
        if (part == ".." || part.has_root_name() || part.has_root_directory()) return unsafe();
    const auto full = root / relative;
    std::error_code ec;
    // Looks at the path itself without following a link, so a dangling link still counts as
    // present and can be removed.
    const auto status = fs::symlink_status(full, ec);
    if (ec || !fs::exists(status)) return {};
    auto canonical_root = resolved_path(root);
    if (!canonical_root) return quarn::unexpected(canonical_root.error());
    const bool link = fs::is_symlink(status);
    // A link's target may be a tracked folder: what must lie inside is the folder holding the link.
    auto resolved = link ? resolved_path(full.parent_path()) : resolved_path(full);
    if (!resolved) return quarn::unexpected(resolved.error());
    // With "out" a link to /tmp, "out/x" resolves to /tmp/x and is refused here, although its text
    // looks like a path below the root.
    if (!is_within(*resolved, *canonical_root))
        return quarn::unexpected(fs_error("refusing to discard untracked path outside repository: " + path));
    // The link's own name goes back onto its resolved folder; resolving the whole path would name
    // the target and delete that instead.
    const auto target = link ? *resolved / full.filename() : *resolved;
    if (fs::is_directory(status)) {
        fs::remove_all(target, ec);  // links inside are removed, not followed
    } else {
        fs::remove(target, ec);
    }
    if (ec) return quarn::unexpected(fs_error(ec.message()));
    return {};
}

// Moves the detached HEAD's new commit onto a branch, or creates one there, as asked.
Result<void> commit_on_detached_head(const std::string& dir, const CommitRequest& request) {
    if (auto repo = check_repo(dir); !repo) return quarn::unexpected(repo.error());
    // symbolic-ref fails quietly on a detached HEAD, so success is the case to refuse: HEAD is on
    // a branch.
    auto branch = run_checked(dir, {"symbolic-ref", "-q", "--short", "HEAD"});
    if (!branch) return quarn::unexpected(branch.error());
    if (branch->success()) {
        const auto name = trimmed(branch->out);
        return quarn::unexpected(fs_error("HEAD is no longer detached" +
                                          (name.empty() ? std::string() : " (currently on " + name + ")")));
    }
    auto head = run_checked(dir, {"rev-parse", "HEAD"});
    if (!head) return quarn::unexpected(head.error());
    if (!head->success()) return quarn::unexpected(git_failure(*head));
    const auto current = trimmed(head->out);
    const auto expected = trimmed(*request.expected_detached_head);
    // The expected id may be abbreviated: "1a2b3c4" matches a full id that begins with it. An
    // empty text would match every commit, so it is refused.
    if (expected.empty() || !current.starts_with(expected))
        return quarn::unexpected(
            fs_error(fmt::format("detached HEAD changed (expected {}, found {})", expected, current)));

    const auto target = request.target_branch ? trimmed(*request.target_branch) : std::string();
    // The branch is created and checked out at the current commit first, so the new commit lands
    // on it. If the commit then fails, HEAD stays on the new branch.
    if (request.create_branch) {
        if (target.empty())
            return quarn::unexpected(fs_error("target_branch is required when create_branch is set"));
        if (auto valid = check_branch_name(dir, target); !valid) return quarn::unexpected(valid.error());
        // checkout takes "--end-of-options" for a path: the checked name goes as it is.
        if (auto created = run_ok(dir, {"checkout", "-b", target}); !created) return created;
        return git_do_commit(dir, request.message);
    }
    if (target.empty()) return git_do_commit(dir, request.message);
    if (auto valid = check_branch_name(dir, target); !valid) return quarn::unexpected(valid.error());
    // Succeeds when the branch tip is HEAD or one of its ancestors, so moving the branch loses no
    // commit. On history A-B-C with HEAD at C, a branch at A or B may move; one with a commit
    // outside that line may not.
    auto contained = run_checked(dir, {"merge-base", "--is-ancestor", "--end-of-options", target, "HEAD"});
    if (!contained) return quarn::unexpected(contained.error());
    if (!contained->success())
        return quarn::unexpected(fs_error(fmt::format(
            "branch {} is missing or has commits not contained in the detached HEAD; refusing to move it",
            target)));
    // The commit is made while HEAD is detached, then the branch is moved to it, and HEAD is
    // attached last. symbolic-ref changes neither index nor files, so if the branch still pointed
    // at the old commit, the new changes would show up as staged again.
    if (auto committed = git_do_commit(dir, request.message); !committed) return committed;
    if (auto moved = run_ok(dir, {"branch", "-f", "--end-of-options", target, "HEAD"}); !moved) return moved;
    return run_ok(dir, {"symbolic-ref", "HEAD", "refs/heads/" + target});
}

// The checked root and the client's path relative to it; nothing for an empty path.
Result<std::pair<std::string, std::optional<std::string>>> root_and_path(const std::string& dir,
                                                                         const std::string& path) {
    auto root = checked_repo_root(dir);
    if (!root) return quarn::unexpected(root.error());
    auto relative = repo_relative_path(*root, path);
    if (!relative) return quarn::unexpected(fs_error(relative.error()));
    return std::pair{std::move(*root), std::move(*relative)};
}

}  // namespace

Result<void> git_do_stage(const std::string& dir, const std::optional<std::string>& pinned_root,
                          const std::vector<std::string>& paths) {
    spdlog::info("[git_stage] working_path={} pinned_root={} paths={}", dir,
                 pinned_root ? fmt::format("Some({})", debug_quote(*pinned_root)) : std::string("None"),
                 paths);
    return pathspec_run(dir, pinned_root, "add", paths);
}

Result<void> git_do_unstage(const std::string& dir, const std::optional<std::string>& pinned_root,
                            const std::vector<std::string>& paths) {
    // reset with paths puts their index entries back to HEAD; the working files and HEAD itself
    // stay as they are.
    return pathspec_run(dir, pinned_root, "reset", paths);
}

Result<void> git_do_discard(const std::string& dir, const std::optional<std::string>& pinned_root,
                            const std::vector<std::string>& paths) {
    auto root = resolve_op_repo_root(dir, pinned_root);
    if (!root) return quarn::unexpected(root.error());
    if (paths.empty()) return {};
    spdlog::warn("file operation: git discard repo_root={} paths={}", *root, paths);
    // git's status decides what is untracked, not the request: a path that does not exactly equal
    // a listed untracked one goes to checkout and is not deleted below.
    auto status = read_working_tree_changed_files(*root);
    if (!status) return quarn::unexpected(status.error());
    std::vector<std::string> untracked;
    for (const auto& path : paths) {
        const bool listed =
            std::any_of(status->begin(), status->end(), [&](const core::GitChangedFile& file) {
                return !file.staged && file.status == core::GitFileStatus::Untracked && file.file == path;
            });
        if (listed && std::find(untracked.begin(), untracked.end(), path) == untracked.end())
            untracked.push_back(path);
    }
    std::vector<std::string> tracked;
    for (const auto& path : paths)
        if (std::find(untracked.begin(), untracked.end(), path) == untracked.end()) tracked.push_back(path);
    if (!tracked.empty()) {
        // checkout without a commit restores from the index, so staged changes survive. It runs
        // first: when it fails, no untracked file has been deleted yet.
        auto restored = run_git_with_pathspec_stdin(
            *root, {"checkout", "--pathspec-from-file=-", "--pathspec-file-nul"}, tracked);
        if (!restored) return restored;
    }
    for (const auto& path : untracked)
        if (auto removed = discard_untracked(*root, path); !removed) return removed;
    return {};
}

Result<void> git_do_guarded_commit(const std::string& dir, const CommitRequest& request) {
    // Without an expected commit the branch settings are not looked at. commit_on_detached_head
    // reads the expected id without a check and relies on this line.
    if (!request.expected_detached_head) return git_do_commit(dir, request.message);
    return commit_on_detached_head(dir, request);
}

Result<void> git_do_restore_file(const std::string& dir, const std::string& path, const std::string& commit) {
    auto root = checked_repo_root(dir);
    if (!root) return quarn::unexpected(root.error());
    if (auto safe = check_revision(commit); !safe) return quarn::unexpected(safe.error());
    // Writes the working file and leaves the index alone, so restored content that differs from
    // the index shows as an unstaged change. Literal pathspecs make "*" in a name an ordinary
    // character.
    auto output = run_checked(*root, {"--literal-pathspecs", "restore", "--source=" + commit, "--", path});
    if (!output) return quarn::unexpected(output.error());
    if (!output->success()) {
        spdlog::warn("[git_restore] git restore {} at {} failed: {}", path, commit, trimmed(output->err));
        return quarn::unexpected(fs_error(fmt::format("git restore failed for {} at {}", path, commit)));
    }
    return {};
}

Result<std::string> git_read_file_diff(const std::string& dir, const std::string& path,
                                       const std::optional<std::string>& commit, bool cached,
                                       bool compare_with_worktree) {
    // An empty commit counts as none. A commit takes precedence over cached, and
    // compare_with_worktree matters just with a commit. The large context count in the calls below
    // makes a diff carry the unchanged lines too.
    const bool of_commit = commit && !commit->empty();
    if (of_commit) {
        if (auto safe = check_revision(*commit); !safe) return quarn::unexpected(safe.error());
    }
    // The usual request needs no repository check of its own: a diff git prints in the session's folder
    // proves the repository, and ":(top)" reads the path from the top level. Only an empty answer takes
    // the long way (checks, a root commit, an untracked file).
    const auto text = trimmed(path);
    bool quick_ran = false;  // the diff below found nothing: the long way need not ask git again
    if (!text.empty() && text.front() != '/' && text.front() != '\\') {
        if (auto relative = repo_relative_path("/", text); relative && *relative) {
            std::vector<std::string> args{"-c", std::string(kOnePathDiff), "diff", "-U999999"};
            if (of_commit) {
                // For commit abc the range abc^..abc is what that commit changed against its first
                // parent; abc alone compares it with the working files.
                args.insert(args.end(), {"--end-of-options",
                                         compare_with_worktree ? *commit : *commit + "^.." + *commit});
            } else if (cached) {
                args.push_back("--cached");
            }
            // The global --literal-pathspecs cannot be used here, since it would switch off "top"
            // as well; "literal" inside the prefix does that job for this one path.
            args.insert(args.end(), {"--", ":(top,literal)" + **relative});
            if (auto quick = run_diff_best_effort(dir, args); !quick.empty()) return quick;
            quick_ran = true;
        }
    }
    auto located = root_and_path(dir, path);
    if (!located) return quarn::unexpected(located.error());
    const auto& [root, relative] = *located;
    if (!relative) return std::string();
    const auto diff = [&](std::vector<std::string> args) {
        args.insert(args.begin(), {"--literal-pathspecs", "-c", std::string(kOnePathDiff), "diff", "-U999999"});
        args.push_back("--");
        args.push_back(*relative);
        return run_diff_best_effort(root, args);
    };
    if (of_commit) {
        if (compare_with_worktree) return quick_ran ? std::string() : diff({"--end-of-options", *commit});
        // A root commit has no abc^, so this range prints nothing and the call below answers.
        if (!quick_ran) {
            auto change = diff({"--end-of-options", *commit + "^.." + *commit});
            if (!change.empty()) return change;
        }
        // A root commit: against the empty tree, which git 2.39 only knows when some tree is empty.
        return run_diff_best_effort(
            root, {"--literal-pathspecs", "diff-tree", "--no-commit-id", "-p", "--root", "-U999999",
                   "--end-of-options", *commit, "--", *relative});
    }
    if (cached) {
        // Asked again even after the quick diff came back empty, because this run reports a git
        // failure instead of returning an empty text.
        auto output =
            run_checked(root, {"--literal-pathspecs", "diff", "-U999999", "--cached", "--", *relative});
        if (!output) return quarn::unexpected(output.error());
        if (!output->success()) return quarn::unexpected(git_failure(*output, "git diff failed: "));
        return std::move(output->out);
    }
    if (!quick_ran) {
        auto unstaged = diff({});
        if (!unstaged.empty()) return unstaged;
    }
    // A file git tracks has no change here; only an untracked one is shown as added.
    auto tracked = run_checked(root, {"--literal-pathspecs", "ls-files", "-z", "--", *relative});
    if (tracked && tracked->success() && !tracked->out.empty()) return std::string();
    // Untracked: the whole file as added, when it really is a file of this repository.
    const auto full = fs::path(root) / *relative;
    std::error_code ec;
    if (!fs::exists(fs::symlink_status(full, ec))) return std::string();
    auto canonical_root = resolved_path(root);
    auto canonical_full = resolved_path(full);
    // An untracked path that leads out of the repository through a link, or a dangling link, gives
    // an empty answer, not an error.
    if (!canonical_root || !canonical_full || !is_within(*canonical_full, *canonical_root))
        return std::string();
    // --no-index compares two files without the index; /dev/null as the old side turns each line
    // into an addition. This mode exits with 1 when the files differ, so that status is the normal
    // one here.
    return run_diff_best_effort(root, {"diff", "--no-index", "--", "/dev/null", *relative});
}

quarn::expected<std::pair<std::string, std::string>, std::string> git_show_file_at_revision(
    const std::string& dir, const std::string& file_path, const std::string& revision) {
    const auto rev = trimmed(revision);
    if (rev.empty()) return quarn::unexpected(std::string("empty git revision"));
    if (trimmed(file_path).empty()) return quarn::unexpected(std::string("empty file path"));
    auto located = root_and_path(dir, file_path);
    if (!located) return quarn::unexpected(located.error().message());
    const auto& [root, relative] = *located;
    if (!relative) return quarn::unexpected(std::string("empty file path"));
    if (!is_safe_revision(rev)) return quarn::unexpected("Invalid git revision: " + rev);
    // "HEAD:src/a.cpp" names the file as that revision holds it, counted from the top level, hence
    // the path relative to the root.
    auto output = run(root, {"show", "--end-of-options", rev + ":" + *relative});
    if (!output) return quarn::unexpected("git show failed: " + output.error());
    if (!output->success()) {
        auto error = trimmed(output->err);
        return quarn::unexpected(error.empty() ? std::string("git show failed") : error);
    }
    // Bytes that are not valid UTF-8 are replaced, so a binary file does not come back byte for
    // byte.
    return std::pair{*relative, core::lossy_utf8(output->out)};
}

}  // namespace quarn::server::git
