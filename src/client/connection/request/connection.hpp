#pragma once
// One request connection of a route: a WebSocket whose every binary message is an encrypted "VRQ1"
// frame. Any number of requests are open at once; their responses come back under their request ids
// and go to the response processor, a downloaded body also piece by piece to the request's stream sink.

#include <boost/asio/awaitable.hpp>
#include <memory>
#include <string>

#include "client/connection/request/routes.hpp"
#include "common/async/channel.hpp"
#include "core/expected.hpp"

namespace quarn::client::connection {

// Connects (kind Request for the direct route, RelayRequest with the server id for a relay route),
// then sends the route's requests and receives their responses. Success: the route's queue closed, the
// client was closed, or the route drained. An error asks the supervisor to reconnect; the requests that
// were still pending are reported as failed first. The queue is shared: a connection cancelled mid-way
// unwinds its loop on its own strand, after the supervisor may have gone.
boost::asio::awaitable<expected<void, std::string>> run_connected(
    std::shared_ptr<RequestContext> context, RequestRoute route, std::shared_ptr<RouteControl> control,
    std::shared_ptr<common::async::Receiver<OutgoingRequest>> queue);

}  // namespace quarn::client::connection
