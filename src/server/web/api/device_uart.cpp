#include "server/web/api/device_uart.hpp"

#include "common/async/async.hpp"
#include "common/async/spawn_blocking.hpp"
#include "core/json/writer.hpp"
#include "core/utf8.hpp"
#include "server/config/patch.hpp"
#include "server/config/validation.hpp"
#include "server/session/serial_port.hpp"
#include "server/web/api/broadcasts.hpp"
#include "server/web/api/common.hpp"
#include "server/web/api/json_body.hpp"

namespace quarn::server::web::api {

namespace asio = boost::asio;
namespace json = ::quarn::core::json;
using config::ConfigError;
using config::TerminalServerConfig;

struct WebDeviceConfig {
    std::string power_source;
    std::uint32_t baud_rate = 0;
    std::optional<std::string> encoding;
};
QUARN_DESCRIBE(WebDeviceConfig, (power_source, baud_rate, encoding))
QUARN_JSON_RECORD(WebDeviceConfig, json::camel_keys, config::omitted_when_absent("encoding"))

struct WebUartConfig {
    std::vector<config::WebUartPortConfig> ports;
};
QUARN_DESCRIBE(WebUartConfig, (ports))
QUARN_JSON_RECORD(WebUartConfig, json::camel_keys)

namespace {

WebDeviceConfig device_config_to_web(const config::DeviceConfig& device) {
    // A stored USB-PD selection shows as itself: shown as "5v_usb", saving the unchanged form would
    // switch the board to 5 V.
    const char* source = device.power_selection == config::DevicePowerSelection::Dc12v   ? "dc_12v"
                         : device.power_selection == config::DevicePowerSelection::UsbPd ? "usb_pd"
                                                                                         : "5v_usb";
    return {source, device.serial_baud_rate, device.serial_encoding};
}

WebUartConfig uart_config_to_web(const std::vector<config::UartPortConfig>& ports) {
    WebUartConfig form;
    for (const auto& port : ports) {
        config::WebUartPortConfig entry;
        entry.id = port.id;
        entry.name = port.name;
        entry.port = port.port;
        entry.baud_rate = port.baud_rate;
        entry.data_bits = port.data_bits;
        entry.stop_bits = port.stop_bits == config::UartStopBits::Two ? "two" : "one";
        entry.parity = port.parity == config::UartParity::Odd    ? "odd"
                       : port.parity == config::UartParity::Even ? "even"
                                                                 : "none";
        entry.flow_control = port.flow_control == config::UartFlowControl::Software   ? "software"
                             : port.flow_control == config::UartFlowControl::Hardware ? "hardware"
                                                                                      : "none";
        entry.terminal_type = port.terminal_type;
        entry.encoding = port.encoding;
        form.ports.push_back(std::move(entry));
    }
    return form;
}

void apply_web_device_config(config::DeviceConfig& device, const WebDeviceConfig& form) {
    device.power_selection = form.power_source == "dc_12v"   ? config::DevicePowerSelection::Dc12v
                             : form.power_source == "usb_pd" ? config::DevicePowerSelection::UsbPd
                                                             : config::DevicePowerSelection::Usb5v;
    device.serial_baud_rate = form.baud_rate;
    device.serial_encoding = config::normalize_terminal_encoding(form.encoding);
}

std::vector<config::UartPortConfig> apply_web_uart_config(const WebUartConfig& form) {
    std::vector<config::UartPortConfig> ports;
    for (const auto& entry : form.ports) {
        config::UartPortConfig port;
        port.id = trimmed(entry.id);
        port.name = trimmed(entry.name);
        port.port = trimmed(entry.port);
        port.baud_rate = entry.baud_rate;
        port.data_bits = entry.data_bits;
        port.stop_bits = entry.stop_bits == "two" ? config::UartStopBits::Two : config::UartStopBits::One;
        port.parity = entry.parity == "odd"    ? config::UartParity::Odd
                      : entry.parity == "even" ? config::UartParity::Even
                                               : config::UartParity::None;
        port.flow_control = entry.flow_control == "software"   ? config::UartFlowControl::Software
                            : entry.flow_control == "hardware" ? config::UartFlowControl::Hardware
                                                               : config::UartFlowControl::None;
        std::string type = trimmed(entry.terminal_type);
        for (char& c : type)
            if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        port.terminal_type =
            config::is_supported_uart_terminal_type(type) ? type : config::default_uart_terminal_type();
        port.encoding = config::normalize_terminal_encoding(entry.encoding);
        ports.push_back(std::move(port));
    }
    return ports;
}

}  // namespace

Async<RouteResult> get_device(RouteCall call) {
    co_return co_await section_answer(
        call, [](const TerminalServerConfig& config) { return device_config_to_web(config.device); });
}

Async<RouteResult> put_device(RouteCall call) {
    auto stored = co_await store_form<WebDeviceConfig>(
        call, [](TerminalServerConfig& next, const WebDeviceConfig& form) -> expected<void, ConfigError> {
            apply_web_device_config(next.device, form);
            return {};
        });
    if (!stored) co_return unexpected(stored.error());
    co_return json_answer(device_config_to_web(stored->device));
}

Async<RouteResult> get_serial_ports(RouteCall) {
    auto job = [] { return session::enumerate_serial_ports(); };
    std::vector<std::string> ports = co_await common::async::spawn_blocking(std::move(job));
    co_return json_answer(ports);
}

Async<RouteResult> get_uart(RouteCall call) {
    co_return co_await section_answer(
        call, [](const TerminalServerConfig& config) { return uart_config_to_web(config.uart.ports); });
}

Async<RouteResult> put_uart(RouteCall call) {
    auto stored = co_await store_form<WebUartConfig>(
        call, [](TerminalServerConfig& next, const WebUartConfig& form) -> expected<void, ConfigError> {
            next.uart.ports = apply_web_uart_config(form);
            return {};
        });
    if (!stored) co_return unexpected(stored.error());
    co_await broadcast_terminal_profiles(call.handles);
    co_return json_answer(uart_config_to_web(stored->uart.ports));
}

// ---- The whole document ---------------------------------------------------------------------------

namespace {

// {"config_path": ..., "config": ...} with the configuration as the file stores it.
RouteResult config_document(const std::filesystem::path& path, const TerminalServerConfig& config,
                            const char* path_key, std::optional<bool> restart) {
    const std::string path_text = path.string();
    if (!core::valid_utf8(path_text))
        return unexpected(ConfigError::serialize("path contains invalid UTF-8 characters"));
    auto stored = config::stored_config_text(config);
    if (!stored) return unexpected(stored.error());
    std::string body;
    json::Writer writer(body, json::Style::Pretty);
    writer.begin_object();
    if (path_key) {
        writer.key(path_key);
        writer.string(path_text);
    }
    writer.key("config");
    writer.raw_value(*stored);
    if (restart) {
        writer.key("restart_required");
        writer.boolean(*restart);
    }
    writer.end_object();
    if (writer.failed()) return unexpected(ConfigError::serialize(writer.error()));
    return HttpResponse::json_bytes(std::move(body));
}

}  // namespace

Async<RouteResult> get_config(RouteCall call) {
    auto store = config_store(call.handles);
    if (!store) co_return unexpected(store.error());
    const std::filesystem::path path = (*store)->path();
    const TerminalServerConfig snapshot = co_await (*store)->snapshot();
    co_return config_document(path, snapshot, "config_path", std::nullopt);
}

Async<RouteResult> patch_config(RouteCall call) {
    if (call.request.body.empty())
        co_return unexpected(ConfigError::bad_request("configuration update body cannot be empty"));
    auto patch = config::parse_config_patch(call.request.body);
    if (!patch)
        co_return unexpected(ConfigError::bad_request("invalid JSON body: " + patch.error().message()));
    auto store = config_store(call.handles);
    if (!store) co_return unexpected(store.error());
    auto patching = (*store)->apply_patch(std::move(*patch));
    auto updated = co_await std::move(patching);
    if (!updated) co_return unexpected(updated.error());
    co_await broadcast_terminal_profiles(call.handles);
    co_await broadcast_terminal_environments(call.handles);
    co_return config_document({}, updated->config, nullptr, updated->restart_required);
}

}  // namespace quarn::server::web::api
