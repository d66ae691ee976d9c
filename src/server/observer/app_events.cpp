#include "server/observer/app_events.hpp"

#include <spdlog/spdlog.h>

#include <boost/json.hpp>

#include "server/addon/host.hpp"
#include "server/addon/script_engine.hpp"

namespace quarn::server::observer {

namespace {

using core::SessionAppStatus;

// addon.log(message): one trace line "[app-addon] {message}".
addon::HostFunction app_log_function() {
    return addon::HostFunction{"log", 0, [](const std::vector<addon::ScriptArg>& args) -> addon::HostResult {
                                   if (!args.empty() && args[0].kind == addon::ScriptArg::Kind::String)
                                       spdlog::trace("[app-addon] {}", args[0].text);
                                   return addon::ScriptUndefined{};
                               }};
}

// A fresh engine with the global `addon` object and the source evaluated; nothing when any step fails.
std::unique_ptr<addon::ScriptEngine> engine_with_source(std::string_view source,
                                                        std::chrono::milliseconds deadline) {
    addon::EngineLimits limits;
    limits.run_time = deadline;
    auto engine = addon::ScriptEngine::create(limits);
    if (!engine) return nullptr;
    std::vector<addon::HostFunction> functions;
    functions.push_back(app_log_function());
    if (!(*engine)->install_object("addon", std::move(functions))) return nullptr;
    if (!(*engine)->run(source, "<app-addon>")) {
        (*engine)->clear_global("addon");
        return nullptr;
    }
    return std::move(*engine);
}

std::optional<std::string> evaluate(std::string_view source, const std::string& expression,
                                    std::chrono::milliseconds deadline) {
    auto engine = engine_with_source(source, deadline);
    if (!engine) return std::nullopt;
    auto value = engine->evaluate_string(expression);
    engine->clear_global("addon");
    if (!value) return std::nullopt;
    return std::move(*value);
}

SessionAppStatus status_of(std::string_view text) {
    if (text == "idle") return SessionAppStatus::Idle;
    if (text == "busy") return SessionAppStatus::Busy;
    if (text == "selection") return SessionAppStatus::Selection;
    if (text == "confirming") return SessionAppStatus::ConfirmingNormal;
    if (text == "confirming_special") return SessionAppStatus::ConfirmingSpecial;
    return SessionAppStatus::None;
}

const char* os_text(core::SessionTerminalOs os) {
    switch (os) {
        case core::SessionTerminalOs::Windows:
            return "\"windows\"";
        case core::SessionTerminalOs::Linux:
            return "\"linux\"";
        case core::SessionTerminalOs::Macos:
            return "\"macos\"";
    }
    return "null";
}

}  // namespace

AppEventResult read_app_event_result(std::string_view json_text) {
    AppEventResult result;
    boost::system::error_code ec;
    const auto value = boost::json::parse(boost::json::string_view(json_text.data(), json_text.size()), ec);
    if (ec || !value.is_object()) return result;
    const auto& object = value.get_object();
    if (const auto* status = object.if_contains("status"); status && status->is_string()) {
        const std::string_view text(status->get_string().data(), status->get_string().size());
        result.status = status_of(text);
        result.stop = text == "stop";
    }
    if (const auto* message = object.if_contains("message");
        message && message->is_string() && !message->get_string().empty())
        result.message = std::string(message->get_string());
    if (const auto* idle = object.if_contains("idle_after_ms"); idle) {
        if (idle->is_uint64() && idle->get_uint64() > 0) result.idle_after_ms = idle->get_uint64();
        if (idle->is_int64() && idle->get_int64() > 0)
            result.idle_after_ms = static_cast<std::uint64_t>(idle->get_int64());
        if (idle->is_double() && idle->get_double() >= 1 && idle->get_double() < 1.8e19 &&
            idle->get_double() == static_cast<double>(static_cast<std::uint64_t>(idle->get_double())))
            result.idle_after_ms = static_cast<std::uint64_t>(idle->get_double());
    }
    if (const auto* refresh = object.if_contains("refresh_only"); refresh && refresh->is_bool())
        result.refresh_only = refresh->get_bool();
    return result;
}

AppEventResult execute_app_fn_with_addon(std::string_view source, std::string_view function,
                                         const std::vector<std::string>& json_args,
                                         std::chrono::milliseconds deadline) {
    std::string expression = "JSON.stringify(";
    expression.append(function).append("(");
    for (std::size_t i = 0; i < json_args.size(); ++i) {
        if (i > 0) expression += ',';
        expression += json_args[i];
    }
    expression += "))";
    auto reply = evaluate(source, expression, deadline);
    if (!reply) return {};
    return read_app_event_result(*reply);
}

std::optional<std::string> execute_string_fn(std::string_view source, std::string_view function) {
    auto reply = evaluate(source, "JSON.stringify(" + std::string(function) + "())", kAppScriptDeadline);
    if (!reply) return std::nullopt;
    boost::system::error_code ec;
    const auto value = boost::json::parse(*reply, ec);
    if (ec || !value.is_string() || value.get_string().empty()) return std::nullopt;
    return std::string(value.get_string());
}

std::vector<SupportedCommand> run_get_supported_commands(std::string_view source) {
    std::vector<SupportedCommand> commands;
    auto reply = evaluate(source, "JSON.stringify(get_supported_commands())", kAppScriptDeadline);
    if (!reply) return commands;
    boost::system::error_code ec;
    const auto value = boost::json::parse(*reply, ec);
    if (ec || !value.is_array()) return commands;
    for (const auto& element : value.get_array()) {
        SupportedCommand command;
        if (const auto* object = element.if_object()) {
            if (const auto* type = object->if_contains("type"); type && type->is_string())
                command.type = std::string(type->get_string());
            if (const auto* code = object->if_contains("code"); code && code->is_string())
                command.code = std::string(code->get_string());
        }
        commands.push_back(std::move(command));
    }
    return commands;
}

AppEventResult run_detect_output(const addon::AddonHost& host, const std::string& addon_id,
                                 std::string_view text) {
    auto source = host.get_source(addon_id);
    if (!source) return {};
    return execute_app_fn_with_addon(*source, "detect_output", {json_quote(text)});
}

AppEventResult run_detect_command(const addon::AddonHost& host, const std::string& addon_id,
                                  std::optional<core::SessionTerminalOs> os, std::string_view kind,
                                  std::string_view code, std::string_view data) {
    auto source = host.get_source(addon_id);
    if (!source) return {};
    std::string bytes = "[";
    for (std::size_t i = 0; i < data.size(); ++i) {
        if (i > 0) bytes += ',';
        bytes += std::to_string(static_cast<unsigned char>(data[i]));
    }
    bytes += ']';
    return execute_app_fn_with_addon(
        *source, "detect_command",
        {os ? std::string(os_text(*os)) : std::string("null"), json_quote(kind), json_quote(code), bytes});
}

}  // namespace quarn::server::observer
