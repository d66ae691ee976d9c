#pragma once
// The terminal observer's settings and the push providers, each section as its web form.

#include "common/async/async.hpp"
#include "server/web/router.hpp"

namespace quarn::server::web::api {

Async<RouteResult> get_terminal(RouteCall call);
Async<RouteResult> put_terminal(RouteCall call);

Async<RouteResult> get_notifications(RouteCall call);
Async<RouteResult> put_notifications(RouteCall call);
Async<RouteResult> test_apns(RouteCall call);
Async<RouteResult> test_fcm(RouteCall call);
Async<RouteResult> test_tpns(RouteCall call);

}  // namespace quarn::server::web::api
