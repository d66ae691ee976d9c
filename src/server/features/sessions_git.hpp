#pragma once
// Git work in a session's folder: the branch listing, changed files, log and stash operations of the
// git panel, the folder rebase operations use, the per-session job tables that stop an earlier search
// or AI job when a newer one starts, and the task that runs an AI conflict resolution. The git and
// file request handlers call these and send the answers.
//
// Reads use the session's git folder (viewing_path, else current_working_path); writes its git write
// folder (the repository root last found, else the git folder). The session's mutex is held only to
// read or store those; git runs on the blocking pool.

#include <atomic>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "common/async/async.hpp"
#include "common/async/mutex.hpp"
#include "common/async/spawn_blocking.hpp"
#include "core/protocol/git_branch_messages.hpp"
#include "core/protocol/git_messages.hpp"
#include "server/config/types.hpp"
#include "server/features/sessions_git_cli.hpp"
#include "server/session/session_manager.hpp"

namespace quarn::server::features {

using session::Result;

// The session's git folder (`write`: its git write folder), read under the session's mutex:
// "Session not found: {id}", or "No working path available".
Async<Result<std::string>> git_session_folder(session::SessionManager& manager, core::SessionId id,
                                              bool write);

// Runs blocking git work on the blocking pool; a failure of the task itself becomes a file-system error.
// `F` returns a Result.
template <class F>
Async<std::invoke_result_t<F&>> on_blocking_pool(F work) {
    auto ran = co_await common::async::spawn_blocking_expected(std::move(work));
    if (!ran) co_return quarn::unexpected(session::SessionError::file_system_error(ran.error().message));
    co_return std::move(*ran);
}

// Serialises rebase apply, resolve, continue, skip and abort across every session of the server (one
// server per process).
common::async::AsyncMutex<>& rebase_lock();

// The top level of the repository the session's git folder lies in: what its git watch follows.
Async<Result<std::string>> resolve_git_watch_path(session::SessionManager& manager, core::SessionId id);

// (repository-relative path, content) of a file of the session's repository at a revision, for the
// voice-input polisher; or why there is none.
Async<quarn::expected<std::pair<std::string, std::string>, std::string>> voice_git_context(
    session::SessionManager& manager, core::SessionId id, std::string file_path, std::string revision);

// Branches (local ones with their linked worktree), the current branch or the detached head, the
// remote tracking commit and the tags. Outside a repository: an empty answer.
Async<Result<core::protocol::GitBranchesResult>> git_branches(session::SessionManager& manager,
                                                              core::SessionId id);

// The changed files of the work tree, or of `commit`; remembers the repository root in the session
// (cleared outside a repository, which answers with no root and no files).
Async<Result<core::protocol::GitChangedFilesList>> git_changed_files(session::SessionManager& manager,
                                                                     core::SessionId id,
                                                                     std::optional<std::string> commit);

// The log of the commit, else the branch, else HEAD, optionally of one path. Outside a repository: an
// empty answer.
Async<Result<core::protocol::GitLogList>> git_log(session::SessionManager& manager, core::SessionId id,
                                                  std::string path, std::optional<std::string> commit,
                                                  std::optional<std::string> branch);

// Applies, pops or drops stash@{index} in the git write folder; git's failure is the answer's error.
Async<Result<core::protocol::GitStashResult>> git_stash_ref_op(session::SessionManager& manager,
                                                               core::SessionId id, std::uint32_t index,
                                                               git::StashOp op);

// The git write folder.
Async<Result<std::string>> rebase_working_path(session::SessionManager& manager, core::SessionId id);

// Queues `message` for every connection viewing the session; false when there is no such session.
Async<bool> send_message_to_session_viewers(session::SessionManager& manager, core::SessionId id,
                                            core::protocol::Message message);

// ---- jobs ------------------------------------------------------------------------------------------

// The long-running per-session jobs. Both searches share one table: a new search of either kind stops
// the running one of the session.
enum class SessionJob { FindFiles, SearchPathNames, AnalyzeDiff, RebaseAiResolve };
using CancelFlag = std::shared_ptr<std::atomic<bool>>;

// Registers a new job of the session and returns its flag; the job it replaces has its flag set (and
// the replacement is logged). `request_id` names a search in the log.
Async<CancelFlag> start_session_job(session::SessionManager& manager, SessionJob job, core::SessionId id,
                                    std::string_view request_id = {});
// Sets the flag of the session's job of that kind, if there is one; the job forgets itself when it ends.
Async<void> cancel_session_job(session::SessionManager& manager, SessionJob job, core::SessionId id);
// Forgets the job, unless a newer job of the session has taken its place.
Async<void> finish_session_job(session::SessionManager& manager, SessionJob job, core::SessionId id,
                               CancelFlag flag);

// What an AI conflict resolution is given; the resolver streams GitRebaseAiResolveResult messages to
// `sender` itself and returns when it is done or its flag is set.
struct RebaseAiResolveJob {
    std::string folder;
    core::protocol::GitRebaseAiResolve request;
    config::TerminalServerConfig config;
    CancelFlag cancel;
    session::Viewer sender;
};
using RebaseAiResolver = std::function<Async<void>(RebaseAiResolveJob job)>;

// Runs the resolver for the session's git write folder on a task of its own and cleans the job up
// when it returns. `cancel` is the flag start_session_job gave the job.
Async<session::Result<void>> spawn_git_rebase_ai_resolve(session::SessionManager& manager,
                                                         core::protocol::GitRebaseAiResolve request,
                                                         CancelFlag cancel, session::Viewer sender,
                                                         RebaseAiResolver resolver);

}  // namespace quarn::server::features
