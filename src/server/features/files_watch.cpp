#include "server/features/files_watch.hpp"

#include <spdlog/spdlog.h>

#include <cstdlib>
#include <string>

#include "common/async/spawn_blocking.hpp"
#include "common/async/task.hpp"
#include "common/unicode_trim.hpp"
#include "server/debug/quick_commands.hpp"
#include "server/debug/tool_files.hpp"
#include "server/features/sessions_files.hpp"
#include "server/features/sessions_git.hpp"
#include "server/files/path_listing.hpp"
#include "server/git/repo.hpp"
#include "server/session/session_manager.hpp"

namespace quarn::server::features {

namespace proto = core::protocol;
namespace fsw = files::fs_watcher;
using core::SessionId;

namespace {

class SessionWatchHost final : public fsw::WatchHost {
public:
    explicit SessionWatchHost(std::shared_ptr<session::SessionManager> manager)
        : manager_(std::move(manager)) {}

    Async<expected<std::string, std::string>> resolve_fs_watch_path(SessionId session,
                                                                    std::string path) override {
        auto resolved = co_await features::resolve_fs_watch_path(*manager_, session, std::move(path));
        if (!resolved) co_return unexpected(resolved.error().message());
        co_return std::move(*resolved);
    }

    Async<expected<std::vector<std::string>, std::string>> resolve_fs_watch_paths(
        SessionId session, std::vector<std::string> paths) override {
        auto resolved = co_await features::resolve_fs_watch_paths(*manager_, session, std::move(paths));
        if (!resolved) co_return unexpected(resolved.error().message());
        co_return std::move(*resolved);
    }

    Async<expected<std::string, GitRootError>> resolve_git_watch_path(SessionId session) override {
        auto root = co_await features::resolve_git_watch_path(*manager_, session);
        if (!root)
            co_return unexpected(
                GitRootError{git::is_not_a_repository(root.error()), root.error().message()});
        co_return std::move(*root);
    }

    Async<expected<CommandPaths, std::string>> command_paths(SessionId session) override {
        auto paths = co_await debug::command_paths(manager_, session);
        if (!paths) co_return unexpected(paths.error().chain());
        co_return CommandPaths{paths->root, paths->file};
    }

    Async<proto::Message> command_list(SessionId session) override {
        co_return proto::Message(co_await debug::command_list(manager_, session));
    }

    Async<expected<proto::FileContent, std::string>> read_file(SessionId session, std::string path,
                                                               std::uint64_t max_size) override {
        auto content = co_await features::read_file(*manager_, session, std::move(path), max_size);
        if (!content) co_return unexpected(content.error().message());
        co_return std::move(*content);
    }

    Async<expected<proto::GitChangedFilesList, std::string>> git_changed_files(
        SessionId session, std::optional<std::string> commit) override {
        auto listed = co_await features::git_changed_files(*manager_, session, std::move(commit));
        if (!listed) co_return unexpected(listed.error().message());
        co_return std::move(*listed);
    }

    Async<expected<proto::GitBranchesResult, std::string>> git_branches(SessionId session) override {
        auto listed = co_await features::git_branches(*manager_, session);
        if (!listed) co_return unexpected(listed.error().message());
        co_return std::move(*listed);
    }

    Async<expected<proto::GitLogList, std::string>> git_log(SessionId session) override {
        auto listed = co_await features::git_log(*manager_, session, "", std::nullopt, std::nullopt);
        if (!listed) co_return unexpected(listed.error().message());
        co_return std::move(*listed);
    }

    Async<expected<proto::PathContentList, std::string>> list_watched_path_content(
        SessionId session, std::string path) override {
        auto shared = co_await manager_->get_session(session);
        if (!shared)
            co_return unexpected(session::SessionError::session_not_found(session.to_string()).message());
        std::uint64_t generation = 0;
        std::optional<std::string> base;
        {
            auto guard = co_await (*shared)->lock();
            generation = ++guard->viewing_path_generation;
            base = guard->viewing_path ? guard->viewing_path : guard->current_working_path;
        }
        std::string requested(common::trim_unicode_whitespace(path));
        if (requested.empty()) {
            if (!base) co_return proto::PathContentList{session, "", {}, generation};
            requested = *base;
        }
        auto target = files::resolve_listing_target(base, requested);
        if (!target) co_return unexpected(session::SessionError::file_system_error(target.error()).message());
        std::error_code ec;
        if (!target->filesystem_path || !std::filesystem::is_directory(*target->filesystem_path, ec))
            co_return proto::PathContentList{session, target->real_path, {}, generation};
        auto job = [target = *target]() -> Result<std::vector<core::FileListItem>> {
            auto items = files::list_watched_path_content(target);
            if (!items) return quarn::unexpected(session::SessionError::file_system_error(items.error()));
            return std::move(*items);
        };
        auto items = co_await on_blocking_pool(std::move(job));
        if (!items) co_return unexpected(items.error().message());
        co_return proto::PathContentList{session, target->real_path, std::move(*items), generation};
    }

    Async<bool> send_to_viewers(SessionId session, proto::Message message) override {
        co_return co_await send_message_to_session_viewers(*manager_, session, std::move(message));
    }

private:
    std::shared_ptr<session::SessionManager> manager_;
};

}  // namespace

std::shared_ptr<fsw::WatchHost> make_session_watch_host(std::shared_ptr<session::SessionManager> manager) {
    return std::make_shared<SessionWatchHost>(std::move(manager));
}

Async<std::shared_ptr<fsw::FsWatcherManager>> start_fs_watch(std::shared_ptr<session::SessionManager> manager,
                                                             boost::asio::any_io_executor executor) {
    if (!manager) co_return nullptr;
    fsw::FsWatcherManager::Options options;
    if (const char* budget = std::getenv("QUARN_FS_WATCH_BUDGET"); budget && *budget)
        options.watch_budget = std::strtoull(budget, nullptr, 10);
    auto created = fsw::FsWatcherManager::create(make_session_watch_host(manager), options);
    if (!created) {
        spdlog::error("[fs-watch] failed to start the file-system watcher: {}", created.error());
        co_return nullptr;
    }
    auto watcher = std::move(*created);
    co_await manager->set_fs_watcher_manager(watcher);
    common::async::spawn(executor, watcher->run());
    co_return watcher;
}

}  // namespace quarn::server::features
