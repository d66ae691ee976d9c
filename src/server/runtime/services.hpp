#pragma once
// What the server runtime needs of the services that other subsystems build: one small interface per
// service, holding exactly the operations that start-up, the long-lived service tasks, the accept path
// and the ordered shutdown call. A service implements its interface (or an adapter does) and its
// factory seam (seams.hpp) hands it to start-up. A service that is not there yet is a null handle:
// start-up skips its steps and the tasks that need it.
//
// Also the values the server thread shares with the menu-bar item (the menu's TrayAction and
// TrayVoiceState), the server-control message and the terminal observer's events.

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <variant>
#include <vector>

#include "common/async/async.hpp"
#include "common/async/channel.hpp"
#include "core/expected.hpp"
#include "core/protocol/message.hpp"
#include "core/records/server_lists.hpp"
#include "core/records/session.hpp"
#include "core/records/session_id.hpp"
#include "server/config/types.hpp"
#include "server/ddns/types.hpp"
#include "server/port_forward/types.hpp"
#include "server/runtime/tcp.hpp"
#include "server/trayicon/tray_menu.hpp"

namespace quarn::common {
class ClientTlsConfig;
}
namespace quarn::bridge {
class OstrelBridgeManager;
}
namespace quarn::server {
class PrivateCaManager;
}
namespace quarn::server::config {
class ConfigManager;
}
namespace quarn::server::addon {
class AddonHost;
}

namespace quarn::server::runtime {

using Status = expected<void, std::string>;
using Notice = std::monostate;

// ---- Shared with the menu-bar item --------------------------------------------------------------------

// The menu's own types: its commands, and its view of the speech service, which the server writes and
// the menu reads (one TrayVoiceCell shared by both).
using trayicon::TrayAction;
using trayicon::TrayVoiceCell;
using trayicon::TrayVoiceState;
using trayicon::VoiceServiceState;

// A request to stop the server: the Web UI's elevated restart, or a stop signal (SIGTERM, SIGINT).
struct ServerControl {
    int signal = 0;  // 0: the elevated restart
};

// ---- The server's own listeners ------------------------------------------------------------------------

// What a listener of the server is doing, for the pages and answers that name it: the Web UI's and the
// MCP host's.
struct ListenerState {
    enum class Kind { Off, Starting, Listening, Failed };
    Kind kind = Kind::Starting;
    std::uint16_t port = 0;
    std::string detail;  // Listening: the addresses; Failed: why, with the way on
    bool operator==(const ListenerState&) const = default;
};

class ListenerStatus {
public:
    void set(ListenerState state) {
        std::lock_guard lock(mutex_);
        state_ = std::move(state);
    }
    ListenerState get() const {
        std::lock_guard lock(mutex_);
        return state_;
    }

private:
    mutable std::mutex mutex_;
    ListenerState state_;
};

// ---- Terminal observer events -------------------------------------------------------------------------

struct ObservationUpdate {
    core::SessionId session_id;
    core::SessionApp app;
    core::SessionAppStatus app_status = core::SessionAppStatus::None;
    std::optional<std::string> app_status_summary;
};
struct AutoConfirmRequest {
    core::SessionId session_id;
};
using TerminalObserverEvent =
    std::variant<ObservationUpdate, core::TerminalAttention, core::TerminalCompletion, AutoConfirmRequest>;

// ---- Service interfaces -------------------------------------------------------------------------------

// The recent-project scan state as the recent-projects broadcaster reads it.
class RecentProjectWatch {
public:
    virtual ~RecentProjectWatch() = default;
    // The finished list, or nothing while no scan has finished.
    virtual std::optional<std::vector<core::RecentProjectDirectory>> current() = 0;
    // Waits for the next change; false once the scan state's sender is gone.
    virtual Async<bool> changed() = 0;
};

// The session manager.
class SessionService {
public:
    virtual ~SessionService() = default;
    // Starts a rescan of the recent project folders and returns at once.
    virtual void start_recent_project_scan() = 0;
    virtual std::unique_ptr<RecentProjectWatch> watch_recent_projects() = 0;
    // Starts the thread that collects recent shell commands; the error text when it cannot start.
    virtual Status start_command_history_scan() = 0;
    // From now on one notice is sent per change of the session list.
    virtual Async<void> set_state_change_notifier(common::async::UnboundedSender<Notice> sender) = 0;
    // Under the session's lock: stores the update's three values when they differ from the session's.
    // True when they were stored; an error for an unknown session.
    virtual Async<expected<bool, std::string>> apply_observation(const ObservationUpdate& update) = 0;
    virtual Async<void> broadcast_session_list() = 0;
    virtual Async<Status> forward_input(core::SessionId session, std::vector<std::uint8_t> bytes) = 0;
};

// The relay manager, as the broadcaster of messages to every primary client.
class RelayService {
public:
    virtual ~RelayService() = default;
    virtual Async<void> broadcast_client_message(core::protocol::Message message) = 0;
    // This server's terminal profiles followed by those of its shared servers.
    virtual Async<std::vector<core::TerminalProfile>> list_terminal_profiles() {
        co_return std::vector<core::TerminalProfile>{};
    }
    // The merged session list to every primary client.
    virtual Async<void> broadcast_session_list() = 0;
    // Increments the watched session-list change counter and wakes its waiters.
    virtual void bump_session_list_counter() = 0;
    // The reconnect loop towards the upstream relay.
    virtual Async<void> run_upstream_connector() = 0;
};

class ScreenSupervisorService {
public:
    virtual ~ScreenSupervisorService() = default;
    // Starts or attaches to the screen server.
    virtual Async<Status> bring_up() = 0;
    virtual Async<void> stop() = 0;
    // A control client exists and its connection is open.
    virtual bool has_live_client() = 0;
    virtual Async<Status> push_paths(const config::RemoteDesktopConfig& settings) = 0;
    virtual Async<Status> push_stream_config(const config::RemoteDesktopConfig& settings) = 0;
};

class SpeechSupervisorService {
public:
    virtual ~SpeechSupervisorService() = default;
    virtual Async<Status> ensure_running(const config::AsrConfig& settings) = 0;
    virtual Async<void> stop() = 0;
    // The base URL of the supervised companion ("https://127.0.0.1:8398"), if any.
    virtual Async<std::optional<std::string>> endpoint() = 0;
    virtual Async<VoiceServiceState> model_status() = 0;
    // The settings the supervised companion was started with; nothing when the server started none.
    virtual std::optional<config::AsrConfig> supervised_config() = 0;
};

// What hosting a folder gives: its share token and the port it is served on.
struct HostedDirectory {
    std::string grant;
    std::uint16_t port = 0;
};

class StaticHostingService {
public:
    virtual ~StaticHostingService() = default;
    // The hosted folders' display paths, in no particular order.
    virtual std::vector<std::string> hosted_roots() = 0;
    // True when a hosted folder was stopped.
    virtual Async<bool> stop_directory(std::string root) = 0;
    virtual Async<expected<HostedDirectory, std::string>> host_directory(std::string root) = 0;
};

class PortForwardService {
public:
    virtual ~PortForwardService() = default;
    virtual void update_settings(bool enabled, std::uint32_t idle_timeout_minutes) = 0;
    // The proxy range of forwards created from now on (bounds in either order); running forwards keep
    // their ports.
    virtual void set_range(std::uint16_t start, std::uint16_t end) = 0;
    // Stops every forward, logging each step under "quarn_server::port_forward::manager".
    virtual Async<void> shutdown_all() = 0;
    // The running forwards by ascending proxy port.
    virtual Async<std::vector<core::PortForwardInfo>> list_forwards() = 0;
    // Creates or reuses the forward of a local port.
    virtual Async<expected<port_forward::ForwardOutcome, port_forward::PortForwardError>> ensure_forward(
        std::uint16_t target_port) = 0;
    // Creates or reuses the hub's forward towards a shared server's proxy port; plain loopback
    // clients are wrapped in TLS checked with `origination`.
    virtual Async<expected<port_forward::ForwardOutcome, port_forward::PortForwardError>>
    ensure_relayed_forward(port_forward::RelayedAddress address,
                           std::shared_ptr<const common::ClientTlsConfig> origination) = 0;
    // Stops the forward on a proxy port, cutting its connections.
    virtual Async<expected<core::PortForwardInfo, port_forward::PortForwardError>> stop_forward(
        std::uint16_t proxy_port) = 0;
};

// The dynamic DNS manager as the Web UI's sync and start-up use it.
class DdnsService {
public:
    virtual ~DdnsService() = default;
    // One full update cycle; its outcome is also the latest status.
    virtual Async<expected<ddns::DdnsStatus, ddns::DdnsError>> refresh_once() = 0;
    virtual Async<ddns::DdnsStatus> status() = 0;
    // The update loop, until the configuration's change channel closes.
    virtual Async<void> run() = 0;
};

class NotificationService {
public:
    virtual ~NotificationService() = default;
    virtual Async<void> enqueue_event(std::string kind, std::string title, std::string body,
                                      std::map<std::string, std::string> data) = 0;
    virtual Async<void> run() = 0;
};

// The client connection (handshake, lockout, protocol). Until it exists, start-up uses one that ends
// every connection cleanly right after the TLS handshake.
struct ServerContext;
class ConnectionService {
public:
    virtual ~ConnectionService() = default;
    // The key under which the peer's failed and unfinished logins are counted (`local` is this end of
    // the connection, when known): its address by default.
    virtual std::string source_of(const PeerAddress& peer, const std::optional<PeerAddress>&) {
        return peer.ip;
    }
    // True while the source is locked out after failed logins; checked before any TLS work.
    virtual bool is_auth_limited(const std::string& source) = 0;
    // Runs one connection to its end; an error is logged at trace level only.
    virtual Async<Status> handle(TlsStream stream, std::shared_ptr<const ServerContext> context) = 0;
};

// ---- The shared objects of one server run -------------------------------------------------------------

// Created by start-up, shared by every task and connection; each connection gets a new reference.
// Services of subsystems without an interface here are kept as opaque handles for the seams that
// created them and their neighbours. Start-up fills the fields in its step order and shares the
// context with the Web UI and MCP tasks at step 20, so those read fs_watch, notifications and observer
// only once start-up has reported the config port; connections start after every field is set.
struct ServerContext {
    std::shared_ptr<config::ConfigManager> config;
    config::TerminalServerConfig startup_config;
    std::uint16_t client_port = 0;
    std::uint16_t config_port = 0;
    std::shared_ptr<ServerTlsConfig> tls;
    std::shared_ptr<PrivateCaManager> ca;

    std::shared_ptr<SessionService> sessions;
    std::shared_ptr<PortForwardService> port_forwards;
    std::shared_ptr<ScreenSupervisorService> screen;
    std::shared_ptr<ConnectionService> connections;
    std::shared_ptr<RelayService> relay;
    std::shared_ptr<StaticHostingService> static_hosting;
    std::shared_ptr<SpeechSupervisorService> speech;
    std::shared_ptr<NotificationService> notifications;

    std::shared_ptr<addon::AddonHost> addon_host;
    std::shared_ptr<DdnsService> ddns;
    std::shared_ptr<::quarn::bridge::OstrelBridgeManager> bridge;
    std::shared_ptr<void> fs_watch;
    std::shared_ptr<void> observer;
    std::shared_ptr<void> volume_watch;

    // Set before the listeners' tasks start, read by the pages and answers that name them.
    std::shared_ptr<ListenerStatus> web_ui_status = std::make_shared<ListenerStatus>();
    std::shared_ptr<ListenerStatus> mcp_status = std::make_shared<ListenerStatus>();
};

}  // namespace quarn::server::runtime

namespace quarn::server::runtime {

// The process-wide sender of menu-bar commands, set once by main before the server starts; the menu
// model sends through it. Nothing before it is set.
void set_tray_action_sender(common::async::UnboundedSender<TrayAction> sender);
std::optional<common::async::UnboundedSender<TrayAction>> tray_action_sender();

}  // namespace quarn::server::runtime
