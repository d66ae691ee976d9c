#include "server/mcp/schema.hpp"

#include <boost/json/parse.hpp>
#include <map>
#include <mutex>
#include <stdexcept>
#include <string>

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

}  // namespace quarn::server::mcp
