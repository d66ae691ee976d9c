// The two searches of the file handler: find in files and path-name search. Each runs on the
// blocking pool after its request has been answered; a newer search of the session stops the one
// before it.

#include <spdlog/spdlog.h>

#include "common/async/task.hpp"
#include "common/unicode_trim.hpp"
#include "core/protocol/messages.hpp"
#include "server/connection/connection.hpp"
#include "server/features/blocking_job.hpp"
#include "server/features/files.hpp"
#include "server/features/sessions_files.hpp"
#include "server/features/sessions_git.hpp"
#include "server/files/find_files.hpp"
#include "server/files/path_listing.hpp"
#include "server/files/search_path_names.hpp"

namespace quarn::server::features {

namespace protocol = core::protocol;
namespace async = common::async;

namespace {

std::string fs_error(std::string text) {
    return session::SessionError::file_system_error(std::move(text)).message();
}

}  // namespace

Async<connection::Status> WorkspaceFiles::find_files(connection::Connection& connection,
                                                     protocol::FindFiles request) {
    const auto id = request.session_id;
    spdlog::info(
        "Client {} requested FindFiles session={} request_id={} query_bytes={} include='{}' exclude='{}' "
        "case_sensitive={} whole_word={} regex={} max_results={}",
        connection.peer_text(), id.to_string(), request.request_id, request.query.size(), request.include,
        request.exclude, request.case_sensitive, request.whole_word, request.use_regex, request.max_results);
    auto access = co_await connection.ensure_session_access(id);
    if (!access) co_return unexpected(access.error());
    if (!*access) co_return connection::Status{};
    auto refuse = [&](std::string error) -> Async<connection::Status> {
        protocol::Message answer =
            protocol::FindFilesResult{id, request.request_id, request.query, 0, true, {}, std::move(error)};
        co_return co_await connection.send_message(std::move(answer));
    };

    auto base = co_await base_folder(id);
    if (!base) co_return co_await refuse(base.error());
    std::optional<std::string> root = request.root_path;
    if (common::trim_unicode_whitespace(request.root_path).empty()) root = *base;
    if (!root) co_return co_await refuse(fs_error("No working path available"));
    auto resolved = files::resolve_filesystem_path(std::nullopt, *root);
    if (!resolved) co_return co_await refuse(fs_error(resolved.error()));
    if (!*resolved) co_return co_await refuse(fs_error("Invalid search path"));
    spdlog::info(
        "FindFiles starting session={} request_id={} query_bytes={} include='{}' exclude='{}' "
        "case_sensitive={} "
        "whole_word={} regex={} max_results={} root={}",
        id.to_string(), request.request_id, request.query.size(), request.include, request.exclude,
        request.case_sensitive, request.whole_word, request.use_regex, request.max_results, **resolved);

    auto flag = co_await start_session_job(*manager_, SessionJob::FindFiles, id, request.request_id);
    files::FindRequest find{**resolved,
                            std::move(request.query),
                            std::move(request.include),
                            std::move(request.exclude),
                            request.case_sensitive,
                            request.whole_word,
                            request.use_regex,
                            request.max_results};
    auto chunker =
        std::make_shared<FindFilesChunker>(connection.outbound(), id, request.request_id, find.query);
    auto task = [manager = manager_, id, request_id = request.request_id, flag, chunker,
                 find = std::move(find)]() mutable -> Async<void> {
        auto job = [chunker, flag, find = std::move(find)] {
            return files::find_in_files(
                find, [&](core::FileSearchResult result) { chunker->on_result(std::move(result)); },
                [&] {
                    // Asked at every entry, on the thread that calls the sink: hits that have waited
                    // long enough go out even while no new ones come.
                    chunker->flush_if_stale();
                    return flag->load();
                });
        };
        auto ran = co_await run_blocking(std::move(job));
        files::FindOutcome outcome = ran ? std::move(*ran) : files::FindOutcome{fs_error(ran.error()), false};
        if (outcome.error) {
            spdlog::warn("FindFiles failed session={} request_id={} error={}", id.to_string(), request_id,
                         *outcome.error);
            (void)chunker->take_remaining();
            chunker->finish(std::move(outcome.error));
        } else {
            spdlog::info("FindFiles completed scan session={} request_id={} completed={} final_files={}",
                         id.to_string(), request_id, !outcome.stopped, chunker->pending());
            chunker->finish(outcome.stopped ? std::optional<std::string>("Search cancelled") : std::nullopt);
        }
        co_await finish_session_job(*manager, SessionJob::FindFiles, id, flag);
    };
    async::spawn(manager_->executor(), std::move(task));
    co_return connection::Status{};
}

Async<connection::Status> WorkspaceFiles::search_path_names(connection::Connection& connection,
                                                            protocol::SearchPathNames request) {
    const auto id = request.session_id;
    spdlog::info("Client {} requested SearchPathNames session={} request_id={} query_bytes={} max_results={}",
                 connection.peer_text(), id.to_string(), request.request_id, request.query.size(),
                 request.max_results);
    auto access = co_await connection.ensure_session_access(id);
    if (!access) co_return unexpected(access.error());
    if (!*access) co_return connection::Status{};
    auto refuse = [&](std::string error) -> Async<connection::Status> {
        protocol::Message answer = protocol::SearchPathNamesResult{
            id, request.request_id, request.root_path, request.query, true, {}, std::move(error)};
        co_return co_await connection.send_message(std::move(answer));
    };
    // The root as sent: the session's folders are not consulted.
    auto resolved = files::resolve_filesystem_path(std::nullopt, request.root_path);
    if (!resolved) co_return co_await refuse(fs_error(resolved.error()));
    if (!*resolved) co_return co_await refuse(fs_error("Invalid search path"));
    spdlog::info("SearchPathNames starting session={} request_id={} query_bytes={} max_results={} root={}",
                 id.to_string(), request.request_id, request.query.size(), request.max_results, **resolved);

    auto flag = co_await start_session_job(*manager_, SessionJob::SearchPathNames, id, request.request_id);
    auto task = [manager = manager_, id, request = std::move(request), root = std::move(**resolved), flag,
                 sender = connection.outbound()]() mutable -> Async<void> {
        auto job = [root, query = request.query, max = request.max_results, flag] {
            return files::search_path_names(root, query, max, [&] { return flag->load(); });
        };
        auto ran = co_await run_blocking(std::move(job));
        files::NameSearchOutcome outcome =
            ran ? std::move(*ran) : files::NameSearchOutcome{{}, fs_error(ran.error()), false};
        if (outcome.error) {
            spdlog::warn("SearchPathNames failed session={} request_id={} error={}", id.to_string(),
                         request.request_id, *outcome.error);
            outcome.matches.clear();
        } else {
            spdlog::info("SearchPathNames completed scan session={} request_id={} completed={} matches={}",
                         id.to_string(), request.request_id, !outcome.stopped, outcome.matches.size());
            if (outcome.stopped) outcome.error = "Search cancelled";
        }
        send_search_path_names_result(sender, id, request.request_id, request.root_path, request.query,
                                      std::move(outcome.matches), std::move(outcome.error));
        co_await finish_session_job(*manager, SessionJob::SearchPathNames, id, flag);
    };
    async::spawn(manager_->executor(), std::move(task));
    co_return connection::Status{};
}

}  // namespace quarn::server::features
