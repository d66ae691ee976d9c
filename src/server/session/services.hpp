#pragma once
// What the session code needs of neighbouring services, as small interfaces those services implement:
// the terminal observer of each session, the file-system watcher, the quick-command list, and the few
// lookups of the addon host and the MCP templates. Until a service is installed the session code does
// without it.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "common/async/async.hpp"
#include "common/async/channel.hpp"
#include "common/async/mutex.hpp"
#include "core/expected.hpp"
#include "core/protocol/message.hpp"
#include "core/records/server_lists.hpp"
#include "core/records/session.hpp"
#include "core/records/watch.hpp"

namespace quarn::server::config {
struct McpConfig;
}

namespace quarn::server::session {

using core::SessionId;
using Bytes = std::vector<std::uint8_t>;

class Session;
class SessionManager;
using SharedSession = std::shared_ptr<common::async::AsyncMutex<Session>>;

// The sending side of a client connection's queue of outgoing messages, registered with a session while
// the connection streams it. Viewers are compared by channel identity.
using Viewer = common::async::UnboundedSender<core::protocol::Message>;

// ---- terminal observer ------------------------------------------------------------------------------

struct ObservedTerminalState {
    std::string current_line;  // empty when there is none
    std::string title;
};

namespace observer_command {
struct Output {
    ObservedTerminalState state;
    std::shared_ptr<const Bytes> data;  // the whole output batch
};
struct Input {
    std::optional<std::string> current_line;  // only for a lone carriage return
    bool submitted_line = false;              // the input was exactly one carriage return
};
struct Rename {
    std::string title;
    std::optional<std::string> session_name;
};
struct ChildExit {};
struct NotificationEnabled {
    bool enabled = false;
};
struct AutoConfirmEnabled {
    bool enabled = false;
};
struct ResolveAttention {};
struct SyncSequenceCallback {};
struct Shutdown {};
}  // namespace observer_command

using ObserverCommand =
    std::variant<observer_command::Output, observer_command::Input, observer_command::Rename,
                 observer_command::ChildExit, observer_command::NotificationEnabled,
                 observer_command::AutoConfirmEnabled, observer_command::ResolveAttention,
                 observer_command::SyncSequenceCallback, observer_command::Shutdown>;

// A session's handle on its observer: commands go on the observer's unbounded queue; a closed queue is
// ignored.
class ObserverHandle {
public:
    explicit ObserverHandle(common::async::UnboundedSender<ObserverCommand> commands)
        : commands_(std::move(commands)) {}
    void send(ObserverCommand command) const { (void)commands_.send(std::move(command)); }
    void resolve_attention() const { send(observer_command::ResolveAttention{}); }
    void sync_sequence_callback() const { send(observer_command::SyncSequenceCallback{}); }
    void shutdown() const { send(observer_command::Shutdown{}); }

private:
    mutable common::async::UnboundedSender<ObserverCommand> commands_;
};

struct ObserverStart {
    SessionId session_id;
    std::string title;
    std::optional<std::string> session_name;
    bool is_pty = true;
    std::optional<core::SessionTerminalOs> terminal_os;
    bool notification_enabled = true;
    bool auto_confirm_enabled = false;
};

// An addon that adds an agent application: the addon's id and the executable it recognises.
struct AppAddonEntry {
    std::string addon_id;
    std::string executable;
};

struct KnownAppsCacheEntry {
    std::chrono::steady_clock::time_point filled_at;
    std::vector<core::KnownAppInfo> apps;
};

class TerminalObserverManager {
public:
    virtual ~TerminalObserverManager() = default;

    // Starts the session's observer; does not fail.
    virtual ObserverHandle spawn_observer_actor(std::shared_ptr<SessionManager> manager,
                                                SharedSession session, const ObserverStart& start) = 0;
    // App addon entries in registration order.
    virtual std::vector<AppAddonEntry> app_addon_entries() const = 0;
    // The manifest name of the installed addon with this id, or nothing when none is installed.
    virtual std::optional<std::string> installed_addon_name(const std::string& addon_id) const = 0;

    // The known-applications list of SessionManager::known_apps, with the time it was built.
    common::async::AsyncMutex<std::optional<KnownAppsCacheEntry>>& known_apps_cache() {
        return known_apps_cache_;
    }

private:
    common::async::AsyncMutex<std::optional<KnownAppsCacheEntry>> known_apps_cache_;
};

// True when some entry of the PATH-style list joined with the name is an existing regular file (links
// followed); false without a list.
bool command_is_available(std::string_view name, const std::optional<std::string>& search_path);

// Where an AI tool's MCP set-up text is entered: "terminal" when its template's command, with leading
// white space removed, begins with "{executable}", else "in_app"; "terminal" without a template.
core::McpCommandTarget mcp_command_target_for_app(std::string_view executable, const config::McpConfig& mcp);

// ---- file-system watcher and quick commands --------------------------------------------------------

// Why a session's watches could not be set; a missing path is only logged by the request handler.
struct FsWatchFailure {
    bool path_not_found = false;
    std::string message;
};
// What the client is told about watches that were set only in part.
struct FsWatchApplied {
    std::optional<std::string> notice;
};

class FsWatcherManager {
public:
    virtual ~FsWatcherManager() = default;
    // Replaces the session's watch set with `config`; `owner` is the terminal connection that asked and
    // receives the file and folder refreshes.
    virtual Async<quarn::expected<FsWatchApplied, FsWatchFailure>> update_session_watches(
        SessionId session, core::FsWatchConfig config, Viewer owner) = 0;
    virtual Async<void> remove_session(SessionId session) = 0;
    // remove_session, only when the session's watch belongs to `owner`.
    virtual Async<void> remove_session_if_owner(SessionId session, Viewer owner) = 0;
    virtual Async<quarn::expected<void, std::string>> refresh_session_quick_commands(SessionId session) = 0;
    virtual Async<quarn::expected<void, std::string>> refresh_session_git_watch(SessionId session) = 0;
};

class QuickCommandLister {
public:
    virtual ~QuickCommandLister() = default;
    // The session's QuickCommandListResult message.
    virtual Async<core::protocol::Message> command_list(std::shared_ptr<SessionManager> manager,
                                                        SessionId session) = 0;
};

}  // namespace quarn::server::session
