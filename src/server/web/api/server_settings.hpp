#pragma once
// The server form with the machine's facts, and the private CA's certificates.

#include "server/web/router.hpp"

namespace quarn::server::web::api {

boost::asio::awaitable<RouteResult> get_server(RouteCall call);
boost::asio::awaitable<RouteResult> put_server(RouteCall call);

boost::asio::awaitable<RouteResult> get_certificates(RouteCall call);
boost::asio::awaitable<RouteResult> get_root_ca(RouteCall call);
boost::asio::awaitable<RouteResult> reissue_certificate(RouteCall call);
boost::asio::awaitable<RouteResult> put_certificate_sans(RouteCall call);

}  // namespace quarn::server::web::api
