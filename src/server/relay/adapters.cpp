// The relay manager as client connections (RelayFeature) and start-up (RelayService) see it.

#include <fmt/format.h>

#include "common/async/task.hpp"
#include "core/protocol/messages.hpp"
#include "server/connection/services.hpp"
#include "server/relay/capability.hpp"
#include "server/relay/manager.hpp"
#include "server/relay/tunnel.hpp"
#include "server/relay/udp_pairing.hpp"
#include "server/relay/upstream.hpp"
#include "server/runtime/services.hpp"
#include "server/session/session_manager.hpp"

namespace quarn::server::relay {

namespace {

namespace proto = core::protocol;

// "1.2.3.4:5" -> "1.2.3.4", "[::1]:5" -> "::1"; anything else as it is.
std::string ip_of_peer_text(const std::string& text) {
    if (!text.empty() && text.front() == '[') {
        const auto end = text.find(']');
        return end == std::string::npos ? text : text.substr(1, end - 1);
    }
    const auto colon = text.find(':');
    if (colon != std::string::npos && text.find(':', colon + 1) == std::string::npos)
        return text.substr(0, colon);
    return text;
}

class Feature final : public connection::RelayFeature {
public:
    explicit Feature(std::shared_ptr<RelayManager> relay) : relay_(std::move(relay)) {}

    Async<void> register_client(connection::Outbound client) override {
        relay_->register_client(client);
        // What the shared servers last said about themselves.
        for (const auto& [id, server] : relay_->state_copy().shared_servers)
            if (server.server_info) (void)client.send(proto::ServerInfo{id, *server.server_info});
        co_return;
    }
    Async<void> unregister_client(connection::Outbound client) override {
        relay_->unregister_client(client);
        co_return;
    }
    Async<std::vector<core::TerminalProfile>> list_terminal_profiles() override {
        co_return co_await relay_->list_terminal_profiles();
    }
    Async<std::vector<core::RelayServerInfo>> relay_server_list() override {
        co_return relay_->relay_server_list();
    }
    Async<expected<std::vector<core::SessionInfo>, std::string>> list_sessions() override {
        auto sessions = co_await relay_->list_sessions();
        if (!sessions) co_return unexpected(sessions.error().message());
        co_return std::move(*sessions);
    }
    Async<expected<std::vector<core::TabGroup>, std::string>> list_tab_groups() override {
        co_return co_await relay_->list_tab_groups();
    }
    Async<std::vector<core::TabInfo>> list_all_tab_infos() override {
        co_return co_await relay_->list_all_tab_infos();
    }
    Async<std::vector<SharedServerLists>> shared_server_lists() override {
        std::vector<SharedServerLists> lists;
        for (auto& [id, server] : relay_->state_copy().shared_servers)
            lists.push_back({id, std::move(server.recent_directories), std::move(server.command_history),
                             std::move(server.known_apps)});
        co_return lists;
    }
    Async<void> broadcast_session_list() override { co_await relay_->broadcast_session_list(); }
    Async<void> broadcast_relay_server_list() override { co_await relay_->broadcast_relay_server_list(); }
    Async<void> register_shared_server(SharedServerRegistration registration) override {
        relay_->register_shared_server(
            {std::move(registration.id), std::move(registration.name), std::move(registration.tunnel_key),
             ip_of_peer_text(registration.peer_addr), std::move(registration.terminal_endpoint),
             std::move(registration.sender)});
        co_return;
    }
    Async<void> unregister_shared_server(std::string id, std::string peer_ip) override {
        co_await relay_->unregister_shared_server(id, peer_ip);
    }
    Async<connection::Status> handle_shared_server_message(std::string server_id,
                                                           core::protocol::Message message) override {
        co_await relay_->handle_shared_server_message(server_id, std::move(message));
        co_return connection::Status{};
    }
    Async<std::optional<std::string>> remote_server_for_session(core::SessionId session) override {
        co_return co_await relay_->remote_server_for_session(session);
    }
    Async<expected<void, std::string>> forward_to_shared_server(std::string server_id,
                                                                core::protocol::Message message) override {
        auto forwarded =
            co_await relay_->forward_to_shared_server(server_id, std::move(message), std::nullopt);
        using Forwarded = session::RelayManager::Forwarded;
        if (forwarded == Forwarded::Unknown)
            co_return unexpected(fmt::format("unknown shared server {}", server_id));
        if (forwarded == Forwarded::Closed)
            co_return unexpected(std::string("shared server connection closed"));
        co_return expected<void, std::string>{};
    }
    Async<bool> is_shared_server() override { co_return relay_->upstream_sender().has_value(); }
    Async<std::variant<std::uint16_t, std::string>> request_shared_port_forward_and_wait(
        core::SessionId session, std::uint16_t target_port) override {
        co_return co_await relay_->request_shared_port_forward_and_wait(session, target_port, std::nullopt);
    }
    // The pairings a shared server asks its hub for are not kept on this side yet.
    Async<void> release_upstream_udp_pairings(std::string) override { co_return; }
    Async<expected<RelayedScreenToken, std::string>> request_screen_token(std::string server_id,
                                                                          std::string source,
                                                                          std::string client_label) override {
        auto token = co_await relay_->request_screen_token(std::move(server_id), std::move(source),
                                                           std::move(client_label));
        if (!token) co_return unexpected(std::move(token.error()));
        co_return RelayedScreenToken{std::move(token->token), token->screen_udp_port};
    }
    Async<expected<std::vector<core::ScreenSourceInfo>, std::string>> request_screen_sources(
        std::string server_id) override {
        co_return co_await relay_->request_screen_sources(std::move(server_id));
    }
    Async<expected<RelayedScreenPairing, std::string>> allocate_screen_pairing(
        std::string server_id, std::uint16_t screen_udp_port, std::string client_ip) override {
        auto peer_ip = relay_->shared_server_peer_ip(server_id);
        if (!peer_ip) co_return unexpected(fmt::format("unknown shared server {}", server_id));
        auto pairing = relay_->udp_allocator()->allocate(*peer_ip, screen_udp_port, std::move(client_ip));
        if (!pairing) co_return unexpected(std::move(pairing.error()));
        co_return RelayedScreenPairing{std::move(pairing->pairing), pairing->port};
    }
    Async<void> end_relayed_screen_stream(std::string server_id, std::string token,
                                          std::string pairing) override {
        relay_->revoke_screen_token(server_id, token);
        relay_->udp_allocator()->release(pairing);
        co_return;
    }
    Async<bool> consume_terminal_capability(std::string capability, core::SessionId session) override {
        co_return relay_->consume_terminal_capability(capability, session, unix_time_secs());
    }
    Async<bool> consume_request_capability(std::string capability, std::string server_id) override {
        co_return relay_->consume_request_capability(capability, server_id, unix_time_secs());
    }
    Async<bool> is_remote_session(core::SessionId session) override {
        co_return co_await relay_->is_remote_session(session);
    }
    Async<TunnelResult> proxy_remote_terminal(connection::WebSocket& client, core::protocol::Message hello,
                                              common::async::WatchReceiver<bool> primary_alive) override {
        co_return co_await relay::proxy_remote_terminal(relay_, client, std::move(hello),
                                                        std::move(primary_alive));
    }
    Async<TunnelResult> proxy_remote_request(connection::WebSocket& client, core::protocol::Message hello,
                                             common::async::WatchReceiver<bool> primary_alive) override {
        co_return co_await relay::proxy_remote_request(relay_, client, std::move(hello),
                                                       std::move(primary_alive));
    }

private:
    std::shared_ptr<RelayManager> relay_;
};

class Service final : public runtime::RelayService {
public:
    explicit Service(std::shared_ptr<RelayManager> relay) : relay_(std::move(relay)) {}

    Async<void> broadcast_client_message(core::protocol::Message message) override {
        co_await relay_->broadcast_message(std::move(message));
    }
    Async<std::vector<core::TerminalProfile>> list_terminal_profiles() override {
        co_return co_await relay_->list_terminal_profiles();
    }
    Async<void> broadcast_session_list() override { co_await relay_->broadcast_session_list(); }
    void bump_session_list_counter() override { relay_->bump_local_state(); }
    Async<void> run_upstream_connector() override { co_await relay::run_upstream_connector(relay_); }

private:
    std::shared_ptr<RelayManager> relay_;
};

}  // namespace

std::shared_ptr<connection::RelayFeature> RelayManager::feature() {
    return std::make_shared<Feature>(shared_from_this());
}

std::shared_ptr<runtime::RelayService> RelayManager::service() {
    return std::make_shared<Service>(shared_from_this());
}

}  // namespace quarn::server::relay
