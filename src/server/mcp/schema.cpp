#include "server/mcp/schema.hpp"

#include <algorithm>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <map>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

namespace quarn::server::mcp {

namespace json = boost::json;

namespace {

// The formats JSON Schema itself defines. A client's validator warns about any other (and ignores it),
// so widths of integers are given as minimum and maximum instead.
constexpr std::string_view kStandardFormats[] = {
    "date-time", "date",          "time", "duration",     "email",        "idn-email",
    "hostname",  "idn-hostname",  "ipv4", "ipv6",         "uri",          "uri-reference",
    "iri",       "iri-reference", "uuid", "uri-template", "json-pointer", "relative-json-pointer",
    "regex"};

void check_formats(std::string_view file, const json::value& value, bool is_schema) {
    if (const auto* object = value.if_object()) {
        const auto* format = is_schema ? object->if_contains("format") : nullptr;
        if (format &&
            !(format->is_string() && std::find(std::begin(kStandardFormats), std::end(kStandardFormats),
                                               format->get_string()) != std::end(kStandardFormats)))
            throw std::logic_error(
                "tool schema " + std::string(file) +
                " uses a format that JSON Schema does not define: " + json::serialize(*format));
        // The members of "properties" and of the definitions are names, each holding a schema.
        for (const auto& member : *object) {
            const bool names = is_schema && (member.key() == "properties" || member.key() == "$defs" ||
                                             member.key() == "definitions");
            check_formats(file, member.value(), !names);
        }
    } else if (const auto* array = value.if_array()) {
        for (const auto& element : *array)
            check_formats(file, element, true);
    }
}

std::map<std::string, json::object, std::less<>> parse_all() {
    std::map<std::string, json::object, std::less<>> parsed;
    for (const SchemaFile& file : schema_files()) {
        json::value value = json::parse(file.text);
        json::object* object = value.if_object();
        const json::value* type = object ? object->if_contains("type") : nullptr;
        if (!type || !type->is_string() || type->get_string() != "object")
            throw std::logic_error("tool schema " + std::string(file.name) +
                                   " must have an object at its root");
        check_schema_formats(file.name, value);
        parsed.emplace(std::string(file.name), std::move(*object));
    }
    return parsed;
}

const std::map<std::string, json::object, std::less<>>& schemas() {
    static const auto parsed = parse_all();
    return parsed;
}

}  // namespace

void check_schema_formats(std::string_view record, const json::value& schema) {
    check_formats(record, schema, true);
}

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
