#pragma once
// Keeps viewed AI conversations live: one server-wide task watches the tools' history folders through
// the file-system watcher, merges bursts of changes into batches (closed 1 s after the last change, at
// most 2 s after the first), refreshes the recent projects when a tool's project index changed, and
// sends the viewers of every session with an active conversation the messages they have not seen.

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "common/async/async.hpp"
#include "common/async/broadcast.hpp"
#include "core/records/conversation.hpp"
#include "core/records/session_id.hpp"
#include "server/files/fs_watcher/types.hpp"

namespace quarn::server::files::fs_watcher {
class FsWatcherManager;
}
namespace quarn::server::session {
class SessionManager;
}

namespace quarn::server::agent_history {

namespace fs = std::filesystem;
using files::fs_watcher::FileSystemNotification;
using files::fs_watcher::WatchMode;

inline constexpr std::string_view kLaggedMarker = "<lagged>";

struct WatchRoot {
    fs::path path;
    WatchMode mode = WatchMode::NonRecursive;
};

// The existing history folders of the tools, sorted, unique; recursive for "sessions" and "projects".
std::vector<WatchRoot> ai_watch_roots(const fs::path& home);

// What makes a structural batch refresh the recent projects.
struct RecentProjectTargets {
    std::vector<fs::path> directories;
    std::vector<fs::path> files;
    std::vector<fs::path> opencode_databases;
    bool touched_by(const std::vector<std::string>& paths) const;
};
RecentProjectTargets recent_project_targets(const fs::path& home);

bool ai_path_touches_target(const fs::path& path, const fs::path& target);
// The notification's paths below a root, SQLite side files left out; sorted, unique.
std::vector<std::string> ai_notification_touched_paths(const std::vector<fs::path>& paths,
                                                       const std::vector<WatchRoot>& roots);

// What a closed batch does.
struct ConversationWatchActions {
    std::function<Async<void>(bool log_changes)> refresh_recent_projects;
    std::function<Async<void>()> refresh_conversations;
};

struct BatchTiming {
    std::chrono::milliseconds quiet{1000};
    std::chrono::milliseconds longest{2000};
};

// The batching loop over the watcher's broadcast; returns when the channel closes. The first refresh
// of the recent projects is the caller's.
Async<void> run_conversation_watch_batches(
    common::async::BroadcastReceiver<FileSystemNotification> notifications, std::vector<WatchRoot> roots,
    RecentProjectTargets targets, ConversationWatchActions actions, BatchTiming timing = {});

// The conversation list last sent to each viewed session's viewers.
using ListedConversations = std::map<core::SessionId, std::vector<core::AiConversationInfo>>;

// Sends each viewed session's new messages to its viewers, and, for a session running a tool, its
// conversation list when that changed since it was last sent (a conversation the tool began after the
// viewer asked). `listed` is kept from one batch to the next.
Async<void> refresh_viewed_conversations(session::SessionManager& manager, ListedConversations& listed);

// Registers the roots with the watcher, refreshes the recent projects once and runs the loop until the
// watcher goes; then drops the roots' references.
// Holds neither: the loop ends when the watcher's broadcast closes.
Async<void> global_watch_loop(std::weak_ptr<session::SessionManager> manager,
                              std::weak_ptr<files::fs_watcher::FsWatcherManager> watcher);

}  // namespace quarn::server::agent_history
