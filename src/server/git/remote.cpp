/*
 * Runs git's fetch, pull and push in a folder under a time limit. Every entry point calls
 * check_repo first, so a folder outside a work tree is refused before a remote is contacted. Fetch
 * and pull then share run_remote. Push checks the client's remote and branch, builds its command
 * line with push_arguments and runs git itself, because it reports git's refusal as refused input.
 * Nothing is kept between calls.
 */
#include "server/git/remote.hpp"

#include <fmt/ranges.h>
#include <spdlog/spdlog.h>

#include "server/git/parse.hpp"

namespace quarn::server::git {

namespace {

// Two failures stay apart: no output means the run gave no result, such as one that hit the limit,
// while an unsuccessful exit means git ran and refused, and git_failure words that.
Result<void> run_remote(const std::string& dir, const std::vector<std::string>& args,
                        std::chrono::milliseconds limit) {
    auto command = git_command();
    command.args(args).current_dir(dir);
    auto output = command.output_with_timeout(limit);
    if (!output) return quarn::unexpected(fs_error(output.error()));
    if (!output->success()) return quarn::unexpected(git_failure(*output));
    return {};
}

}  // namespace

Result<void> git_do_fetch(const std::string& dir, std::chrono::milliseconds limit) {
    if (auto repo = check_repo(dir); !repo) return quarn::unexpected(repo.error());
    return run_remote(dir, {"fetch", "--all"}, limit);
}

Result<void> git_do_pull(const std::string& dir, std::chrono::milliseconds limit) {
    if (auto repo = check_repo(dir); !repo) return quarn::unexpected(repo.error());
    return run_remote(dir, {"pull"}, limit);
}

// Nothing is validated here: git_do_push checks the remote and branch before it calls this. With
// set_upstream, remote "origin" and branch "main" the result is push, -u, --end-of-options,
// origin, main.
std::vector<std::string> push_arguments(const PushRequest& request) {
    std::vector<std::string> args{"push"};
    if (request.dry_run) args.push_back("--dry-run");
    if (request.set_upstream) args.push_back("-u");
    if (request.tags) args.push_back("--tags");
    if (request.force) {
        args.push_back("--force");
    } else if (request.force_with_lease) {
        args.push_back("--force-with-lease");
    }
    // With push_all a filled remote or branch is dropped, which is why git_do_push leaves them
    // unchecked in that case.
    if (request.push_all) {
        args.push_back("--all");
    } else if (!request.remote.empty()) {
        // Whatever follows is positional, so no remote or branch is read as an option. The branch
        // is added only after a remote, since git takes the first positional argument as the
        // remote.
        args.push_back("--end-of-options");
        args.push_back(request.remote);
        if (!request.branch.empty()) args.push_back(request.branch);
    }
    return args;
}

Result<void> git_do_push(const std::string& dir, const PushRequest& request,
                         std::chrono::milliseconds limit) {
    if (auto repo = check_repo(dir); !repo) return quarn::unexpected(repo.error());
    if (!request.push_all && !request.remote.empty()) {
        if (auto valid = check_remote(request.remote); !valid) return quarn::unexpected(valid.error());
        if (!request.branch.empty()) {
            const auto colon = request.branch.find(':');
            const auto refused = [&](std::string_view why) {
                return quarn::unexpected(session::SessionError::refused_input(
                    fmt::format("Invalid branch name \"{}\": {}", request.branch, why)));
            };
            if (colon != std::string::npos && request.branch.find(':', colon + 1) != std::string::npos)
                return refused("it holds more than one \":\"");
            // Without a colon substr(0, npos) is the whole name; "main:release" gives "main" and
            // "release". An empty side, as in ":main", is refused by check_branch_name.
            std::vector<std::string> sides = {request.branch.substr(0, colon)};
            if (colon != std::string::npos) sides.push_back(request.branch.substr(colon + 1));
            for (const auto& side : sides) {
                // A leading "+" forces a refspec: force is a flag of its own.
                if (side.starts_with('+')) return refused("force is an option, not a \"+\" before the name");
                if (auto valid = check_branch_name(dir, side); !valid)
                    return quarn::unexpected(valid.error());
            }
        }
    }
    // Without a remote git pushes to the branch's upstream: a branch without one is refused here, saying
    // so, rather than with git's advice for its command line.
    if (!request.push_all && request.remote.empty()) {
        auto upstream = run(dir, {"rev-parse", "--abbrev-ref", "--symbolic-full-name", "@{upstream}"}, true);
        if (!upstream) return quarn::unexpected(fs_error(upstream.error()));
        if (!upstream->success()) {
            // This second lookup only chooses the wording: on a detached HEAD symbolic-ref fails,
            // the name stays empty and the first message is used.
            auto branch = run(dir, {"symbolic-ref", "--short", "-q", "HEAD"}, true);
            const std::string name = branch && branch->success() ? trimmed(branch->out) : std::string();
            return quarn::unexpected(session::SessionError::refused_input(
                name.empty() ? std::string("HEAD is not on a branch: there is no upstream to push to")
                             : fmt::format("The branch \"{}\" has no upstream branch: push it once to a "
                                           "remote with -u to set one",
                                           name)));
        }
    }
    const auto args = push_arguments(request);
    spdlog::info("[git_push] git {} (cwd={})", fmt::join(args, " "), dir);
    auto command = git_command();
    command.args(args).current_dir(dir);
    // The limit is passed to the push alone; the checks above run without it.
    auto output = command.output_with_timeout(limit);
    if (!output) return quarn::unexpected(fs_error(output.error()));
    // git's own refusal (rejected, stale lease, no such remote) is the answer, not a file system error.
    if (!output->success())
        return quarn::unexpected(
            session::SessionError::refused_input(git_failure(*output, "git push failed: ").detail));
    return {};
}

}  // namespace quarn::server::git
