#include "server/relay/manager.hpp"

#include <algorithm>
#include <chrono>

#include "common/async/task.hpp"
#include "common/async/timer.hpp"
#include "core/protocol/messages.hpp"
#include "server/config/store.hpp"
#include "server/relay/capability.hpp"
#include "server/relay/log.hpp"
#include "server/relay/relayed_tls.hpp"
#include "server/relay/udp_pairing.hpp"
#include "server/runtime/services.hpp"
#include "server/session/session_manager.hpp"

namespace quarn::server::relay {

namespace proto = core::protocol;
using core::protocol::Message;

RelayManager::RelayManager(boost::asio::any_io_executor executor,
                           std::shared_ptr<config::ConfigManager> config,
                           std::shared_ptr<session::SessionManager> sessions)
    : executor_(std::move(executor)), config_(std::move(config)), sessions_(std::move(sessions)) {
    auto [tx, rx] = common::async::make_watch<std::uint64_t>(0);
    local_state_tx_ = std::move(tx);
    local_state_rx_ = std::move(rx);
}

RelayManager::~RelayManager() = default;

void RelayManager::set_port_forwards(std::shared_ptr<runtime::PortForwardService> forwards) {
    std::lock_guard lock(mutex_);
    port_forwards_ = std::move(forwards);
}

std::shared_ptr<runtime::PortForwardService> RelayManager::port_forwards() const {
    std::lock_guard lock(mutex_);
    return port_forwards_;
}

void RelayManager::set_screen_supervisor(std::shared_ptr<screen::ScreenServerSupervisor> supervisor) {
    std::lock_guard lock(mutex_);
    screen_supervisor_ = std::move(supervisor);
}

std::shared_ptr<screen::ScreenServerSupervisor> RelayManager::screen_supervisor() const {
    std::lock_guard lock(mutex_);
    return screen_supervisor_;
}

void RelayManager::set_static_hosting(std::shared_ptr<runtime::StaticHostingService> hosting) {
    std::lock_guard lock(mutex_);
    static_hosting_ = std::move(hosting);
}

std::shared_ptr<runtime::StaticHostingService> RelayManager::static_hosting() const {
    std::lock_guard lock(mutex_);
    return static_hosting_;
}

// ---- primary clients ----

void RelayManager::register_client(Viewer client) {
    std::lock_guard lock(mutex_);
    for (const auto& known : state_.clients)
        if (known.channel_id() == client.channel_id()) return;
    state_.clients.push_back(std::move(client));
}

void RelayManager::unregister_client(const Viewer& client) {
    std::lock_guard lock(mutex_);
    std::erase_if(state_.clients, [&](const Viewer& c) { return c.channel_id() == client.channel_id(); });
}

std::size_t RelayManager::client_count() const {
    std::lock_guard lock(mutex_);
    return state_.clients.size();
}

std::vector<Viewer> RelayManager::clients_copy() const {
    std::lock_guard lock(mutex_);
    return state_.clients;
}

// ---- merged lists ----

std::vector<const SharedServerLists*> RelayManager::servers_locked() const {
    std::vector<const SharedServerLists*> servers;
    servers.reserve(state_.shared_servers.size());
    for (const auto& [id, server] : state_.shared_servers)
        servers.push_back(&server);
    return servers;
}

Async<session::Result<std::vector<core::SessionInfo>>> RelayManager::list_sessions() {
    auto local = co_await sessions_->list_sessions();
    if (!local) co_return local;
    std::lock_guard lock(mutex_);
    co_return merge_shared_server_sessions(std::move(*local), servers_locked());
}

Async<std::vector<core::TabGroup>> RelayManager::list_tab_groups() {
    auto local = co_await sessions_->list_tab_groups();
    std::lock_guard lock(mutex_);
    co_return merge_shared_server_tab_groups(std::move(local), servers_locked());
}

Async<std::vector<core::TabInfo>> RelayManager::list_all_tab_infos() {
    auto local = co_await sessions_->list_tab_infos();
    std::lock_guard lock(mutex_);
    co_return merge_shared_server_tab_infos(std::move(local), servers_locked());
}

Async<std::vector<core::TerminalProfile>> RelayManager::list_terminal_profiles() {
    auto local = co_await sessions_->list_terminal_profiles();
    std::lock_guard lock(mutex_);
    co_return merge_shared_server_profiles(std::move(local), servers_locked());
}

std::vector<core::RelayServerInfo> RelayManager::relay_server_list() const {
    std::lock_guard lock(mutex_);
    return relay_server_infos(servers_locked());
}

// ---- routing ----

Async<bool> RelayManager::is_remote_session(core::SessionId id) {
    std::lock_guard lock(mutex_);
    co_return state_.remote_sessions.contains(id);
}

Async<std::optional<std::string>> RelayManager::remote_server_for_session(core::SessionId id) {
    std::lock_guard lock(mutex_);
    auto it = state_.remote_sessions.find(id);
    if (it == state_.remote_sessions.end()) co_return std::nullopt;
    co_return it->second;
}

Async<std::optional<Viewer>> RelayManager::shared_server_channel(std::string server_id) {
    std::lock_guard lock(mutex_);
    auto it = state_.shared_servers.find(server_id);
    if (it == state_.shared_servers.end()) co_return std::nullopt;
    co_return it->second.sender;
}

Async<std::optional<Viewer>> RelayManager::shared_server_channel_for_creator(std::string server_id,
                                                                             Viewer creator) {
    // Every request to a shared server goes through forward_to_shared_server, which keeps the answer
    // windows; a bare channel would bypass them.
    (void)creator;
    co_return co_await shared_server_channel(std::move(server_id));
}

Async<RelayManager::Forwarded> RelayManager::forward_to_shared_server(std::string server_id, Message message,
                                                                      std::optional<Viewer> creator) {
    // Under the lock, so that the windows stay in the order the commands reach the link.
    std::lock_guard lock(mutex_);
    auto it = state_.shared_servers.find(server_id);
    if (it == state_.shared_servers.end()) co_return Forwarded::Unknown;
    auto& server = it->second;
    if (!server.sender.send(std::move(message))) co_return Forwarded::Closed;
    server.windows.push_back({std::move(creator), false});
    (void)server.sender.send(proto::Ping{});
    co_return Forwarded::Sent;
}

std::optional<std::string> RelayManager::shared_server_peer_ip(const std::string& server_id) const {
    std::lock_guard lock(mutex_);
    auto it = state_.shared_servers.find(server_id);
    if (it == state_.shared_servers.end()) return std::nullopt;
    return it->second.peer_ip;
}

// ---- broadcasts ----

void RelayManager::send_to_clients(Message message, const void* except) {
    auto clients = clients_copy();
    if (except)
        std::erase_if(clients, [except](const Viewer& client) { return client.channel_id() == except; });
    std::vector<const void*> closed;
    // One payload for all, never copied: a launch's output is one large text per read. The others share
    // it and the last client takes the message itself.
    for (std::size_t i = 0; i < clients.size(); ++i) {
        auto& client = clients[i];
        const bool last = i + 1 == clients.size();
        if (!(last ? client.send(std::move(message)) : client.send(message.share())))
            closed.push_back(client.channel_id());
    }
    if (closed.empty()) return;
    std::lock_guard lock(mutex_);
    std::erase_if(state_.clients, [&](const Viewer& client) {
        return std::find(closed.begin(), closed.end(), client.channel_id()) != closed.end();
    });
}

Async<void> RelayManager::broadcast_message(Message message) {
    send_to_clients(std::move(message));
    co_return;
}

Async<void> RelayManager::broadcast_session_list() {
    auto snapshot = co_await sessions_->session_lists_snapshot();
    std::vector<core::SessionInfo> sessions;
    std::vector<core::TabGroup> groups;
    std::vector<core::TabInfo> tabs;
    {
        std::lock_guard lock(mutex_);
        const auto servers = servers_locked();
        sessions = merge_shared_server_sessions(std::move(snapshot.sessions), servers);
        groups = merge_shared_server_tab_groups(std::move(snapshot.groups), servers);
        tabs = merge_shared_server_tab_infos(std::move(snapshot.tabs), servers);
    }
    send_to_clients(proto::SessionList{std::move(sessions)});
    send_to_clients(proto::TabGroupList{std::move(groups)});
    send_to_clients(proto::TabInfoList{std::nullopt, std::move(tabs)});
}

Async<void> RelayManager::broadcast_terminal_profile_list() {
    auto profiles = co_await list_terminal_profiles();
    send_to_clients(proto::TerminalProfileList{std::move(profiles)});
}

Async<void> RelayManager::broadcast_relay_server_list() {
    send_to_clients(proto::RelayServerList{relay_server_list()});
    co_return;
}

void RelayManager::spawn_shared_metadata_broadcast() {
    common::async::spawn(executor_, [self = shared_from_this()]() -> Async<void> {
        co_await self->broadcast_session_list();
        co_await self->broadcast_terminal_profile_list();
        co_await self->broadcast_relay_server_list();
    });
}

// ---- local-state change counter ----

Async<void> RelayManager::notify_local_state_changed() {
    bump_local_state();
    co_return;
}

void RelayManager::bump_local_state() {
    local_state_tx_.send_modify([](std::uint64_t& counter) { ++counter; });
}

common::async::WatchReceiver<std::uint64_t> RelayManager::subscribe_local_state() {
    auto receiver = local_state_rx_;
    (void)receiver.borrow_and_update();
    return receiver;
}

// ---- hub side ----

void RelayManager::forget_routes(const SharedServerState& server) {
    for (const auto& [id, info] : server.sessions)
        state_.remote_sessions.erase(id);
    for (const auto& id : server.announced_sessions)
        state_.remote_sessions.erase(id);
}

void RelayManager::register_shared_server(Registration registration) {
    SharedServerState server;
    server.id = registration.id;
    server.name = normalize_server_name(registration.name);
    server.peer_ip = std::move(registration.peer_ip);
    server.endpoint = std::move(registration.endpoint);
    server.terminal_tunnel_key = std::move(registration.tunnel_key);
    server.sender = std::move(registration.sender);
    std::lock_guard lock(mutex_);
    // A re-registration under the same id replaces the record and its sessions.
    if (auto old = state_.shared_servers.find(registration.id); old != state_.shared_servers.end())
        forget_routes(old->second);
    state_.shared_servers.insert_or_assign(registration.id, std::move(server));
}

Async<void> RelayManager::unregister_shared_server(const std::string& id, const std::string& peer_ip) {
    std::string name;
    std::size_t dropped = 0;
    std::set<std::string> pairings;
    {
        std::lock_guard lock(mutex_);
        auto it = state_.shared_servers.find(id);
        if (it == state_.shared_servers.end()) {
            relay_log()->warn("unregister_shared_server: no shared server with id {} was registered", id);
            co_return;
        }
        name = it->second.name;
        dropped = it->second.sessions.size();
        pairings = std::move(it->second.udp_pairings);
        forget_routes(it->second);
        // Waiting creators get no answer; their queued senders go with the record.
        state_.shared_servers.erase(it);
    }
    relay_log()->info("Shared server '{}' ({}) from {} unregistered; dropped {} terminal session(s)", name,
                      id, peer_ip, dropped);
    if (!pairings.empty()) {
        std::shared_ptr<RelayUdpAllocator> allocator;
        {
            std::lock_guard lock(mutex_);
            allocator = udp_allocator_;
        }
        if (allocator)
            for (const auto& pairing : pairings)
                allocator->release(pairing);
    }
    {
        // Its sessions' waits for a proxy end with it.
        std::lock_guard lock(waiters_mutex_);
        std::erase_if(reverse_proxy_waiters_, [&](const auto& entry) { return entry.first.first == id; });
    }
    co_await broadcast_session_list();
    co_await broadcast_terminal_profile_list();
    co_await broadcast_relay_server_list();
}

std::optional<Viewer> RelayManager::take_window_answer(const std::string& server_id) {
    std::lock_guard lock(mutex_);
    auto it = state_.shared_servers.find(server_id);
    if (it == state_.shared_servers.end() || it->second.windows.empty()) return std::nullopt;
    auto& window = it->second.windows.front();
    if (!window.creator || window.answered) return std::nullopt;
    window.answered = true;
    return window.creator;
}

Async<void> RelayManager::handle_shared_server_message(const std::string& server_id, Message message) {
    auto log = relay_log();
    switch (message.kind()) {
        case proto::MessageKind::ServerInfo: {
            auto& info = message.get<proto::ServerInfo>();
            {
                std::lock_guard lock(mutex_);
                auto it = state_.shared_servers.find(server_id);
                if (it == state_.shared_servers.end()) co_return;
                it->second.server_info = info.info;
            }
            info.server_id = server_id;
            send_to_clients(message);
            co_return;
        }
        case proto::MessageKind::SessionCreated: {
            {
                std::lock_guard lock(mutex_);
                auto it = state_.shared_servers.find(server_id);
                if (it == state_.shared_servers.end()) co_return;
                const auto& id = message.get<proto::SessionCreated>().session_id;
                if (!it->second.sessions.contains(id)) {
                    state_.remote_sessions[id] = server_id;
                    it->second.announced_sessions.insert(id);
                }
            }
            auto requester = take_window_answer(server_id);
            log->info("Shared server {} created terminal session {} (requester_waiting={})", server_id,
                      message.get<proto::SessionCreated>().session_id.to_string(), requester.has_value());
            if (requester) (void)requester->send(std::move(message));
            co_return;
        }
        case proto::MessageKind::Error: {
            // The requester has its answer; the other clients learn of the failure.
            auto requester = take_window_answer(server_id);
            if (requester) (void)requester->send(message);
            send_to_clients(std::move(message), requester ? requester->channel_id() : nullptr);
            co_return;
        }
        case proto::MessageKind::Pong: {
            std::lock_guard lock(mutex_);
            auto it = state_.shared_servers.find(server_id);
            if (it != state_.shared_servers.end() && !it->second.windows.empty())
                it->second.windows.pop_front();
            co_return;
        }
        case proto::MessageKind::Ping:
            co_return;
        case proto::MessageKind::SessionList: {
            auto& list = message.get<proto::SessionList>();
            std::size_t count = 0;
            {
                std::lock_guard lock(mutex_);
                auto it = state_.shared_servers.find(server_id);
                if (it == state_.shared_servers.end()) co_return;
                auto& server = it->second;
                for (const auto& [id, info] : server.sessions)
                    state_.remote_sessions.erase(id);
                std::map<core::SessionId, core::SessionInfo> sessions;
                for (auto& info : list.sessions) {
                    info.server_id = server.id;
                    info.server_name = server.name;
                    state_.remote_sessions[info.id] = server.id;
                    const auto id = info.id;
                    sessions.insert_or_assign(id, std::move(info));
                }
                // Announced sessions stay routed until a list carries them (or their server goes).
                std::erase_if(server.announced_sessions,
                              [&](const auto& id) { return sessions.contains(id); });
                server.sessions = std::move(sessions);
                count = server.sessions.size();
            }
            log->trace("Shared server {} synchronized {} terminal session(s)", server_id, count);
            spawn_shared_metadata_broadcast();
            co_return;
        }
        case proto::MessageKind::TabGroupList: {
            auto& list = message.get<proto::TabGroupList>();
            {
                std::lock_guard lock(mutex_);
                auto it = state_.shared_servers.find(server_id);
                if (it == state_.shared_servers.end()) co_return;
                for (auto& group : list.groups)
                    group.server_id = server_id;
                it->second.tab_groups = std::move(list.groups);
            }
            common::async::spawn(executor_, [self = shared_from_this()]() -> Async<void> {
                auto groups = co_await self->list_tab_groups();
                self->send_to_clients(proto::TabGroupList{std::move(groups)});
            });
            co_return;
        }
        case proto::MessageKind::TabInfoList: {
            auto& list = message.get<proto::TabInfoList>();
            {
                std::lock_guard lock(mutex_);
                auto it = state_.shared_servers.find(server_id);
                if (it == state_.shared_servers.end()) co_return;
                it->second.tab_layouts.clear();
                for (auto& tab : list.tabs)
                    it->second.tab_layouts.insert_or_assign(tab.tab_id, std::move(tab.layout));
            }
            log->trace("Shared server {} synchronized {} terminal tab descriptor(s)", server_id,
                       list.tabs.size());
            spawn_shared_metadata_broadcast();
            co_return;
        }
        case proto::MessageKind::TerminalProfileList: {
            auto& list = message.get<proto::TerminalProfileList>();
            {
                std::lock_guard lock(mutex_);
                auto it = state_.shared_servers.find(server_id);
                if (it == state_.shared_servers.end()) co_return;
                for (auto& profile : list.profiles) {
                    profile.server_id = server_id;
                    profile.server_name = it->second.name;
                }
                it->second.profiles = std::move(list.profiles);
            }
            common::async::spawn(executor_, [self = shared_from_this()]() -> Async<void> {
                co_await self->broadcast_terminal_profile_list();
            });
            co_return;
        }
        case proto::MessageKind::RecentProjectDirectoryList:
        case proto::MessageKind::KnownAppList:
        case proto::MessageKind::TerminalCommandHistoryList: {
            {
                std::lock_guard lock(mutex_);
                auto it = state_.shared_servers.find(server_id);
                if (it == state_.shared_servers.end()) co_return;
                if (auto* dirs = message.get_if<proto::RecentProjectDirectoryList>()) {
                    it->second.recent_directories = dirs->directories;
                    dirs->server_id = server_id;
                } else if (auto* apps = message.get_if<proto::KnownAppList>()) {
                    it->second.known_apps = apps->apps;
                    apps->server_id = server_id;
                } else if (auto* commands = message.get_if<proto::TerminalCommandHistoryList>()) {
                    it->second.command_history = commands->commands;
                    commands->server_id = server_id;
                }
            }
            send_to_clients(message);
            co_return;
        }
        case proto::MessageKind::AiConversationList:
        case proto::MessageKind::AiConversationMessagesUpdate:
        case proto::MessageKind::StartStaticHttpServerResult:
        case proto::MessageKind::TerminalAttentionRequired:
        case proto::MessageKind::TerminalAttentionResolved:
        case proto::MessageKind::TerminalTaskCompleted:
            send_to_clients(message);
            co_return;
        case proto::MessageKind::SessionClosed:
            send_to_clients(message);
            spawn_shared_metadata_broadcast();
            co_return;
        case proto::MessageKind::RelayAllocateUdpPairing:
            co_await handle_udp_pairing_request(server_id, std::move(message));
            co_return;
        case proto::MessageKind::RelayReleaseUdpPairing: {
            const auto& pairing = message.get<proto::RelayReleaseUdpPairing>().pairing;
            std::shared_ptr<RelayUdpAllocator> allocator;
            {
                std::lock_guard lock(mutex_);
                allocator = udp_allocator_;
            }
            if (allocator) allocator->release(pairing);
            std::lock_guard lock(mutex_);
            if (auto it = state_.shared_servers.find(server_id); it != state_.shared_servers.end())
                it->second.udp_pairings.erase(pairing);
            co_return;
        }
        case proto::MessageKind::RelayScreenTokenResponse: {
            auto& response = message.get<proto::RelayScreenTokenResponse>();
            log->info("RelayScreenTokenResponse request_id={}: screen_udp_port={}, error={}",
                      response.request_id, response.screen_udp_port,
                      response.error ? fmt::format("Some(\"{}\")", *response.error) : std::string("None"));
            std::optional<common::async::UnboundedSender<ScreenTokenResult>> waiter;
            {
                std::lock_guard lock(screen_mutex_);
                auto it = pending_screen_tokens_.find(response.request_id);
                if (it == pending_screen_tokens_.end()) co_return;
                waiter = std::move(it->second);
                pending_screen_tokens_.erase(it);
            }
            if (response.error)
                (void)waiter->send(std::move(*response.error));
            else
                (void)waiter->send(ScreenToken{std::move(response.token), response.screen_udp_port});
            co_return;
        }
        case proto::MessageKind::RelayScreenSourcesResponse: {
            auto& response = message.get<proto::RelayScreenSourcesResponse>();
            log->info("RelayScreenSourcesResponse request_id={}: {} sources, error={}", response.request_id,
                      response.sources.size(),
                      response.error ? fmt::format("Some(\"{}\")", *response.error) : std::string("None"));
            std::optional<common::async::UnboundedSender<ScreenSourcesResult>> waiter;
            {
                std::lock_guard lock(screen_mutex_);
                auto it = pending_screen_sources_.find(response.request_id);
                if (it == pending_screen_sources_.end()) co_return;
                waiter = std::move(it->second);
                pending_screen_sources_.erase(it);
            }
            if (response.error)
                (void)waiter->send(std::move(*response.error));
            else
                (void)waiter->send(std::move(response.sources));
            co_return;
        }
        case proto::MessageKind::RequestSharedPortForward:
        case proto::MessageKind::ReverseProxyReady:
            co_await handle_shared_port_forward(server_id, std::move(message));
            co_return;
        case proto::MessageKind::PathContentList:
        case proto::MessageKind::FindFilesResult:
        case proto::MessageKind::SearchPathNamesResult:
        case proto::MessageKind::AiConversationMessages:
        case proto::MessageKind::GitChangedFilesList:
        case proto::MessageKind::GitLogList:
        case proto::MessageKind::GitDiffResult:
        case proto::MessageKind::GitBranchesResult:
        case proto::MessageKind::FileContent:
            // These answers travel through request tunnels, never on the link.
            log->warn("No pending requester for shared server {} response {}", server_id, message.msg_name());
            co_return;
        case proto::MessageKind::SessionBufferInfo:
        case proto::MessageKind::HistoryRawChunk:
        case proto::MessageKind::Output:
            log->warn("Ignoring unexpected shared server primary {} from {}", message.msg_name(), server_id);
            co_return;
        default:
            log->warn("Ignoring unexpected shared server message from {}: type={}", server_id,
                      message.msg_name());
            co_return;
    }
}

// ---- upstream link state ----

std::optional<RelayManager::TunnelRoute> RelayManager::tunnel_route_for_session(
    const core::SessionId& session) const {
    std::lock_guard lock(mutex_);
    const auto owner = state_.remote_sessions.find(session);
    if (owner == state_.remote_sessions.end()) return std::nullopt;
    const auto server = state_.shared_servers.find(owner->second);
    if (server == state_.shared_servers.end()) return std::nullopt;
    return TunnelRoute{server->first, server->second.endpoint, server->second.terminal_tunnel_key,
                       server->second.tunnel_pin};
}

std::optional<RelayManager::TunnelRoute> RelayManager::tunnel_route_for_server(
    const std::string& server_id) const {
    std::lock_guard lock(mutex_);
    const auto server = state_.shared_servers.find(server_id);
    if (server == state_.shared_servers.end()) return std::nullopt;
    return TunnelRoute{server->first, server->second.endpoint, server->second.terminal_tunnel_key,
                       server->second.tunnel_pin};
}

std::optional<RelayManager::TunnelRoute> RelayManager::relayed_forward_route(const std::string& server_id,
                                                                             const std::string& peer_ip,
                                                                             std::uint16_t proxy_port) const {
    std::lock_guard lock(mutex_);
    const auto server = state_.shared_servers.find(server_id);
    if (server == state_.shared_servers.end() || server->second.peer_ip != peer_ip ||
        !server->second.forwarded_proxy_ports.contains(proxy_port))
        return std::nullopt;
    return TunnelRoute{server->first, server->second.endpoint, server->second.terminal_tunnel_key,
                       server->second.tunnel_pin};
}

void RelayManager::pin_tunnel_key(const std::string& server_id, const std::string& tunnel_key,
                                  std::string server_key) {
    std::lock_guard lock(mutex_);
    const auto server = state_.shared_servers.find(server_id);
    // The tunnel key tells one registration from a later one under the same id.
    if (server == state_.shared_servers.end() || server->second.terminal_tunnel_key != tunnel_key ||
        server->second.tunnel_pin)
        return;
    server->second.tunnel_pin = std::move(server_key);
}

namespace {

template <class Check>
bool consume_capability(std::mutex& mutex, RelayState& state, const std::string& capability,
                        std::uint64_t now, Check check) {
    std::optional<std::string> key;
    {
        std::lock_guard lock(mutex);
        key = state.upstream_tunnel_key;
    }
    if (!key) return false;
    const auto t = check(*key);
    if (!t) return false;
    std::lock_guard lock(mutex);
    // The key may have changed meanwhile: a capability of the old one must not enter the new table.
    if (state.upstream_tunnel_key != key) return false;
    return record_capability_use(state.consumed_capabilities, capability, *t, now);
}

}  // namespace

bool RelayManager::consume_terminal_capability(const std::string& capability, const core::SessionId& session,
                                               std::uint64_t now) {
    return consume_capability(mutex_, state_, capability, now, [&](const std::string& key) {
        return check_terminal_capability(capability, session, key, now);
    });
}

bool RelayManager::consume_request_capability(const std::string& capability, const std::string& server_id,
                                              std::uint64_t now) {
    return consume_capability(mutex_, state_, capability, now, [&](const std::string& key) {
        return check_request_capability(capability, server_id, key, now);
    });
}

void RelayManager::set_upstream_link(std::string tunnel_key, std::string host, Viewer sender) {
    std::lock_guard lock(mutex_);
    state_.upstream_tunnel_key = std::move(tunnel_key);
    // A new key makes every capability consumed under the old one meaningless.
    state_.consumed_capabilities.clear();
    state_.upstream_host = std::move(host);
    state_.upstream_sender = std::move(sender);
}

void RelayManager::clear_upstream_link() {
    std::lock_guard lock(mutex_);
    state_.upstream_sender.reset();
    state_.upstream_host.reset();
}

std::optional<Viewer> RelayManager::upstream_sender() const {
    std::lock_guard lock(mutex_);
    return state_.upstream_sender;
}

std::optional<std::string> RelayManager::upstream_host() const {
    std::lock_guard lock(mutex_);
    return state_.upstream_host;
}

std::optional<std::string> RelayManager::upstream_tunnel_key() const {
    std::lock_guard lock(mutex_);
    return state_.upstream_tunnel_key;
}

RelayState RelayManager::state_copy() const {
    std::lock_guard lock(mutex_);
    return state_;
}

// ---- shared port forwards ----

Async<std::variant<std::uint16_t, std::string>> RelayManager::request_shared_port_forward_and_wait(
    core::SessionId session, std::uint16_t target_port, std::optional<std::string> auth_token) {
    auto upstream = upstream_sender();
    if (!upstream) co_return std::string("no upstream relay connection");
    auto channel = common::async::make_unbounded_channel<PortForwardResult>();
    auto rx = std::move(channel.second);
    const void* channel_id = channel.first.channel_id();
    const auto key = std::make_pair(session, target_port);
    {
        // Only the table holds the sender: a dropped entry (an older waiter replaced) closes the channel.
        std::lock_guard lock(pending_mutex_);
        pending_port_forwards_.insert_or_assign(key, std::move(channel.first));
    }
    auto remove_entry = [&] {
        std::lock_guard lock(pending_mutex_);
        auto it = pending_port_forwards_.find(key);
        if (it != pending_port_forwards_.end() && it->second.channel_id() == channel_id)
            pending_port_forwards_.erase(it);
    };
    Message request = proto::RequestSharedPortForward{session, target_port, std::move(auth_token)};
    if (!upstream->send(std::move(request))) {
        remove_entry();
        co_return std::string("upstream relay connection closed");
    }
    relay_log()->info(
        "Requested shared port forward for session {} target_port={}, waiting for relay response",
        session.to_string(), target_port);
    auto reply = co_await common::async::with_deadline(common::async::Clock::now() + std::chrono::seconds(10),
                                                       rx.receive());
    if (!reply) {
        remove_entry();
        co_return std::string("timed out waiting for shared port forward response");
    }
    if (!*reply) {
        remove_entry();
        co_return std::string("relay connection closed while waiting for port forward response");
    }
    co_return std::move(**reply);
}

void RelayManager::complete_shared_port_forward(core::SessionId session, std::uint16_t target_port,
                                                std::variant<std::uint16_t, std::string> result) {
    std::optional<common::async::UnboundedSender<PortForwardResult>> waiter;
    {
        std::lock_guard lock(pending_mutex_);
        auto it = pending_port_forwards_.find({session, target_port});
        if (it != pending_port_forwards_.end()) {
            waiter = std::move(it->second);
            pending_port_forwards_.erase(it);
        }
    }
    if (!waiter) {
        relay_log()->warn("Received SharedPortForwardReady for unknown session {} target_port {}",
                          session.to_string(), target_port);
        return;
    }
    (void)waiter->send(std::move(result));
}

// ---- UDP pairings and screens of shared servers ----

std::shared_ptr<RelayUdpAllocator> RelayManager::udp_allocator() {
    {
        std::lock_guard lock(mutex_);
        if (udp_allocator_) return udp_allocator_;
    }
    RelayUdpAllocator::Options options;
    if (config_) {
        const auto config = config_->current();
        options.port_start = config.server.relay_udp_port_start;
        options.port_end = config.server.relay_udp_port_end;
    }
    std::lock_guard lock(mutex_);
    if (!udp_allocator_) udp_allocator_ = std::make_shared<RelayUdpAllocator>(executor_, options);
    return udp_allocator_;
}

Async<void> RelayManager::handle_udp_pairing_request(const std::string& server_id, Message message) {
    const auto request = message.get<proto::RelayAllocateUdpPairing>();
    std::optional<std::string> peer_ip;
    std::optional<Viewer> sender;
    {
        std::lock_guard lock(mutex_);
        if (auto it = state_.shared_servers.find(server_id); it != state_.shared_servers.end()) {
            peer_ip = it->second.peer_ip;
            sender = it->second.sender;
        }
    }
    if (!peer_ip) {
        relay_log()->warn("RelayAllocateUdpPairing from unknown shared server {}", server_id);
        co_return;
    }
    // The shared server is the only party the hub knows here: only its address may pin the pairing, and
    // the port is a random one, so that nobody who guesses it and sends first takes the pairing over.
    auto allocated = udp_allocator()->allocate(*peer_ip, request.target_port, *peer_ip);
    if (!allocated) {
        (void)sender->send(proto::RelayUdpPairingAllocated{request.request_id, std::string(), std::string(),
                                                           0, std::move(allocated.error())});
        co_return;
    }
    bool registered = false;
    {
        std::lock_guard lock(mutex_);
        if (auto it = state_.shared_servers.find(server_id); it != state_.shared_servers.end()) {
            it->second.udp_pairings.insert(allocated->pairing);
            registered = true;
        }
    }
    if (!registered) {
        // The link closed meanwhile: nobody would release it.
        udp_allocator()->release(allocated->pairing);
        co_return;
    }
    relay_log()->info("Allocated relay UDP pairing {} on port {} for shared server {} (target_port={})",
                      allocated->pairing, allocated->port, server_id, request.target_port);
    (void)sender->send(proto::RelayUdpPairingAllocated{request.request_id, allocated->pairing, std::string(),
                                                       allocated->port, std::nullopt});
}

void RelayManager::revoke_screen_token(const std::string& server_id, const std::string& token) {
    std::optional<Viewer> sender;
    {
        std::lock_guard lock(mutex_);
        if (auto it = state_.shared_servers.find(server_id); it != state_.shared_servers.end())
            sender = it->second.sender;
    }
    if (sender) (void)sender->send(proto::RelayScreenTokenRevoke{token});
}

namespace {

// The ids of the registered servers as a list: ["a", "b"].
std::string known_servers(const RelayState& state) {
    std::string out = "[";
    for (const auto& [id, server] : state.shared_servers) {
        if (out.size() > 1) out += ", ";
        out += fmt::format("\"{}\"", id);
    }
    return out + "]";
}

// Sends `request` to a shared server and waits for the answer that its response handler puts into
// `table` under `id`. The table holds the only sender: an entry dropped unanswered closes the wait.
template <class Value>
Async<expected<Value, std::string>> ask_shared_server(
    std::mutex& mutex,
    std::map<std::uint64_t, common::async::UnboundedSender<std::variant<Value, std::string>>>& table,
    std::uint64_t id, Viewer sender, Message request, common::async::Clock::duration timeout,
    std::string timed_out) {
    auto channel = common::async::make_unbounded_channel<std::variant<Value, std::string>>();
    auto rx = std::move(channel.second);
    {
        std::lock_guard lock(mutex);
        table.insert_or_assign(id, std::move(channel.first));
    }
    auto remove = [&] {
        std::lock_guard lock(mutex);
        table.erase(id);
    };
    if (!sender.send(std::move(request))) {
        remove();
        co_return unexpected(std::string("shared server connection closed"));
    }
    auto reply = co_await common::async::with_deadline(common::async::Clock::now() + timeout, rx.receive());
    if (!reply) {
        remove();
        co_return unexpected(std::move(timed_out));
    }
    if (!*reply) {
        remove();
        co_return unexpected(std::string("shared server connection closed"));
    }
    auto answer = std::move(**reply);
    if (auto* error = std::get_if<std::string>(&answer)) co_return unexpected(std::move(*error));
    co_return std::move(std::get<0>(answer));
}

}  // namespace

Async<expected<RelayManager::ScreenToken, std::string>> RelayManager::request_screen_token(
    std::string server_id, std::string source, std::string client_label) {
    std::optional<Viewer> sender;
    std::string peer_ip, known;
    {
        std::lock_guard lock(mutex_);
        known = known_servers(state_);
        if (auto it = state_.shared_servers.find(server_id); it != state_.shared_servers.end()) {
            sender = it->second.sender;
            peer_ip = it->second.peer_ip;
        }
    }
    if (!sender) {
        relay_log()->info("request_screen_token: unknown shared server {}, known servers: {}", server_id,
                          known);
        co_return unexpected(fmt::format("unknown shared server {}", server_id));
    }
    relay_log()->info("request_screen_token: found shared server {} (peer_ip={}), known servers: {}",
                      server_id, peer_ip, known);
    const auto id = next_request_id_.fetch_add(1);
    relay_log()->info(
        "request_screen_token: sending RelayScreenTokenRequest request_id={} to shared server {}", id,
        server_id);
    Message request = proto::RelayScreenTokenRequest{id, std::move(source), std::move(client_label)};
    co_return co_await ask_shared_server<ScreenToken>(
        screen_mutex_, pending_screen_tokens_, id, std::move(*sender), std::move(request),
        screen_request_timeout_, "timed out waiting for screen token from shared server");
}

Async<expected<std::vector<core::ScreenSourceInfo>, std::string>> RelayManager::request_screen_sources(
    std::string server_id) {
    std::optional<Viewer> sender;
    std::string peer_ip, known;
    {
        std::lock_guard lock(mutex_);
        known = known_servers(state_);
        if (auto it = state_.shared_servers.find(server_id); it != state_.shared_servers.end()) {
            sender = it->second.sender;
            peer_ip = it->second.peer_ip;
        }
    }
    if (!sender) {
        relay_log()->info("request_screen_sources: unknown shared server {}, known servers: {}", server_id,
                          known);
        co_return unexpected(fmt::format("unknown shared server {}", server_id));
    }
    relay_log()->info("request_screen_sources: found shared server {} (peer_ip={}), known servers: {}",
                      server_id, peer_ip, known);
    const auto id = next_request_id_.fetch_add(1);
    Message request = proto::RelayScreenSourcesRequest{id};
    co_return co_await ask_shared_server<std::vector<core::ScreenSourceInfo>>(
        screen_mutex_, pending_screen_sources_, id, std::move(*sender), std::move(request),
        screen_request_timeout_, "timed out waiting for screen sources from shared server");
}

std::size_t RelayManager::pending_screen_request_count() const {
    std::lock_guard lock(screen_mutex_);
    return pending_screen_tokens_.size() + pending_screen_sources_.size();
}

std::size_t RelayManager::reverse_proxy_waiter_count() const {
    std::lock_guard lock(waiters_mutex_);
    std::size_t count = 0;
    for (const auto& [key, queue] : reverse_proxy_waiters_)
        count += queue.size();
    return count;
}

// ---- static ports of shared servers ----

namespace {

// Sessions that may wait at once for the proxy of one port of one server; a peer that asks and never
// answers cannot grow the queue without bound.
constexpr std::size_t kMaxReverseProxyWaiters = 64;

}  // namespace

Async<void> RelayManager::handle_shared_port_forward(const std::string& server_id, Message message) {
    auto log = relay_log();
    std::optional<Viewer> sender;
    {
        std::lock_guard lock(mutex_);
        if (auto it = state_.shared_servers.find(server_id); it != state_.shared_servers.end()) {
            sender = it->second.sender;
            if (const auto* ready = message.get_if<proto::ReverseProxyReady>(); ready && !ready->error)
                it->second.forwarded_proxy_ports.insert(ready->proxy_port);
        }
    }
    if (const auto* request = message.get_if<proto::RequestSharedPortForward>()) {
        if (!sender) {
            log->warn("Cannot forward static port {} for unknown shared server {}", request->target_port,
                      server_id);
            co_return;
        }
        const auto key = std::make_pair(server_id, request->target_port);
        {
            std::lock_guard lock(waiters_mutex_);
            auto& queue = reverse_proxy_waiters_[key];
            if (queue.size() >= kMaxReverseProxyWaiters) {
                log->warn("Dropping the oldest waiter for static port {} of shared server {}: {} are waiting",
                          request->target_port, server_id, queue.size());
                queue.pop_front();
            }
            queue.push_back(request->session_id);
        }
        if (sender->send(proto::RequestReverseProxy{request->target_port, std::nullopt, std::nullopt})) {
            log->info("Requested shared server {} to forward static port {} for session {}", server_id,
                      request->target_port, request->session_id.to_string());
            co_return;
        }
        std::lock_guard lock(waiters_mutex_);
        if (auto it = reverse_proxy_waiters_.find(key); it != reverse_proxy_waiters_.end()) {
            auto& queue = it->second;
            if (auto at = std::find(queue.rbegin(), queue.rend(), request->session_id); at != queue.rend())
                queue.erase(std::next(at).base());
            if (queue.empty()) reverse_proxy_waiters_.erase(it);
        }
        co_return;
    }

    const auto& ready = message.get<proto::ReverseProxyReady>();
    std::optional<core::SessionId> session;
    {
        std::lock_guard lock(waiters_mutex_);
        if (auto it = reverse_proxy_waiters_.find({server_id, ready.target_port});
            it != reverse_proxy_waiters_.end()) {
            session = it->second.front();
            it->second.pop_front();
            if (it->second.empty()) reverse_proxy_waiters_.erase(it);
        }
    }
    if (!session) {
        log->warn("Received shared reverse proxy response for unknown server {} target port {}", server_id,
                  ready.target_port);
        co_return;
    }
    std::variant<std::uint16_t, std::string> result = std::string();
    if (ready.error) {
        result = *ready.error;
    } else if (auto peer_ip = shared_server_peer_ip(server_id); !peer_ip) {
        result = fmt::format("Shared server {} is not registered", server_id);
    } else if (auto forwards = port_forwards(); !forwards) {
        result = std::string("Port forwarding is not available on this server");
    } else {
        common::PeerAddress address{*peer_ip, ready.proxy_port, peer_ip->find(':') != std::string::npos};
        auto origination = relayed_origination_tls(weak_from_this(), server_id, *peer_ip, ready.proxy_port);
        if (!origination) {
            result = origination.error();
        } else {
            auto forward =
                co_await forwards->ensure_relayed_forward(std::move(address), std::move(*origination));
            if (forward)
                result = forward->proxy_port;
            else
                result = forward.error().to_string();
        }
    }
    proto::SharedPortForwardReady answer{*session, ready.target_port, 0, std::nullopt};
    if (auto* error = std::get_if<std::string>(&result)) {
        log->warn("Failed to create relay port forward for session {}: {}", session->to_string(), *error);
        answer.error = std::move(*error);
    } else {
        answer.relay_port = std::get<std::uint16_t>(result);
        log->info("Created relay port forward for session {}: shared_target={}:{} relay_port={}",
                  session->to_string(), *shared_server_peer_ip(server_id), ready.proxy_port,
                  answer.relay_port);
    }
    if (sender) (void)sender->send(std::move(answer));
}

}  // namespace quarn::server::relay
