/*
 * Tests whether an LR chart can stack its subgraphs, and turns finished layouts by swapping or
 * reflecting coordinates. The transforms take the layout by value and hand it back, so they chain.
 * Both mirrors share one template that is told its axis by member pointers. Of the free shapes
 * only dots are moved; other kinds keep their coordinates.
 */
#include "mermaid/layout/orientation.hpp"

#include <unordered_map>
#include <utility>

namespace quarn::mermaid::layout {

using output::DiagramLayout;

// Fails at the first thing that ties the subgraphs together: nesting, a direction of their own, a
// node outside them or an edge between two of them.
bool independent_clusters_stack_vertically(const model::Flowchart& chart) {
    if (chart.direction != model::Direction::LR || chart.subgraphs.size() < 2) return false;
    std::unordered_map<std::string, std::size_t> first_listing;
    for (std::size_t s = 0; s < chart.subgraphs.size(); ++s) {
        const auto& sg = chart.subgraphs[s];
        if (sg.parent || sg.direction != model::Direction::NotGiven) return false;
        // emplace keeps the first entry, so a node listed in several subgraphs counts for the
        // earliest one.
        for (const auto& id : sg.members)
            first_listing.emplace(id, s);
    }
    for (const auto& node : chart.nodes)
        if (!first_listing.contains(node.id)) return false;
    for (const auto& edge : chart.edges) {
        const auto from = first_listing.find(edge.from);
        const auto to = first_listing.find(edge.to);
        // An edge end that is no subgraph's member, such as an unknown id, also rules stacking
        // out.
        if (from == first_listing.end() || to == first_listing.end() || from->second != to->second)
            return false;
    }
    return true;
}

// Sizes are swapped along with positions, so a box meant to end up 100 by 40 must come in as 40 by
// 100. Applying it twice restores the layout.
DiagramLayout transpose(DiagramLayout l) {
    for (auto& n : l.nodes) {
        std::swap(n.cx, n.cy);
        std::swap(n.x, n.y);
        std::swap(n.w, n.h);
    }
    for (auto& e : l.edges) {
        for (auto& [x, y] : e.points)
            std::swap(x, y);
        if (e.label_pos) std::swap(e.label_pos->first, e.label_pos->second);
    }
    for (auto& s : l.subgraphs) {
        std::swap(s.label_x, s.label_y);
        std::swap(s.x, s.y);
        std::swap(s.w, s.h);
    }
    for (auto& shape : l.shapes)
        if (auto* dot = std::get_if<output::ShapeDot>(&shape)) std::swap(dot->cx, dot->cy);
    std::swap(l.width, l.height);
    return l;
}

namespace {

// Reflects the picture in its middle line across one axis, named by its fields: a node's position,
// size and centre, a frame's position, size and title position, a point's half and a dot's centre.
template <auto pos, auto size, auto centre, auto frame_pos, auto frame_size, auto label, auto coord, auto dot>
DiagramLayout mirror(DiagramLayout l, float extent) {
    for (auto& n : l.nodes) {
        // A position is the box's near edge, so the size comes off as well: in an extent of 200, a
        // box at 10 with size 50 moves to 140, and its centre from 35 to 165.
        n.*pos = extent - n.*pos - n.*size;
        n.*centre = extent - n.*centre;
    }
    for (auto& e : l.edges) {
        for (auto& p : e.points)
            p.*coord = extent - p.*coord;
        if (e.label_pos) (*e.label_pos).*coord = extent - (*e.label_pos).*coord;
    }
    for (auto& s : l.subgraphs) {
        s.*frame_pos = extent - s.*frame_pos - s.*frame_size;
        s.*label = extent - s.*label;
    }
    for (auto& shape : l.shapes)
        if (auto* d = std::get_if<output::ShapeDot>(&shape)) d->*dot = extent - d->*dot;
    return l;
}

}  // namespace

DiagramLayout mirror_y(DiagramLayout l) {
    // Copied first because the call below moves from `l`, and the order in which arguments are
    // evaluated is not fixed.
    const float h = l.height;
    return mirror<&output::LaidNode::y, &output::LaidNode::h, &output::LaidNode::cy, &output::LaidSubgraph::y,
                  &output::LaidSubgraph::h, &output::LaidSubgraph::label_y, &output::Point::second,
                  &output::ShapeDot::cy>(std::move(l), h);
}

DiagramLayout mirror_x(DiagramLayout l) {
    const float w = l.width;
    return mirror<&output::LaidNode::x, &output::LaidNode::w, &output::LaidNode::cx, &output::LaidSubgraph::x,
                  &output::LaidSubgraph::w, &output::LaidSubgraph::label_x, &output::Point::first,
                  &output::ShapeDot::cx>(std::move(l), w);
}

}  // namespace quarn::mermaid::layout
