/*
 * Answers the git requests that clients send about a session. The callable returned by
 * git_feature_handler owns one GitRequests, whose handle checks the connection's access to the
 * session and then picks a coroutine by message kind. A typical coroutine packs the request's
 * fields into a callable, runs it on the blocking pool through in_folder or in_rebase_folder, and
 * queues one reply built from the Result. The AI requests start work that goes on after their
 * handler has returned and reports through the connection's outbound sender. Requests meet only in
 * what lies outside the object: the session manager, the session jobs and the rebase lock.
 */
#include "server/features/git.hpp"

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "common/async/task.hpp"
#include "core/protocol/messages.hpp"
#include "server/config/store.hpp"
#include "server/connection/connection.hpp"
#include "server/features/sessions_git.hpp"
#include "server/git/ai/analysis.hpp"
#include "server/git/ai/commit_message.hpp"
#include "server/git/ai/rebase_agent.hpp"
#include "server/git/branches.hpp"
#include "server/git/conflict.hpp"
#include "server/git/rebase.hpp"
#include "server/git/remote.hpp"
#include "server/git/stash.hpp"
#include "server/git/working_tree.hpp"
#include "server/session/session_manager.hpp"

namespace quarn::server::features {

namespace {

namespace proto = core::protocol;
using connection::Connection;
using connection::Status;
using core::ErrorCode;
using core::SessionId;
using session::SessionError;
using K = proto::MessageKind;

// Replies are named Message objects before they are queued: GCC 12 destroys a temporary inside a
// co_await expression twice.

// Which of the session's folders a request works in.
enum class Folder { Read, Write };

// The error text of an outcome, for a reply's `error` field.
template <class T>
std::optional<std::string> error_of(const Result<T>& outcome) {
    // A success gives nullopt, so a reply with `error` unset is how the client learns that the
    // operation worked. The outcome is only read, so callers can still move its value out
    // afterwards.
    if (outcome) return std::nullopt;
    return outcome.error().message();
}

// One instance serves the requests of every copy of the handler, and they may interleave at each
// co_await. So it keeps nothing per request: state belongs in the parameters and locals of a
// coroutine. Work that goes on after its request copies manager_ and addons_ rather than using
// `this`.
class GitRequests {
public:
    GitRequests(std::shared_ptr<session::SessionManager> manager,
                std::shared_ptr<const addon::AddonHost> addons)
        : manager_(std::move(manager)), addons_(std::move(addons)) {}

    Async<Status> handle(Connection& connection, proto::Message message) {
        const auto id = message.session_id();
        // A message without a session id is dropped here with a success status and without a
        // reply.
        if (!id) co_return Status{};
        auto access = co_await connection.ensure_session_access(*id);
        // Access has two ways to fail. An error is handed up as the handler's own status, while a
        // plain false ends just this request with a success status, and this function sends
        // nothing for it.
        if (!access) co_return quarn::unexpected(access.error());
        if (!*access) co_return Status{};
        Connection& c = connection;
        // Requests that need nothing beyond the session pass *id. The others move their payload
        // into a by-value parameter, so it lives in the called coroutine's own frame and stays
        // valid while that coroutine is suspended.
        switch (message.kind()) {
            case K::GitChangedFiles:
                co_return co_await changed_files(c, std::move(message.get<proto::GitChangedFiles>()));
            case K::GitLog:
                co_return co_await log(c, std::move(message.get<proto::GitLog>()));
            case K::GitDiff:
                co_return co_await diff(c, std::move(message.get<proto::GitDiff>()));
            case K::GitStage:
                co_return co_await stage(c, std::move(message.get<proto::GitStage>()));
            case K::GitUnstage:
                co_return co_await unstage(c, std::move(message.get<proto::GitUnstage>()));
            case K::GitDiscard:
                co_return co_await discard(c, std::move(message.get<proto::GitDiscard>()));
            case K::GitCommit:
                co_return co_await commit(c, std::move(message.get<proto::GitCommit>()));
            case K::GitFetch:
                co_return co_await fetch(c, *id);
            case K::GitPull:
                co_return co_await pull(c, *id);
            case K::GitPush:
                co_return co_await push(c, std::move(message.get<proto::GitPush>()));
            case K::GitRevert:
                co_return co_await revert(c, std::move(message.get<proto::GitRevert>()));
            case K::GitStashList:
                co_return co_await stash_list(c, *id);
            case K::GitStashPush:
                co_return co_await stash_push(c, std::move(message.get<proto::GitStashPush>()));
            case K::GitStashApply:
                // Apply, pop and drop differ only in the StashOp, so they share one coroutine.
                co_return co_await stash_ref(c, *id, message.get<proto::GitStashApply>().index,
                                             git::StashOp::Apply);
            case K::GitStashPop:
                co_return co_await stash_ref(c, *id, message.get<proto::GitStashPop>().index,
                                             git::StashOp::Pop);
            case K::GitStashDrop:
                co_return co_await stash_ref(c, *id, message.get<proto::GitStashDrop>().index,
                                             git::StashOp::Drop);
            case K::GitSubmoduleList:
                co_return co_await submodule_list(c, *id);
            case K::GitBranches:
                co_return co_await branches(c, *id);
            case K::GitCheckout:
                co_return co_await checkout(c, std::move(message.get<proto::GitCheckout>()));
            case K::GitCreateBranch:
                co_return co_await create_branch(c, std::move(message.get<proto::GitCreateBranch>()));
            case K::GitCreateWorktree:
                co_return co_await create_worktree(c, std::move(message.get<proto::GitCreateWorktree>()));
            case K::GitDeleteBranch:
                co_return co_await delete_branch(c, std::move(message.get<proto::GitDeleteBranch>()));
            case K::GitMerge:
                co_return co_await merge(c, std::move(message.get<proto::GitMerge>()));
            case K::GitRebaseStart:
                co_return co_await rebase_start(c, std::move(message.get<proto::GitRebaseStart>()));
            case K::GitRebaseApply:
                co_return co_await rebase_apply(c, std::move(message.get<proto::GitRebaseApply>()));
            case K::GitRebaseConflictContent:
                co_return co_await conflict_content(
                    c, std::move(message.get<proto::GitRebaseConflictContent>()));
            case K::GitRebaseResolve:
                co_return co_await resolve(c, std::move(message.get<proto::GitRebaseResolve>()));
            case K::GitRebaseContinue:
                // Continue and skip share rebase_step; the flag says whether the current commit is
                // skipped.
                co_return co_await rebase_step(c, *id, false);
            case K::GitRebaseSkip:
                co_return co_await rebase_step(c, *id, true);
            case K::GitRebaseAbort:
                co_return co_await rebase_abort(c, *id);
            case K::GitGenerateCommitMessageAgent:
                co_return co_await generate_commit_message(c, *id);
            case K::GitAnalyzeDiff:
                co_return co_await analyze_diff(c, std::move(message.get<proto::GitAnalyzeDiff>()));
            case K::GitRebaseAiResolve:
                co_return co_await rebase_ai_resolve(c, std::move(message.get<proto::GitRebaseAiResolve>()));
            case K::GitRebaseAiResolveCancel:
                // Cancelling goes by session and job kind, not by run id, and no reply is queued
                // here.
                co_await cancel_session_job(*manager_, SessionJob::RebaseAiResolve, *id);
                co_return Status{};
            default:
                // Not a git request this handler knows.
                co_await c.send_error(ErrorCode::ServerError,
                                      fmt::format("{} is not available on this server", message.msg_name()));
                co_return Status{};
        }
    }

private:
    // Runs `body(folder)` on the blocking pool in the session's folder.
    template <class Body>
    Async<std::invoke_result_t<Body&, const std::string&>> in_folder(SessionId id, Folder which, Body body) {
        // Body has to return a Result, because a failed folder lookup is returned in that same
        // type. The caller therefore sees one outcome and handles a missing folder just like a
        // failed git command.
        auto folder = co_await git_session_folder(*manager_, id, which == Folder::Write);
        if (!folder) co_return quarn::unexpected(folder.error());
        // The folder and the body move into the callable, so the pool thread works on its own data
        // and not on this frame's locals. It is `mutable` so that a body with a non-const call
        // operator can be used too.
        auto work = [dir = std::move(*folder), body = std::move(body)]() mutable { return body(dir); };
        co_return co_await on_blocking_pool(std::move(work));
    }
    // The same in the session's rebase folder; `locked` holds the server's rebase lock for the run.
    template <class Body>
    Async<std::invoke_result_t<Body&, const std::string&>> in_rebase_folder(SessionId id, bool locked,
                                                                            Body body) {
        // Rebase requests look up their folder with rebase_working_path instead of
        // git_session_folder, so they need not work in the folder that the other requests use.
        auto folder = co_await rebase_working_path(*manager_, id);
        if (!folder) co_return quarn::unexpected(folder.error());
        // The guard is declared outside the `if` so that it lives in the coroutine frame until the
        // pool work is done. Declared inside, it would release the lock before the work had even
        // begun.
        std::optional<common::async::AsyncMutexGuard<std::monostate>> guard;
        // Apply, resolve, continue, skip and abort pass true; start and reading conflict content
        // pass false and so never wait here. The lock is not chosen by session, so a locked step
        // in one session waits for one in another.
        if (locked) {
            auto held = co_await rebase_lock().lock();
            guard.emplace(std::move(held));
        }
        auto work = [dir = std::move(*folder), body = std::move(body)]() mutable { return body(dir); };
        co_return co_await on_blocking_pool(std::move(work));
    }

    // For the answers without an `error` field.
    static Async<Status> send_failure(Connection& c, const SessionError& error) {
        // Being outside a repository is answered as an invalid message with a fixed text, any
        // other failure as a server error with its own text. Both end in a success status, so a
        // failed git command is not passed up as a failure of the connection.
        if (git::is_not_a_repository(error)) {
            co_await c.send_error(ErrorCode::InvalidMessage, git::kNotARepository);
        } else {
            co_await c.send_error(ErrorCode::ServerError, error.message());
        }
        co_return Status{};
    }
    template <class Reply>
    static Async<Status> send_answer(Connection& c, Result<Reply> answer) {
        // On success the status returned is that of queuing the reply; on failure send_failure
        // reports the error in place of the reply.
        if (!answer) co_return co_await send_failure(c, answer.error());
        proto::Message reply = std::move(*answer);
        co_return co_await c.send_message(std::move(reply));
    }

    Async<Status> changed_files(Connection& c, proto::GitChangedFiles request) {
        // The empty string stands for a missing commit in the log line only; the call below still
        // receives the optional itself.
        spdlog::info("[git] server received changed-files request session_id={} commit={}",
                     request.session_id.to_string(), request.commit.value_or(""));
        auto answer = co_await git_changed_files(*manager_, request.session_id, request.commit);
        co_return co_await send_answer(c, std::move(answer));
    }

    Async<Status> log(Connection& c, proto::GitLog request) {
        // A missing path becomes the empty string, while commit and branch stay optional.
        auto answer = co_await git_log(*manager_, request.session_id, request.path.value_or(""),
                                       request.commit, request.branch);
        co_return co_await send_answer(c, std::move(answer));
    }

    Async<Status> diff(Connection& c, proto::GitDiff request) {
        // The path is copied, not moved, because the reply repeats it once the work is done.
        auto work = [path = request.path, commit = request.commit, cached = request.cached,
                     worktree = request.compare_with_worktree](const std::string& dir) {
            return git::git_read_file_diff(dir, path, commit, cached, worktree);
        };
        auto text = co_await in_folder(request.session_id, Folder::Read, std::move(work));
        if (!text) co_return co_await send_failure(c, text.error());
        // The diff travels as bytes, copied one for one with no re-encoding. An "é" in UTF-8, for
        // example, arrives as 195 and 169; where char is signed these are held as -61 and -87, and
        // the conversion to uint8_t brings them back to 195 and 169.
        proto::GitDiffResult answer{request.session_id, request.path,
                                    std::vector<std::uint8_t>(text->begin(), text->end())};
        proto::Message reply = std::move(answer);
        co_return co_await c.send_message(std::move(reply));
    }

    // Stage, unstage and discard: in the pinned root when the client names one, without needing the
    // session's folder.
    template <class Reply, class Body>
    Async<Status> pathspec_request(Connection& c, SessionId id, std::vector<std::string> paths,
                                   std::optional<std::string> pinned_root, Body body) {
        // Starts as a success, but each path below assigns it before the reply is built.
        Result<void> outcome;
        if (pinned_root) {
            // The pinned root makes the session's folder unnecessary, yet the session must still
            // exist: an unknown id gets an error reply and no git command runs.
            auto session = co_await manager_->get_session(id);
            if (!session) {
                outcome = quarn::unexpected(SessionError::session_not_found(id.to_string()));
            } else {
                // The body takes a folder, an optional root and the paths. Here the folder is
                // empty and the root is set; in the other branch the folder is set and the root is
                // nullopt, so one of the two always tells it where to work.
                auto work = [body, paths = std::move(paths), pinned_root] {
                    return body("", pinned_root, paths);
                };
                outcome = co_await on_blocking_pool(std::move(work));
            }
        } else {
            auto work = [body, paths = std::move(paths)](const std::string& dir) {
                return body(dir, std::nullopt, paths);
            };
            outcome = co_await in_folder(id, Folder::Write, std::move(work));
        }
        // These replies have an `error` field, so a failure, even a missing session, travels
        // inside the normal reply and not through send_failure.
        proto::Message reply = Reply{id, error_of(outcome)};
        co_return co_await c.send_message(std::move(reply));
    }

    // Stage, unstage and discard differ only in the reply type, which has to be named because it
    // cannot be deduced, and in the git function, from which Body is deduced.
    Async<Status> stage(Connection& c, proto::GitStage request) {
        co_return co_await pathspec_request<proto::GitStageResult>(
            c, request.session_id, std::move(request.paths), std::move(request.repo_root), git::git_do_stage);
    }
    Async<Status> unstage(Connection& c, proto::GitUnstage request) {
        co_return co_await pathspec_request<proto::GitUnstageResult>(
            c, request.session_id, std::move(request.paths), std::move(request.repo_root),
            git::git_do_unstage);
    }
    Async<Status> discard(Connection& c, proto::GitDiscard request) {
        co_return co_await pathspec_request<proto::GitDiscardResult>(
            c, request.session_id, std::move(request.paths), std::move(request.repo_root),
            git::git_do_discard);
    }

    Async<Status> commit(Connection& c, proto::GitCommit request) {
        // The fields are matched by position, so their order has to follow the declaration of
        // git::CommitRequest.
        git::CommitRequest commit{std::move(request.message), std::move(request.expected_detached_head),
                                  std::move(request.target_branch), request.create_branch};
        // The message, the expected head and the target branch go in together, so the checks and
        // the commit run as one call on the pool with no suspension between them.
        auto work = [commit = std::move(commit)](const std::string& dir) {
            return git::git_do_guarded_commit(dir, commit);
        };
        auto outcome = co_await in_folder(request.session_id, Folder::Write, std::move(work));
        proto::Message reply = proto::GitCommitResult{request.session_id, error_of(outcome)};
        co_return co_await c.send_message(std::move(reply));
    }

    Async<Status> fetch(Connection& c, SessionId id) {
        // Fetch asks for the write folder, as pull and push do.
        auto work = [](const std::string& dir) { return git::git_do_fetch(dir); };
        auto outcome = co_await in_folder(id, Folder::Write, std::move(work));
        proto::Message reply = proto::GitFetchResult{id, error_of(outcome)};
        co_return co_await c.send_message(std::move(reply));
    }

    Async<Status> pull(Connection& c, SessionId id) {
        auto work = [](const std::string& dir) { return git::git_do_pull(dir); };
        auto outcome = co_await in_folder(id, Folder::Write, std::move(work));
        proto::Message reply = proto::GitPullResult{id, error_of(outcome)};
        co_return co_await c.send_message(std::move(reply));
    }

    Async<Status> push(Connection& c, proto::GitPush request) {
        // Six flags in a row are set by position, so reordering them in git::PushRequest could
        // still compile while, say, `tags` ended up as `dry_run`. Change both places together.
        git::PushRequest push{
            request.push_all, request.force,   request.force_with_lease,  request.set_upstream,
            request.tags,     request.dry_run, std::move(request.remote), std::move(request.branch)};
        auto work = [push = std::move(push)](const std::string& dir) { return git::git_do_push(dir, push); };
        auto outcome = co_await in_folder(request.session_id, Folder::Write, std::move(work));
        proto::Message reply = proto::GitPushResult{request.session_id, error_of(outcome)};
        co_return co_await c.send_message(std::move(reply));
    }

    Async<Status> revert(Connection& c, proto::GitRevert request) {
        // The path is copied for the worker because the reply moves the original out of the
        // request afterwards.
        auto work = [path = request.path, commit = request.commit](const std::string& dir) {
            return git::git_do_restore_file(dir, path, commit);
        };
        auto outcome = co_await in_folder(request.session_id, Folder::Write, std::move(work));
        proto::Message reply =
            proto::GitRevertResult{request.session_id, std::move(request.path), error_of(outcome)};
        co_return co_await c.send_message(std::move(reply));
    }

    // A list of the repository (stashes, submodules): outside one, an empty list without a root.
    template <class Reply, class Read>
    Async<Status> repository_list(Connection& c, SessionId id, Read read, auto Reply::*items) {
        // `read` has to give a pair of the repository root and the list. `items` points to the
        // reply field that takes the list, which is how one body can fill both `stashes` and
        // `submodules`.
        auto work = [read](const std::string& dir) { return read(dir); };
        auto listed = co_await in_folder(id, Folder::Read, std::move(work));
        Reply answer{id, std::nullopt, {}};
        // Three outcomes: a list fills the answer, a folder outside any repository leaves it as
        // initialised, and any other failure is sent as an error, so that it cannot be mistaken
        // for an empty list.
        if (listed) {
            answer.repo_root = std::move(listed->first);
            answer.*items = std::move(listed->second);
        } else if (!git::is_not_a_repository(listed.error())) {
            co_return co_await send_failure(c, listed.error());
        }
        proto::Message reply = std::move(answer);
        co_return co_await c.send_message(std::move(reply));
    }

    Async<Status> stash_list(Connection& c, SessionId id) {
        co_return co_await repository_list(c, id, git::git_read_stash_list,
                                           &proto::GitStashListResult::stashes);
    }

    Async<Status> stash_push(Connection& c, proto::GitStashPush request) {
        // Message and paths can be moved, as the reply needs only the session id.
        auto work = [message = std::move(request.message), paths = std::move(request.paths)](
                        const std::string& dir) { return git::git_do_stash_push(dir, message, paths); };
        auto outcome = co_await in_folder(request.session_id, Folder::Write, std::move(work));
        proto::Message reply = proto::GitStashResult{request.session_id, error_of(outcome)};
        co_return co_await c.send_message(std::move(reply));
    }

    Async<Status> stash_ref(Connection& c, SessionId id, std::uint32_t index, git::StashOp op) {
        // On success git_stash_ref_op supplies the whole reply; on failure there is only an error,
        // so the reply is built here and carries its text. The index is handed on as received.
        auto answer = co_await git_stash_ref_op(*manager_, id, index, op);
        proto::Message reply =
            answer ? std::move(*answer) : proto::GitStashResult{id, answer.error().message()};
        co_return co_await c.send_message(std::move(reply));
    }

    Async<Status> submodule_list(Connection& c, SessionId id) {
        co_return co_await repository_list(c, id, git::git_read_submodule_list,
                                           &proto::GitSubmoduleListResult::submodules);
    }

    Async<Status> branches(Connection& c, SessionId id) {
        // Goes through send_answer because a failure comes back as an error without a reply to
        // carry it.
        auto answer = co_await git_branches(*manager_, id);
        co_return co_await send_answer(c, std::move(answer));
    }

    Async<Status> checkout(Connection& c, proto::GitCheckout request) {
        // Set by position, with four flags in a row at the end; keep the order in step with
        // git::CheckoutRequest.
        git::CheckoutRequest checkout{std::move(request.ref), std::move(request.branch_name),
                                      request.create_branch,  request.track,
                                      request.force,          request.merge};
        auto work = [checkout = std::move(checkout)](const std::string& dir) {
            return git::git_do_checkout(dir, checkout);
        };
        auto outcome = co_await in_folder(request.session_id, Folder::Write, std::move(work));
        proto::Message reply = proto::GitCheckoutResult{request.session_id, error_of(outcome)};
        co_return co_await c.send_message(std::move(reply));
    }

    Async<Status> create_branch(Connection& c, proto::GitCreateBranch request) {
        // The order of the arguments matters: the ref to start from comes first, then the name of
        // the new branch.
        auto work = [source = std::move(request.source_ref), branch = std::move(request.branch)](
                        const std::string& dir) { return git::git_do_create_branch(dir, source, branch); };
        auto outcome = co_await in_folder(request.session_id, Folder::Write, std::move(work));
        proto::Message reply = proto::GitCreateBranchResult{request.session_id, error_of(outcome)};
        co_return co_await c.send_message(std::move(reply));
    }

    Async<Status> delete_branch(Connection& c, proto::GitDeleteBranch request) {
        // `is_worktree` is the client's own statement about the branch and is passed on unchanged.
        auto work = [branch = std::move(request.branch), worktree = request.is_worktree](
                        const std::string& dir) { return git::git_do_delete_branch(dir, branch, worktree); };
        auto outcome = co_await in_folder(request.session_id, Folder::Write, std::move(work));
        proto::Message reply = proto::GitDeleteBranchResult{request.session_id, error_of(outcome)};
        co_return co_await c.send_message(std::move(reply));
    }

    Async<Status> merge(Connection& c, proto::GitMerge request) {
        // Merging runs through in_folder and so does not take the rebase lock.
        auto work = [branch = std::move(request.branch)](const std::string& dir) {
            return git::git_do_merge(dir, branch);
        };
        auto outcome = co_await in_folder(request.session_id, Folder::Write, std::move(work));
        proto::Message reply = proto::GitMergeResult{request.session_id, error_of(outcome)};
        co_return co_await c.send_message(std::move(reply));
    }

    // A worktree for the branch and a terminal session in it, of the asking session's size.
    Async<Result<std::pair<std::string, SessionId>>> open_worktree(proto::GitCreateWorktree request) {
        // The asking session supplies the folder and the terminal size, so it must exist before
        // anything is created.
        auto shared = co_await manager_->get_session(request.session_id);
        if (!shared)
            co_return quarn::unexpected(SessionError::session_not_found(request.session_id.to_string()));
        std::optional<std::string> folder;
        core::TerminalSize size;
        {
            // Folder and size are copied under the session's lock in a block of their own, so the
            // lock is free again before git runs. Held any longer, it would make others wait for
            // the session during the whole git command.
            auto guard = co_await (*shared)->lock();
            folder = guard->git_working_path();
            size = guard->size;
        }
        // Gives up this coroutine's hold on the session, which is no longer needed and would
        // otherwise be kept alive while the worktree is made.
        shared.reset();
        // A session without a working path ends here, before anything is created on disk.
        if (!folder)
            co_return quarn::unexpected(SessionError::file_system_error("No working path available"));
        // Branch and name are copied; the name is used again below as the title of the new
        // session.
        auto work = [dir = *folder, branch = request.branch, name = request.name] {
            return git::git_create_worktree(dir, branch, name);
        };
        auto path = co_await on_blocking_pool(std::move(work));
        if (!path) co_return quarn::unexpected(path.error());
        session::CreateSessionArgs args;
        // The path is copied because the caller gets it as well, to put in the reply.
        args.cwd = *path;
        args.title = request.name;
        args.size = size;
        // Comes after the worktree, since the new session starts in that folder. A failed git
        // command has already returned by now, so no session is opened on a path that was not
        // made.
        auto created = co_await manager_->create_session(std::move(args));
        if (!created) co_return quarn::unexpected(created.error());
        co_return std::pair{std::move(*path), *created};
    }

    Async<Status> create_worktree(Connection& c, proto::GitCreateWorktree request) {
        // The request is moved away on the next line, so the id that both replies need is taken
        // first.
        const auto id = request.session_id;
        auto opened = co_await open_worktree(std::move(request));
        // A reply carries either the path and the new session or an error, never both: here the
        // first two stay unset, and below the error does.
        if (!opened) {
            spdlog::warn("GitCreateWorktree failed: {}", opened.error().message());
            proto::Message reply =
                proto::GitCreateWorktreeResult{id, std::nullopt, std::nullopt, opened.error().message()};
            co_return co_await c.send_message(std::move(reply));
        }
        const auto created = opened->second;
        proto::Message reply =
            proto::GitCreateWorktreeResult{id, std::move(opened->first), created, std::nullopt};
        auto sent = co_await c.send_message(std::move(reply));
        // Logged only when the reply was queued. The session exists either way, so a missing line
        // does not mean that none was created.
        if (sent) spdlog::info("Worktree session created: {} by {}", created.to_string(), c.peer_text());
        co_return sent;
    }

    Async<Status> rebase_start(Connection& c, proto::GitRebaseStart request) {
        // Gives back a plan, a source branch and a list of commits, and takes no lock. The steps
        // that carry the rebase out begin with rebase_apply, which receives a target and a list of
        // commits from the client.
        auto work = [target = std::move(request.target_branch)](const std::string& dir) {
            return git::git_rebase_start(dir, target);
        };
        auto plan = co_await in_rebase_folder(request.session_id, false, std::move(work));
        // Built first with the error, if any, and empty plan fields, which are filled only on
        // success; a failed start therefore sends no branch and no commits.
        proto::GitRebaseStartResult answer{request.session_id, error_of(plan), std::nullopt, {}};
        if (plan) {
            answer.source_branch = std::move(plan->source_branch);
            answer.commits = std::move(plan->commits);
        }
        proto::Message reply = std::move(answer);
        co_return co_await c.send_message(std::move(reply));
    }

    Async<Status> rebase_apply(Connection& c, proto::GitRebaseApply request) {
        auto work = [target = std::move(request.target_branch), todo = std::move(request.commits)](
                        const std::string& dir) { return git::git_rebase_apply(dir, target, todo); };
        auto state = co_await in_rebase_folder(request.session_id, true, std::move(work));
        // Moving the value out does not change whether `state` holds one, and braced initialisers
        // run from left to right, so error_of has read the outcome before its value is moved.
        proto::Message reply = proto::GitRebaseApplyResult{
            request.session_id, error_of(state), state ? std::optional(std::move(*state)) : std::nullopt};
        co_return co_await c.send_message(std::move(reply));
    }

    Async<Status> conflict_content(Connection& c, proto::GitRebaseConflictContent request) {
        // Copied, because the answer below takes the request's own path.
        auto work = [path = request.path](const std::string& dir) {
            return git::git_rebase_conflict_content(dir, path);
        };
        auto content = co_await in_rebase_folder(request.session_id, false, std::move(work));
        // Set by position: the error sits sixth, among five unset fields that the block below
        // fills on success. A new field in the reply has to be added at the matching place here.
        proto::GitRebaseConflictContentResult answer{
            request.session_id, std::move(request.path), std::nullopt, std::nullopt,
            std::nullopt,       error_of(content),       std::nullopt, std::nullopt};
        if (content) {
            answer.base = std::move(content->base);
            answer.ours = std::move(content->ours);
            answer.theirs = std::move(content->theirs);
            answer.ours_commit = std::move(content->ours_commit);
            answer.theirs_commit = std::move(content->theirs_commit);
        }
        proto::Message reply = std::move(answer);
        co_return co_await c.send_message(std::move(reply));
    }

    Async<Status> resolve(Connection& c, proto::GitRebaseResolve request) {
        // The path is copied since the reply repeats it; the content can be moved since the reply
        // does not.
        auto work = [path = request.path, content = std::move(request.content)](const std::string& dir) {
            return git::git_resolve_conflict_content(dir, path, content);
        };
        auto outcome = co_await in_rebase_folder(request.session_id, true, std::move(work));
        proto::Message reply =
            proto::GitRebaseResolveResult{request.session_id, std::move(request.path), error_of(outcome)};
        co_return co_await c.send_message(std::move(reply));
    }

    Async<Status> rebase_step(Connection& c, SessionId id, bool skip) {
        auto work = [skip](const std::string& dir) {
            // Both functions have to return the same type for this expression, which lets the code
            // below treat their result alike.
            return skip ? git::git_rebase_skip(dir) : git::git_rebase_continue(dir);
        };
        auto state = co_await in_rebase_folder(id, true, std::move(work));
        auto error = error_of(state);
        auto value = state ? std::optional(std::move(*state)) : std::nullopt;
        // The two replies hold the same values but are different types, and the client tells the
        // steps apart by the type, hence one branch for each.
        if (skip) {
            proto::Message reply = proto::GitRebaseSkipResult{id, std::move(error), std::move(value)};
            co_return co_await c.send_message(std::move(reply));
        }
        proto::Message reply = proto::GitRebaseContinueResult{id, std::move(error), std::move(value)};
        co_return co_await c.send_message(std::move(reply));
    }

    Async<Status> rebase_abort(Connection& c, SessionId id) {
        auto work = [](const std::string& dir) { return git::git_rebase_abort(dir); };
        // Abort takes the lock as well, so it waits for a running locked step to end and does not
        // cut into it.
        auto outcome = co_await in_rebase_folder(id, true, std::move(work));
        proto::Message reply = proto::GitRebaseAbortResult{id, error_of(outcome)};
        co_return co_await c.send_message(std::move(reply));
    }

    // Answers at once with GitGenerateCommitMessageAccepted; the result follows from a task of its own,
    // to the viewers of the session when this connection is gone by then.
    Async<Status> generate_commit_message(Connection& c, SessionId id) {
        // The task may outlive both this call and the connection, so it captures copies of the
        // shared pointers, the sender and the id, and neither `this` nor `c`. The captures live in
        // the callable and not in the coroutine's frame, which is why the callable itself is
        // handed to spawn and is not called here.
        auto run = [manager = manager_, addons = addons_, sender = c.outbound(),
                    id]() mutable -> Async<void> {
            spdlog::info("[git-commit-agent] Starting agent-based commit message generation for session {}",
                         id.to_string());
            // Both fields start unset, and every path below sets exactly one of them: the message
            // or the error.
            proto::GitGenerateCommitMessageResult result{id, std::nullopt, std::nullopt};
            auto folder = co_await git_session_folder(*manager, id, false);
            // The missing session is tested first because the next branch, which takes every other
            // folder error, would match it too.
            if (!folder && folder.error().kind == SessionError::Kind::SessionNotFound) {
                spdlog::warn("[git-commit-agent] Session {} not found", id.to_string());
                result.error = "session not found";
            } else if (!folder) {
                spdlog::warn("[git-commit-agent] No working path for session {}", id.to_string());
                result.error = "no working path";
            } else {
                // Read when the task runs, not when the request came in, so a configuration change
                // made in between is used.
                auto config = co_await manager->config()->snapshot();
                auto message =
                    co_await git::ai::git_generate_commit_message_with_agent(config, addons, *folder);
                if (message) {
                    result.message = std::move(*message);
                } else {
                    result.error = std::move(message.error());
                }
            }
            proto::Message reply = std::move(result);
            // The reply is passed to send without a move, so it is still whole for the viewers
            // when send returns false. Moving it in the first call could leave the fallback with
            // an emptied message.
            if (!sender.send(reply)) co_await send_message_to_session_viewers(*manager, id, std::move(reply));
        };
        // Accepted goes first, so that a quick failure never reaches the client before it.
        proto::Message accepted = proto::GitGenerateCommitMessageAccepted{id};
        auto queued = co_await c.send_message(std::move(accepted));
        // The task starts even when queuing the acceptance failed; that status is still returned
        // below.
        common::async::spawn(manager_->executor(), std::move(run));
        co_return queued;
    }

    // Starts the session's hunk analysis on the blocking pool (stopping an earlier one); it streams its
    // results itself. A request that cannot start gets one finished result with why.
    Async<Status> analyze_diff(Connection& c, proto::GitAnalyzeDiff request) {
        const auto id = request.session_id;
        auto sender = c.outbound();
        auto folder = co_await git_session_folder(*manager_, id, true);
        if (!folder) {
            // The client gets one of two fixed texts, depending on the kind of error; the error's
            // own message is not sent.
            const bool missing = folder.error().kind == SessionError::Kind::SessionNotFound;
            proto::Message reply = proto::GitAnalyzeDiffResult{
                id, {}, std::string(missing ? "session not found" : "no working path"), true};
            (void)sender.send(std::move(reply));
            co_return Status{};
        }
        // Runs only once the folder is known, so a request that cannot start leaves an earlier
        // analysis running. The flag goes both to the analysis and to finish_session_job: kind and
        // session id alone would not tell this run from a newer one of the same session.
        auto flag = co_await start_session_job(*manager_, SessionJob::AnalyzeDiff, id);
        auto config = co_await manager_->config()->snapshot();
        git::ai::AnalysisRequest analysis{std::move(sender),
                                          id,
                                          std::move(*folder),
                                          std::move(request.path),
                                          std::move(request.commit),
                                          request.cached,
                                          request.compare_with_worktree,
                                          flag};
        auto run = [manager = manager_, addons = addons_, analysis = std::move(analysis),
                    config = std::move(config), flag, id]() mutable -> Async<void> {
            // The inner callable holds its own copy of the addons pointer, and the configuration
            // too, because the analysis is given only a raw pointer and a reference to them. They
            // stay valid for as long as the blocking work runs.
            auto work = [analysis = std::move(analysis), config = std::move(config), addons]() mutable {
                git::ai::git_analyze_hunks_streaming(std::move(analysis), config, addons.get());
            };
            // The job is ended only after the blocking work has returned; ended sooner, it would
            // count as over while results were still being streamed.
            co_await common::async::spawn_blocking(std::move(work));
            co_await finish_session_job(*manager, SessionJob::AnalyzeDiff, id, flag);
        };
        common::async::spawn(manager_->executor(), std::move(run));
        // A started analysis gets no reply here; what the client sees first is a streamed result.
        co_return Status{};
    }

    // Starts the session's resolution run (stopping an earlier one); a run that cannot start answers
    // with one finished result carrying why.
    Async<Status> rebase_ai_resolve(Connection& c, proto::GitRebaseAiResolve request) {
        // Both ids are copied because the request is moved into the spawn call, and a failure of
        // that call still has to be answered with them.
        const auto id = request.session_id;
        const auto run_id = request.run_id;
        // Captures by reference, which holds because each call is awaited while this frame is
        // alive. It must not be handed to a spawned task.
        auto finished = [&](std::string error) -> Async<Status> {
            proto::Message reply =
                proto::GitRebaseAiResolveResult{id, run_id, std::nullopt, std::move(error), true};
            co_return co_await c.send_message(std::move(reply));
        };
        // Checked before the job is started, so a request for an unknown session does not register
        // one.
        if (!co_await manager_->get_session(id)) co_return co_await finished("session not found");
        auto flag = co_await start_session_job(*manager_, SessionJob::RebaseAiResolve, id);
        // Captures only the shared addons pointer, as it may run after this coroutine has ended;
        // everything else comes in through the job.
        auto resolver = [addons = addons_](RebaseAiResolveJob job) -> Async<void> {
            // Set by position, like the other requests. `job` is a by-value parameter and so stays
            // in this coroutine's frame until the run ends, which keeps `job.config` valid for the
            // call below while the other fields are moved out.
            git::ai::RebaseAiRun run{std::move(job.folder),
                                     job.request.session_id,
                                     job.request.run_id,
                                     std::move(job.request.instruction),
                                     std::move(job.request.ours_label),
                                     std::move(job.request.theirs_label),
                                     std::move(job.request.targets),
                                     job.cancel,
                                     std::move(job.sender)};
            co_await git::ai::git_rebase_ai_resolve_streaming(std::move(run), job.config, addons);
        };
        auto started = co_await spawn_git_rebase_ai_resolve(*manager_, std::move(request), std::move(flag),
                                                            c.outbound(), std::move(resolver));
        // A failed start comes back as an error value and becomes the single finished result;
        // after a successful one, the run reports through the sender it was given.
        if (!started) co_return co_await finished(started.error().message());
        co_return Status{};
    }

    // Shared ownership, because spawned tasks take copies and may still be running when this
    // object is gone.
    std::shared_ptr<session::SessionManager> manager_;
    std::shared_ptr<const addon::AddonHost> addons_;
};

}  // namespace

// std::function needs a copyable callable, so the GitRequests is held by a shared pointer and
// copies of the handler all use the same one.
std::function<Async<Status>(connection::Connection&, core::protocol::Message)> git_feature_handler(
    std::shared_ptr<session::SessionManager> manager, std::shared_ptr<const addon::AddonHost> addons) {
    auto requests = std::make_shared<GitRequests>(std::move(manager), std::move(addons));
    // This lambda is no coroutine: it returns the one started by handle, which uses the
    // GitRequests through a plain `this` and the connection by reference. The handler and the
    // connection therefore both have to outlive the returned Async.
    return [requests](connection::Connection& connection, core::protocol::Message message) {
        return requests->handle(connection, std::move(message));
    };
}

}  // namespace quarn::server::features
