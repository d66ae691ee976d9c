#pragma once
// The supervisor of one route: keeps its request connection running and reconnects it with back-off.

#include <boost/asio/awaitable.hpp>
#include <functional>
#include <memory>
#include <string>

#include "client/connection/request/routes.hpp"
#include "common/async/channel.hpp"
#include "core/expected.hpp"

namespace quarn::client::connection {

// What the supervisor runs for its route: the request connection (run_connected), or a stand-in.
using RouteConnector = std::function<boost::asio::awaitable<expected<void, std::string>>(
    std::shared_ptr<RequestContext>, RequestRoute, std::shared_ptr<RouteControl>,
    common::async::Receiver<OutgoingRequest>&)>;

// Tests put a stand-in connection behind every route; an empty function restores run_connected.
void set_route_connector_for_testing(RouteConnector connector);

// Runs the route's connection until it ends well (queue closed, client closed, route drained). After an
// error it waits 250 ms, doubling up to 5 s and never reset, or until the client is closed. A draining
// route that still fails once its drain time has passed gives up and reports the requests it held.
boost::asio::awaitable<void> run_route_supervisor(RequestRoute route, std::shared_ptr<RequestContext> context,
                                                  std::shared_ptr<RouteControl> control,
                                                  common::async::Receiver<OutgoingRequest> queue);

}  // namespace quarn::client::connection
