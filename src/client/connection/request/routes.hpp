#pragma once
// Requests on their way from StreamingClient to the request connections. Every request message travels
// on a route: the direct request connection of the connected server, or a relay request connection to
// the server that owns the request's session. The command loop of one client connection takes the
// client's commands, chooses each request's route, opens relay routes on demand, keeps a relay route
// while a streamed session of its server needs it and lets it drain afterwards.

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <variant>

#include "client/connection/request/context.hpp"
#include "common/async/channel.hpp"
#include "core/protocol/message.hpp"
#include "transport/body.hpp"

namespace quarn::client::connection {

namespace stream_event {
// The response message of the request is complete.
struct Response {
    core::protocol::Message message;
};
// Bytes of the response body, as they arrive.
struct Chunk {
    std::span<const std::uint8_t> bytes;
};
// Right after Response.
struct End {};
}  // namespace stream_event

using StreamEvent = std::variant<stream_event::Response, stream_event::Chunk, stream_event::End>;

// A request's receiver of its response as a stream (downloads). Called on the request connection's
// task under its own lock; answers whether the request may go on.
class StreamSink {
public:
    explicit StreamSink(std::function<bool(StreamEvent)> f) : f_(std::move(f)) {}
    bool operator()(StreamEvent event) {
        std::lock_guard lock(mutex_);
        return f_(std::move(event));
    }

private:
    std::mutex mutex_;
    std::function<bool(StreamEvent)> f_;
};

namespace request_command {
struct Request {
    core::protocol::Message message;
};
struct RequestWithBody {
    transport::OutboundBody body;
    core::protocol::Message message;
};
struct RequestWithStream {
    core::protocol::Message message;
    std::shared_ptr<StreamSink> sink;
};
// The terminal stream of a session started: its relay route stays open.
struct RetainSessionRoute {
    core::SessionId session_id;
};
// The session's terminal connection ended: its route drains when nothing else holds it.
struct ReleaseSessionRoute {
    core::SessionId session_id;
};
}  // namespace request_command

using RequestCommand = std::variant<request_command::Request, request_command::RequestWithBody,
                                    request_command::RequestWithStream, request_command::RetainSessionRoute,
                                    request_command::ReleaseSessionRoute>;

inline constexpr std::size_t kRequestCommandCapacity = 128;
inline constexpr std::size_t kRouteQueueCapacity = 128;

struct DirectRoute {
    bool operator==(const DirectRoute&) const = default;
};
struct RelayRoute {
    std::string server_id;
    bool operator==(const RelayRoute&) const = default;
};
using RequestRoute = std::variant<DirectRoute, RelayRoute>;

// "direct", or the relayed server's id; for log lines.
std::string route_label(const RequestRoute& route);

// Shared by a route's handle and its supervisor: when the route began to drain, if it does.
class RouteControl {
public:
    using Clock = std::chrono::steady_clock;
    // Keeps the first instant when called again.
    void begin_drain();
    void cancel_drain();
    std::optional<Clock::time_point> drain_started() const;

private:
    mutable std::mutex mutex_;
    std::optional<Clock::time_point> drain_started_;
};

// One request on its way to a route.
struct OutgoingRequest {
    transport::OutboundBody body;
    core::protocol::Message message;
    std::shared_ptr<StreamSink> sink;
};

struct RelayRouteHandle {
    common::async::Sender<OutgoingRequest> sender;
    std::shared_ptr<RouteControl> control;
    std::set<core::SessionId> sessions;  // the streamed sessions that hold the route open
};
using RelayRoutes = std::map<std::string, RelayRouteHandle>;

// What the application needs to fail exactly the request that brings no answer.
struct RequestIdentity {
    std::string kind;  // the message's variant name
    std::optional<std::string> task_id;
    std::optional<core::SessionId> session_id;

    static RequestIdentity of(const core::protocol::Message& message);
};

// Tells the application, while the client is open, that a request will bring no answer.
boost::asio::awaitable<void> report_request_failure(std::string error, const RequestContext& context,
                                                    RequestIdentity request);

// The server recorded for the session, unless it is the connected server itself.
std::optional<std::string> remote_server_for_session(core::SessionId session_id,
                                                     const std::map<core::SessionId, std::string>& servers,
                                                     const std::optional<std::string>& own_server_id);

// A live relay route to the server: the existing one while its queue is open, else a new one with its
// supervisor.
void ensure_relay_route(const std::shared_ptr<RequestContext>& context, RelayRoutes& routes,
                        const std::string& server_id);

// Queues the request on its route, waiting for room; false when the route's queue is closed.
boost::asio::awaitable<bool> route_request(OutgoingRequest request,
                                           const std::shared_ptr<RequestContext>& context,
                                           common::async::Sender<OutgoingRequest>& direct,
                                           RelayRoutes& routes);

// Completes once the client is closed; looks every `timings.request.inactive_poll`.
boost::asio::awaitable<void> wait_until_inactive(const RequestContext& context);

// The command loop of one client connection; runs until the command channel closes or the client is
// closed.
boost::asio::awaitable<void> run_request_connections(std::shared_ptr<RequestContext> context,
                                                     common::async::Receiver<RequestCommand> commands);

}  // namespace quarn::client::connection
