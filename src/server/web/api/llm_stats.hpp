#pragma once
// The Web UI's LLM usage statistics: totals, the breakdowns by addon, category and model, and a time
// series, read from the usage database that the addon host writes.

#include "common/async/async.hpp"
#include "server/web/router.hpp"

namespace quarn::server::web::api {

// GET /api/llm/stats?fromMs=&toMs=&category=&addon=
Async<RouteResult> get_llm_stats(RouteCall call);

}  // namespace quarn::server::web::api
