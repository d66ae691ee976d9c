#pragma once
// The diagram parser's front end: finds the diagram kind on the first meaningful line and hands the
// text to that kind's grammar.

#include <string>
#include <string_view>

#include "core/expected.hpp"
#include "mermaid/model/diagram.hpp"

namespace quarn::mermaid::parser {

// A diagram, or one plain English error phrase ("unsupported diagram kind", "expected a node near ...").
quarn::expected<model::Diagram, std::string> parse(std::string_view text);

// Open subgraphs beyond this many end the parse with "diagram nested too deeply": the layouts walk
// nesting recursively, and a bounded depth keeps hostile text from exhausting the stack.
inline constexpr std::size_t kMaxNesting = 64;
inline constexpr const char* kTooDeep = "diagram nested too deeply";

}  // namespace quarn::mermaid::parser
