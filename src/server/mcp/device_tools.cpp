#include "server/mcp/device_tools.hpp"

#include <algorithm>
#include <array>
#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include "bridge/flash.hpp"
#include "bridge/manager.hpp"
#include "bridge/status.hpp"
#include "common/async/spawn_blocking.hpp"
#include "core/json/document.hpp"
#include "server/mcp/http_transport.hpp"
#include "server/mcp/registry.hpp"
#include "server/mcp/schema.hpp"
#include "server/mcp/tool_table.hpp"

namespace quarn::server::mcp {

namespace json = core::json;

// ---- Parameter records ------------------------------------------------------------------------------

struct SnParams {
    std::string sn;
};
QUARN_DESCRIBE(SnParams, (sn))
QUARN_JSON_RECORD(SnParams, json::plain)

struct SetGpioParams {
    std::string sn;
    std::uint8_t index = 0;
    bool value = false;
};
QUARN_DESCRIBE(SetGpioParams, (sn, index, value))
QUARN_JSON_RECORD(SetGpioParams, json::plain)

struct SetPwmParams {
    std::string sn;
    std::uint8_t channel = 0;
    std::uint8_t duty = 0;
};
QUARN_DESCRIBE(SetPwmParams, (sn, channel, duty))
QUARN_JSON_RECORD(SetPwmParams, json::plain)

struct SetPowerParams {
    std::string sn;
    bridge::PowerSource source = bridge::PowerSource::Usb5v;
};
QUARN_DESCRIBE(SetPowerParams, (sn, source))
QUARN_JSON_RECORD(SetPowerParams, json::plain)

struct SetSdRouteParams {
    std::string sn;
    bridge::SdRoute route = bridge::SdRoute::Host;
};
QUARN_DESCRIBE(SetSdRouteParams, (sn, route))
QUARN_JSON_RECORD(SetSdRouteParams, json::plain)

struct FlashParams {
    std::string sn;
    std::string image_path;
    std::optional<bool> verify;
};
QUARN_DESCRIBE(FlashParams, (sn, image_path, verify))
QUARN_JSON_RECORD(FlashParams, json::plain)

namespace {

namespace bj = boost::json;
using bridge::BridgeError;
using bridge::OstrelBridge;
using bridge::OstrelBridgeManager;

constexpr std::string_view kInstructions =
    "Control a Ostrel Bridge board. Use list_ostrel_bridges to discover devices by serial number, "
    "get_bridge_status to read GPIO/LED/power state, set_gpio / set_pwm / set_sw_pwm to drive outputs, "
    "set_power / power_off / reset_sbc to manage the attached SBC, set_sd_route to switch the TF card "
    "between "
    "host and SBC, list_hub_children to discover the UART and card-reader siblings, and flash_firmware to "
    "write a disk image to the TF card.";

// Object members in ascending key order, at every depth.
bj::value sorted(const bj::value& value) {
    if (const bj::array* array = value.if_array()) {
        bj::array out;
        for (const auto& item : *array)
            out.push_back(sorted(item));
        return out;
    }
    const bj::object* object = value.if_object();
    if (!object) return value;
    std::vector<std::string_view> keys;
    for (const auto& member : *object)
        keys.push_back(member.key());
    std::sort(keys.begin(), keys.end());
    bj::object out;
    for (auto key : keys)
        out[key] = sorted(object->at(key));
    return out;
}

template <class Record>
ToolOutcome record_result(const Record& record) {
    auto text = json::write_document(record);
    if (!text) return unexpected(RpcError{rpc_code::kInternalError, text.error()});
    return structured_result(sorted(bj::parse(*text)));
}

RpcError failure(const BridgeError& error) {
    return RpcError{rpc_code::kInternalError, error.to_string()};
}

// One job on the blocking pool; its record, or the error that ends the call.
template <class F>
Async<ToolOutcome> run_job(F f) {
    auto joined = co_await common::async::spawn_blocking_expected(std::move(f));
    if (!joined) co_return unexpected(RpcError{rpc_code::kInternalError, "join: " + joined.error().message});
    if (!*joined) co_return unexpected(failure(joined->error()));
    co_return record_result(**joined);
}

// Opens the board, runs `operation` on it and answers Success.
template <class Op>
Async<ToolOutcome> run_simple(std::shared_ptr<OstrelBridgeManager> manager, std::string sn, Op operation) {
    auto job = [manager = std::move(manager), sn = std::move(sn),
                operation = std::move(operation)]() -> expected<bridge::Success, BridgeError> {
        auto opened = manager->open(sn);
        if (!opened) return unexpected(opened.error());
        if (auto done = operation(*opened); !done) return unexpected(done.error());
        return bridge::Success{true};
    };
    co_return co_await run_job(std::move(job));
}

// What a call runs on: the manager of the boards on USB.
struct Boards {
    std::shared_ptr<OstrelBridgeManager> manager;
};

Async<ToolOutcome> list_ostrel_bridges(Boards& boards, NoArguments) {
    auto job = [manager = boards.manager]() -> expected<bridge::BridgeList, BridgeError> {
        return bridge::BridgeList{manager->enumerate()};
    };
    co_return co_await run_job(std::move(job));
}

Async<ToolOutcome> get_bridge_status(Boards& boards, SnParams params) {
    auto job = [manager = boards.manager,
                sn = std::move(params.sn)]() -> expected<bridge::BridgeStatus, BridgeError> {
        auto opened = manager->open(sn);
        if (!opened) return unexpected(opened.error());
        auto gpio = opened->get_gpio();
        if (!gpio) return unexpected(gpio.error());
        return bridge::bridge_status(sn, *gpio);
    };
    co_return co_await run_job(std::move(job));
}

Async<ToolOutcome> list_hub_children(Boards& boards, SnParams params) {
    auto job = [manager = boards.manager, sn = std::move(params.sn)]() {
        return manager->enumerate_hub_children(sn);
    };
    co_return co_await run_job(std::move(job));
}

Async<ToolOutcome> set_gpio(Boards& boards, SetGpioParams params) {
    auto op = [index = params.index, level = params.value ? 1 : 0](const OstrelBridge& board) {
        return board.set_gpio_single(index, static_cast<std::uint8_t>(level));
    };
    co_return co_await run_simple(boards.manager, std::move(params.sn), std::move(op));
}

Async<ToolOutcome> set_pwm(Boards& boards, SetPwmParams params) {
    auto op = [channel = params.channel, duty = params.duty](const OstrelBridge& board) {
        return board.set_pwm(channel, duty);
    };
    co_return co_await run_simple(boards.manager, std::move(params.sn), std::move(op));
}

Async<ToolOutcome> set_sw_pwm(Boards& boards, SetPwmParams params) {
    auto op = [channel = params.channel, duty = params.duty](const OstrelBridge& board) {
        return board.set_sw_pwm(channel, duty);
    };
    co_return co_await run_simple(boards.manager, std::move(params.sn), std::move(op));
}

Async<ToolOutcome> set_power(Boards& boards, SetPowerParams params) {
    auto op = [source = params.source](const OstrelBridge& board) { return board.set_power(source); };
    co_return co_await run_simple(boards.manager, std::move(params.sn), std::move(op));
}

Async<ToolOutcome> power_off(Boards& boards, SnParams params) {
    auto op = [](const OstrelBridge& board) { return board.power_off(); };
    co_return co_await run_simple(boards.manager, std::move(params.sn), std::move(op));
}

Async<ToolOutcome> reset_sbc(Boards& boards, SnParams params) {
    auto op = [](const OstrelBridge& board) { return board.reset_sbc(); };
    co_return co_await run_simple(boards.manager, std::move(params.sn), std::move(op));
}

Async<ToolOutcome> set_sd_route(Boards& boards, SetSdRouteParams params) {
    auto op = [route = params.route](const OstrelBridge& board) { return board.set_sd_route(route); };
    co_return co_await run_simple(boards.manager, std::move(params.sn), std::move(op));
}

Async<ToolOutcome> flash_firmware(Boards& boards, FlashParams params) {
    auto report = co_await bridge::flash_image(boards.manager->clone(), params.sn, params.image_path,
                                               params.verify.value_or(false));
    if (!report) co_return unexpected(failure(report.error()));
    co_return record_result(bridge::flash_report_out(*report));
}

using DeviceTool = Tool<Boards>;

// In registration order; tools/list sorts them by name. The power description names the values the
// decoder accepts; set_sw_pwm publishes its own schema over the hardware channel's record.
constexpr std::array<DeviceTool, 11> kTools{{
    tool<Boards, NoArguments, &list_ostrel_bridges>(
        {"list_ostrel_bridges", "List every Ostrel Bridge currently visible on USB, with serial numbers.", "",
         "BridgeList"}),
    tool<Boards, SnParams, &get_bridge_status>({"get_bridge_status",
                                                "Read the GPIO/LED/power/SD-route state of one bridge.",
                                                "SnParams", "BridgeStatus"}),
    tool<Boards, SetGpioParams, &set_gpio>(
        {"set_gpio", "Set a single GPIO output (index 0..=7) on a bridge.", "SetGpioParams", "Success"}),
    tool<Boards, SetPwmParams, &set_pwm>(
        {"set_pwm", "Set a hardware PWM channel (0..=7) duty cycle (0..=255).", "SetPwmParams", "Success"}),
    tool<Boards, SetPwmParams, &set_sw_pwm>({"set_sw_pwm",
                                             "Set a software PWM channel (0..=1) duty cycle (0..=255).",
                                             "SetSwPwmParams", "Success"}),
    tool<Boards, SetPowerParams, &set_power>(
        {"set_power", "Select the SBC power source: usb5v, usb_pd, or dc12v.", "SetPowerParams", "Success"}),
    tool<Boards, SnParams, &power_off>(
        {"power_off", "Cut SBC power (drop both USBC and DC12 rails).", "SnParams", "Success"}),
    tool<Boards, SnParams, &reset_sbc>(
        {"reset_sbc", "Pulse the SBC reset line for ~200 ms.", "SnParams", "Success"}),
    tool<Boards, SetSdRouteParams, &set_sd_route>(
        {"set_sd_route",
         "Route the TF card to the host (\"host\") for flashing, or back to the SBC (\"sbc\").",
         "SetSdRouteParams", "Success"}),
    tool<Boards, SnParams, &list_hub_children>(
        {"list_hub_children", "Enumerate the UART / TF-card / SBC siblings of a bridge on its USB hub.",
         "SnParams", "HubChildren"}),
    tool<Boards, FlashParams, &flash_firmware>({"flash_firmware",
                                                "Flash a firmware image onto the TF card of a bridge. Routes "
                                                "the card to the host, writes the image, "
                                                "optionally verifies.",
                                                "FlashParams", "FlashReportOut"}),
}};

}  // namespace

std::vector<McpRoute> DeviceService::build_route(const McpContext& context) const {
    auto manager = context.bridge;
    auto factory = [manager]() -> std::shared_ptr<McpHandler> {
        return std::make_shared<BridgeTools>(manager);
    };
    return {
        McpRoute{"/device/mcp", std::make_shared<McpEndpoint>(std::move(factory), local_session_manager())}};
}

BridgeTools::BridgeTools(std::shared_ptr<OstrelBridgeManager> manager) : manager_(std::move(manager)) {}

ServerIdentity BridgeTools::identity() const {
    return ServerIdentity{std::string(kBridgeServerName), "1.0.0", std::string(kInstructions)};
}

Async<expected<bj::value, RpcError>> BridgeTools::list_tools() {
    co_return bj::value(tool_list(kTools));
}

std::optional<ToolOutcome> check_device_tool_arguments(const std::string& name, const bj::value& arguments) {
    const DeviceTool* row = find_tool(kTools, name);
    if (!row) return ToolOutcome(unexpected(tool_not_found()));
    return row->check(arguments);
}

Async<ToolOutcome> BridgeTools::call_tool(std::string name, bj::value arguments) {
    const DeviceTool* row = find_tool(kTools, name);
    if (!row) co_return unexpected(tool_not_found());
    if (!manager_) co_return unexpected(failure(BridgeError::none_visible()));
    Boards boards{manager_};
    co_return co_await row->call(boards, arguments);
}

}  // namespace quarn::server::mcp
