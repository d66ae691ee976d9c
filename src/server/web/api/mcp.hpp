#pragma once
// The MCP host's settings, the endpoints an agent can use (the host's tool sets and one per MCP addon,
// with whether its daemon is connected), and the agents' set-up templates with their previews.

#include "common/async/async.hpp"
#include "server/web/router.hpp"

namespace quarn::server::web::api {

Async<RouteResult> get_mcp(RouteCall call);
Async<RouteResult> put_mcp(RouteCall call);
Async<RouteResult> get_mcp_endpoints(RouteCall call);

Async<RouteResult> get_mcp_templates(RouteCall call);
Async<RouteResult> put_mcp_template(RouteCall call);
Async<RouteResult> delete_mcp_template(RouteCall call);

inline constexpr std::string_view kUnpresentableTokenText =
    "mcp.access_token must be visible ASCII without quotes, backslashes, $ or `";

}  // namespace quarn::server::web::api
