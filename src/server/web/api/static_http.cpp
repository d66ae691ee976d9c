#include "server/web/api/static_http.hpp"

#include "server/runtime/services.hpp"
#include "server/web/api/json_body.hpp"
#include "server/web/static_http/manager.hpp"

namespace quarn::server::web::api {

namespace asio = boost::asio;
namespace json = ::quarn::core::json;

struct WebHostedService {
    std::uint16_t port = 0;
    std::string root;
    std::string url;
};
QUARN_DESCRIBE(WebHostedService, (port, root, url))
QUARN_JSON_RECORD(WebHostedService, json::plain)

struct StopServiceRequest {
    std::string root;
};
QUARN_DESCRIBE(StopServiceRequest, (root))
QUARN_JSON_RECORD(StopServiceRequest, json::plain)

struct StopServiceAnswer {
    bool stopped = false;
};
QUARN_DESCRIBE(StopServiceAnswer, (stopped))
QUARN_JSON_RECORD(StopServiceAnswer, json::plain)

Async<RouteResult> get_static_http_services(RouteCall) {
    std::vector<WebHostedService> rows;
    for (auto& row : static_http::hosted_service_rows())
        rows.push_back(WebHostedService{row.port, std::move(row.root), std::move(row.url)});
    co_return json_answer(rows);
}

Async<RouteResult> stop_static_http_service(RouteCall call) {
    // The reader's message alone: an empty body reads as the end of input.
    auto request = core::json::read_document<StopServiceRequest>(call.request.body, {.max_depth = 128});
    if (!request) co_return unexpected(config::ConfigError::bad_request(request.error().message()));
    bool stopped = false;
    const auto& context = call.handles.context;
    if (context && context->static_hosting)
        stopped = co_await context->static_hosting->stop_directory(request->root);
    co_return json_answer(StopServiceAnswer{stopped});
}

}  // namespace quarn::server::web::api
