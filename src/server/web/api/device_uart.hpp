#pragma once
// The device form (power source, serial line), the serial-port list, the UART ports and the whole
// configuration document.

#include "common/async/async.hpp"
#include "server/web/router.hpp"

namespace quarn::server::web::api {

Async<RouteResult> get_device(RouteCall call);
Async<RouteResult> put_device(RouteCall call);
Async<RouteResult> get_serial_ports(RouteCall call);
Async<RouteResult> get_uart(RouteCall call);
Async<RouteResult> put_uart(RouteCall call);

Async<RouteResult> get_config(RouteCall call);
Async<RouteResult> patch_config(RouteCall call);

}  // namespace quarn::server::web::api
