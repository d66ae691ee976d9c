#pragma once
// The watch service on the server's session manager: what it asks of sessions (paths, repository
// roots, command files, reads, git queries, listings, viewers) and its start at server start-up.

#include <boost/asio/any_io_executor.hpp>
#include <memory>

#include "common/async/async.hpp"
#include "server/files/fs_watcher/manager.hpp"

namespace quarn::server::session {
class SessionManager;
}

namespace quarn::server::features {

std::shared_ptr<files::fs_watcher::WatchHost> make_session_watch_host(
    std::shared_ptr<session::SessionManager> manager);

// Creates the watch service, hands it to the session manager and spawns its event loop. Nothing (and an
// ERROR line) when inotify cannot be set up. QUARN_FS_WATCH_BUDGET, when set, caps the inotify
// watches it adds (tests use a tiny one).
Async<std::shared_ptr<files::fs_watcher::FsWatcherManager>> start_fs_watch(
    std::shared_ptr<session::SessionManager> manager, boost::asio::any_io_executor executor);

}  // namespace quarn::server::features
