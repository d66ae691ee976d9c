/*
 * Declares the layout entry points, which hand back a finished output::DiagramLayout by value,
 * together with the helpers the layouts share. The helpers in classes work on rows of node
 * indexes: layout_er reads the rows, sets the box sizes, places the rows, and then draws curves
 * and labels. The converters in layered turn a record into a flowchart, so that the layered engine
 * can arrange it.
 */
#pragma once
// The layouts of the diagram kinds other than flowcharts: each a plain function of its record, the
// style and the measurer.

#include <cstddef>
#include <vector>

#include "mermaid/layout/layout.hpp"
#include "mermaid/model/diagram.hpp"
#include "mermaid/output/layout.hpp"

namespace quarn::mermaid::layout {

namespace sequence {
// Has no y: push_participants takes one top for the whole row of boxes.
struct Box {
    float x = 0, w = 0, h = 0;
};
output::DiagramLayout layout_sequence(const model::Sequence& seq, const LayoutStyle& style,
                                      const output::TextMeasurer& measurer);
void push_participants(std::vector<output::LaidNode>& nodes,
                       const std::vector<model::Participant>& participants, const std::vector<Box>& boxes,
                       float top, std::string_view prefix);
void push_activation(std::vector<output::LaidShape>& shapes, float x, float y1, float y2);
}  // namespace sequence

namespace chart {
output::DiagramLayout layout_pie(const model::PieChart& pie, const LayoutStyle& style,
                                 const output::TextMeasurer& measurer);
output::DiagramLayout layout_gantt(const model::Gantt& gantt, const LayoutStyle& style,
                                   const output::TextMeasurer& measurer);
output::DiagramLayout layout_journey(const model::Journey& journey, const LayoutStyle& style,
                                     const output::TextMeasurer& measurer);
// These two take no measurer, so their results cannot depend on measured text.
output::DiagramLayout layout_quadrant(const model::QuadrantChart& chart, const LayoutStyle& style);
output::DiagramLayout layout_xychart(const model::XyChart& chart, const LayoutStyle& style);
}  // namespace chart

namespace timeline {
output::DiagramLayout layout_timeline(const model::Timeline& timeline, const LayoutStyle& style,
                                      const output::TextMeasurer& measurer);
}  // namespace timeline

namespace misc {
output::DiagramLayout layout_mindmap(const model::Mindmap& map, const LayoutStyle& style,
                                     const output::TextMeasurer& measurer);
output::DiagramLayout layout_gitgraph(const model::GitGraph& graph, const LayoutStyle& style,
                                      const output::TextMeasurer& measurer);
}  // namespace misc

namespace classes {
using Rows = std::vector<std::vector<std::size_t>>;
// Separate from sequence::Box, which has no y.
struct Box {
    float x = 0, y = 0, w = 0, h = 0;
};
// 33 points of the cubic Bézier curve through the four control points, at t = k / 32.
std::vector<output::Point> bezier(output::Point p0, output::Point p1, output::Point p2, output::Point p3);
output::Point center(const output::LaidNode& node);
bool overlaps(const Box& a, const Box& b);
// The inner lists hold indexes into nodes, so they stay valid when boxes move or change size but
// not when nodes are reordered or removed.
Rows rows_by_y(const std::vector<output::LaidNode>& nodes);
// Changes nodes in place. layout_er sets w and h before the call and reads x, y and the centres
// after it.
void place_rows(std::vector<output::LaidNode>& nodes, const Rows& rows, bool horizontal, float gap,
                float row_gap);
// The rows are indexes into Rows. layout_er calls this for ends that are not in neighbouring rows
// and passes the relation's number as index.
std::vector<output::Point> route(const std::vector<output::LaidNode>& nodes, std::size_t from, std::size_t to,
                                 std::size_t from_row, std::size_t to_row, bool horizontal,
                                 std::size_t index);
// Edges are changed while nodes are only read. layout_er calls this before its final shift, which
// moves the labels along with the points.
void place_labels(const std::vector<output::LaidNode>& nodes, std::vector<output::LaidEdge>& edges,
                  const output::TextMeasurer& measurer, float font_size);

output::DiagramLayout layout_class(const model::ClassDiagram& chart, const LayoutStyle& style,
                                   const output::TextMeasurer& measurer);
output::DiagramLayout layout_state(const model::StateDiagram& chart, const LayoutStyle& style,
                                   const output::TextMeasurer& measurer);
}  // namespace classes

namespace er {
output::DiagramLayout layout_er(const model::ErDiagram& chart, const LayoutStyle& style,
                                const output::TextMeasurer& measurer);
}  // namespace er

namespace layered {
model::Flowchart class_to_flowchart(const model::ClassDiagram& chart);
// Nodes keep the order of the entities, but an edge may have its ends exchanged, so match edges to
// relations by index and not by direction.
model::Flowchart er_to_flowchart(const model::ErDiagram& chart);
model::Flowchart state_to_flowchart(const model::StateDiagram& chart);
}  // namespace layered

}  // namespace quarn::mermaid::layout
