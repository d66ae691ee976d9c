#pragma once
// The configuration port's route table, the query helpers of the API and the Web UI file service.
// Requests that passed the access steps and are no WebSocket upgrade come here.

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "common/async/async.hpp"
#include "core/expected.hpp"
#include "server/config/store.hpp"
#include "server/web/http.hpp"

namespace quarn::server::runtime {
struct ServerContext;
}

namespace quarn::server::web {

// The shared services of one server run, as the route handlers reach them.
struct WebHandles {
    std::shared_ptr<const runtime::ServerContext> context;
};

using RouteResult = expected<HttpResponse, config::ConfigError>;

// What a handler gets: the request, the raw text of the route's brace part, and the handles.
struct RouteCall {
    const HttpRequest& request;
    std::string_view param;
    const WebHandles& handles;
};
using RouteHandler = Async<RouteResult> (*)(RouteCall call);

struct Route {
    std::string_view method;
    std::string_view path;  // may hold one "{...}" part
    RouteHandler handler;
    // The largest body the route reads; head and body are bounded by kMaxRequestBytes anyway.
    std::uint64_t max_body = kMaxRequestBytes;
};

struct RouteMatch {
    const Route* route = nullptr;
    std::string param;
};

// The route for a method and a cut path: a table row, else the Web UI files (GET), the OPTIONS answer,
// or the 404 "Route not found". Never null.
RouteMatch match_route(std::string_view method, std::string_view path);
// Runs a matched route; a handler's ConfigError is returned as it is.
Async<RouteResult> run_route(const RouteMatch& match, const HttpRequest& request, const WebHandles& handles);
// match_route and run_route in one.
Async<RouteResult> route_request(const HttpRequest& request, const WebHandles& handles);
// A route's error as the compact {"error": text} answer: 500 for I/O and serialisation, else 400.
HttpResponse error_response(const config::ConfigError& error);

// ---- Helpers --------------------------------------------------------------------------------------

// The target before its first "?".
std::string_view normalized_path(std::string_view target);
// The query (after the first "?", up to a second one) as name → value; pieces without "=" skipped, a
// repeated name keeps its last value.
std::map<std::string, std::string> parse_query_params(std::string_view target);
// "+" as space, "%" and two hex digits as a byte (a non-digit or a missing digit counts as 0); invalid
// UTF-8 becomes U+FFFD.
std::string urldecode(std::string_view text);
// The content type for a file path, by its extension.
std::string_view content_type_for(std::string_view path);
// A GET of the Web UI files.
HttpResponse serve_web_file(std::string_view path);

}  // namespace quarn::server::web
