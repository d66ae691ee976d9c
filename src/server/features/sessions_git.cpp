#include "server/features/sessions_git.hpp"

#include <spdlog/spdlog.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>

#include "common/async/spawn_blocking.hpp"
#include "common/async/task.hpp"
#include "common/unicode_trim.hpp"
#include "server/config/store.hpp"
#include "server/git/filter_lookup.hpp"
#include "server/git/parse.hpp"
#include "server/git/working_tree.hpp"

namespace quarn::server::features {

namespace proto = core::protocol;
using session::SessionError;

namespace {

// "refs/remotes/origin/main" -> "origin/main", as git shortens the target of a symbolic ref.
std::string short_ref(std::string_view ref) {
    for (std::string_view prefix : {"refs/heads/", "refs/remotes/", "refs/tags/", "refs/"})
        if (ref.starts_with(prefix)) return core::lossy_utf8(ref.substr(prefix.size()));
    return core::lossy_utf8(ref);
}

// The commit the current branch is compared with: its upstream, else origin's branch of the same name,
// else where it forked from origin's default branch. `upstream` is the current branch's upstream ref,
// empty when it has none (or it does not exist); `objects` maps every ref to its object.
Result<std::optional<std::string>> remote_tracking_hash(const std::string& dir, std::string_view upstream,
                                                        const std::optional<std::string>& current,
                                                        const std::map<std::string, std::string>& objects,
                                                        const std::map<std::string, std::string>& symrefs) {
    if (auto it = upstream.empty() ? objects.end() : objects.find(std::string(upstream));
        it != objects.end()) {
        spdlog::trace("[git_remote_hash] @{{upstream}} = {}", it->second);
        return std::optional<std::string>(it->second);
    }
    spdlog::trace("[git_remote_hash] @{{upstream}} failed: no upstream, or it does not exist");
    // Branch names come from git, but a name that reads as an option is not passed on.
    if (current && git::is_safe_revision("origin/" + *current)) {
        const auto reference = "origin/" + *current;
        spdlog::trace("[git_remote_hash] trying fallback: git rev-parse {}", reference);
        // The places git looks a short name up, in its order.
        for (const auto& full : {"refs/" + reference, "refs/tags/" + reference, "refs/heads/" + reference,
                                 "refs/remotes/" + reference, "refs/remotes/" + reference + "/HEAD"}) {
            if (auto it = objects.find(full); it != objects.end()) {
                spdlog::trace("[git_remote_hash] fallback {} = {}", reference, it->second);
                return std::optional<std::string>(it->second);
            }
        }
        spdlog::trace("[git_remote_hash] fallback {} failed: no such ref", reference);
    }
    if (auto it = symrefs.find("refs/remotes/origin/HEAD"); it != symrefs.end()) {
        std::string_view name = it->second;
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

// What the branch list needs of HEAD: its commit and the ref it names (empty when detached or without a
// commit), the current branch's upstream ref, and the main worktree's folder.
struct HeadState {
    std::string hash;
    std::string ref;
    std::string upstream;
    std::optional<std::string> main_worktree;
};

Result<proto::GitBranchesResult> branches_answer(const std::string& dir, core::SessionId id,
                                                 const git::GitOutput& listing, const HeadState& head) {
    proto::GitBranchesResult result{id, std::nullopt, std::nullopt, {}, std::nullopt, {}};
    // Without a commit HEAD names nothing: no current branch and no detached commit.
    std::string upstream;
    const bool has_commit =
        head.hash.size() >= 40 && std::all_of(head.hash.begin(), head.hash.end(), [](char c) {
            return std::isxdigit(static_cast<unsigned char>(c)) != 0;
        });
    if (has_commit) {
        if (head.ref.starts_with("refs/heads/"))
            result.current = core::lossy_utf8(std::string_view(head.ref).substr(11));
        else if (!head.ref.empty() && head.ref != "HEAD")
            result.current = short_ref(head.ref);
        else
            result.detached_head = head.hash;
        if (result.current) upstream = head.upstream;
    }
    const bool detached = !result.current;

    if (!listing.success())
        return quarn::unexpected(SessionError::file_system_error(
            "git branch failed: " + std::string(common::trim_ascii_whitespace(listing.err))));
    const auto refs = git::parse_ref_listing(listing.out);
    std::map<std::string, std::string> objects, symrefs;
    for (const auto& ref : refs) {
        objects[ref.name] = ref.object;
        if (!ref.symref.empty()) symrefs[ref.name] = ref.symref;
        const bool local = ref.name.starts_with("refs/heads/");
        if (ref.name.starts_with("refs/tags/")) {
            result.tags.push_back(short_ref(ref.name));
            continue;
        }
        if (!local && !ref.name.starts_with("refs/remotes/")) continue;
        // Named as `git branch -a` names them: "main", "remotes/origin/main", "remotes/origin/HEAD ->
        // origin/main".
        std::string name = core::lossy_utf8(std::string_view(ref.name).substr(local ? 11 : 5));
        if (!ref.symref.empty()) name += " -> " + short_ref(ref.symref);
        core::GitBranchInfo branch{name, false, !local, std::nullopt};
        if (local) {
            branch.is_current = ref.head || (!detached && result.current == name);
            if (!ref.worktree.empty() &&
                !(head.main_worktree && git::same_path(ref.worktree, *head.main_worktree)))
                branch.worktree_path = core::lossy_utf8(ref.worktree);
        }
        result.branches.push_back(std::move(branch));
    }
    auto remote = remote_tracking_hash(dir, upstream, result.current, objects, symrefs);
    if (!remote) return quarn::unexpected(remote.error());
    result.remote_tracking_hash = *remote;
    return result;
}

std::optional<std::string> main_worktree_of(const std::filesystem::path& common_dir) {
    std::error_code ec;
    const auto canonical = std::filesystem::canonical(common_dir, ec);
    if (ec) return std::nullopt;
    return canonical.parent_path().string();
}

// The ref that the HEAD file in `git_dir` names: "" for a detached HEAD, nothing when it cannot be read
// or reads as neither.
std::optional<std::string> symbolic_head(const std::filesystem::path& git_dir) {
    std::ifstream file(git_dir / "HEAD", std::ios::binary);
    std::string text(256, '\0');
    file.read(text.data(), static_cast<std::streamsize>(text.size()));
    text.resize(static_cast<std::size_t>(file.gcount()));
    const auto line = common::trim_ascii_whitespace(text);
    if (line.starts_with("ref: ")) return std::string(common::trim_ascii_whitespace(line.substr(5)));
    if (line.size() >= 40 && std::all_of(line.begin(), line.end(), [](char c) {
            return std::isxdigit(static_cast<unsigned char>(c)) != 0;
        }))
        return std::string();
    return std::nullopt;
}

// The full name of the current branch's upstream ref; empty without a current branch or upstream.
std::string upstream_of_head(const std::string& dir) {
    auto output = git::run(dir, {"rev-parse", "--symbolic-full-name", "HEAD@{upstream}"});
    if (!output || !output->success()) return {};
    return git::trimmed(output->out);
}

Result<proto::GitBranchesResult> list_branches(const std::string& dir, core::SessionId id) {
    // Once a read here has found the work tree's top (and nothing it depends on has changed since), the
    // ref listing alone is enough while HEAD names one of the refs: HEAD's ref is the one marked, its
    // commit and upstream are in that ref's record, and the shared git folder is the top's ".git".
    if (auto known = git::remembered_repository(dir)) {
        const auto git_dir = std::filesystem::path(known->top) / ".git";
        // Only a branch with a "merge" key has an upstream, and asking for upstreams costs git a second
        // look at every branch: it is asked for when HEAD's branch has one, or cannot be told.
        const auto may_have_upstream = [&](std::string_view ref) {
            return ref.starts_with("refs/heads/") &&
                   std::find(known->merge_branches.begin(), known->merge_branches.end(), ref.substr(11)) !=
                       known->merge_branches.end();
        };
        const auto head = symbolic_head(git_dir);
        const bool ask = !head || may_have_upstream(*head);
        auto listing = git::run(
            dir, {"for-each-ref", std::string(ask ? git::kRefFormat : git::kRefFormatWithoutUpstream)});
        if (!listing) return quarn::unexpected(SessionError::file_system_error(listing.error()));
        if (listing->success()) {
            const auto refs = git::parse_ref_listing(listing->out);
            const auto marked =
                std::find_if(refs.begin(), refs.end(), [](const auto& ref) { return ref.head; });
            if (marked != refs.end()) {
                auto upstream = marked->upstream;
                // HEAD moved to a branch with a "merge" key after it was read.
                if (!ask && may_have_upstream(marked->name)) upstream = upstream_of_head(dir);
                return branches_answer(dir, id, *listing,
                                       HeadState{marked->object, marked->name, std::move(upstream),
                                                 main_worktree_of(git_dir)});
            }
        }
    }
    // Two runs side by side: every ref with what the listing needs of it, and the repository check with
    // the shared git folder (whose parent is the main worktree), HEAD's commit and ref, and the current
    // branch's upstream. The last fails without a current branch or upstream, once the lines before it
    // are out; so does HEAD's commit without a commit.
    auto listing_run = std::async(std::launch::async, [dir] {
        return git::run(dir, {"for-each-ref", std::string(git::kRefFormat)});
    });
    auto head = git::run(dir, {"rev-parse", "--is-inside-work-tree", "--git-common-dir", "HEAD",
                               "--symbolic-full-name", "HEAD", "HEAD@{upstream}"});
    auto listing = listing_run.get();
    if (!head) return quarn::unexpected(SessionError::file_system_error(head.error()));
    const auto lines = git::split(head->out, '\n');
    if (lines.empty() || common::trim_ascii_whitespace(lines[0]) != "true")
        return quarn::unexpected(SessionError::file_system_error(std::string(git::kNotARepository)));
    HeadState state;
    if (lines.size() >= 4) {
        state.hash = git::trimmed(lines[2]);
        state.ref = git::trimmed(lines[3]);
    }
    if (lines.size() >= 5) state.upstream = git::trimmed(lines[4]);
    if (lines.size() >= 2)
        state.main_worktree = main_worktree_of(std::filesystem::path(dir) /
                                               std::string(common::trim_ascii_whitespace(lines[1])));
    if (!listing) return quarn::unexpected(SessionError::file_system_error(listing.error()));
    return branches_answer(dir, id, *listing, state);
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

Async<bool> send_message_to_session_viewers(session::SessionManager& manager, core::SessionId id,
                                            core::protocol::Message message) {
    auto shared = co_await manager.get_session(id);
    if (!shared) co_return false;
    std::vector<session::Viewer> viewers;
    {
        auto guard = co_await (*shared)->lock();
        viewers = guard->viewers;
    }
    for (auto& viewer : viewers)
        (void)viewer.send(message);
    co_return true;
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

namespace {

// What one changed-files answer carries at most: its paths plus a share for each entry's other fields,
// well inside the request connection's 10 MiB limit for a message.
constexpr std::size_t kChangedFilesAnswerBytes = 4 << 20;
constexpr std::size_t kChangedFileEntryBytes = 96;

// A list too large to send is cut to the first entries that fit, changes to tracked files before
// untracked ones, in their order; `total_count` then says how many there were.
void cap_changed_files(proto::GitChangedFilesList& answer) {
    auto& items = answer.items;
    const auto cost = [](const core::GitChangedFile& f) { return f.file.size() + kChangedFileEntryBytes; };
    std::size_t total = 0;
    for (const auto& f : items)
        total += cost(f);
    if (total <= kChangedFilesAnswerBytes) return;
    std::vector<bool> kept(items.size(), false);
    std::size_t used = 0;
    bool full = false;
    for (const bool untracked : {false, true}) {
        for (std::size_t i = 0; i < items.size() && !full; ++i) {
            if ((items[i].status == core::GitFileStatus::Untracked) != untracked) continue;
            full = used + cost(items[i]) > kChangedFilesAnswerBytes;
            if (full) break;
            used += cost(items[i]);
            kept[i] = true;
        }
    }
    answer.total_count = items.size();
    std::size_t next = 0;
    for (std::size_t i = 0; i < items.size(); ++i) {
        if (!kept[i]) continue;
        if (next != i) items[next] = std::move(items[i]);
        ++next;
    }
    items.resize(next);
}

}  // namespace

Async<Result<proto::GitChangedFilesList>> git_changed_files(session::SessionManager& manager,
                                                            core::SessionId id,
                                                            std::optional<std::string> commit) {
    auto folder = co_await git_session_folder(manager, id, false);
    if (!folder) co_return quarn::unexpected(folder.error());
    using Found = std::pair<std::string, std::vector<core::GitChangedFile>>;
    auto work = [dir = *folder, commit]() -> Result<Found> {
        if (commit) {
            auto root = git::checked_repo_root(dir);
            if (!root) return quarn::unexpected(root.error());
            auto files = git::read_commit_changed_files(*root, *commit);
            if (!files) return quarn::unexpected(files.error());
            return Found{*root, std::move(*files)};
        }
        // A root an earlier read found and that still holds needs no run: the status alone, on this thread.
        if (auto top = git::remembered_top_level(dir)) {
            auto status = git::run_working_tree_status(dir);
            if (!status) return quarn::unexpected(status.error());
            return Found{std::move(*top), git::working_tree_changed_files(*status)};
        }
        // Else the work tree's status does not wait for the root: it runs beside its lookup.
        auto status_run = std::async(std::launch::async, [dir] { return git::run_working_tree_status(dir); });
        auto root = git::checked_repo_root(dir);
        auto status = status_run.get();
        if (!root) return quarn::unexpected(root.error());
        if (!status) return quarn::unexpected(status.error());
        return Found{*root, git::working_tree_changed_files(*status)};
    };
    auto found = co_await on_blocking_pool(std::move(work));
    proto::GitChangedFilesList answer{id, commit, std::nullopt, {}};
    if (found) {
        answer.repo_root = found->first;
        answer.items = std::move(found->second);
        cap_changed_files(answer);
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
    auto work = [dir = *folder, path, commit, branch] {
        return git::read_root_and_log(dir, path, commit, branch);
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

Async<void> cancel_session_job(session::SessionManager& manager, SessionJob job, core::SessionId id) {
    auto table = co_await table_of(manager, job).lock();
    auto it = table->find(id);
    if (it == table->end() || !it->second) co_return;
    if (job == SessionJob::RebaseAiResolve)
        spdlog::info("[rebase-ai] Cancelling AI resolve run for session {}", id.to_string());
    it->second->store(true, std::memory_order_seq_cst);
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
