#include "server/features/sessions_git.hpp"

#include <spdlog/spdlog.h>

#include "common/async/spawn_blocking.hpp"
#include "common/async/task.hpp"
#include "common/unicode_trim.hpp"
#include "server/config/store.hpp"
#include "server/git/working_tree.hpp"

namespace quarn::server::features {

namespace proto = core::protocol;
using session::SessionError;

namespace {

// `git rev-parse <args>` trimmed when it succeeds with output; an error only when git cannot start.
Result<std::optional<std::string>> rev_parse(const std::string& dir, std::vector<std::string> args) {
    args.insert(args.begin(), "rev-parse");
    auto output = git::run(dir, args);
    if (!output) return quarn::unexpected(SessionError::file_system_error(output.error()));
    const auto value = std::string(common::trim_ascii_whitespace(output->out));
    if (output->success() && !value.empty()) return std::optional<std::string>(value);
    return std::optional<std::string>{};
}

Result<std::optional<std::string>> remote_tracking_hash(const std::string& dir,
                                                        const std::optional<std::string>& current) {
    if (auto repo = git::check_repo(dir); !repo) return quarn::unexpected(repo.error());
    auto upstream = git::run(dir, {"rev-parse", "@{upstream}"});
    if (!upstream) return quarn::unexpected(SessionError::file_system_error(upstream.error()));
    if (upstream->success() && !common::trim_ascii_whitespace(upstream->out).empty()) {
        const auto hash = std::string(common::trim_ascii_whitespace(upstream->out));
        spdlog::trace("[git_remote_hash] @{{upstream}} = {}", hash);
        return std::optional<std::string>(hash);
    }
    if (!upstream->success()) {
        const auto error = common::trim_ascii_whitespace(upstream->err);
        spdlog::trace("[git_remote_hash] @{{upstream}} failed: {}",
                      error.empty() ? "exit code " + std::to_string(upstream->exit_code.value_or(-1))
                                    : std::string(error));
    }
    // Branch names come from git, but a name that reads as an option is not passed on.
    if (current && git::is_safe_revision("origin/" + *current)) {
        const auto reference = "origin/" + *current;
        spdlog::trace("[git_remote_hash] trying fallback: git rev-parse {}", reference);
        auto fallback = git::run(dir, {"rev-parse", "--verify", "--end-of-options", reference});
        if (!fallback) return quarn::unexpected(SessionError::file_system_error(fallback.error()));
        if (fallback->success() && !common::trim_ascii_whitespace(fallback->out).empty()) {
            const auto hash = std::string(common::trim_ascii_whitespace(fallback->out));
            spdlog::trace("[git_remote_hash] fallback {} = {}", reference, hash);
            return std::optional<std::string>(hash);
        }
        if (!fallback->success())
            spdlog::trace("[git_remote_hash] fallback {} failed: {}", reference,
                          common::trim_ascii_whitespace(fallback->err));
    }
    auto head = git::run(dir, {"symbolic-ref", "refs/remotes/origin/HEAD"});
    if (!head) return quarn::unexpected(SessionError::file_system_error(head.error()));
    if (head->success()) {
        auto name = common::trim_ascii_whitespace(head->out);
        if (name.starts_with("refs/remotes/origin/"))
            name.remove_prefix(std::string_view("refs/remotes/origin/").size());
        const auto reference = "origin/" + std::string(name);
        if (git::is_safe_revision(reference)) {
            spdlog::trace("[git_remote_hash] trying merge-base with {}", reference);
            auto base = git::run(dir, {"merge-base", "--end-of-options", "HEAD", reference});
            if (!base) return quarn::unexpected(SessionError::file_system_error(base.error()));
            if (base->success() && !common::trim_ascii_whitespace(base->out).empty()) {
                const auto hash = std::string(common::trim_ascii_whitespace(base->out));
                spdlog::trace("[git_remote_hash] merge-base HEAD {} = {}", reference, hash);
                return std::optional<std::string>(hash);
            }
        }
    }
    spdlog::trace("[git_remote_hash] no hash found");
    return std::optional<std::string>{};
}

Result<proto::GitBranchesResult> list_branches(const std::string& dir, core::SessionId id) {
    if (auto repo = git::check_repo(dir); !repo) return quarn::unexpected(repo.error());
    proto::GitBranchesResult result{id, std::nullopt, std::nullopt, {}, std::nullopt, {}};

    auto abbrev = rev_parse(dir, {"--abbrev-ref", "HEAD"});
    if (!abbrev) return quarn::unexpected(abbrev.error());
    const bool detached = !*abbrev || **abbrev == "HEAD";
    if (!detached) {
        result.current = **abbrev;
    } else {
        auto head = rev_parse(dir, {"HEAD"});
        if (!head) return quarn::unexpected(head.error());
        result.detached_head = *head;
    }

    auto listing = git::run(dir, {"branch", "-a", "--no-color"});
    if (!listing) return quarn::unexpected(SessionError::file_system_error(listing.error()));
    if (!listing->success())
        return quarn::unexpected(SessionError::file_system_error(
            "git branch failed: " + std::string(common::trim_ascii_whitespace(listing->err))));
    auto worktrees = git::parse_worktree_porcelain(dir);
    const auto worktree_map = worktrees ? std::move(*worktrees) : std::map<std::string, std::string>{};

    std::string_view rest = listing->out;
    while (!rest.empty()) {
        const auto end = rest.find('\n');
        auto line = rest.substr(0, end);
        rest = end == std::string_view::npos ? std::string_view{} : rest.substr(end + 1);
        while (!line.empty() && (line.front() == ' ' || line.front() == '\t'))
            line.remove_prefix(1);
        if (line.empty()) continue;
        const bool marked = line.starts_with("* ");
        if (marked) {
            line.remove_prefix(2);
        } else if (line.starts_with("+ ")) {
            line.remove_prefix(2);
        }
        const auto name = std::string(common::trim_ascii_whitespace(line));
        if (name.empty() || name.starts_with('(')) continue;
        core::GitBranchInfo branch{name, false, false, std::nullopt};
        if (name.starts_with("remotes/")) {
            branch.is_remote = true;
        } else {
            branch.is_current = marked || (!detached && result.current == name);
            if (auto it = worktree_map.find("refs/heads/" + name); it != worktree_map.end())
                branch.worktree_path = it->second;
        }
        result.branches.push_back(std::move(branch));
    }

    auto remote = remote_tracking_hash(dir, result.current);
    if (!remote) return quarn::unexpected(remote.error());
    result.remote_tracking_hash = *remote;

    if (auto repo = git::check_repo(dir); !repo) return quarn::unexpected(repo.error());
    auto tags = git::run(dir, {"tag", "--list"});
    if (!tags) return quarn::unexpected(SessionError::file_system_error(tags.error()));
    if (!tags->success())
        return quarn::unexpected(SessionError::file_system_error(
            "git tag failed: " + std::string(common::trim_ascii_whitespace(tags->err))));
    std::string_view tag_lines = tags->out;
    while (!tag_lines.empty()) {
        const auto end = tag_lines.find('\n');
        const auto tag = common::trim_ascii_whitespace(tag_lines.substr(0, end));
        if (!tag.empty()) result.tags.emplace_back(tag);
        tag_lines = end == std::string_view::npos ? std::string_view{} : tag_lines.substr(end + 1);
    }
    return result;
}

session::CancellationTable& table_of(session::SessionManager& manager, SessionJob job) {
    switch (job) {
        case SessionJob::FindFiles:
        case SessionJob::SearchPathNames:
            return manager.search_jobs();
        case SessionJob::AnalyzeDiff:
            return manager.analysis_jobs();
        case SessionJob::RebaseAiResolve:
            return manager.rebase_jobs();
    }
    return manager.search_jobs();
}

}  // namespace

Async<Result<std::string>> git_session_folder(session::SessionManager& manager, core::SessionId id,
                                              bool write) {
    auto shared = co_await manager.get_session(id);
    if (!shared) co_return quarn::unexpected(SessionError::session_not_found(id.to_string()));
    std::optional<std::string> folder;
    {
        auto guard = co_await (*shared)->lock();
        folder = write ? guard->git_mutation_working_path() : guard->git_working_path();
    }
    if (!folder) co_return quarn::unexpected(SessionError::file_system_error("No working path available"));
    co_return *folder;
}

common::async::AsyncMutex<>& rebase_lock() {
    static common::async::AsyncMutex<> lock;
    return lock;
}

Async<Result<std::string>> resolve_git_watch_path(session::SessionManager& manager, core::SessionId id) {
    auto folder = co_await git_session_folder(manager, id, false);
    if (!folder) co_return quarn::unexpected(folder.error());
    auto work = [dir = std::move(*folder)] { return git::repo_root(dir); };
    co_return co_await on_blocking_pool(std::move(work));
}

Async<quarn::expected<std::pair<std::string, std::string>, std::string>> voice_git_context(
    session::SessionManager& manager, core::SessionId id, std::string file_path, std::string revision) {
    auto folder = co_await git_session_folder(manager, id, false);
    if (!folder) co_return quarn::unexpected(folder.error().message());
    auto work = [dir = *folder, file_path = std::move(file_path), revision = std::move(revision)] {
        return git::git_show_file_at_revision(dir, file_path, revision);
    };
    auto shown = co_await common::async::spawn_blocking_expected(std::move(work));
    if (!shown) co_return quarn::unexpected(shown.error().message);
    co_return std::move(*shown);
}

Async<Result<proto::GitBranchesResult>> git_branches(session::SessionManager& manager, core::SessionId id) {
    auto folder = co_await git_session_folder(manager, id, false);
    if (!folder) co_return quarn::unexpected(folder.error());
    auto work = [dir = *folder, id] { return list_branches(dir, id); };
    auto listed = co_await on_blocking_pool(std::move(work));
    if (!listed && git::is_not_a_repository(listed.error()))
        co_return proto::GitBranchesResult{id, std::nullopt, std::nullopt, {}, std::nullopt, {}};
    co_return listed;
}

Async<Result<proto::GitChangedFilesList>> git_changed_files(session::SessionManager& manager,
                                                            core::SessionId id,
                                                            std::optional<std::string> commit) {
    auto folder = co_await git_session_folder(manager, id, false);
    if (!folder) co_return quarn::unexpected(folder.error());
    using Found = std::pair<std::string, std::vector<core::GitChangedFile>>;
    auto work = [dir = *folder, commit]() -> Result<Found> {
        auto root = git::checked_repo_root(dir);
        if (!root) return quarn::unexpected(root.error());
        auto files = commit ? git::read_commit_changed_files(*root, *commit)
                            : git::read_working_tree_changed_files(*root);
        if (!files) return quarn::unexpected(files.error());
        return Found{*root, std::move(*files)};
    };
    auto found = co_await on_blocking_pool(std::move(work));
    proto::GitChangedFilesList answer{id, commit, std::nullopt, {}};
    if (found) {
        answer.repo_root = found->first;
        answer.items = std::move(found->second);
    } else if (!git::is_not_a_repository(found.error())) {
        co_return quarn::unexpected(found.error());
    }
    // Later write operations run at the root found here.
    if (auto shared = co_await manager.get_session(id)) {
        auto guard = co_await (*shared)->lock();
        guard->git_repo_root = answer.repo_root;
    }
    co_return answer;
}

Async<Result<proto::GitLogList>> git_log(session::SessionManager& manager, core::SessionId id,
                                         std::string path, std::optional<std::string> commit,
                                         std::optional<std::string> branch) {
    auto folder = co_await git_session_folder(manager, id, false);
    if (!folder) co_return quarn::unexpected(folder.error());
    using Found = std::pair<std::string, std::vector<core::GitCommitInfo>>;
    auto work = [dir = *folder, path, commit, branch]() -> Result<Found> {
        auto root = git::checked_repo_root(dir);
        if (!root) return quarn::unexpected(root.error());
        auto commits = git::read_log_at_root(*root, path, commit, branch);
        if (!commits) return quarn::unexpected(commits.error());
        return Found{*root, std::move(*commits)};
    };
    auto found = co_await on_blocking_pool(std::move(work));
    proto::GitLogList answer{id, commit, branch, std::nullopt, {}};
    if (found) {
        answer.repo_root = found->first;
        answer.commits = std::move(found->second);
    } else if (!git::is_not_a_repository(found.error())) {
        co_return quarn::unexpected(found.error());
    }
    co_return answer;
}

Async<Result<proto::GitStashResult>> git_stash_ref_op(session::SessionManager& manager, core::SessionId id,
                                                      std::uint32_t index, git::StashOp op) {
    auto folder = co_await git_session_folder(manager, id, true);
    if (!folder) co_return quarn::unexpected(folder.error());
    auto work = [dir = *folder, index, op]() -> Result<Result<void>> {
        return git::git_do_stash_ref_op(dir, op, index);
    };
    auto stashed = co_await on_blocking_pool(std::move(work));
    if (!stashed) co_return quarn::unexpected(stashed.error());
    proto::GitStashResult answer{id, std::nullopt};
    if (!*stashed) answer.error = stashed->error().message();
    co_return answer;
}

Async<Result<std::string>> rebase_working_path(session::SessionManager& manager, core::SessionId id) {
    co_return co_await git_session_folder(manager, id, true);
}

Async<CancelFlag> start_session_job(session::SessionManager& manager, SessionJob job, core::SessionId id,
                                    std::string_view request_id) {
    auto flag = std::make_shared<std::atomic<bool>>(false);
    CancelFlag previous;
    {
        auto table = co_await table_of(manager, job).lock();
        auto& slot = (*table)[id];
        previous = std::exchange(slot, flag);
    }
    if (previous) {
        previous->store(true, std::memory_order_release);
        switch (job) {
            case SessionJob::FindFiles:
                spdlog::info("FindFiles cancelling previous search for session={} before request_id={}",
                             id.to_string(), request_id);
                break;
            case SessionJob::SearchPathNames:
                spdlog::info("SearchPathNames cancelling previous search for session={} before request_id={}",
                             id.to_string(), request_id);
                break;
            case SessionJob::AnalyzeDiff:
                spdlog::info("[code-analysis] Cancelling previous analysis for session {}", id.to_string());
                break;
            case SessionJob::RebaseAiResolve:
                spdlog::info("[rebase-ai] Cancelling previous AI resolve run for session {}", id.to_string());
                break;
        }
    }
    co_return flag;
}

Async<void> finish_session_job(session::SessionManager& manager, SessionJob job, core::SessionId id,
                               CancelFlag flag) {
    auto table = co_await table_of(manager, job).lock();
    if (auto it = table->find(id); it != table->end() && it->second == flag) table->erase(it);
}

Async<session::Result<void>> spawn_git_rebase_ai_resolve(session::SessionManager& manager,
                                                         proto::GitRebaseAiResolve request, CancelFlag cancel,
                                                         session::Viewer sender, RebaseAiResolver resolver) {
    const auto id = request.session_id;
    auto folder = co_await git_session_folder(manager, id, true);
    if (!folder) {
        co_await finish_session_job(manager, SessionJob::RebaseAiResolve, id, cancel);
        co_return quarn::unexpected(folder.error());
    }
    auto config = co_await manager.config()->snapshot();
    RebaseAiResolveJob job{*folder, std::move(request), std::move(config), cancel, std::move(sender)};
    auto run = [manager = manager.shared_from_this(), job = std::move(job),
                resolver = std::move(resolver)]() mutable -> Async<void> {
        const auto id = job.request.session_id;
        auto cancel = job.cancel;
        co_await resolver(std::move(job));
        co_await finish_session_job(*manager, SessionJob::RebaseAiResolve, id, cancel);
    };
    common::async::spawn(manager.executor(), std::move(run));
    co_return session::Result<void>{};
}

}  // namespace quarn::server::features
