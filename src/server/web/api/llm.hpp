#pragma once
// The Web UI's LLM settings: which LLM addon serves each of the seven purposes, with that addon's
// settings and the failure limits, as one form over the "llm" section of server.json.

#include "common/async/async.hpp"
#include "server/web/router.hpp"

namespace quarn::server::web::api {

Async<RouteResult> get_llm(RouteCall call);
Async<RouteResult> put_llm(RouteCall call);

}  // namespace quarn::server::web::api
