#include "server/web/api/bridge.hpp"

#include <array>

#include "bridge/flash.hpp"
#include "bridge/manager.hpp"
#include "bridge/status.hpp"
#include "common/async/spawn_blocking.hpp"
#include "server/runtime/services.hpp"
#include "server/web/api/json_body.hpp"

namespace quarn::server::web::api {

namespace json = core::json;

struct BridgeGpioBody {
    std::uint8_t index = 0;
    bool value = false;
};
QUARN_DESCRIBE(BridgeGpioBody, (index, value))
QUARN_JSON_RECORD(BridgeGpioBody, json::plain)

struct BridgePowerBody {
    bridge::PowerSource source = bridge::PowerSource::Usb5v;
};
QUARN_DESCRIBE(BridgePowerBody, (source))
QUARN_JSON_RECORD(BridgePowerBody, json::plain)

struct BridgeRouteBody {
    bridge::SdRoute route = bridge::SdRoute::Host;
};
QUARN_DESCRIBE(BridgeRouteBody, (route))
QUARN_JSON_RECORD(BridgeRouteBody, json::plain)

struct BridgeFlashBody {
    std::string image_path;
    std::optional<bool> verify;
};
QUARN_DESCRIBE(BridgeFlashBody, (image_path, verify))
QUARN_JSON_RECORD(BridgeFlashBody, json::camel_keys)

namespace {

using bridge::BridgeError;
using bridge::OstrelBridge;
using bridge::OstrelBridgeManager;
using config::ConfigError;

constexpr std::string_view kPrefix = "/api/ostrel-bridge/";

ConfigError bad_request(const BridgeError& error) {
    return ConfigError::bad_request(error.to_string());
}

expected<std::shared_ptr<OstrelBridgeManager>, ConfigError> manager_of(const WebHandles& handles) {
    if (!handles.context || !handles.context->bridge)
        return unexpected(bad_request(BridgeError::none_visible()));
    return handles.context->bridge;
}

// Runs a blocking bridge operation on the pool: its value, or the bad request of its error.
template <class F>
Async<expected<typename std::invoke_result_t<F&>::value_type, ConfigError>> spawn_bridge_job(F f) {
    auto joined = co_await common::async::spawn_blocking_expected(std::move(f));
    if (!joined)
        co_return unexpected(ConfigError::bad_request("bridge task join error: " + joined.error().message));
    if (!*joined) co_return unexpected(bad_request(joined->error()));
    co_return std::move(**joined);
}

// Opens the board by serial and runs `operation` on it; {"success": true}.
template <class Op>
Async<RouteResult> run_on_board(std::shared_ptr<OstrelBridgeManager> manager, std::string sn, Op operation) {
    auto job = [manager = std::move(manager), sn = std::move(sn),
                operation = std::move(operation)]() -> expected<bool, BridgeError> {
        auto opened = manager->open(sn);
        if (!opened) return unexpected(opened.error());
        if (auto done = operation(*opened); !done) return unexpected(done.error());
        return true;
    };
    auto done = co_await spawn_bridge_job(std::move(job));
    if (!done) co_return unexpected(done.error());
    co_return json_answer(bridge::Success{true});
}

Async<RouteResult> get_status(std::shared_ptr<OstrelBridgeManager> manager, std::string sn) {
    auto job = [manager, sn]() -> expected<bridge::BridgeStatus, BridgeError> {
        auto opened = manager->open(sn);
        if (!opened) return unexpected(opened.error());
        auto gpio = opened->get_gpio();
        if (!gpio) return unexpected(gpio.error());
        return bridge::bridge_status(sn, *gpio);
    };
    auto status = co_await spawn_bridge_job(std::move(job));
    if (!status) co_return unexpected(status.error());
    co_return json_answer(*status);
}

Async<RouteResult> list_children(std::shared_ptr<OstrelBridgeManager> manager, std::string sn) {
    auto job = [manager, sn]() { return manager->enumerate_hub_children(sn); };
    auto children = co_await spawn_bridge_job(std::move(job));
    if (!children) co_return unexpected(children.error());
    co_return json_answer(*children);
}

Async<RouteResult> start_flash(std::shared_ptr<OstrelBridgeManager> manager, std::string sn,
                               const HttpRequest& request) {
    auto body = parse_body<BridgeFlashBody>(request);
    if (!body) co_return unexpected(body.error());
    // The image path is used as given: writing the chosen image to the card is what the caller asks for.
    auto started = co_await bridge::start_flash_inner(manager->clone(), std::move(sn), body->image_path,
                                                      body->verify.value_or(false));
    if (!started)
        co_return unexpected(ConfigError::bad_request("flash failed: " + started.error().to_string()));
    co_return json_answer(*started);
}

}  // namespace

expected<std::string, ConfigError> sn_from_path(std::string_view path, std::string_view suffix) {
    if (path.size() < kPrefix.size() + suffix.size() || !path.starts_with(kPrefix) || !path.ends_with(suffix))
        return unexpected(ConfigError::bad_request("invalid ostrel-bridge path"));
    const std::string_view sn = path.substr(kPrefix.size(), path.size() - kPrefix.size() - suffix.size());
    if (sn.empty()) return unexpected(ConfigError::bad_request("missing serial number"));
    return std::string(sn);
}

Async<RouteResult> list_bridges(RouteCall call) {
    auto manager = manager_of(call.handles);
    if (!manager) co_return unexpected(manager.error());
    auto job = [manager = *manager]() -> expected<std::vector<bridge::BridgeInfo>, BridgeError> {
        return manager->enumerate();
    };
    auto bridges = co_await spawn_bridge_job(std::move(job));
    if (!bridges) co_return unexpected(bridges.error());
    co_return json_answer(*bridges);
}

Async<RouteResult> get_bridge(RouteCall call) {
    const std::string_view path = normalized_path(call.request.target);
    std::string_view suffix;
    for (std::string_view candidate : {"/flash/status", "/status", "/children"}) {
        if (path.ends_with(candidate)) {
            suffix = candidate;
            break;
        }
    }
    if (suffix.empty()) co_return serve_web_file(path);
    auto sn = sn_from_path(path, suffix);
    if (!sn) co_return unexpected(sn.error());
    auto manager = manager_of(call.handles);
    if (!manager) co_return unexpected(manager.error());
    if (suffix == "/flash/status") co_return json_answer(bridge::flash_status(**manager, *sn));
    if (suffix == "/status") co_return co_await get_status(*manager, std::move(*sn));
    co_return co_await list_children(*manager, std::move(*sn));
}

Async<RouteResult> post_bridge(RouteCall call) {
    const std::string_view path = normalized_path(call.request.target);
    std::string_view suffix;
    for (std::string_view candidate : {"/gpio", "/power", "/sd-route", "/reset", "/power-off", "/flash"}) {
        if (path.ends_with(candidate)) {
            suffix = candidate;
            break;
        }
    }
    if (suffix.empty()) co_return HttpResponse::not_found();
    auto sn = sn_from_path(path, suffix);
    if (!sn) co_return unexpected(sn.error());
    auto manager = manager_of(call.handles);
    if (!manager) co_return unexpected(manager.error());

    if (suffix == "/flash") co_return co_await start_flash(*manager, std::move(*sn), call.request);
    if (suffix == "/gpio") {
        auto body = parse_body<BridgeGpioBody>(call.request);
        if (!body) co_return unexpected(body.error());
        auto op = [index = body->index, level = body->value ? 1 : 0](const OstrelBridge& board) {
            return board.set_gpio_single(index, static_cast<std::uint8_t>(level));
        };
        co_return co_await run_on_board(*manager, std::move(*sn), std::move(op));
    }
    if (suffix == "/power") {
        auto body = parse_body<BridgePowerBody>(call.request);
        if (!body) co_return unexpected(body.error());
        auto op = [source = body->source](const OstrelBridge& board) { return board.set_power(source); };
        co_return co_await run_on_board(*manager, std::move(*sn), std::move(op));
    }
    if (suffix == "/sd-route") {
        auto body = parse_body<BridgeRouteBody>(call.request);
        if (!body) co_return unexpected(body.error());
        auto op = [route = body->route](const OstrelBridge& board) { return board.set_sd_route(route); };
        co_return co_await run_on_board(*manager, std::move(*sn), std::move(op));
    }
    auto op = [reset = suffix == "/reset"](const OstrelBridge& board) {
        return reset ? board.reset_sbc() : board.power_off();
    };
    co_return co_await run_on_board(*manager, std::move(*sn), std::move(op));
}

}  // namespace quarn::server::web::api
