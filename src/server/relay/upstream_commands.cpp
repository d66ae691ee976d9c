#include "server/relay/upstream_commands.hpp"

#include <boost/asio/this_coro.hpp>

#include "common/async/task.hpp"
#include "core/protocol/messages.hpp"
#include "screen_ctl/token.hpp"
#include "server/config/store.hpp"
#include "server/features/folder_hosting.hpp"
#include "server/features/sessions.hpp"
#include "server/relay/log.hpp"
#include "server/relay/manager.hpp"
#include "server/runtime/services.hpp"
#include "server/screen/supervisor.hpp"
#include "server/session/session_manager.hpp"

namespace quarn::server::relay {

namespace proto = core::protocol;
using core::protocol::Message;

namespace {

LinkStatus send(UpstreamSender& out, Message message, std::string_view failure) {
    if (!out.send(std::move(message))) return unexpected(std::string(failure));
    return {};
}

// A session result: nothing on success, an Error to the hub on failure.
template <class T>
LinkStatus report(UpstreamSender& out, const session::Result<T>& result) {
    if (result) return {};
    return send_upstream_session_error(out, result.error());
}

Async<void> remove_watches(const std::shared_ptr<session::SessionManager>& sessions,
                           const std::vector<core::SessionId>& ids) {
    if (auto watcher = co_await sessions->fs_watcher_manager())
        for (const auto& id : ids)
            co_await watcher->remove_session(id);
}

LinkStatus send_created(UpstreamSender& out, const session::Result<core::SessionId>& created) {
    if (!created) return send_upstream_session_error(out, created.error());
    return send(out, proto::SessionCreated{*created}, "Failed to send remote session created event");
}

// Hosts a folder of one of this server's sessions for a client of the hub; the answer goes up the link
// and the hub passes it to its clients.
Async<void> host_for_hub(std::shared_ptr<RelayManager> relay, proto::StartStaticHttpServer request,
                         UpstreamSender out) {
    features::FolderHostingRoutes routes;
    routes.hosting = relay->static_hosting();
    routes.through_hub = [relay](core::SessionId session, std::uint16_t port) {
        return relay->request_shared_port_forward_and_wait(session, port, std::nullopt);
    };
    if (auto forwards = relay->port_forwards())
        routes.proxy =
            [forwards](
                std::uint16_t port) -> Async<expected<features::FolderHostingRoutes::Proxy, std::string>> {
            auto forward = co_await forwards->ensure_forward(port);
            if (!forward) co_return unexpected(forward.error().to_string());
            co_return features::FolderHostingRoutes::Proxy{forward->proxy_port, forward->reused_existing};
        };
    auto answer = co_await features::host_and_publish_folder(std::move(routes), std::move(request), true);
    if (!out.send(std::move(answer))) relay_log()->warn("Failed to send hosting result to upstream relay");
}

// What a shared server without a screen server answers its hub's screen requests.
constexpr std::string_view kNoScreenServer = "screen server is not available on this server";

// Grants a client of the hub a token for one of this server's screens; the answer goes up the link.
Async<void> grant_screen_token(std::shared_ptr<screen::ScreenServerSupervisor> supervisor,
                               proto::RelayScreenTokenRequest request, UpstreamSender out) {
    std::string source = request.source;
    auto grant =
        co_await supervisor->start_stream(std::move(source), std::move(request.client_label), std::nullopt);
    proto::RelayScreenTokenResponse response{request.request_id, std::string(), 0, std::nullopt};
    if (grant) {
        relay_log()->info("Screen token granted for source={}: udp_port={}", request.source, grant->udp_port);
        response.token = screen_ctl::token_to_hex(grant->token);
        response.screen_udp_port = grant->udp_port;
    } else {
        relay_log()->warn("Screen token request for source={} failed: {}", request.source, grant.error());
        response.error = std::move(grant.error());
    }
    if (!out.send(std::move(response))) relay_log()->warn("Failed to send screen token response");
}

Async<void> revoke_screen_token(std::shared_ptr<screen::ScreenServerSupervisor> supervisor,
                                screen_ctl::StreamToken token) {
    (void)co_await supervisor->stop_stream(token);
}

Async<void> send_screen_sources(std::shared_ptr<screen::ScreenServerSupervisor> supervisor,
                                std::uint64_t request_id, UpstreamSender out) {
    proto::RelayScreenSourcesResponse response{request_id, {}, std::nullopt};
    auto sources = co_await supervisor->list_sources();
    if (sources) {
        response.sources.reserve(sources->size());
        for (auto& entry : *sources)
            response.sources.push_back(screen::source_info(std::move(entry)));
    } else {
        response.error = std::move(sources.error());
    }
    if (!out.send(std::move(response))) relay_log()->warn("Failed to send screen sources response");
}

}  // namespace

LinkStatus send_upstream_session_error(UpstreamSender& out, const session::SessionError& error) {
    const auto code = error.kind == session::SessionError::Kind::SessionNotFound
                          ? core::ErrorCode::UnknownSession
                          : core::ErrorCode::ServerError;
    return send(out, proto::Error{code, error.message()}, "Failed to send upstream session error");
}

Async<LinkStatus> handle_upstream_command(std::shared_ptr<RelayManager> relay, UpstreamSender& out,
                                          Message message) {
    const auto& sessions = relay->sessions();
    auto log = relay_log();
    switch (message.kind()) {
        case proto::MessageKind::CreateSession: {
            auto args = features::create_session_args(std::move(message.get<proto::CreateSession>()));
            auto created = co_await sessions->create_session(std::move(args));
            co_return send_created(out, created);
        }
        case proto::MessageKind::SplitTerminal: {
            auto& request = message.get<proto::SplitTerminal>();
            auto created = co_await sessions->split_terminal(request.target_session_id, request.placement,
                                                             request.size, request.profile_id);
            co_return send_created(out, created);
        }
        case proto::MessageKind::ListSessions: {
            auto list = co_await sessions->list_sessions();
            if (!list) co_return unexpected(list.error().message());
            co_return send(out, proto::SessionList{std::move(*list)}, "Failed to send local session list");
        }
        case proto::MessageKind::ListTabGroups: {
            auto groups = co_await sessions->list_tab_groups();
            co_return send(out, proto::TabGroupList{std::move(groups)},
                           "Failed to send local terminal group list");
        }
        case proto::MessageKind::GetTabInfoList: {
            auto tabs = co_await sessions->list_tab_infos();
            co_return send(out, proto::TabInfoList{std::nullopt, std::move(tabs)},
                           "Failed to send local tab info list");
        }
        case proto::MessageKind::UpdateTerminalLayout: {
            auto& request = message.get<proto::UpdateTerminalLayout>();
            auto updated = co_await sessions->update_tab_layout(request.tab_id, std::move(request.layout));
            if (!updated) co_return send_upstream_session_error(out, updated.error());
            auto tabs = co_await sessions->list_tab_infos();
            co_return send(out, proto::TabInfoList{std::nullopt, std::move(tabs)},
                           "Failed to send local tab info list");
        }
        case proto::MessageKind::CreateTabGroup: {
            auto& request = message.get<proto::CreateTabGroup>();
            co_return report(out, co_await sessions->create_tab_group(std::move(request.name),
                                                                      request.initial_session_id));
        }
        case proto::MessageKind::DeleteTabGroup:
            co_return report(
                out, co_await sessions->delete_tab_group(message.get<proto::DeleteTabGroup>().group_id));
        case proto::MessageKind::RenameTabGroup: {
            auto& request = message.get<proto::RenameTabGroup>();
            co_return report(out,
                             co_await sessions->rename_tab_group(request.group_id, std::move(request.name)));
        }
        case proto::MessageKind::MoveTabToGroup: {
            const auto& request = message.get<proto::MoveTabToGroup>();
            co_return report(out,
                             co_await sessions->move_terminal_to_group(request.session_id, request.group_id));
        }
        case proto::MessageKind::MoveSessionToTab: {
            const auto& request = message.get<proto::MoveSessionToTab>();
            co_return report(out, co_await sessions->move_session_to_tab(request.session_id, request.tab_id));
        }
        case proto::MessageKind::ListTerminalProfiles: {
            auto profiles = co_await sessions->list_terminal_profiles();
            co_return send(out, proto::TerminalProfileList{std::move(profiles)},
                           "Failed to send terminal profile list");
        }
        case proto::MessageKind::CloseSession: {
            const auto id = message.get<proto::CloseSession>().session_id;
            auto closed = co_await sessions->close_session(id);
            if (!closed) co_return send_upstream_session_error(out, closed.error());
            std::vector<core::SessionId> closed_ids(1, id);
            co_await remove_watches(sessions, closed_ids);
            co_return LinkStatus{};
        }
        case proto::MessageKind::CloseTab: {
            auto closed = co_await sessions->close_tab(message.get<proto::CloseTab>().tab_id);
            if (!closed) co_return send_upstream_session_error(out, closed.error());
            co_await remove_watches(sessions, *closed);
            co_return LinkStatus{};
        }
        case proto::MessageKind::RenameSession: {
            auto& request = message.get<proto::RenameSession>();
            co_return report(
                out, co_await sessions->rename_session(request.session_id, std::move(request.session_name)));
        }
        case proto::MessageKind::SetSessionEncoding: {
            auto& request = message.get<proto::SetSessionEncoding>();
            auto set =
                co_await sessions->set_session_encoding(request.session_id, std::move(request.encoding));
            std::optional<std::string> error;
            if (!set) error = set.error().message();
            co_return send(out, proto::SetSessionEncodingResult{request.session_id, std::move(error)},
                           "Failed to send UART encoding result");
        }
        case proto::MessageKind::ClearSessionScreen: {
            const auto id = message.get<proto::ClearSessionScreen>().session_id;
            auto cleared = co_await sessions->clear_session_screen(id);
            std::optional<std::string> error;
            if (!cleared) error = cleared.error().message();
            co_return send(out, proto::ClearSessionScreenResult{id, std::move(error)},
                           "Failed to send UART screen-clear result");
        }
        case proto::MessageKind::ListRelayServers:
            // This server lists no shared servers of its own to its hub.
            co_return send(out, proto::RelayServerList{}, "Failed to send relay server list");
        case proto::MessageKind::RelayUdpPairingAllocated:
            log->warn("Relay UDP pairing allocation response for unknown request {}",
                      message.get<proto::RelayUdpPairingAllocated>().request_id);
            co_return LinkStatus{};
        case proto::MessageKind::RelayScreenTokenRequest: {
            auto request = std::move(message.get<proto::RelayScreenTokenRequest>());
            log->info("Relay requested screen token for source={} client={}", request.source,
                      request.client_label);
            auto supervisor = relay->screen_supervisor();
            if (!supervisor)
                co_return send(out,
                               proto::RelayScreenTokenResponse{request.request_id, std::string(), 0,
                                                               std::string(kNoScreenServer)},
                               "Failed to send screen token response");
            // Starting the screen server may take a while: the link goes on meanwhile.
            const auto executor = co_await boost::asio::this_coro::executor;
            common::async::spawn(executor,
                                 grant_screen_token(std::move(supervisor), std::move(request), out));
            co_return LinkStatus{};
        }
        case proto::MessageKind::RelayScreenTokenRevoke: {
            log->info("Relay requested screen token revocation");
            auto supervisor = relay->screen_supervisor();
            const auto token = screen_ctl::token_from_hex(message.get<proto::RelayScreenTokenRevoke>().token);
            if (supervisor && token) {
                const auto executor = co_await boost::asio::this_coro::executor;
                common::async::spawn(executor, revoke_screen_token(std::move(supervisor), *token));
            }
            co_return LinkStatus{};
        }
        case proto::MessageKind::RelayScreenSourcesRequest: {
            log->info("Relay requested screen sources");
            const auto request_id = message.get<proto::RelayScreenSourcesRequest>().request_id;
            auto supervisor = relay->screen_supervisor();
            if (!supervisor)
                co_return send(
                    out, proto::RelayScreenSourcesResponse{request_id, {}, std::string(kNoScreenServer)},
                    "Failed to send screen sources response");
            const auto executor = co_await boost::asio::this_coro::executor;
            common::async::spawn(executor, send_screen_sources(std::move(supervisor), request_id, out));
            co_return LinkStatus{};
        }
        case proto::MessageKind::RequestReverseProxy: {
            const auto target = message.get<proto::RequestReverseProxy>().target_port;
            log->info("Relay requested shared port forward for target port {}", target);
            proto::ReverseProxyReady ready{target, 0, false, std::nullopt, std::nullopt};
            auto forwards = relay->port_forwards();
            if (!forwards) {
                ready.error = "Port forwarding is not available on this server";
            } else {
                auto forward = co_await forwards->ensure_forward(target);
                if (forward) {
                    log->info("Shared port forward ready: target_port={} proxy_port={} reused={}", target,
                              forward->proxy_port, forward->reused_existing);
                    ready.proxy_port = forward->proxy_port;
                    ready.reused_existing = forward->reused_existing;
                } else {
                    ready.error = forward.error().to_string();
                }
            }
            if (ready.error)
                log->warn("Failed to create shared port forward for target port {}: {}", target,
                          *ready.error);
            co_return send(out, std::move(ready), "Failed to send shared port forward response");
        }
        case proto::MessageKind::StartStaticHttpServer: {
            auto request = std::move(message.get<proto::StartStaticHttpServer>());
            log->info("Relay requested hosting for session {} path={}", request.session_id.to_string(),
                      request.path);
            // The hosting flow waits for the hub's answer on this very link, so it runs beside the reader.
            const auto executor = co_await boost::asio::this_coro::executor;
            common::async::spawn(executor, host_for_hub(relay, std::move(request), out));
            co_return LinkStatus{};
        }
        case proto::MessageKind::SharedPortForwardReady: {
            auto& ready = message.get<proto::SharedPortForwardReady>();
            if (ready.error) {
                log->warn("Shared port forward failed for session {} target_port={}: {}",
                          ready.session_id.to_string(), ready.target_port, *ready.error);
                relay->complete_shared_port_forward(ready.session_id, ready.target_port,
                                                    std::move(*ready.error));
            } else {
                log->info("Shared port forward ready for session {} target_port={}, relay_port={}",
                          ready.session_id.to_string(), ready.target_port, ready.relay_port);
                relay->complete_shared_port_forward(ready.session_id, ready.target_port, ready.relay_port);
            }
            co_return LinkStatus{};
        }
        case proto::MessageKind::Ping:
            co_return send(out, proto::Pong{}, "Failed to send pong");
        default:
            co_return LinkStatus{};
    }
}

Async<LinkStatus> send_local_state_if_changed(std::shared_ptr<RelayManager> relay, UpstreamSender& out,
                                              Snapshots& last) {
    const auto& sessions = relay->sessions();
    auto snapshot = co_await sessions->session_lists_snapshot();
    auto profiles = co_await sessions->list_terminal_profiles();
    auto apps = co_await sessions->known_apps();
    const std::size_t session_count = snapshot.sessions.size();
    const std::size_t profile_count = profiles.size();
    core::ServerInfo info;
    if (relay->config()) info = config::public_server_info(relay->config()->current());

    // Built one by one: GCC 12 cannot initialise an array of records inside a coroutine.
    std::vector<std::pair<Message, const char*>> kinds;
    kinds.reserve(8);
    kinds.emplace_back(proto::SessionList{std::move(snapshot.sessions)}, "Failed to send session snapshot");
    kinds.emplace_back(proto::TabGroupList{std::move(snapshot.groups)},
                       "Failed to send terminal group snapshot");
    kinds.emplace_back(proto::TerminalProfileList{std::move(profiles)},
                       "Failed to send terminal profile snapshot");
    kinds.emplace_back(
        proto::RecentProjectDirectoryList{std::nullopt, sessions->recent_project_directories()},
        "Failed to send recent project directories");
    kinds.emplace_back(proto::TerminalCommandHistoryList{std::nullopt, sessions->recent_terminal_commands()},
                       "Failed to send terminal command history");
    kinds.emplace_back(proto::KnownAppList{std::nullopt, std::move(apps)}, "Failed to send known app list");
    kinds.emplace_back(proto::ServerInfo{std::nullopt, std::move(info)}, "Failed to send server info");
    kinds.emplace_back(proto::TabInfoList{std::nullopt, std::move(snapshot.tabs)},
                       "Failed to send tab info snapshot");
    for (std::size_t i = 0; i < 8; ++i) {
        auto text = kinds[i].first.to_text();
        if (!text) co_return unexpected(text.error().message);
        if (last[i] == *text) continue;
        if (i == 0)
            relay_log()->info("Synchronizing {} local terminal session(s) with upstream relay",
                              session_count);
        if (i == 2)
            relay_log()->info("Synchronizing {} local terminal profile(s) with upstream relay",
                              profile_count);
        if (!out.send(std::move(kinds[i].first))) co_return unexpected(std::string(kinds[i].second));
        last[i] = std::move(*text);
    }
    co_return LinkStatus{};
}

}  // namespace quarn::server::relay
