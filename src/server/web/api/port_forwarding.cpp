#include "server/web/api/port_forwarding.hpp"

#include <fmt/format.h>

#include <charconv>

#include "core/json/writer.hpp"
#include "server/runtime/services.hpp"
#include "server/web/api/json_body.hpp"

namespace quarn::server::web::api {

namespace json = ::quarn::core::json;
using config::ConfigError;
using port_forward::PortForwardError;

struct WebPortForward {
    std::uint16_t target_port = 0;
    std::uint16_t proxy_port = 0;
    std::uint32_t active_connections = 0;
};
QUARN_DESCRIBE(WebPortForward, (target_port, proxy_port, active_connections))
QUARN_JSON_RECORD(WebPortForward, json::camel_keys)

struct WebPortForwardingConfig {
    std::uint16_t port_range_start = 0;
    std::uint16_t port_range_end = 0;
    std::optional<bool> enabled;
    std::optional<std::uint32_t> idle_timeout_minutes;
    // Read and checked on PUT, never used there.
    std::vector<WebPortForward> forwards;
};
QUARN_DESCRIBE(WebPortForwardingConfig,
               (port_range_start, port_range_end, enabled, idle_timeout_minutes, forwards))
QUARN_JSON_RECORD(WebPortForwardingConfig, json::camel_keys, json::null_absent("enabled"),
                  json::null_absent("idle_timeout_minutes"), json::defaulted("forwards"))

struct WebCreatePortForwardRequest {
    std::uint16_t target_port = 0;
};
QUARN_DESCRIBE(WebCreatePortForwardRequest, (target_port))
QUARN_JSON_RECORD(WebCreatePortForwardRequest, json::camel_keys)

namespace {

WebPortForward to_web(const core::PortForwardInfo& info) {
    return WebPortForward{info.target_port, info.proxy_port, info.active_connection_count};
}

WebPortForwardingConfig config_to_web(const config::ServerConfig& server,
                                      const std::vector<core::PortForwardInfo>& forwards) {
    WebPortForwardingConfig web{server.proxy_port_start,
                                server.proxy_port_end,
                                server.proxy_enabled,
                                server.proxy_idle_timeout_minutes,
                                {}};
    for (const auto& info : forwards)
        web.forwards.push_back(to_web(info));
    return web;
}

std::shared_ptr<runtime::PortForwardService> forwards_of(const RouteCall& call) {
    const auto& context = call.handles.context;
    return context ? context->port_forwards : nullptr;
}

Async<std::vector<core::PortForwardInfo>> listed(
    const std::shared_ptr<runtime::PortForwardService>& forwards) {
    if (!forwards) co_return std::vector<core::PortForwardInfo>{};
    co_return co_await forwards->list_forwards();
}

HttpResponse error_json(std::uint16_t status, const std::string& text) {
    std::string body;
    core::json::Writer writer(body);
    writer.begin_object();
    writer.key("error");
    writer.string(text);
    writer.end_object();
    return HttpResponse::json_with_status(status, std::move(body));
}

// The manager's error as the route answers it.
HttpResponse manager_error(const PortForwardError& error) {
    using Kind = PortForwardError::Kind;
    switch (error.kind) {
        case Kind::Disabled:
            return error_json(403, error.to_string());
        case Kind::InvalidTargetPort:
            return error_json(400, error.to_string());
        case Kind::TargetUnreachable:
            return error_json(400, fmt::format("No local service is reachable on port {}", error.port));
        case Kind::NoFreePort:
            return error_json(400,
                              fmt::format("No free port available in range {}-{}", error.port, error.end));
        default:
            return error_json(500, error.to_string());
    }
}

}  // namespace

Async<RouteResult> get_port_forwarding(RouteCall call) {
    auto store = config_store(call.handles);
    if (!store) co_return unexpected(store.error());
    const config::TerminalServerConfig snapshot = co_await (*store)->snapshot();
    const auto forwards = co_await listed(forwards_of(call));
    co_return json_answer(config_to_web(snapshot.server, forwards));
}

Async<RouteResult> put_port_forwarding(RouteCall call) {
    auto form = parse_body<WebPortForwardingConfig>(call.request);
    if (!form) co_return unexpected(form.error());
    auto store = config_store(call.handles);
    if (!store) co_return unexpected(store.error());
    // Under the store's update lock, so a concurrent change of another section is kept.
    config::ConfigManager::Change change =
        [&form](config::TerminalServerConfig& next) -> expected<void, ConfigError> {
        next.server.proxy_port_start = form->port_range_start;
        next.server.proxy_port_end = form->port_range_end;
        if (form->enabled) next.server.proxy_enabled = *form->enabled;
        if (form->idle_timeout_minutes) next.server.proxy_idle_timeout_minutes = *form->idle_timeout_minutes;
        return {};
    };
    auto updating = (*store)->update(std::move(change));
    auto stored = co_await std::move(updating);
    if (!stored) co_return unexpected(stored.error());
    const auto forwards = forwards_of(call);
    // At once, not only through the configuration watch: the next forward may be asked for right away.
    if (forwards) {
        forwards->update_settings(stored->server.proxy_enabled, stored->server.proxy_idle_timeout_minutes);
        forwards->set_range(stored->server.proxy_port_start, stored->server.proxy_port_end);
    }
    co_return json_answer(config_to_web(stored->server, co_await listed(forwards)));
}

Async<RouteResult> create_port_forward(RouteCall call) {
    auto request = parse_body<WebCreatePortForwardRequest>(call.request);
    if (!request) co_return unexpected(request.error());
    if (request->target_port == 0)
        co_return unexpected(ConfigError::bad_request("target port must be greater than zero"));
    const auto forwards = forwards_of(call);
    if (!forwards) co_return error_json(500, "Port forwarding is not available on this server");
    auto created = co_await forwards->ensure_forward(request->target_port);
    if (!created) co_return manager_error(created.error());
    for (const auto& info : co_await forwards->list_forwards())
        if (info.proxy_port == created->proxy_port) co_return json_answer(to_web(info));
    co_return unexpected(ConfigError::validation("created port forward was not found"));
}

Async<RouteResult> stop_port_forward(RouteCall call) {
    constexpr std::string_view kPrefix = "/api/port-forwarding/";
    constexpr std::string_view kSuffix = "/stop";
    std::string_view path = normalized_path(call.request.target);
    if (!path.starts_with(kPrefix) || !path.ends_with(kSuffix))
        co_return unexpected(ConfigError::bad_request("invalid port forward path"));
    while (path.ends_with(kSuffix))
        path.remove_suffix(kSuffix.size());
    if (!path.starts_with(kPrefix) || path.size() == kPrefix.size())
        co_return unexpected(ConfigError::bad_request("invalid port forward path"));
    path.remove_prefix(kPrefix.size());
    std::uint16_t port = 0;
    const auto [end, ec] = std::from_chars(path.data(), path.data() + path.size(), port);
    if (ec != std::errc() || end != path.data() + path.size())
        co_return unexpected(ConfigError::bad_request("invalid forward port"));
    const auto forwards = forwards_of(call);
    if (!forwards) co_return HttpResponse::text(404, "Not Found", "No active forward on that port");
    auto stopped = co_await forwards->stop_forward(port);
    if (!stopped) co_return HttpResponse::text(404, "Not Found", "No active forward on that port");
    co_return json_answer(to_web(*stopped));
}

}  // namespace quarn::server::web::api
