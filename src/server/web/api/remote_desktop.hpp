#pragma once
// The Web UI's remote-desktop routes: the remote-desktop switch and input permission, and the screen
// server's Android paths, service, input status, consent and stream settings.

#include "common/async/async.hpp"
#include "server/web/router.hpp"

namespace quarn::server::web::api {

Async<RouteResult> get_remote_desktop(RouteCall call);
Async<RouteResult> put_remote_desktop(RouteCall call);
Async<RouteResult> request_input_permission(RouteCall call);
Async<RouteResult> get_screen_paths(RouteCall call);
Async<RouteResult> put_screen_paths(RouteCall call);
Async<RouteResult> get_screen_service(RouteCall call);
Async<RouteResult> install_screen_service(RouteCall call);
Async<RouteResult> remove_screen_service(RouteCall call);
Async<RouteResult> get_screen_input(RouteCall call);
Async<RouteResult> reset_screen_consent(RouteCall call);
Async<RouteResult> get_screen_encoder(RouteCall call);
Async<RouteResult> put_screen_encoder(RouteCall call);

}  // namespace quarn::server::web::api
