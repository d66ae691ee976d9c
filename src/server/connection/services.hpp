#pragma once
// What client connections need of the services other subsystems build, as small interfaces those
// services implement (or adapters around them do). A service that is not there is a null handle: the
// connection then answers as for a missing feature (an empty list, a result with an error, or an Error
// message naming the request), and its clean-up skips that step.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "common/async/async.hpp"
#include "common/async/channel.hpp"
#include "common/async/watch.hpp"
#include "core/expected.hpp"
#include "core/protocol/message.hpp"
#include "core/records/conversation.hpp"
#include "core/records/screen.hpp"
#include "core/records/server_lists.hpp"
#include "core/records/session.hpp"
#include "core/records/session_id.hpp"
#include "server/connection/error.hpp"
#include "server/connection/limits.hpp"

namespace quarn::server::config {
class ConfigManager;
struct TerminalServerConfig;
}  // namespace quarn::server::config

namespace quarn::common::ws {
class WebSocket;
struct SharedCrypto;
struct WsFrame;
}  // namespace quarn::common::ws

namespace quarn::server::connection {

using common::ws::SharedCrypto;
using common::ws::WebSocket;

class Connection;
class ConnectionRegistry;

// The sending side of a connection's outgoing queue; it identifies the connection as a viewer of
// sessions and as the owner of file-system watches.
using Outbound = common::async::UnboundedSender<core::protocol::Message>;

// The session manager and its request handler.
class SessionFeature {
public:
    virtual ~SessionFeature() = default;

    // Every message routed to sessions (CreateSession, Input, Resize, StreamStart, ...).
    virtual Async<Status> handle_session_message(Connection& connection, core::protocol::Message message) = 0;
    // Attaches the session to the connection (adds it to its attached sessions, registers the viewer,
    // replays the screen), or sends Error UnknownSession "Session not found" and succeeds when the
    // session does not exist.
    virtual Async<Status> start_session_stream(Connection& connection, core::SessionId session) = 0;
    // Detaches a viewer; the effective size is recomputed and the list broadcast.
    virtual Async<void> remove_viewer(core::SessionId session, Outbound viewer) = 0;

    // This server's lists, for a primary connection's first snapshots.
    virtual Async<std::vector<core::TerminalProfile>> terminal_profiles() = 0;
    virtual Async<expected<std::vector<core::SessionInfo>, std::string>> list_sessions() = 0;
    virtual Async<expected<std::vector<core::TabGroup>, std::string>> list_tab_groups() = 0;
    virtual Async<std::vector<core::TabInfo>> all_tab_infos() = 0;
    virtual Async<std::vector<core::RecentProjectDirectory>> recent_project_directories(
        const config::TerminalServerConfig& config) = 0;
    virtual Async<std::vector<core::TerminalCommandHistory>> recent_terminal_commands() = 0;
    virtual Async<std::vector<core::KnownAppInfo>> known_apps() = 0;
    // A primary client that receives the session-list broadcasts (when no relay hub does this).
    virtual void register_client(Outbound client) = 0;
    // Stops the broadcasts to a client registered above (its connection has ended).
    virtual void unregister_client(const Outbound& client) = 0;

    // AI conversations of a session: the agent application detected in it and its working folder;
    // nothing for a session that does not exist.
    struct AgentView {
        std::string agent_app;
        std::optional<std::string> current_working_path;
    };
    virtual Async<std::optional<AgentView>> agent_view(core::SessionId session) = 0;
    // Makes the conversation the session's active one with that many messages already delivered.
    virtual Async<void> set_active_conversation(core::SessionId session, std::string conversation_id,
                                                std::size_t delivered) = 0;
    // Forgets the session's active conversation when it is this one; true when it was.
    virtual Async<bool> clear_active_conversation(core::SessionId session, std::string conversation_id) = 0;
};

// The relay hub: shared servers registered at this server, and this server's own link upstream.
class RelayFeature {
public:
    virtual ~RelayFeature() = default;

    // Adds a primary client's sender to the broadcast list unless it is there already; queues on it a
    // ServerInfo for every registered shared server whose information is known.
    virtual Async<void> register_client(Outbound client) = 0;
    virtual Async<void> unregister_client(Outbound client) = 0;

    // Merged lists of this server and its shared servers.
    virtual Async<std::vector<core::TerminalProfile>> list_terminal_profiles() = 0;
    virtual Async<std::vector<core::RelayServerInfo>> relay_server_list() = 0;
    virtual Async<expected<std::vector<core::SessionInfo>, std::string>> list_sessions() = 0;
    virtual Async<expected<std::vector<core::TabGroup>, std::string>> list_tab_groups() = 0;
    virtual Async<std::vector<core::TabInfo>> list_all_tab_infos() = 0;
    // What each registered shared server last reported, by server id.
    struct SharedServerLists {
        std::string server_id;
        std::vector<core::RecentProjectDirectory> recent_projects;
        std::vector<core::TerminalCommandHistory> recent_commands;
        std::vector<core::KnownAppInfo> known_apps;
    };
    virtual Async<std::vector<SharedServerLists>> shared_server_lists() = 0;

    virtual Async<void> broadcast_session_list() = 0;
    virtual Async<void> broadcast_relay_server_list() = 0;

    // A shared server registering over a RelayPrimary connection (the record is replaced by id).
    struct SharedServerRegistration {
        std::string id;
        std::string name;
        std::string tunnel_key;
        std::string peer_addr;
        std::optional<std::string> terminal_endpoint;
        Outbound sender;
    };
    virtual Async<void> register_shared_server(SharedServerRegistration registration) = 0;
    // Removes the shared server, its sessions and UDP pairings, and tells every primary client.
    virtual Async<void> unregister_shared_server(std::string id, std::string peer_ip) = 0;
    // Every message of a registered shared server's link.
    virtual Async<Status> handle_shared_server_message(std::string server_id,
                                                       core::protocol::Message message) = 0;
    // Releases the upstream UDP pairings recorded for a client address.
    virtual Async<void> release_upstream_udp_pairings(std::string peer_addr) = 0;

    // The shared server that owns a session, if any.
    virtual Async<std::optional<std::string>> remote_server_for_session(core::SessionId session) = 0;
    // Queues a request to a shared server; "unknown shared server {}" or "shared server connection
    // closed" when it cannot.
    virtual Async<expected<void, std::string>> forward_to_shared_server(std::string server_id,
                                                                        core::protocol::Message message) = 0;
    // Whether this server holds a link to a hub of its own.
    virtual Async<bool> is_shared_server() = 0;
    // Asks the hub to publish a port of this server and waits (10 s) for the hub's port.
    virtual Async<std::variant<std::uint16_t, std::string>> request_shared_port_forward_and_wait(
        core::SessionId session, std::uint16_t target_port) = 0;

    // Screens of shared servers, for this hub's clients: the server grants a token (or lists its
    // sources) on request, and the hub relays the stream's datagrams through a UDP pairing toward it.
    struct RelayedScreenToken {
        std::string token;
        std::uint16_t screen_udp_port = 0;
    };
    virtual Async<expected<RelayedScreenToken, std::string>> request_screen_token(
        std::string server_id, std::string source, std::string client_label) = 0;
    virtual Async<expected<std::vector<core::ScreenSourceInfo>, std::string>> request_screen_sources(
        std::string server_id) = 0;
    struct RelayedScreenPairing {
        std::string pairing;
        std::uint16_t port = 0;
    };
    // A pairing toward the shared server's screen UDP port that only `client_ip` can pin.
    virtual Async<expected<RelayedScreenPairing, std::string>> allocate_screen_pairing(
        std::string server_id, std::uint16_t screen_udp_port, std::string client_ip) = 0;
    // Revokes the token on the shared server and releases the pairing.
    virtual Async<void> end_relayed_screen_stream(std::string server_id, std::string token,
                                                  std::string pairing) = 0;

    // Relayed capabilities presented to this server (checked once each).
    virtual Async<bool> consume_terminal_capability(std::string capability, core::SessionId session) = 0;
    virtual Async<bool> consume_request_capability(std::string capability, std::string server_id) = 0;
    // Whether the session lives on a shared server reached through this hub.
    virtual Async<bool> is_remote_session(core::SessionId session) = 0;

    // Transparent tunnels: the client's connection is copied frame by frame to the shared server,
    // which completes the handshake end to end. They end with the client's primary (`primary_alive`).
    struct TunnelResult {
        enum class Kind {
            Ended,        // the tunnel ran and ended normally
            NotMapped,    // terminal: the session no longer lives on a shared server
            Unavailable,  // request: no shared server with that id is registered
            Failed,
        };
        Kind kind = Kind::Ended;
        std::string error;  // Failed
    };
    virtual Async<TunnelResult> proxy_remote_terminal(WebSocket& client, core::protocol::Message hello,
                                                      common::async::WatchReceiver<bool> primary_alive) = 0;
    virtual Async<TunnelResult> proxy_remote_request(WebSocket& client, core::protocol::Message hello,
                                                     common::async::WatchReceiver<bool> primary_alive) = 0;
};

class PortForwardFeature {
public:
    virtual ~PortForwardFeature() = default;
    struct Forward {
        std::uint16_t proxy_port = 0;
        bool reused_existing = false;
    };
    virtual Async<expected<Forward, std::string>> ensure_forward(std::uint16_t target_port) = 0;
    virtual Async<std::vector<core::PortForwardInfo>> list_forwards() = 0;
};

// Readers of AI coding tools' histories and the translation job; blocking, run on the blocking pool.
class AgentHistoryFeature {
public:
    virtual ~AgentHistoryFeature() = default;
    virtual std::vector<core::AiConversationInfo> list_ai_conversations(
        const std::string& agent_app, const std::string& working_folder) = 0;
    virtual std::vector<core::AiConversationMessage> read_ai_conversation(
        const std::string& agent_app, const std::string& working_folder,
        const std::string& conversation_id) = 0;
    virtual expected<std::string, std::string> translate(const config::TerminalServerConfig& config,
                                                         const std::string& text,
                                                         const std::optional<std::string>& source_file) = 0;
};

// A feature handler of another subsystem: takes the connection and one routed message.
using FeatureHandler = std::function<Async<Status>(Connection&, core::protocol::Message)>;

// What a persistent request connection runs after its handshake (the stream, the negotiated
// encryption); returns with the error that ended it.
using RequestConnectionHandler =
    std::function<Async<Status>(Connection&, std::shared_ptr<WebSocket>, std::shared_ptr<SharedCrypto>)>;

struct ConnectionServices {
    std::shared_ptr<config::ConfigManager> config;
    std::shared_ptr<ConnectionRegistry> registry;
    std::shared_ptr<SessionFeature> sessions;
    std::shared_ptr<RelayFeature> relay;
    std::shared_ptr<PortForwardFeature> port_forwards;
    std::shared_ptr<AgentHistoryFeature> agent_history;

    FeatureHandler git;          // the 34 git requests
    FeatureHandler files;        // listing, watches, search, file operations, static hosting
    FeatureHandler debug_tools;  // launch configurations, debug sessions, quick commands, MCP set-up
    FeatureHandler simulators;   // simulators and Android devices
    FeatureHandler screens;      // screen sources and streams
    FeatureHandler voice;        // transcription and polishing
    RequestConnectionHandler request_connection;

    // Removes the session's file-system watches when this connection owns them.
    std::function<void(core::SessionId, const Outbound& owner)> remove_watches_if_owner;
    // A one-time Web UI settings ticket for an owner (a primary's auth token).
    std::function<expected<std::string, std::string>(const std::string& owner)> issue_settings_ticket;
    // Deletes the Web UI grants and session cookies of an owner.
    std::function<void(const std::string& owner)> revoke_web_access;
    // Revokes every screen-stream token granted to a client (client id = the peer address text).
    std::function<Async<Status>(std::string client_id)> revoke_screen_tokens;

    // The port the Web UI is served on (an environment override included); 0 when unknown.
    std::uint16_t config_port = 0;
    // The bound of each connection's outgoing queue.
    std::size_t outbound_limit = kOutboundQueueLimit;
};

}  // namespace quarn::server::connection
