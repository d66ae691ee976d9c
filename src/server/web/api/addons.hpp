#pragma once
// The Web UI's addon routes: the installed addons with their settings, their sources, source
// overrides of built-ins, upload of a zip package, export as one, and deletion of uploaded addons.

#include <string>
#include <string_view>

#include "common/async/async.hpp"
#include "server/web/router.hpp"

namespace quarn::server::web::api {

// The text after "/api/addons/" (it may hold "/"), or the bad request "invalid addon path".
expected<std::string, config::ConfigError> addon_id_from_path(std::string_view path);

Async<RouteResult> list_addons(RouteCall call);
Async<RouteResult> get_addon(RouteCall call);
Async<RouteResult> get_addon_source(RouteCall call);
Async<RouteResult> export_addon(RouteCall call);
Async<RouteResult> upload_addon(RouteCall call);
Async<RouteResult> put_addon_config(RouteCall call);
Async<RouteResult> put_addon_source(RouteCall call);
Async<RouteResult> reset_addon_source(RouteCall call);
Async<RouteResult> delete_addon(RouteCall call);

}  // namespace quarn::server::web::api
