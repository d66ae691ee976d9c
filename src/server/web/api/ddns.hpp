#pragma once
// The dynamic DNS settings as their web form, the interface list and a sync on demand.

#include "common/async/async.hpp"
#include "server/web/router.hpp"

namespace quarn::server::web::api {

Async<RouteResult> get_ddns(RouteCall call);
Async<RouteResult> put_ddns(RouteCall call);
Async<RouteResult> get_ddns_interfaces(RouteCall call);
Async<RouteResult> sync_ddns(RouteCall call);

}  // namespace quarn::server::web::api
