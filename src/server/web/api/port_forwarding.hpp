#pragma once
// The port-forwarding routes: the settings with the running forwards, saving the settings, creating a
// forward of a local port, and stopping one by its proxy port.

#include "server/web/router.hpp"

namespace quarn::server::web::api {

Async<RouteResult> get_port_forwarding(RouteCall call);
Async<RouteResult> put_port_forwarding(RouteCall call);
Async<RouteResult> create_port_forward(RouteCall call);
Async<RouteResult> stop_port_forward(RouteCall call);

}  // namespace quarn::server::web::api
