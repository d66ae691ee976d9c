#pragma once
// Tools a model may call: each describes itself (a function with a JSON-schema of its arguments) and
// runs with the arguments the model wrote, giving back a text or an error text. The registry finds a
// tool by the name in its definition.

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "common/async/async.hpp"
#include "core/expected.hpp"
#include "core/json/value.hpp"

namespace quarn::agent {

struct FunctionDefinition {
    std::string name;
    std::string description;
    core::json::Value parameters;
};

struct ToolDefinition {
    std::string type = "function";
    FunctionDefinition function;

    // {"function":{"description","name","parameters"},"type"}: keys sorted, as the model is sent it.
    core::json::Value to_json() const;
};

// A definition of type "function"; `parameters_json` is the schema as JSON text (which must parse).
ToolDefinition function_tool(std::string name, std::string description, std::string_view parameters_json);

using ToolOutput = quarn::expected<std::string, std::string>;

class Tool {
public:
    virtual ~Tool() = default;
    virtual ToolDefinition definition() const = 0;
    virtual Async<ToolOutput> execute(core::json::Value arguments) const = 0;
};

struct ToolResult {
    std::string tool_call_id;
    std::string content;
    bool is_error = false;
    static ToolResult success(std::string id, std::string content) {
        return {std::move(id), std::move(content), false};
    }
    static ToolResult error(std::string id, std::string content) {
        return {std::move(id), std::move(content), true};
    }
};

class ToolRegistry {
public:
    // Under the name of its definition; a tool of the same name is replaced.
    void register_tool(std::shared_ptr<const Tool> tool);
    bool empty() const { return tools_.empty(); }
    std::size_t size() const { return tools_.size(); }
    // "Unknown tool: {name}" when no tool has the name.
    Async<ToolOutput> execute(const std::string& name, core::json::Value arguments) const;
    // One JSON definition per tool, by name.
    std::vector<core::json::Value> get_definitions() const;

private:
    std::map<std::string, std::shared_ptr<const Tool>> tools_;
};

}  // namespace quarn::agent
