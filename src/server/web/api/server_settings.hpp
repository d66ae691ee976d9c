#pragma once
// The server form with the machine's facts, and the private CA's certificates.

#include "common/async/async.hpp"
#include "server/web/router.hpp"

namespace quarn::server::web::api {

Async<RouteResult> get_server(RouteCall call);
Async<RouteResult> put_server(RouteCall call);

Async<RouteResult> get_certificates(RouteCall call);
Async<RouteResult> get_root_ca(RouteCall call);
Async<RouteResult> reissue_certificate(RouteCall call);
Async<RouteResult> put_certificate_sans(RouteCall call);

}  // namespace quarn::server::web::api
