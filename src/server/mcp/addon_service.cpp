#include "server/mcp/addon_service.hpp"

#include <spdlog/spdlog.h>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include "common/async/spawn_blocking.hpp"
#include "common/unicode_trim.hpp"
#include "server/addon/host.hpp"
#include "server/addon/mcp_executor.hpp"
#include "server/config/store.hpp"
#include "server/mcp/bridge_socket.hpp"
#include "server/mcp/http_connection.hpp"
#include "server/mcp/http_transport.hpp"

namespace quarn::server::mcp {

namespace json = boost::json;

namespace {

RpcError internal(std::string message) {
    return RpcError{rpc_code::kInternalError, std::move(message)};
}

std::string_view kind_name(const json::value& value) {
    switch (value.kind()) {
        case json::kind::object:
            return "an object";
        case json::kind::array:
            return "an array";
        case json::kind::string:
            return "a string";
        case json::kind::bool_:
            return "a boolean";
        case json::kind::null:
            return "null";
        default:
            return "a number";
    }
}

// The tool annotations of a descriptor, or nothing when a known member has the wrong type. Unknown
// members are left behind.
std::optional<json::object> read_annotations(const json::value& value) {
    const json::object* given = value.if_object();
    if (!given) return std::nullopt;
    json::object out;
    if (const json::value* title = given->if_contains("title"); title && !title->is_null()) {
        if (!title->is_string()) return std::nullopt;
        out["title"] = *title;
    }
    for (const char* hint : {"readOnlyHint", "destructiveHint", "idempotentHint", "openWorldHint"}) {
        const json::value* flag = given->if_contains(hint);
        if (!flag || flag->is_null()) continue;
        if (!flag->is_bool()) return std::nullopt;
        out[hint] = *flag;
    }
    return out;
}

json::object text_item(std::string_view text) {
    json::object item;
    item["type"] = "text";
    item["text"] = text;
    return item;
}

json::object error_tool_result(std::string text) {
    json::array content;
    content.push_back(text_item(text));
    json::object result;
    result["content"] = std::move(content);
    result["isError"] = true;
    return result;
}

}  // namespace

config::TerminalServerConfig config_snapshot(const std::shared_ptr<config::ConfigManager>& config) {
    if (!config) return config::TerminalServerConfig{};
    return config->current();
}

std::optional<std::string> addon_route_problem(std::string_view addon_id,
                                               const std::vector<std::string>& taken_paths) {
    if (addon_id.empty()) return "its id is empty";
    for (const char c : addon_id) {
        if (c == '/' || c == '?' || c == '#' || c == '%')
            return "its id holds '" + std::string(1, c) + "', which a path segment cannot";
        if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v')
            return "its id holds white space, which a path segment cannot";
    }
    const std::string path = "/" + std::string(addon_id) + "/mcp";
    for (const auto& taken : taken_paths) {
        if (taken == path) return "its path " + path + " is another service's";
    }
    return std::nullopt;
}

std::string addon_instructions(std::string_view addon_id, const expected<std::string, std::string>& script) {
    if (script && !common::trim_unicode_whitespace(*script).empty()) return *script;
    return "Tools provided by the '" + std::string(addon_id) +
           "' MCP addon. The tool list is dynamic: it is declared by the addon's JavaScript source and may "
           "change between calls.";
}

expected<json::value, RpcError> tools_from_list_text(std::string_view text) {
    boost::system::error_code ec;
    json::value parsed = json::parse(text, ec);
    if (ec) return unexpected(internal("addon returned invalid tool list: " + ec.message()));
    const json::array* descriptors = parsed.if_array();
    if (!descriptors)
        return unexpected(internal("addon returned invalid tool list: expected an array, found " +
                                   std::string(kind_name(parsed))));
    json::array tools;
    tools.reserve(descriptors->size());
    for (const json::value& element : *descriptors) {
        const json::object* descriptor = element.if_object();
        const json::value* name = descriptor ? descriptor->if_contains("name") : nullptr;
        if (!name || !name->is_string()) return unexpected(internal("tool descriptor missing 'name'"));
        json::object tool;
        tool["name"] = *name;
        const json::value* description = descriptor->if_contains("description");
        tool["description"] = description && description->is_string() ? *description : json::value("");
        const json::value* schema = descriptor->if_contains("inputSchema");
        tool["inputSchema"] =
            schema && schema->is_object() ? *schema : json::value(json::object{{"type", "object"}});
        if (const json::value* annotations = descriptor->if_contains("annotations")) {
            if (auto read = read_annotations(*annotations)) tool["annotations"] = std::move(*read);
        }
        tools.push_back(std::move(tool));
    }
    return json::value(std::move(tools));
}

json::value tool_result_from_text(const expected<std::string, std::string>& script) {
    if (!script) return error_tool_result(script.error());
    boost::system::error_code ec;
    const json::value parsed = json::parse(*script, ec);
    if (ec) return error_tool_result("addon returned invalid result JSON: " + ec.message());
    json::array content;
    bool is_error = false;
    if (const json::object* result = parsed.if_object()) {
        if (const json::value* items = result->if_contains("content"); items && items->is_array()) {
            for (const json::value& item : items->get_array()) {
                const json::object* fields = item.if_object();
                const json::value* type = fields ? fields->if_contains("type") : nullptr;
                auto string_member = [&](const char* key) -> const json::value* {
                    const json::value* member = fields ? fields->if_contains(key) : nullptr;
                    return member && member->is_string() ? member : nullptr;
                };
                if (type && type->is_string() && type->get_string() == "image") {
                    const json::value* data = string_member("data");
                    const json::value* mime = string_member("mimeType");
                    json::object image;
                    image["type"] = "image";
                    image["data"] = data ? *data : json::value("");
                    image["mimeType"] = mime ? *mime : json::value("image/png");
                    content.push_back(std::move(image));
                } else {
                    const json::value* text = string_member("text");
                    content.push_back(text_item(text ? std::string_view(text->get_string()) : ""));
                }
            }
        }
        if (const json::value* flag = result->if_contains("isError"); flag && flag->is_bool())
            is_error = flag->get_bool();
    }
    if (content.empty()) content.push_back(text_item("(no content)"));
    json::object out;
    out["content"] = std::move(content);
    out["isError"] = is_error;
    return out;
}

AddonMcpHandler::AddonMcpHandler(std::string addon_id, std::shared_ptr<addon::AddonHost> addons,
                                 std::shared_ptr<config::ConfigManager> config)
    : addon_id_(std::move(addon_id)), addons_(std::move(addons)), config_(std::move(config)) {}

ServerIdentity AddonMcpHandler::identity() const {
    const config::TerminalServerConfig settings = config_snapshot(config_);
    const auto script = addon::read_instructions(*addons_, settings, addon_id_);
    return ServerIdentity{std::string(kAddonServerPrefix) + addon_id_, "1.0.0",
                          addon_instructions(addon_id_, script)};
}

Async<ServerIdentity> AddonMcpHandler::server_identity() {
    // The script may wait on the network or loop until its time limit: never on an async worker.
    auto job = [handler = AddonMcpHandler(addon_id_, addons_, config_)] { return handler.identity(); };
    auto joined = co_await common::async::spawn_blocking_expected(std::move(job));
    if (joined) co_return std::move(*joined);
    co_return ServerIdentity{std::string(kAddonServerPrefix) + addon_id_, "1.0.0",
                             addon_instructions(addon_id_, unexpected(joined.error().message))};
}

Async<expected<json::value, RpcError>> AddonMcpHandler::list_tools() {
    auto job = [addons = addons_, settings = config_snapshot(config_), id = addon_id_] {
        return addon::run_list_tools(*addons, settings, id);
    };
    auto joined = co_await common::async::spawn_blocking_expected(std::move(job));
    if (!joined) co_return unexpected(internal("executor join failed: " + joined.error().message));
    if (!*joined) co_return unexpected(internal("list_tools failed: " + joined->error()));
    co_return tools_from_list_text(**joined);
}

Async<ToolOutcome> AddonMcpHandler::call_tool(std::string name, json::value arguments) {
    auto job = [addons = addons_, settings = config_snapshot(config_), id = addon_id_, name = std::move(name),
                text = json::serialize(arguments)] {
        return addon::run_call_tool(*addons, settings, id, name, text);
    };
    auto joined = co_await common::async::spawn_blocking_expected(std::move(job));
    if (!joined) co_return unexpected(internal("executor join failed: " + joined.error().message));
    co_return tool_result_from_text(*joined);
}

std::vector<McpRoute> AddonMcpService::build_route(const McpContext& context) const {
    std::vector<McpRoute> routes;
    std::vector<std::string> taken;
    for (const auto& service : all_services()) {
        if (service->path() != path()) taken.push_back("/" + std::string(service->path()) + "/mcp");
    }
    if (context.addons) {
        for (const auto& instance : context.addons->instances()) {
            if (instance.manifest.type != "mcp") continue;
            const std::string& id = instance.manifest.id;
            if (auto problem = addon_route_problem(id, taken)) {
                mcp_log()->warn("MCP addon '{}' gets no endpoint: {}", id, *problem);
                continue;
            }
            auto factory = [id, addons = context.addons,
                            config = context.config]() -> std::shared_ptr<McpHandler> {
                return std::make_shared<AddonMcpHandler>(id, addons, config);
            };
            routes.push_back(
                McpRoute{"/" + id + "/mcp",
                         std::make_shared<McpEndpoint>(std::move(factory), local_session_manager()),
                         {}});
            taken.push_back(routes.back().path);
        }
    }
    routes.push_back(McpRoute{
        std::string(kBridgePath), nullptr,
        [](std::shared_ptr<common::ws::WebSocket> socket) { return handle_socket(std::move(socket)); }});
    return routes;
}

}  // namespace quarn::server::mcp
