#include "mermaid/layout/orientation.hpp"

#include <unordered_map>
#include <utility>

namespace quarn::mermaid::layout {

using output::DiagramLayout;

bool independent_clusters_stack_vertically(const model::Flowchart& chart) {
    if (chart.direction != model::Direction::LR || chart.subgraphs.size() < 2) return false;
    std::unordered_map<std::string, std::size_t> first_listing;
    for (std::size_t s = 0; s < chart.subgraphs.size(); ++s) {
        const auto& sg = chart.subgraphs[s];
        if (sg.parent || sg.direction != model::Direction::NotGiven) return false;
        for (const auto& id : sg.members)
            first_listing.emplace(id, s);
    }
    for (const auto& node : chart.nodes)
        if (!first_listing.contains(node.id)) return false;
    for (const auto& edge : chart.edges) {
        const auto from = first_listing.find(edge.from);
        const auto to = first_listing.find(edge.to);
        if (from == first_listing.end() || to == first_listing.end() || from->second != to->second)
            return false;
    }
    return true;
}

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

DiagramLayout mirror_y(DiagramLayout l) {
    const float H = l.height;
    for (auto& n : l.nodes) {
        n.y = H - n.y - n.h;
        n.cy = H - n.cy;
    }
    for (auto& e : l.edges) {
        for (auto& p : e.points)
            p.second = H - p.second;
        if (e.label_pos) e.label_pos->second = H - e.label_pos->second;
    }
    for (auto& s : l.subgraphs) {
        s.y = H - s.y - s.h;
        s.label_y = H - s.label_y;
    }
    for (auto& shape : l.shapes)
        if (auto* dot = std::get_if<output::ShapeDot>(&shape)) dot->cy = H - dot->cy;
    return l;
}

DiagramLayout mirror_x(DiagramLayout l) {
    const float W = l.width;
    for (auto& n : l.nodes) {
        n.x = W - n.x - n.w;
        n.cx = W - n.cx;
    }
    for (auto& e : l.edges) {
        for (auto& p : e.points)
            p.first = W - p.first;
        if (e.label_pos) e.label_pos->first = W - e.label_pos->first;
    }
    for (auto& s : l.subgraphs) {
        s.x = W - s.x - s.w;
        s.label_x = W - s.label_x;
    }
    for (auto& shape : l.shapes)
        if (auto* dot = std::get_if<output::ShapeDot>(&shape)) dot->cx = W - dot->cx;
    return l;
}

}  // namespace quarn::mermaid::layout
