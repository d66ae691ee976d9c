#pragma once
// Recent project folders: the list clients offer as shortcuts. A scan (the reader of AI coding tools'
// histories, given as `RecentProjectScanner`) runs on its own thread at start-up and again after every
// settled volume change; each finished scan replaces the list and is announced on a watch channel.
// Clients can drop a folder from the list in memory; the next scan brings back whatever it finds.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/async/watch.hpp"
#include "core/records/server_lists.hpp"

namespace quarn::core::protocol {
struct RemoveRecentProjectDirectory;
struct RecentProjectDirectoryList;
}  // namespace quarn::core::protocol

namespace quarn::server::session {

// The value of the scan-state channel: nothing until the first scan has finished, then its list.
struct RecentProjectScanState {
    std::optional<std::vector<core::RecentProjectDirectory>> directories;
};

// Blocking; returns the folders found, newest first.
using RecentProjectScanner = std::function<std::vector<core::RecentProjectDirectory>()>;

// Copies share one list, one scanner and one scan-state channel.
class RecentProjects {
public:
    // Without a scanner every scan finds nothing.
    explicit RecentProjects(RecentProjectScanner scanner = {});

    // A copy of the list.
    std::vector<core::RecentProjectDirectory> directories() const;

    // Removes every entry whose path equals `path` exactly; returns the remaining list.
    std::vector<core::RecentProjectDirectory> remove(std::string_view path) const;

    // Starts one scan on a new thread and returns at once. Scans do not wait for each other: the one
    // that finishes last sets the list. A thread that cannot be started is logged.
    void start_scan() const;

    // Runs one scan on the calling thread: replaces the list and publishes it.
    void scan_now() const;

    // Replaces the list with one found elsewhere; announced only when `publish`.
    void store(std::vector<core::RecentProjectDirectory> directories, bool publish) const;

    common::async::WatchReceiver<RecentProjectScanState> subscribe() const;

private:
    struct State;
    std::shared_ptr<State> state_;
};

// The answer to RemoveRecentProjectDirectory: removes the folder from this server's list (whatever
// server the request names) and returns the remaining list under this server's id.
core::protocol::RecentProjectDirectoryList remove_recent_project_directory(
    const RecentProjects& projects, const core::protocol::RemoveRecentProjectDirectory& request,
    std::string own_server_id);

}  // namespace quarn::server::session
