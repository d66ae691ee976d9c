/*
 * Builds the JSON form of tool definitions and dispatches a model's calls by name. The schema text
 * is parsed once in function_tool; to_json then copies that value, and the registry asks its tools
 * for their definitions on each listing.
 */
#include "agent/tool.hpp"

#include <boost/json.hpp>
#include <stdexcept>

namespace quarn::agent {

// boost::json::object keeps insertion order, so the order of these assignments is the key order on
// output.
core::json::Value ToolDefinition::to_json() const {
    boost::json::object fn;
    fn["description"] = function.description;
    fn["name"] = function.name;
    fn["parameters"] = function.parameters.get();
    boost::json::object out;
    out["function"] = std::move(fn);
    out["type"] = type;
    return core::json::Value(boost::json::value(std::move(out)));
}

ToolDefinition function_tool(std::string name, std::string description, std::string_view parameters_json) {
    boost::system::error_code ec;
    auto parameters = boost::json::parse(parameters_json, ec);
    // `name` is still intact here because it is moved only in the return below.
    if (ec) throw std::logic_error("tool schema of " + name + " is not JSON");
    return ToolDefinition{
        "function", {std::move(name), std::move(description), core::json::Value(std::move(parameters))}};
}

void ToolRegistry::register_tool(std::shared_ptr<const Tool> tool) {
    // Read before `tool` is moved into the map; `tool` must not be null.
    auto name = tool->definition().function.name;
    tools_[std::move(name)] = std::move(tool);
}

Async<ToolOutput> ToolRegistry::execute(const std::string& name, core::json::Value arguments) const {
    auto it = tools_.find(name);
    if (it == tools_.end()) co_return quarn::unexpected("Unknown tool: " + name);
    // This copy keeps the tool alive while the coroutine is suspended, even if register_tool
    // replaces the entry meanwhile.
    auto tool = it->second;
    co_return co_await tool->execute(std::move(arguments));
}

std::vector<core::json::Value> ToolRegistry::get_definitions() const {
    std::vector<core::json::Value> out;
    out.reserve(tools_.size());
    for (const auto& [name, tool] : tools_)
        out.push_back(tool->definition().to_json());
    return out;
}

}  // namespace quarn::agent
