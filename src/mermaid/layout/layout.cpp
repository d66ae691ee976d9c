#include "mermaid/layout/layout.hpp"

#include <algorithm>

#include "mermaid/layout/layered/engine.hpp"
#include "mermaid/layout/orientation.hpp"

namespace quarn::mermaid::layout {

using model::Direction;

output::DiagramLayout layout(const model::Diagram& diagram, const LayoutStyle& style,
                             const output::TextMeasurer& measurer) {
    if (const auto* chart = std::get_if<model::Flowchart>(&diagram)) {
        output::DiagramLayout laid = layered::layout_flowchart(*chart, style, measurer);
        switch (chart->direction) {
            case Direction::BT:
                return mirror_y(std::move(laid));
            case Direction::LR:
                if (independent_clusters_stack_vertically(*chart)) return laid;
                return transpose(std::move(laid));
            case Direction::RL:
                return mirror_x(transpose(std::move(laid)));
            default:
                return laid;
        }
    }
    // The other kinds have no grammar yet, so the parser never produces them; an empty picture keeps
    // the contract that every diagram can be laid out.
    output::DiagramLayout empty;
    empty.width = 1;
    empty.height = 1;
    return empty;
}

namespace timeline {
output::LaidNode text_node(std::string_view id, const model::Lines& lines, float cx, float cy, float fs) {
    output::LaidNode node;
    node.id = std::string(id);
    node.lines = lines;
    node.cx = cx;
    node.cy = cy;
    node.x = cx - 100;
    node.y = cy - 0.7f * fs;
    node.w = 200;
    node.h = 1.4f * fs * static_cast<float>(std::max<std::size_t>(1, lines.size()));
    node.shape = static_cast<std::uint8_t>(model::NodeShape::TextOnly);
    return node;
}
}  // namespace timeline

}  // namespace quarn::mermaid::layout
