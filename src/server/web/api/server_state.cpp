#include "server/web/api/server_state.hpp"

#include <spdlog/spdlog.h>

#include <algorithm>

#include "server/config/validation.hpp"
#include "server/relay/pins.hpp"
#include "server/runtime/env.hpp"
#include "server/runtime/services.hpp"
#include "server/web/api/json_body.hpp"

namespace quarn::server::web::api {

namespace json = ::quarn::core::json;
using config::ConfigError;

struct WebSectionProblem {
    std::string section;
    std::string feature;
    std::string message;
};
QUARN_DESCRIBE(WebSectionProblem, (section, feature, message))
QUARN_JSON_RECORD(WebSectionProblem, json::camel_keys)

struct WebListenerStatus {
    std::string state;
    std::uint16_t port = 0;
    std::string detail;
};
QUARN_DESCRIBE(WebListenerStatus, (state, port, detail))
QUARN_JSON_RECORD(WebListenerStatus, json::camel_keys)

struct WebRelayPin {
    std::string hub;
    std::optional<std::string> pinned;
    std::optional<std::string> presented;  // a key the hub offered in place of its pin
    bool configured = false;               // the hub of this server's relay address
};
QUARN_DESCRIBE(WebRelayPin, (hub, pinned, presented, configured))
QUARN_JSON_RECORD(WebRelayPin, json::camel_keys, json::null_absent("pinned"), json::null_absent("presented"))

struct WebRelayPins {
    std::string file;
    std::vector<WebRelayPin> hubs;
};
QUARN_DESCRIBE(WebRelayPins, (file, hubs))
QUARN_JSON_RECORD(WebRelayPins, json::camel_keys)

struct WebAcceptRelayPin {
    std::string hub;
    std::string key;
};
QUARN_DESCRIBE(WebAcceptRelayPin, (hub, key))
QUARN_JSON_RECORD(WebAcceptRelayPin, json::camel_keys)

namespace {

std::string state_name(runtime::ListenerState::Kind kind) {
    using Kind = runtime::ListenerState::Kind;
    switch (kind) {
        case Kind::Off:
            return "off";
        case Kind::Starting:
            return "starting";
        case Kind::Listening:
            return "listening";
        case Kind::Failed:
            return "failed";
    }
    return "starting";
}

Async<RouteResult> pins_answer(const WebHandles& handles) {
    auto pins = relay::RelayPins::in_home();
    if (!pins) co_return unexpected(ConfigError::io("there is no home folder to keep relay pins in"));
    std::optional<std::string> configured;
    if (auto store = config_store(handles)) {
        const config::TerminalServerConfig snapshot = co_await (*store)->snapshot();
        const std::string address = trimmed(snapshot.server.relay_address);
        if (!address.empty()) configured = relay::relay_pin_name(config::normalize_relay_url(address));
    }
    WebRelayPins answer{pins->path().string(), {}};
    auto stored = pins->all();
    if (configured) stored.try_emplace(*configured);
    for (const auto& [hub, key] : stored) {
        WebRelayPin row{hub, std::nullopt, relay::refused_key(hub), hub == configured};
        if (!key.empty()) row.pinned = key;
        answer.hubs.push_back(std::move(row));
    }
    // The hub this server uses first.
    std::stable_partition(answer.hubs.begin(), answer.hubs.end(),
                          [](const WebRelayPin& p) { return p.configured; });
    co_return json_answer(answer);
}

}  // namespace

Async<RouteResult> get_config_problems(RouteCall call) {
    auto store = config_store(call.handles);
    if (!store) co_return unexpected(store.error());
    std::vector<WebSectionProblem> problems;
    for (auto& problem : (*store)->section_problems())
        problems.push_back(
            {std::move(problem.section), std::move(problem.feature), std::move(problem.message)});
    co_return json_answer(problems);
}

Async<RouteResult> get_mcp_status(RouteCall call) {
    const auto& context = call.handles.context;
    runtime::ListenerState state;
    if (context && context->mcp_status) state = context->mcp_status->get();
    co_return json_answer(WebListenerStatus{state_name(state.kind), state.port, state.detail});
}

Async<RouteResult> get_relay_pins(RouteCall call) {
    co_return co_await pins_answer(call.handles);
}

Async<RouteResult> accept_relay_pin(RouteCall call) {
    auto form = parse_body<WebAcceptRelayPin>(call.request);
    if (!form) co_return unexpected(form.error());
    auto pins = relay::RelayPins::in_home();
    if (!pins) co_return unexpected(ConfigError::io("there is no home folder to keep relay pins in"));
    if (auto accepted = relay::accept_refused_key(*pins, form->hub, form->key); !accepted)
        co_return unexpected(ConfigError::bad_request(accepted.error()));
    runtime::server_log()->info(
        "[relay] The owner accepted the new key of hub {} ({}...); it is pinned in {}", form->hub,
        form->key.substr(0, 8), pins->path().string());
    co_return co_await pins_answer(call.handles);
}

}  // namespace quarn::server::web::api
