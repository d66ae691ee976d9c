#pragma once
// The JSON schemas of the tools' argument and result records: constant files (schemas/*.json, one per
// record, embedded at build time) in draft 2020-12 with an object at the root. Each is parsed once per
// process and shared read-only.

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <span>
#include <string_view>

namespace quarn::server::mcp {

struct SchemaFile {
    std::string_view name;  // the record's name: "TerminalIdParams"
    std::string_view text;
};

// Every embedded schema, by name.
std::span<const SchemaFile> schema_files();

// The parsed schema of a record. A missing schema or a root that is not an object schema is a
// programming error (std::logic_error), caught when the tool table is first built.
const boost::json::object& record_schema(std::string_view record);

// Refuses (std::logic_error) a "format" that JSON Schema does not define anywhere in the schema: a
// client's validator would warn about it on every connect. Run on every embedded schema when parsed.
void check_schema_formats(std::string_view record, const boost::json::value& schema);

// The schema of a tool without arguments: an object with no properties.
const boost::json::object& empty_input_schema();

// One tool of a tool set: its name, description and the records of its arguments and result.
struct ToolEntry {
    std::string_view name;
    std::string_view description;
    std::string_view input;   // schema record; empty: no arguments
    std::string_view output;  // schema record
};

// The "tools" array of tools/list: the entries sorted by name, each with its input and output schema.
boost::json::array tool_list(std::span<const ToolEntry> tools);

}  // namespace quarn::server::mcp
