/*
 * Lays out mindmaps and git graphs by measuring text first and then placing boxes from the widths
 * found. The mindmap is built in rows around x = 0 and moved right as a whole once its reach is
 * known. The git graph reads its commands twice: the first pass fixes the column step and left
 * margin, and the second replays the commands with a current lane and a column counter. Both
 * return a fresh layout, and edges hold copied coordinates, so a later move has to touch them too.
 */
#include <algorithm>
#include <cmath>
#include <unordered_map>

#include "mermaid/layout/kinds.hpp"

namespace quarn::mermaid::layout::misc {

using output::LaidEdge;
using output::LaidNode;

// Puts each depth in a row of its own, in model order and centred on x = 0. A row ignores where
// the parents above it stand; only the edges show who belongs to whom.
output::DiagramLayout layout_mindmap(const model::Mindmap& map, const LayoutStyle& style,
                                     const output::TextMeasurer& measurer) {
    const float fs = style.font_size, px = style.node_padding_x, py = style.node_padding_y;
    const float ns = style.node_spacing, rs = style.rank_spacing;
    output::DiagramLayout out;
    std::size_t depth = 0;
    for (const auto& node : map.nodes)
        depth = std::max(depth, node.depth);
    // An empty map gets no rows at all, because depth is 0 both for no nodes and for a lone root.
    std::vector<std::vector<std::size_t>> rows(map.nodes.empty() ? 0 : depth + 1);
    for (std::size_t i = 0; i < map.nodes.size(); ++i)
        rows[map.nodes[i].depth].push_back(i);

    // Each box has the height of one text line whatever its label: font size 16 and padding 8 give
    // 22.4 + 16 = 38.4.
    const float h = 1.4f * fs + 2 * py;
    std::vector<std::vector<std::size_t>> placed(rows.size());  // output node index by row and position
    // Output nodes are stored row by row, not in model order, so a parent's model index has to be
    // translated through this table.
    std::vector<std::size_t> laid_of(map.nodes.size());         // output node index by model node
    float top = 10;
    for (std::size_t d = 0; d < rows.size(); ++d) {
        std::vector<float> widths;
        float total = 0;
        for (const std::size_t i : rows[d]) {
            float widest = 0;
            for (const auto& line : map.nodes[i].label)
                widest = std::max(widest, measurer.measure_line(line, fs).first);
            widths.push_back(2 * px + widest);
            total += widths.back() + ns;
        }
        // The total holds one spacing too many, after the last box. Widths 100 and 60 with spacing
        // 40 sum to 240, so the row starts at -(240 - 40) / 2 = -100 and ends at 100.
        float x = -(total - ns) / 2;
        for (std::size_t j = 0; j < rows[d].size(); ++j) {
            const auto& src = map.nodes[rows[d][j]];
            LaidNode node;
            node.id = "mind-" + std::to_string(d) + "-" + std::to_string(j);
            node.lines = src.label;
            node.shape = static_cast<std::uint8_t>(src.shape);
            node.x = x, node.y = top, node.w = widths[j], node.h = h;
            node.cx = x + widths[j] / 2, node.cy = top + h / 2;
            placed[d].push_back(out.nodes.size());
            laid_of[rows[d][j]] = out.nodes.size();
            out.nodes.push_back(std::move(node));
            x += widths[j] + ns;
        }
        top += rs + h;
    }
    // Each node links to the node its indentation nests it under.
    for (std::size_t d = 1; d < rows.size(); ++d) {
        for (std::size_t j = 0; j < rows[d].size(); ++j) {
            const auto& up = map.nodes[rows[d][j]].parent;
            // A node without a parent, or with a parent index out of range, stays unlinked instead
            // of reading past the nodes.
            if (!up || *up >= map.nodes.size()) continue;
            const LaidNode& parent = out.nodes[laid_of[*up]];
            const LaidNode& child = out.nodes[placed[d][j]];
            LaidEdge e;
            e.points = {{parent.cx, parent.cy}, {child.cx, child.cy}};
            out.edges.push_back(std::move(e));
        }
    }
    float reach = 80;
    for (const auto& node : out.nodes)
        reach = std::max(reach, std::fabs(node.cx));
    // Moves x = 0 to the middle of the picture, which is twice the shift wide. An empty map still
    // gets 2 * (80 + 40) = 240.
    const float shift = reach + 40;
    for (auto& node : out.nodes)
        node.x += shift, node.cx += shift;
    for (auto& e : out.edges)
        for (auto& p : e.points)
            p.first += shift;
    out.width = 2 * shift;
    out.height = top;
    return out;
}

// Lanes of commits; the lane names end before the first column, and the columns are as far apart as
// the widest commit label needs, so no label runs into its neighbour's.
output::DiagramLayout layout_gitgraph(const model::GitGraph& graph, const LayoutStyle& style,
                                      const output::TextMeasurer& measurer) {
    const float fs = style.font_size;
    output::DiagramLayout out;
    std::vector<std::string> lanes{"main"};
    // Inverse of `lanes`: the two grow together, and lane 0 is \"main\" even if no command names
    // it.
    std::unordered_map<std::string, std::size_t> lane_index{{"main", 0}};
    float widest_lane = measurer.measure_line("main", fs).first, widest_label = 0;
    for (const auto& command : graph.commands) {
        if (const auto* b = std::get_if<model::GitBranch>(&command)) {
            widest_lane = std::max(widest_lane, measurer.measure_line(b->name, fs).first);
        } else if (const auto* commit = std::get_if<model::GitCommit>(&command)) {
            for (const auto* text : {&commit->id, &commit->tag})
                if (*text) widest_label = std::max(widest_label, measurer.measure_line(**text, fs).first);
        } else if (const auto* m = std::get_if<model::GitMerge>(&command)) {
            widest_label = std::max(widest_label, measurer.measure_line(m->branch, fs).first);
        } else if (const auto* pick = std::get_if<model::GitCherryPick>(&command)) {
            widest_label = std::max(widest_label, measurer.measure_line(pick->text, fs).first);
        }
    }
    // Labels are centred on their columns, so neighbours stay at least 12 apart: a widest label of
    // 80 gives a step of 92.
    const float step = std::max(62.0f, widest_label + 12);
    // Lane names end 16 before the first column, so the 28 leaves 12 to their left; the half label
    // plus 8 keeps the first commit's text off the left edge.
    const float first = std::max({60.0f, widest_lane + 28, 0.5f * widest_label + 8});
    std::size_t current = 0, k = 0;
    // Column and lane of the commit or merge drawn last, where the next commit's edge starts.
    std::optional<std::pair<std::size_t, std::size_t>> previous;
    auto lane_y = [](std::size_t l) { return 30 + 56 * static_cast<float>(l); };
    auto col_x = [&](std::size_t c) { return first + step * static_cast<float>(c); };
    // Lanes use only the first eight colours, so lane 8 has the colour of lane 0 again.
    auto lane_color = [](std::size_t l) { return std::string(kPalette[l % 8]); };
    auto label = [&](std::string id, const std::string& text, float x, float y) {
        out.nodes.push_back(label_node(id, {text}, x, y + 0.6f * fs, LabelAlign::Centre, fs, measurer));
    };
    auto find_lane = [&](const std::string& name) -> std::optional<std::size_t> {
        const auto it = lane_index.find(name);
        if (it == lane_index.end()) return std::nullopt;
        return it->second;
    };
    for (const auto& command : graph.commands) {
        const float x = col_x(k), y = lane_y(current);
        if (const auto* b = std::get_if<model::GitBranch>(&command)) {
            // A repeated branch name keeps its first lane. Adding a branch does not move
            // `current`; a checkout does.
            if (lane_index.emplace(b->name, lanes.size()).second) lanes.push_back(b->name);
        } else if (const auto* c = std::get_if<model::GitCheckout>(&command)) {
            // Checking out an unknown name falls back to lane 0.
            current = find_lane(c->name).value_or(0);
        } else if (const auto* commit = std::get_if<model::GitCommit>(&command)) {
            if (previous) {
                const float px = col_x(previous->first), py = lane_y(previous->second);
                LaidEdge e;
                if (previous->second == current)
                    e.points = {{px, py}, {x, y}};
                else
                    e.points = {{px, py}, {x, py}, {x, y}};
                out.edges.push_back(std::move(e));
            }
            out.shapes.emplace_back(output::ShapeCircle{lane_color(current), x, y, 8});
            if (commit->id) label("commit-" + std::to_string(k), *commit->id, x, y + 14);
            if (commit->tag) label("tag-" + std::to_string(k), *commit->tag, x, y - 30);
            previous = {k, current};
            ++k;
        } else if (const auto* m = std::get_if<model::GitMerge>(&command)) {
            out.shapes.emplace_back(output::ShapeCircle{lane_color(current), x, y, 8});
            // The edge comes in along the merged lane from one column back. An unknown branch
            // leaves the circle and label without an edge.
            if (const auto lane = find_lane(m->branch)) {
                LaidEdge e;
                e.points = {{x - step, lane_y(*lane)}, {x, lane_y(*lane)}, {x, y}};
                out.edges.push_back(std::move(e));
            }
            label("merge-" + std::to_string(k), m->branch, x, y + 14);
            previous = {k, current};
            ++k;
        } else if (const auto* pick = std::get_if<model::GitCherryPick>(&command)) {
            out.shapes.emplace_back(output::ShapeCircle{lane_color(current), x, y, 8});
            label("cherry-" + std::to_string(k), pick->text, x, y + 14);
            // A cherry-pick uses up a column but leaves `previous` alone, so the next commit's
            // edge starts from the commit or merge before it.
            ++k;
        }
    }
    // Without the test, k - 1 would wrap round for a graph with no columns.
    const float last = k == 0 ? first : col_x(k - 1);
    for (std::size_t l = 0; l < lanes.size(); ++l) {
        out.nodes.push_back(
            label_node("lane-" + lanes[l], {lanes[l]}, first - 16, lane_y(l), LabelAlign::End, fs, measurer));
        out.shapes.emplace_back(output::ShapeLine{{{first, lane_y(l)}, {last + 40, lane_y(l)}}});
    }
    // The lane lines end 40 past the last column, and a wide label box there can reach further
    // still, so the node boxes may widen the picture.
    float right = last + 60;
    for (const auto& node : out.nodes)
        right = std::max(right, node.x + node.w);
    out.width = right;
    out.height = 56 * static_cast<float>(lanes.size()) + 50;
    return out;
}

}  // namespace quarn::mermaid::layout::misc
