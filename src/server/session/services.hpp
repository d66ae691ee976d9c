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
namespace quarn::server::observer {
// The commands an observer posts to itself (timers, analysis); defined and read by the observer alone.
struct InternalCommand;
}  // namespace quarn::server::observer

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

// Output bytes of one or more batches as the observer receives them: the batches shared, not copied,
// cut at the front so that at most a bound of the newest bytes stay.
class OutputTail {
public:
    OutputTail() = default;
    explicit OutputTail(std::shared_ptr<const Bytes> batch);
    // Appends what `later` holds and drops the oldest bytes past `limit`.
    void append(OutputTail&& later, std::size_t limit);
    std::size_t size() const { return size_; }
    // How many output batches were merged into this one.
    std::uint64_t batches() const { return batches_; }
    // The bytes, oldest first.
    std::string text() const;

private:
    struct Part {
        std::shared_ptr<const Bytes> bytes;
        std::size_t from = 0;  // bytes at the front left out
    };
    std::vector<Part> parts_;
    std::size_t size_ = 0;
    std::uint64_t batches_ = 0;
};

// Output waiting for a lagging observer is kept to this many of the newest bytes.
inline constexpr std::size_t kObserverOutputTail = std::size_t{1} << 20;
// Escape sequences waiting for a lagging observer are kept to this many bytes, each counted with its text
// and kObserverSequenceCost more.
inline constexpr std::size_t kObserverSequenceBytes = std::size_t{1} << 20;
inline constexpr std::size_t kObserverSequenceCost = 64;

namespace observer_command {
struct Output {
    ObservedTerminalState state;
    OutputTail data;
};
struct Input {
    std::optional<std::string> current_line;  // only for a lone carriage return
    bool submitted_line = false;              // the input was exactly one carriage return
    bool ends_line = false;                   // the input held a carriage return or a line feed
    std::uint64_t submitted_lines = 0;        // the session's count of such inputs, this one included
};
// An escape sequence the emulator reported: kind ("osc", "csi", ...), first parameter, the rest.
struct Sequence {
    std::string kind;
    std::string first;
    std::string rest;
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
struct Internal {
    std::shared_ptr<observer::InternalCommand> command;
};
}  // namespace observer_command

using ObserverCommand =
    std::variant<observer_command::Output, observer_command::Input, observer_command::Sequence,
                 observer_command::Rename, observer_command::ChildExit, observer_command::NotificationEnabled,
                 observer_command::AutoConfirmEnabled, observer_command::ResolveAttention,
                 observer_command::SyncSequenceCallback, observer_command::Shutdown,
                 observer_command::Internal>;

// An observer's command queue. A sent Output is merged into an Output still waiting at the end of the
// queue, and the queued output and sequences are bounded in bytes (kObserverOutputTail,
// kObserverSequenceBytes): past a bound the queue is resynchronised to the newest of them, each output
// command still counting every batch it stands for (an old one may keep no bytes). Other commands are
// few and small and keep their place. When every sender is gone the receiver drains what is queued and
// then sees the queue closed; when the receiver is gone sends are dropped.
struct ObserverMailbox;
class ObserverReceiver;

class ObserverSender {
public:
    // False when the receiver is gone (the command is dropped).
    bool send(ObserverCommand command) const;
    // The output bytes now queued.
    std::size_t queued_output_bytes() const;
    // The sequence bytes now queued, as kObserverSequenceBytes counts them.
    std::size_t queued_sequence_bytes() const;

private:
    friend std::pair<ObserverSender, ObserverReceiver> make_observer_channel();
    std::shared_ptr<ObserverMailbox> box_;
    mutable common::async::UnboundedSender<std::monostate> bell_;
};

class ObserverReceiver {
public:
    ObserverReceiver(ObserverReceiver&&) noexcept = default;
    ObserverReceiver& operator=(ObserverReceiver&&) noexcept = default;
    ~ObserverReceiver();
    // The next command; nothing once every sender is gone and the queue is empty.
    Async<std::optional<ObserverCommand>> receive();
    // The next command if one is queued.
    std::optional<ObserverCommand> try_receive();
    // For plain threads.
    std::optional<ObserverCommand> receive_blocking();
    // The output bytes now queued.
    std::size_t queued_output_bytes() const;

private:
    friend std::pair<ObserverSender, ObserverReceiver> make_observer_channel();
    ObserverReceiver() = default;
    std::shared_ptr<ObserverMailbox> box_;
    common::async::Receiver<std::monostate> bell_;
};

std::pair<ObserverSender, ObserverReceiver> make_observer_channel();

// A session's handle on its observer: commands go on the observer's queue; a closed queue is ignored.
class ObserverHandle {
public:
    explicit ObserverHandle(ObserverSender commands) : commands_(std::move(commands)) {}
    void send(ObserverCommand command) const { (void)commands_.send(std::move(command)); }
    void resolve_attention() const { send(observer_command::ResolveAttention{}); }
    void sync_sequence_callback() const { send(observer_command::SyncSequenceCallback{}); }
    void shutdown() const { send(observer_command::Shutdown{}); }
    std::size_t queued_output_bytes() const { return commands_.queued_output_bytes(); }

private:
    ObserverSender commands_;
};

struct ObserverStart {
    SessionId session_id;
    std::string title;
    std::optional<std::string> session_name;
    bool is_pty = true;
    bool shell_integration = false;  // the shell reports command starts and ends
    std::optional<core::SessionTerminalOs> terminal_os;
    bool notification_enabled = true;
    bool auto_confirm_enabled = false;
    std::string integration_nonce;  // what the shell's marks carry (shell_integration)
};

// One terminal sequence an app addon wants to see: its kind ("osc") and first parameter ("133").
struct SupportedCommand {
    std::string type;
    std::string code;
    bool operator==(const SupportedCommand&) const = default;
};

// An "app" addon as the observer caches it: the addon's id, the program it recognises (as the addon
// names it) and the sequences it wants.
struct AppAddonEntry {
    std::string addon_id;
    std::string program_name;
    std::vector<SupportedCommand> commands;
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
