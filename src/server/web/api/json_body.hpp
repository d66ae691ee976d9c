#pragma once
// Request bodies read as the route's form and records answered as pretty JSON, through the one
// generic codec. Include from route .cpp files only (it pulls in the codec templates).

#include <string>

#include "core/json/document.hpp"
#include "server/web/router.hpp"

namespace quarn::server::web::api {

// The body as a T: an empty body is "request body cannot be empty", one that does not read is
// "invalid JSON body: {reader's message}" (both bad requests).
template <class T>
expected<T, config::ConfigError> parse_body(const HttpRequest& request) {
    if (request.body.empty())
        return unexpected(config::ConfigError::bad_request("request body cannot be empty"));
    auto value = core::json::read_document<T>(request.body, {.max_depth = 128});
    if (!value)
        return unexpected(config::ConfigError::bad_request("invalid JSON body: " + value.error().message()));
    return std::move(*value);
}

// 200 with the record as JSON indented by two spaces.
template <class T>
RouteResult json_answer(const T& record) {
    auto text = core::json::write_document(record, core::json::Style::Pretty);
    if (!text) return unexpected(config::ConfigError::serialize(text.error()));
    return HttpResponse::json_bytes(std::move(*text));
}

}  // namespace quarn::server::web::api
