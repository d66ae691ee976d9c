#pragma once
// What the pages show of the server's own state beside its settings: the feature sections switched off
// at start for a setting that fails its checks, what the MCP host does, and the relay hubs' pinned and
// presented keys, with the owner's acceptance of a new one.

#include "common/async/async.hpp"
#include "server/web/router.hpp"

namespace quarn::server::web::api {

// GET /api/config/problems: [{section, feature, message}].
Async<RouteResult> get_config_problems(RouteCall call);
// GET /api/mcp/status: {state: "off" | "starting" | "listening" | "failed", port, detail}.
Async<RouteResult> get_mcp_status(RouteCall call);
// GET /api/relay/pins: {file, hubs: [{hub, pinned, presented, configured}]}.
Async<RouteResult> get_relay_pins(RouteCall call);
// POST /api/relay/pins/accept {hub, key}: pins the key the hub presents, then answers as GET.
Async<RouteResult> accept_relay_pin(RouteCall call);

}  // namespace quarn::server::web::api
