#include "server/session/recent_projects.hpp"

#include <spdlog/spdlog.h>

#include <exception>
#include <mutex>
#include <shared_mutex>
#include <system_error>
#include <thread>

#include "common/async/thread_name.hpp"
#include "core/protocol/session_messages.hpp"

namespace quarn::server::session {

struct RecentProjects::State {
    RecentProjectScanner scanner;
    mutable std::shared_mutex mutex;
    std::vector<core::RecentProjectDirectory> directories;
    common::async::WatchSender<RecentProjectScanState> scan_state;
};

RecentProjects::RecentProjects(RecentProjectScanner scanner) : state_(std::make_shared<State>()) {
    state_->scanner = std::move(scanner);
    auto [sender, receiver] = common::async::make_watch(RecentProjectScanState{});
    state_->scan_state = std::move(sender);
}

std::vector<core::RecentProjectDirectory> RecentProjects::directories() const {
    std::shared_lock lock(state_->mutex);
    return state_->directories;
}

std::vector<core::RecentProjectDirectory> RecentProjects::remove(std::string_view path) const {
    std::unique_lock lock(state_->mutex);
    std::erase_if(state_->directories, [&](const auto& entry) { return entry.path == path; });
    return state_->directories;
}

void RecentProjects::scan_now() const {
    std::vector<core::RecentProjectDirectory> found;
    try {
        if (state_->scanner) found = state_->scanner();
    } catch (const std::exception& error) {
        spdlog::warn("Recent project scan failed: {}", error.what());
        return;
    }
    // List and announcement change together, so the last scan to finish sets both.
    std::unique_lock lock(state_->mutex);
    state_->directories = found;
    state_->scan_state.send(RecentProjectScanState{std::move(found)});
}

void RecentProjects::store(std::vector<core::RecentProjectDirectory> directories, bool publish) const {
    std::unique_lock lock(state_->mutex);
    state_->directories = directories;
    if (publish) state_->scan_state.send(RecentProjectScanState{std::move(directories)});
}

void RecentProjects::start_scan() const {
    try {
        std::thread([self = *this] {
            common::async::set_current_thread_name("quarn-proj-scan");
            self.scan_now();
        }).detach();
    } catch (const std::system_error& error) {
        spdlog::warn("Failed to spawn recent project scan thread: {}", error.what());
    }
}

common::async::WatchReceiver<RecentProjectScanState> RecentProjects::subscribe() const {
    return state_->scan_state.subscribe();
}

core::protocol::RecentProjectDirectoryList remove_recent_project_directory(
    const RecentProjects& projects, const core::protocol::RemoveRecentProjectDirectory& request,
    std::string own_server_id) {
    return {std::move(own_server_id), projects.remove(request.path)};
}

}  // namespace quarn::server::session
