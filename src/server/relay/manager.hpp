#pragma once
// The server's one relay object. As a hub it keeps what every registered shared server reports and
// shows it to this server's primary clients beside the local lists; it passes their requests for
// sessions of a shared server on to that server. As a shared server it runs the link to its own hub
// (upstream.hpp).
//
// The state sits behind one mutex that is held only for short copies and updates, never across a wait;
// senders are copied out and used after it is released.

#include <atomic>
#include <boost/asio/any_io_executor.hpp>
#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <variant>
#include <vector>

#include "common/async/async.hpp"
#include "common/async/channel.hpp"
#include "common/async/watch.hpp"
#include "core/protocol/message.hpp"
#include "core/records/connection.hpp"
#include "core/records/screen.hpp"
#include "core/records/server_lists.hpp"
#include "core/records/session.hpp"
#include "server/relay/merge.hpp"
#include "server/session/relay_manager.hpp"

namespace quarn::server::config {
class ConfigManager;
}
namespace quarn::server::connection {
class RelayFeature;
}
namespace quarn::server::runtime {
class RelayService;
class PortForwardService;
class StaticHostingService;
}  // namespace quarn::server::runtime

namespace quarn::server::screen {
class ScreenServerSupervisor;
}

namespace quarn::server::relay {

class RelayUdpAllocator;

using Viewer = session::Viewer;

// One registered shared server.
struct SharedServerState : SharedServerLists {
    std::string peer_ip;
    std::optional<std::string> endpoint;
    std::string terminal_tunnel_key;
    Viewer sender;
    std::vector<core::RecentProjectDirectory> recent_directories;
    std::vector<core::TerminalCommandHistory> command_history;
    std::vector<core::KnownAppInfo> known_apps;
    std::optional<core::ServerInfo> server_info;
    // Forwarded commands whose answers are still due, oldest first. Each command goes out followed by
    // a Ping; the shared server handles its link one message at a time, so the Pong that answers that
    // Ping closes the command's window. A SessionCreated or Error inside a create's window answers that
    // create's requester, and only it.
    struct AnswerWindow {
        std::optional<Viewer> creator;
        bool answered = false;
    };
    std::deque<AnswerWindow> windows;
    // Sessions it announced with SessionCreated that no SessionList has carried yet: routed to it at
    // once, since the requester connects to the new session before the next list arrives.
    std::set<core::SessionId> announced_sessions;
    // The key at the top of the chain this registration's first tunnel was shown; later tunnels must
    // meet the same one.
    std::optional<std::string> tunnel_pin;
    // Its proxy ports that it named in a ReverseProxyReady: a relayed forward toward one of them (made
    // for this registration or an earlier one) serves this registration.
    std::set<std::uint16_t> forwarded_proxy_ports;
    // Hub UDP pairings allocated for this server; released when its link closes.
    std::set<std::string> udp_pairings;
};

struct RelayState {
    std::vector<Viewer> clients;
    std::optional<std::string> upstream_tunnel_key;
    std::optional<std::string> upstream_host;
    std::optional<Viewer> upstream_sender;
    std::map<std::string, SharedServerState> shared_servers;
    std::map<core::SessionId, std::string> remote_sessions;
    std::map<std::string, std::uint64_t> consumed_capabilities;
};

class RelayManager final : public session::RelayManager, public std::enable_shared_from_this<RelayManager> {
public:
    RelayManager(boost::asio::any_io_executor executor, std::shared_ptr<config::ConfigManager> config,
                 std::shared_ptr<session::SessionManager> sessions);
    ~RelayManager() override;

    const std::shared_ptr<config::ConfigManager>& config() const { return config_; }
    const std::shared_ptr<session::SessionManager>& sessions() const { return sessions_; }
    // The port-forward manager that answers the hub's reverse-proxy requests; none when not built.
    void set_port_forwards(std::shared_ptr<runtime::PortForwardService> forwards);
    std::shared_ptr<runtime::PortForwardService> port_forwards() const;
    // The screen-server supervisor that answers the hub's screen requests; none without a screen server.
    void set_screen_supervisor(std::shared_ptr<screen::ScreenServerSupervisor> supervisor);
    std::shared_ptr<screen::ScreenServerSupervisor> screen_supervisor() const;
    // Folder hosting, for the hosting requests a hub passes on; none when not built.
    void set_static_hosting(std::shared_ptr<runtime::StaticHostingService> hosting);
    std::shared_ptr<runtime::StaticHostingService> static_hosting() const;

    // The relay as client connections and start-up see it.
    std::shared_ptr<connection::RelayFeature> feature();
    std::shared_ptr<runtime::RelayService> service();

    // ---- primary clients ----
    void register_client(Viewer client) override;
    void unregister_client(const Viewer& client) override;
    std::size_t client_count() const;

    // ---- merged lists ----
    Async<session::Result<std::vector<core::SessionInfo>>> list_sessions() override;
    Async<std::vector<core::TabGroup>> list_tab_groups() override;
    Async<std::vector<core::TabInfo>> list_all_tab_infos() override;
    Async<std::vector<core::TerminalProfile>> list_terminal_profiles() override;
    std::vector<core::RelayServerInfo> relay_server_list() const;

    // ---- routing ----
    Async<bool> is_remote_session(core::SessionId id) override;
    Async<std::optional<std::string>> remote_server_for_session(core::SessionId id) override;
    Async<std::optional<Viewer>> shared_server_channel(std::string server_id) override;
    Async<std::optional<Viewer>> shared_server_channel_for_creator(std::string server_id,
                                                                   Viewer creator) override;
    Async<Forwarded> forward_to_shared_server(std::string server_id, core::protocol::Message message,
                                              std::optional<Viewer> creator) override;
    std::optional<std::string> shared_server_peer_ip(const std::string& server_id) const;

    // ---- broadcasts ----
    Async<void> broadcast_message(core::protocol::Message message) override;
    Async<void> broadcast_session_list() override;
    Async<void> broadcast_terminal_profile_list();
    Async<void> broadcast_relay_server_list();
    // The three broadcasts above, one after another, on a task of their own.
    void spawn_shared_metadata_broadcast();

    // ---- the local-state change counter (the upstream link follows it) ----
    Async<void> notify_local_state_changed() override;
    void bump_local_state();
    common::async::WatchReceiver<std::uint64_t> subscribe_local_state();

    // ---- hub side of the shared-server link ----
    struct Registration {
        std::string id;
        std::string name;
        std::string tunnel_key;
        std::string peer_ip;
        std::optional<std::string> endpoint;
        Viewer sender;
    };
    void register_shared_server(Registration registration);
    Async<void> unregister_shared_server(const std::string& id, const std::string& peer_ip);
    Async<void> handle_shared_server_message(const std::string& server_id, core::protocol::Message message);

    // ---- tunnels to shared servers ----
    struct TunnelRoute {
        std::string server_id;
        std::optional<std::string> endpoint;
        std::string tunnel_key;
        std::optional<std::string> pin;
    };
    std::optional<TunnelRoute> tunnel_route_for_session(const core::SessionId& session) const;
    std::optional<TunnelRoute> tunnel_route_for_server(const std::string& server_id) const;
    // The route a relayed forward toward (peer_ip, proxy_port) serves: the current registration, if it
    // is at that address and named that port.
    std::optional<TunnelRoute> relayed_forward_route(const std::string& server_id, const std::string& peer_ip,
                                                     std::uint16_t proxy_port) const;
    // Records the first key a registration's tunnel was shown; kept only while that registration lasts.
    void pin_tunnel_key(const std::string& server_id, const std::string& tunnel_key, std::string server_key);

    // ---- relayed capabilities presented to this server (single use) ----
    bool consume_terminal_capability(const std::string& capability, const core::SessionId& session,
                                     std::uint64_t now);
    bool consume_request_capability(const std::string& capability, const std::string& server_id,
                                    std::uint64_t now);

    // ---- upstream link state ----
    void set_upstream_link(std::string tunnel_key, std::string host, Viewer sender);
    void clear_upstream_link();
    std::optional<Viewer> upstream_sender() const;
    std::optional<std::string> upstream_host() const;
    std::optional<std::string> upstream_tunnel_key() const;

    // ---- shared port forwards (this server as a shared server) ----
    Async<std::variant<std::uint16_t, std::string>> request_shared_port_forward_and_wait(
        core::SessionId session, std::uint16_t target_port, std::optional<std::string> auth_token);
    void complete_shared_port_forward(core::SessionId session, std::uint16_t target_port,
                                      std::variant<std::uint16_t, std::string> result);

    // ---- UDP pairings and screens of shared servers (hub side) ----
    // The hub's allocator, made on first use from the configured port range.
    std::shared_ptr<RelayUdpAllocator> udp_allocator();
    // Sends the server RelayScreenTokenRevoke; nothing for an unknown server.
    void revoke_screen_token(const std::string& server_id, const std::string& token);
    struct ScreenToken {
        std::string token;
        std::uint16_t screen_udp_port = 0;
    };
    // Asks the shared server for a stream token (or its sources) and waits for the answer.
    Async<expected<ScreenToken, std::string>> request_screen_token(std::string server_id, std::string source,
                                                                   std::string client_label);
    Async<expected<std::vector<core::ScreenSourceInfo>, std::string>> request_screen_sources(
        std::string server_id);
    // How long a screen request waits for its shared server (10 s; tests shorten it).
    void set_screen_request_timeout(std::chrono::steady_clock::duration timeout) {
        screen_request_timeout_ = timeout;
    }
    std::size_t pending_screen_request_count() const;
    std::size_t reverse_proxy_waiter_count() const;

    // A consistent copy, for tests and diagnostics.
    RelayState state_copy() const;

private:
    std::vector<const SharedServerLists*> servers_locked() const;
    std::vector<Viewer> clients_copy() const;
    // Sends to each client but the one whose channel is `except`; forgets the closed ones.
    void send_to_clients(core::protocol::Message message, const void* except = nullptr);
    // The pending-create answer for a SessionCreated or Error of the server, if a create waits for it.
    std::optional<Viewer> take_window_answer(const std::string& server_id);
    // Drops the routes of a server's sessions, listed or announced. Under mutex_.
    void forget_routes(const SharedServerState& server);

    boost::asio::any_io_executor executor_;
    std::shared_ptr<config::ConfigManager> config_;
    std::shared_ptr<session::SessionManager> sessions_;

    mutable std::mutex mutex_;
    RelayState state_;
    std::shared_ptr<runtime::PortForwardService> port_forwards_;
    std::shared_ptr<screen::ScreenServerSupervisor> screen_supervisor_;  // under mutex_
    std::shared_ptr<runtime::StaticHostingService> static_hosting_;

    common::async::WatchSender<std::uint64_t> local_state_tx_;
    common::async::WatchReceiver<std::uint64_t> local_state_rx_;

    Async<void> handle_udp_pairing_request(const std::string& server_id, core::protocol::Message message);
    Async<void> handle_shared_port_forward(const std::string& server_id, core::protocol::Message message);
    // Removes the waiter and says whether there was one.
    template <class Table, class Key>
    bool remove_pending(Table& table, const Key& key, const void* channel_id);

    std::shared_ptr<RelayUdpAllocator> udp_allocator_;  // under mutex_
    std::atomic<std::uint64_t> next_request_id_{1};
    std::chrono::steady_clock::duration screen_request_timeout_ = std::chrono::seconds(10);

    using ScreenTokenResult = std::variant<ScreenToken, std::string>;
    using ScreenSourcesResult = std::variant<std::vector<core::ScreenSourceInfo>, std::string>;
    mutable std::mutex screen_mutex_;
    std::map<std::uint64_t, common::async::UnboundedSender<ScreenTokenResult>> pending_screen_tokens_;
    std::map<std::uint64_t, common::async::UnboundedSender<ScreenSourcesResult>> pending_screen_sources_;

    // Sessions of a shared server waiting for the proxy of one of its ports, oldest first.
    mutable std::mutex waiters_mutex_;
    std::map<std::pair<std::string, std::uint16_t>, std::deque<core::SessionId>> reverse_proxy_waiters_;

    using PortForwardResult = std::variant<std::uint16_t, std::string>;
    std::mutex pending_mutex_;
    std::map<std::pair<core::SessionId, std::uint16_t>, common::async::UnboundedSender<PortForwardResult>>
        pending_port_forwards_;
};

}  // namespace quarn::server::relay
