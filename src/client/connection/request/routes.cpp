#include "client/connection/request/routes.hpp"

#include "client/connection/request/supervisor.hpp"
#include "common/async/task.hpp"
#include "common/async/timer.hpp"
#include "common/ws/client_log.hpp"
#include "core/protocol/file_messages.hpp"
#include "core/protocol/screen_messages.hpp"
#include "core/protocol/session_messages.hpp"

namespace quarn::client::connection {

namespace protocol = core::protocol;
namespace async = common::async;
using boost::asio::awaitable;

std::string route_label(const RequestRoute& route) {
    if (const auto* relay = std::get_if<RelayRoute>(&route)) return relay->server_id;
    return "direct";
}

void RouteControl::begin_drain() {
    std::lock_guard lock(mutex_);
    if (!drain_started_) drain_started_ = Clock::now();
}

void RouteControl::cancel_drain() {
    std::lock_guard lock(mutex_);
    drain_started_.reset();
}

std::optional<RouteControl::Clock::time_point> RouteControl::drain_started() const {
    std::lock_guard lock(mutex_);
    return drain_started_;
}

RequestIdentity RequestIdentity::of(const protocol::Message& message) {
    RequestIdentity identity{std::string(message.msg_name()), std::nullopt, message.session_id()};
    if (const auto* m = message.get_if<protocol::UploadStart>()) identity.task_id = m->task_id;
    if (const auto* m = message.get_if<protocol::DownloadStart>()) identity.task_id = m->task_id;
    if (const auto* m = message.get_if<protocol::TempFileUploadStart>()) identity.task_id = m->task_id;
    if (const auto* m = message.get_if<protocol::UploadResult>()) identity.task_id = m->task_id;
    if (const auto* m = message.get_if<protocol::DownloadResult>()) identity.task_id = m->task_id;
    if (const auto* m = message.get_if<protocol::TempFileUploadResult>()) identity.task_id = m->task_id;
    return identity;
}

awaitable<void> report_request_failure(std::string error, const RequestContext& context,
                                       RequestIdentity request) {
    if (!context.is_active()) co_return;
    auto events = context.events;
    ClientEvent event{streaming::RequestFailed{std::move(request.kind), std::move(error),
                                               std::move(request.task_id), request.session_id},
                      context.epoch};
    (void)co_await events.send(std::move(event));
}

std::optional<std::string> remote_server_for_session(core::SessionId session_id,
                                                     const std::map<core::SessionId, std::string>& servers,
                                                     const std::optional<std::string>& own_server_id) {
    auto it = servers.find(session_id);
    if (it == servers.end() || it->second == own_server_id) return std::nullopt;
    return it->second;
}

namespace {

// The session's server, looked up under the map's lock.
std::optional<std::string> server_of(const RequestContext& context, core::SessionId session_id) {
    std::lock_guard lock(context.session_servers->mutex);
    return remote_server_for_session(session_id, context.session_servers->servers, context.server_id);
}

// The server a request names itself, for the three kinds that carry one.
std::optional<std::string> named_server(const protocol::Message& message) {
    if (const auto* m = message.get_if<protocol::RemoveRecentProjectDirectory>()) return m->server_id;
    if (const auto* m = message.get_if<protocol::BootSimulator>()) return m->server_id;
    if (const auto* m = message.get_if<protocol::ShutdownSimulator>()) return m->server_id;
    return std::nullopt;
}

void spawn_supervisor(const std::shared_ptr<RequestContext>& context, RequestRoute route,
                      std::shared_ptr<RouteControl> control, async::Receiver<OutgoingRequest> queue) {
    // Detached: it ends with its queue or the client.
    (void)async::spawn(context->executor,
                       run_route_supervisor(std::move(route), context, std::move(control), std::move(queue)));
}

}  // namespace

void ensure_relay_route(const std::shared_ptr<RequestContext>& context, RelayRoutes& routes,
                        const std::string& server_id) {
    if (auto it = routes.find(server_id); it != routes.end() && !it->second.sender.is_closed()) return;
    auto [tx, rx] = async::make_channel<OutgoingRequest>(kRouteQueueCapacity);
    auto control = std::make_shared<RouteControl>();
    spawn_supervisor(context, RelayRoute{server_id}, control, std::move(rx));
    routes.insert_or_assign(server_id, RelayRouteHandle{std::move(tx), std::move(control), {}});
}

awaitable<bool> route_request(OutgoingRequest request, const std::shared_ptr<RequestContext>& context,
                              async::Sender<OutgoingRequest>& direct, RelayRoutes& routes) {
    std::optional<std::string> relay;
    if (const auto session = request.message.session_id()) relay = server_of(*context, *session);
    if (!relay) {
        auto named = named_server(request.message);
        if (named && named != context->server_id) relay = std::move(named);
    }
    if (!relay) {
        auto queued = co_await direct.send(std::move(request));
        co_return queued.has_value();
    }

    ensure_relay_route(context, routes, *relay);
    auto& handle = routes.at(*relay);
    const bool unpinned = handle.sessions.empty();
    auto control = handle.control;
    auto sender = handle.sender;
    auto queued = co_await sender.send(std::move(request));
    if (!queued) {
        routes.erase(*relay);
        common::ws::client_log()->warn("Relay request route {} stopped before accepting request", *relay);
        co_return false;
    }
    // Nothing holds the route open: it serves what is queued and then closes.
    if (unpinned) control->begin_drain();
    co_return true;
}

awaitable<void> wait_until_inactive(const RequestContext& context) {
    while (context.is_active())
        co_await async::sleep_for(context.timings.request.inactive_poll);
}

awaitable<void> run_request_connections(std::shared_ptr<RequestContext> context,
                                        async::Receiver<RequestCommand> commands) {
    auto [direct, direct_queue] = async::make_channel<OutgoingRequest>(kRouteQueueCapacity);
    spawn_supervisor(context, DirectRoute{}, std::make_shared<RouteControl>(), std::move(direct_queue));
    RelayRoutes relay_routes;
    std::map<core::SessionId, std::string> session_routes;
    for (;;) {
        std::erase_if(relay_routes, [](const auto& entry) { return entry.second.sender.is_closed(); });
        auto command = co_await commands.receive();
        if (!command || !context->is_active()) co_return;
        if (auto* c = std::get_if<request_command::Request>(&*command)) {
            OutgoingRequest request{transport::OutboundBody(), std::move(c->message), nullptr};
            (void)co_await route_request(std::move(request), context, direct, relay_routes);
        } else if (auto* c = std::get_if<request_command::RequestWithBody>(&*command)) {
            OutgoingRequest request{std::move(c->body), std::move(c->message), nullptr};
            (void)co_await route_request(std::move(request), context, direct, relay_routes);
        } else if (auto* c = std::get_if<request_command::RequestWithStream>(&*command)) {
            OutgoingRequest request{transport::OutboundBody(), std::move(c->message), std::move(c->sink)};
            (void)co_await route_request(std::move(request), context, direct, relay_routes);
        } else if (auto* c = std::get_if<request_command::RetainSessionRoute>(&*command)) {
            const auto server = server_of(*context, c->session_id);
            if (!server) continue;
            ensure_relay_route(context, relay_routes, *server);
            auto& handle = relay_routes.at(*server);
            handle.sessions.insert(c->session_id);
            handle.control->cancel_drain();
            session_routes[c->session_id] = *server;
        } else if (auto* c = std::get_if<request_command::ReleaseSessionRoute>(&*command)) {
            auto it = session_routes.find(c->session_id);
            if (it == session_routes.end()) continue;
            const std::string server = std::move(it->second);
            session_routes.erase(it);
            if (auto route = relay_routes.find(server); route != relay_routes.end()) {
                route->second.sessions.erase(c->session_id);
                if (route->second.sessions.empty()) route->second.control->begin_drain();
            }
        }
    }
}

}  // namespace quarn::client::connection
