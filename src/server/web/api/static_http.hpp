#pragma once
// The hosted-folder routes: the list of folders served over HTTP(S) and stopping one.

#include "server/web/router.hpp"

namespace quarn::server::web::api {

Async<RouteResult> get_static_http_services(RouteCall call);
Async<RouteResult> stop_static_http_service(RouteCall call);

}  // namespace quarn::server::web::api
