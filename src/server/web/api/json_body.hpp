#pragma once
// Request bodies read as the route's form and records answered as pretty JSON, through the one
// generic codec. Include from route .cpp files only (it pulls in the codec templates).

#include <string>

#include "common/async/async.hpp"
#include "core/json/document.hpp"
#include "server/web/api/common.hpp"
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

// GET of a section: `to_web(snapshot)` as JSON. `to_web` must be a plain function or a lambda without
// captures (callers await the result directly).
template <class ToWeb>
Async<RouteResult> section_answer(RouteCall call, ToWeb to_web) {
    auto store = config_store(call.handles);
    if (!store) co_return unexpected(store.error());
    const config::TerminalServerConfig snapshot = co_await (*store)->snapshot();
    co_return json_answer(to_web(snapshot));
}

// PUT of a section form: the body read as a Form and `apply(config, form)` stored under the update lock;
// the stored configuration. Same rule for `apply` as above.
template <class Form, class Apply>
Async<expected<config::TerminalServerConfig, config::ConfigError>> store_form(RouteCall call, Apply apply) {
    auto form = parse_body<Form>(call.request);
    if (!form) co_return unexpected(form.error());
    auto store = config_store(call.handles);
    if (!store) co_return unexpected(store.error());
    config::ConfigManager::Change change =
        [&form, apply](config::TerminalServerConfig& next) -> expected<void, config::ConfigError> {
        return apply(next, *form);
    };
    auto updating = (*store)->update(std::move(change));
    co_return co_await std::move(updating);
}

}  // namespace quarn::server::web::api
