#pragma once
// The device form (power source, serial line), the serial-port list, the UART ports and the whole
// configuration document.

#include "server/web/router.hpp"

namespace quarn::server::web::api {

boost::asio::awaitable<RouteResult> get_device(RouteCall call);
boost::asio::awaitable<RouteResult> put_device(RouteCall call);
boost::asio::awaitable<RouteResult> get_serial_ports(RouteCall call);
boost::asio::awaitable<RouteResult> get_uart(RouteCall call);
boost::asio::awaitable<RouteResult> put_uart(RouteCall call);

boost::asio::awaitable<RouteResult> get_config(RouteCall call);
boost::asio::awaitable<RouteResult> patch_config(RouteCall call);

}  // namespace quarn::server::web::api
