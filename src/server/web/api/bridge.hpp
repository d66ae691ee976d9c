#pragma once
// The bridge board's routes under /api/ostrel-bridge: list the boards, read one board's lines, its hub
// siblings and its flash status, switch its outputs, and start a flash. Every failure is a bad request.

#include "common/async/async.hpp"
#include "server/web/router.hpp"

namespace quarn::server::web::api {

// GET /api/ostrel-bridge.
Async<RouteResult> list_bridges(RouteCall call);
// GET /api/ostrel-bridge/{sn}/flash/status, /status and /children; other paths are the Web UI files.
Async<RouteResult> get_bridge(RouteCall call);
// POST /api/ostrel-bridge/{sn}/gpio, /power, /sd-route, /reset, /power-off and /flash; else 404.
Async<RouteResult> post_bridge(RouteCall call);

// The serial between "/api/ostrel-bridge/" and `suffix`, taken raw.
expected<std::string, config::ConfigError> sn_from_path(std::string_view path, std::string_view suffix);

}  // namespace quarn::server::web::api
