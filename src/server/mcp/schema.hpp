#pragma once
// The JSON schemas of the tools' argument and result records: constant files (schemas/*.json, one per
// record, embedded at build time) in draft 2020-12 with an object at the root. Each is parsed once per
// process and shared read-only.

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

// The schema of a tool without arguments: an object with no properties.
const boost::json::object& empty_input_schema();

}  // namespace quarn::server::mcp
