#pragma once
// The routes about the server process itself: health, elevation and the two macOS-only actions.

#include "common/async/async.hpp"
#include "server/web/router.hpp"

namespace quarn::server::web::api {

Async<RouteResult> health(RouteCall call);
Async<RouteResult> elevation(RouteCall call);
Async<RouteResult> restart_elevated(RouteCall call);
Async<RouteResult> open_full_disk_access(RouteCall call);

}  // namespace quarn::server::web::api
