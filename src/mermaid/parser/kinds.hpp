#pragma once
// The grammars of the diagram kinds other than flowcharts. Each reads the whole text of one diagram
// (header line included) into its record, or fails with one of its plain English errors.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "core/expected.hpp"
#include "mermaid/model/diagram.hpp"

namespace quarn::mermaid::parser {

template <typename T>
using Parsed = quarn::expected<T, std::string>;

namespace sequence {
Parsed<model::Sequence> parse(std::string_view text);
}  // namespace sequence

namespace classes {
Parsed<model::ClassDiagram> parse(std::string_view text);
// Multiplicity and class id of one relation end, or nothing when the end names no valid class.
std::optional<std::pair<std::optional<std::string>, std::string>> parse_endpoint(std::string_view text);
}  // namespace classes

namespace state {
Parsed<model::StateDiagram> parse(std::string_view text);
}  // namespace state

namespace er {
Parsed<model::ErDiagram> parse(std::string_view text);
std::optional<std::string> parse_entity_name(std::string_view text);
std::uint8_t parse_cardinality(std::string_view token);
std::optional<model::ErAttribute> parse_attribute(std::string_view text);
}  // namespace er

namespace pie {
Parsed<model::PieChart> parse(std::string_view text);
}  // namespace pie

namespace gantt {
Parsed<model::Gantt> parse(std::string_view text);
// The day number of a "Y-M-D" date, or nothing when the text is not such a date.
std::optional<float> day_number(std::string_view text);
}  // namespace gantt

namespace journey {
Parsed<model::Journey> parse(std::string_view text);
}  // namespace journey

namespace timeline {
Parsed<model::Timeline> parse(std::string_view text);
}  // namespace timeline

namespace mindmap {
Parsed<model::Mindmap> parse(std::string_view text);
}  // namespace mindmap

namespace gitgraph {
Parsed<model::GitGraph> parse(std::string_view text);
std::optional<std::string> extract_kw_value(std::string_view rest, std::string_view key);
}  // namespace gitgraph

namespace quadrant {
Parsed<model::QuadrantChart> parse(std::string_view text);
}  // namespace quadrant

namespace xychart {
Parsed<model::XyChart> parse(std::string_view text);
// An axis title written in double quotes at the start, and the rest after it.
std::pair<std::optional<model::Lines>, std::string_view> split_axis_label(std::string_view text);
}  // namespace xychart

}  // namespace quarn::mermaid::parser
