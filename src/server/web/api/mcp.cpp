#include "server/web/api/mcp.hpp"

#include "common/unicode_trim.hpp"
#include "server/addon/host.hpp"
#include "server/config/types.hpp"
#include "server/mcp/bridge_hub.hpp"
#include "server/mcp/registry.hpp"
#include "server/mcp/templates.hpp"
#include "server/runtime/services.hpp"
#include "server/web/api/broadcasts.hpp"
#include "server/web/api/common.hpp"
#include "server/web/api/environment.hpp"
#include "server/web/api/json_body.hpp"

namespace quarn::server::web::api {

namespace json = ::quarn::core::json;
using config::ConfigError;
using config::TerminalServerConfig;

struct WebMcpConfig {
    bool enabled = false;
    std::uint16_t port = 0;
    std::string bind_address;
    std::string access_token;
    std::uint32_t stream_throttle_ms = 0;
};
QUARN_DESCRIBE(WebMcpConfig, (enabled, port, bind_address, access_token, stream_throttle_ms))
QUARN_JSON_RECORD(WebMcpConfig, json::camel_keys)

struct WebMcpEndpoint {
    std::string id;
    std::string name;
    std::string kind;
    std::optional<bool> daemon_connected;  // addons only
};
QUARN_DESCRIBE(WebMcpEndpoint, (id, name, kind, daemon_connected))
QUARN_JSON_RECORD(WebMcpEndpoint, json::camel_keys, config::omitted_when_absent("daemon_connected"))

namespace {

WebMcpConfig mcp_config_to_web(const config::McpConfig& section) {
    return {section.enabled, section.port, section.bind_address, section.access_token,
            section.stream_throttle_ms};
}

}  // namespace

Async<RouteResult> get_mcp(RouteCall call) {
    co_return co_await section_answer(
        call, [](const TerminalServerConfig& config) { return mcp_config_to_web(config.mcp); });
}

Async<RouteResult> put_mcp(RouteCall call) {
    // The token leaf is synced inside the same update: a refused change touches neither the section nor
    // the environment tree.
    auto stored = co_await store_form<WebMcpConfig>(
        call, [](TerminalServerConfig& next, const WebMcpConfig& form) -> expected<void, ConfigError> {
            const std::string token(common::trim_unicode_whitespace(form.access_token));
            if (token.empty()) return unexpected(ConfigError::validation("mcp.access_token must be set"));
            if (!mcp::presentable_mcp_token(token))
                return unexpected(ConfigError::validation(std::string(kUnpresentableTokenText)));
            next.mcp.enabled = form.enabled;
            next.mcp.port = form.port;
            next.mcp.bind_address = form.bind_address;
            next.mcp.access_token = token;
            next.mcp.stream_throttle_ms = form.stream_throttle_ms;
            sync_mcp_token_leaf(next);
            return {};
        });
    if (!stored) co_return unexpected(stored.error());
    co_await broadcast_terminal_environments(call.handles);
    co_return json_answer(mcp_config_to_web(stored->mcp));
}

Async<RouteResult> get_mcp_endpoints(RouteCall call) {
    std::vector<WebMcpEndpoint> endpoints;
    for (const auto& service : mcp::all_services()) {
        if (service->path() == "addon") continue;
        endpoints.push_back(
            {std::string(service->path()), std::string(service->name()), "builtin", std::nullopt});
    }
    const auto& context = call.handles.context;
    if (context && context->addon_host) {
        std::vector<WebMcpEndpoint> addons;
        for (const auto& instance : context->addon_host->instances()) {
            if (instance.manifest.type == "mcp")
                addons.push_back({instance.manifest.id, instance.manifest.name, "addon", false});
        }
        // The registry first, then the hub: their locks are never held together.
        {
            auto connected = mcp::global_hub().connections();
            for (auto& endpoint : addons)
                endpoint.daemon_connected = connected->contains(endpoint.id);
        }
        for (auto& endpoint : addons)
            endpoints.push_back(std::move(endpoint));
    }
    co_return json_answer(endpoints);
}

}  // namespace quarn::server::web::api
