#pragma once
// The routes about the server process itself: health, elevation and the two macOS-only actions.

#include "server/web/router.hpp"

namespace quarn::server::web::api {

boost::asio::awaitable<RouteResult> health(RouteCall call);
boost::asio::awaitable<RouteResult> elevation(RouteCall call);
boost::asio::awaitable<RouteResult> restart_elevated(RouteCall call);
boost::asio::awaitable<RouteResult> open_full_disk_access(RouteCall call);

}  // namespace quarn::server::web::api
