/*
 * Carries out branch, worktree, checkout and merge requests by running git in the given folder.
 * The operations check the repository and the caller's names and revisions first, then build an
 * argument list and hand it to run_ok, which turns a failed exit into an error. The checks must
 * come before the command, because git would read a text with a leading dash as an option.
 * Creating a worktree takes several git commands, each building on the one before.
 */
#include "server/git/branches.hpp"

#include <fmt/ranges.h>
#include <spdlog/spdlog.h>

#include <filesystem>
#include <system_error>

#include "server/git/parse.hpp"

namespace quarn::server::git {

namespace fs = std::filesystem;

namespace {

// Two failures are kept apart: an error from run_checked is passed on as it is, while a git that
// ran and failed is described by git_failure with the prefix.
Result<void> run_ok(const std::string& dir, const std::vector<std::string>& args,
                    std::string_view prefix = {}) {
    auto output = run_checked(dir, args);
    if (!output) return quarn::unexpected(output.error());
    if (!output->success()) return quarn::unexpected(git_failure(*output, prefix));
    return {};
}

// A git that could not be run also counts as "does not exist". With --quiet a missing reference
// gives just a failing exit status.
bool ref_exists(const std::string& dir, const std::string& ref) {
    auto output = run(dir, {"rev-parse", "--verify", "--quiet", "--end-of-options", ref});
    return output && output->success();
}

// Places the worktree beside the repository: root /srv/app and name feat/a give
// /srv/app-worktrees/feat/a. Returns that path with its links resolved.
Result<std::string> create_worktree(const std::string& dir, const std::string& branch,
                                    const std::string& name) {
    auto root = checked_repo_root(dir);
    if (!root) return quarn::unexpected(root.error());
    if (auto valid = check_branch_name(dir, name); !valid) return quarn::unexpected(valid.error());
    if (auto safe = check_revision(branch); !safe) return quarn::unexpected(safe.error());
    const fs::path root_path(*root);
    // A repository at the file system root has no parent folder to hold the sibling.
    if (!root_path.has_relative_path() || !root_path.has_parent_path() ||
        root_path.parent_path() == root_path)
        return quarn::unexpected(fs_error("Cannot determine repo parent dir"));
    const auto parent = root_path.parent_path();
    const auto folder = root_path.filename();
    if (folder.empty()) return quarn::unexpected(fs_error("Cannot determine repo folder name"));
    const auto base = parent / (core::lossy_utf8(folder.string()) + "-worktrees");
    std::error_code ec;
    // An existing folder is no error here, so later worktrees share the same base.
    fs::create_directories(base, ec);
    if (ec) return quarn::unexpected(fs_error("Failed to create worktree base dir: " + ec.message()));
    // A valid branch name has no "." or ".." component: the folder stays inside the base.
    const auto worktree = (base / name).string();
    const auto ref = "refs/heads/" + name;
    // An existing branch is used as it stands, and the start point in branch then has no effect.
    if (!ref_exists(dir, ref)) {
        spdlog::info("[git_worktree] git branch {} {} (cwd={})", name, branch, dir);
        if (auto created = run_ok(dir, {"branch", "--end-of-options", name, branch}); !created)
            return quarn::unexpected(created.error());
    }
    spdlog::info("[git_worktree] git worktree add --detach {} {} (cwd={})", worktree, ref, dir);
    // Git refuses to check out a branch that another worktree has checked out, but not to add a
    // detached one. HEAD is at the branch's commit here and is tied to the branch by the next
    // command.
    if (auto added = run_ok(dir, {"worktree", "add", "--detach", "--end-of-options", worktree, ref}); !added)
        return quarn::unexpected(added.error());
    spdlog::info("[git_worktree] git symbolic-ref HEAD {} (cwd={})", ref, worktree);
    // Must run inside the new worktree, since each worktree has its own HEAD; run in dir it would
    // switch the caller's.
    auto attached = run_checked(worktree, {"symbolic-ref", "HEAD", ref});
    if (!attached) return quarn::unexpected(attached.error());
    if (!attached->success()) {
        // The error is taken before the clean-up, whose own result is ignored, so the caller
        // learns the first cause. The branch itself stays.
        auto error = git_failure(*attached);
        (void)run(dir, {"worktree", "remove", "--force", "--end-of-options", worktree});
        return quarn::unexpected(std::move(error));
    }
    // Needs an existing folder, so it can only follow the add.
    auto canonical = fs::canonical(worktree, ec);
    if (ec) return quarn::unexpected(fs_error("Failed to canonicalize worktree path: " + ec.message()));
    auto text = core::lossy_utf8(canonical.string());
    // Removes the four-character prefix Windows uses for extended-length paths.
    if (text.starts_with("\\\\?\\")) text.erase(0, 4);
    return text;
}

}  // namespace

// Options come first, then the reference, then "--". Force with a new branch b from main gives:
// checkout -f -B b main --
Result<void> git_do_checkout(const std::string& dir, const CheckoutRequest& request) {
    if (auto repo = check_repo(dir); !repo) return quarn::unexpected(repo.error());
    // checkout reads "--end-of-options" as a path (git 2.39): every value is checked instead and the
    // reference is closed by "--".
    if (auto safe = check_revision(request.ref); !safe) return quarn::unexpected(safe.error());
    std::vector<std::string> args{"checkout"};
    if (request.force) args.push_back("-f");
    if (request.create_branch) {
        if (trimmed(request.branch_name).empty())
            return quarn::unexpected(fs_error("branch_name is required when create_branch is set"));
        if (auto valid = check_branch_name(dir, request.branch_name); !valid)
            return quarn::unexpected(valid.error());
        // -B moves a branch of that name if it already exists, where -b would fail.
        args.push_back("-B");
        args.push_back(request.branch_name);
    }
    if (request.track) {
        // Git accepts --track only with a branch as start point, so for a tag or commit id it is
        // dropped instead of failing the checkout. For "remotes/origin/x" the third candidate,
        // refs/remotes/origin/x, is the one that fits.
        std::vector<std::string> candidates{"refs/heads/" + request.ref, "refs/remotes/" + request.ref};
        if (request.ref.starts_with("remotes/"))
            candidates.push_back("refs/remotes/" + request.ref.substr(8));
        const bool branch =
            std::any_of(candidates.begin(), candidates.end(),
                        [&](const std::string& candidate) { return ref_exists(dir, candidate); });
        if (branch) {
            args.push_back("--track");
        } else {
            spdlog::info("[git_checkout] dropping --track: '{}' is not a branch (cwd={})", request.ref, dir);
        }
    }
    if (request.merge) args.push_back("--merge");
    args.push_back(request.ref);
    spdlog::info("[git_checkout] git {} (cwd={})", fmt::join(args, " "), dir);
    args.push_back("--");
    return run_ok(dir, args);
}

// Creates the branch without switching to it and fails if the name is taken, unlike the -B of a
// checkout.
Result<void> git_do_create_branch(const std::string& dir, const std::string& source_ref,
                                  const std::string& branch) {
    if (auto repo = check_repo(dir); !repo) return quarn::unexpected(repo.error());
    if (auto valid = check_branch_name(dir, branch); !valid) return quarn::unexpected(valid.error());
    if (auto safe = check_revision(source_ref); !safe) return quarn::unexpected(safe.error());
    return run_ok(dir, {"branch", "--end-of-options", branch, source_ref});
}

Result<void> git_do_delete_branch(const std::string& dir, const std::string& branch, bool is_worktree) {
    if (auto repo = check_repo(dir); !repo) return quarn::unexpected(repo.error());
    // An existing branch may carry a name git no longer accepts for new ones; only option-like and
    // unsafe texts are refused.
    if (auto safe = check_revision(branch); !safe) return quarn::unexpected(safe.error());
    // The worktree has to go first, because git does not delete a branch that is checked out in
    // one. If the removal fails, the branch is kept.
    if (is_worktree) {
        auto worktrees = parse_worktree_porcelain(dir);
        if (!worktrees) return quarn::unexpected(fs_error(worktrees.error()));
        const auto found = worktrees->find("refs/heads/" + branch);
        if (found == worktrees->end())
            return quarn::unexpected(
                fs_error(fmt::format("No linked worktree found for branch '{}'", branch)));
        // -f also removes a worktree with modified or untracked files.
        if (auto removed = run_ok(dir, {"worktree", "remove", "-f", "--end-of-options", found->second},
                                  "git worktree remove failed: ");
            !removed)
            return removed;
    }
    // -D deletes the branch even if its commits are not merged anywhere.
    return run_ok(dir, {"branch", "-D", "--end-of-options", branch}, "git branch -d failed: ");
}

// Wraps create_worktree so that its many early returns are logged in one place.
Result<std::string> git_create_worktree(const std::string& dir, const std::string& branch,
                                        const std::string& name) {
    auto created = create_worktree(dir, branch, name);
    if (!created)
        spdlog::info("[git_worktree] create failed: working_path={}, branch={}, name={}, error={}", dir,
                     branch, name, created.error().message());
    return created;
}

Result<void> git_do_merge(const std::string& dir, const std::string& branch) {
    if (auto repo = check_repo(dir); !repo) return quarn::unexpected(repo.error());
    if (auto safe = check_revision(branch); !safe) return quarn::unexpected(safe.error());
    // The -c setting lasts for this command only and lets git record and reuse conflict
    // resolutions. --no-ff makes a merge commit even where a fast-forward would do. A conflict
    // makes git exit with failure, so it comes back as an error with the merge still in progress.
    return run_ok(dir, {"-c", "rerere.enabled=true", "merge", "--no-ff", "--end-of-options", branch});
}

}  // namespace quarn::server::git
