#include "server/mcp/schema.hpp"

#include <algorithm>
#include <boost/json/parse.hpp>
#include <map>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

namespace quarn::server::mcp {

namespace json = boost::json;

namespace {

std::map<std::string, json::object, std::less<>> parse_all() {
    std::map<std::string, json::object, std::less<>> parsed;
    for (const SchemaFile& file : schema_files()) {
        json::value value = json::parse(file.text);
        json::object* object = value.if_object();
        const json::value* type = object ? object->if_contains("type") : nullptr;
        if (!type || !type->is_string() || type->get_string() != "object")
            throw std::logic_error("tool schema " + std::string(file.name) +
                                   " must have an object at its root");
        parsed.emplace(std::string(file.name), std::move(*object));
    }
    return parsed;
}

const std::map<std::string, json::object, std::less<>>& schemas() {
    static const auto parsed = parse_all();
    return parsed;
}

}  // namespace

const json::object& record_schema(std::string_view record) {
    const auto& all = schemas();
    auto found = all.find(record);
    if (found == all.end()) throw std::logic_error("no tool schema for " + std::string(record));
    return found->second;
}

const json::object& empty_input_schema() {
    return record_schema("EmptyParams");
}

boost::json::array tool_list(std::span<const ToolEntry> tools) {
    std::vector<const ToolEntry*> sorted;
    for (const auto& tool : tools)
        sorted.push_back(&tool);
    std::sort(sorted.begin(), sorted.end(),
              [](const ToolEntry* a, const ToolEntry* b) { return a->name < b->name; });
    boost::json::array list;
    for (const ToolEntry* tool : sorted) {
        boost::json::object entry;
        entry["name"] = tool->name;
        entry["description"] = tool->description;
        entry["inputSchema"] = tool->input.empty() ? empty_input_schema() : record_schema(tool->input);
        entry["outputSchema"] = record_schema(tool->output);
        list.push_back(std::move(entry));
    }
    return list;
}

}  // namespace quarn::server::mcp
