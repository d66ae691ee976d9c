#include "server/web/api/system.hpp"

#include "common/async/async.hpp"
#include "core/json/writer.hpp"

namespace quarn::server::web::api {

namespace asio = boost::asio;
using config::ConfigError;

namespace {

bool is_json_request(const HttpRequest& request) {
    const std::string* type = request.header("content-type");
    return type && type->starts_with("application/json");
}

}  // namespace

Async<RouteResult> health(RouteCall) {
    co_return HttpResponse::json_bytes(R"({"ok":true})");
}

Async<RouteResult> elevation(RouteCall) {
    // The server never runs elevated here.
    std::string body;
    core::json::Writer writer(body, core::json::Style::Pretty);
    writer.begin_object();
    writer.key("elevated");
    writer.boolean(false);
    writer.key("windows");
    writer.boolean(false);
    writer.end_object();
    co_return HttpResponse::json_bytes(std::move(body));
}

Async<RouteResult> restart_elevated(RouteCall call) {
    if (!is_json_request(call.request))
        co_return unexpected(ConfigError::bad_request("restart-elevated requires application/json"));
    co_return HttpResponse::text(400, "Bad Request", "elevated restart is only supported on Windows");
}

Async<RouteResult> open_full_disk_access(RouteCall call) {
    if (!is_json_request(call.request))
        co_return unexpected(ConfigError::bad_request("open-full-disk-access requires application/json"));
    co_return unexpected(ConfigError::io("cannot run open: Full Disk Access settings exist only on macOS"));
}

}  // namespace quarn::server::web::api
