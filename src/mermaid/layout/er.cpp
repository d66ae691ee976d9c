/*
 * Lays out an entity-relationship diagram by borrowing the layered flowchart engine for the
 * arrangement, then rebuilding the geometry around table-shaped boxes. er_to_flowchart turns
 * entities into plain nodes in their own order, and layout_er relies on this order when it pairs
 * node i with entity i. From the engine's result it keeps the nodes and the rows they fall into.
 * Sizes come next, then positions, then ports and curves, then labels, and last a shift into the
 * margins; each step reads what the one before it wrote.
 */
#include <algorithm>
#include <cmath>
#include <map>
#include <unordered_map>

#include "mermaid/layout/kinds.hpp"
#include "mermaid/layout/layered/engine.hpp"

namespace quarn::mermaid::layout {

using output::LaidEdge;
using output::Point;

namespace layered {

// Relations may come out with their ends exchanged, so a caller that needs the true direction has
// to read it from the diagram, as layout_er does.
model::Flowchart er_to_flowchart(const model::ErDiagram& chart) {
    model::Flowchart fc;
    // The keys are views of the names in chart. With a repeated name emplace keeps the first
    // index.
    std::unordered_map<std::string_view, std::size_t> order;
    for (std::size_t i = 0; i < chart.entities.size(); ++i) {
        order.emplace(chart.entities[i].name, i);
        fc.nodes.push_back(
            {chart.entities[i].name, {chart.entities[i].name}, {}, model::NodeShape::Rectangle});
    }
    // A name that no entity has ranks after all entities, so a declared entity comes first in such
    // an edge.
    auto rank = [&](const std::string& name) {
        const auto it = order.find(name);
        return it == order.end() ? chart.entities.size() : it->second;
    };
    for (const auto& r : chart.relations) {
        model::Edge e;
        // Edges run from the earlier entity to the later one: with A at 0 and B at 1, a relation
        // from B to A becomes the edge A to B. Relations between declared entities thus form no
        // cycle longer than a self-loop. Equal ranks keep the given order.
        const bool forward = rank(r.from) <= rank(r.to);
        e.from = forward ? r.from : r.to;
        e.to = forward ? r.to : r.from;
        e.label = r.label;
        e.extra_len = 1;
        fc.edges.push_back(std::move(e));
    }
    fc.direction = model::Direction::TB;
    return fc;
}

}  // namespace layered

namespace er {

namespace {

// Joins the key codes with commas, so 0 and 1 give "PK,FK". A code above 2 is read as 2, which
// keeps the index inside the table.
std::string keys_text(const std::vector<std::uint8_t>& keys) {
    static constexpr std::string_view names[] = {"PK", "FK", "UK"};
    std::string out;
    for (const std::uint8_t k : keys) {
        if (!out.empty()) out += ',';
        out += names[std::min<std::uint8_t>(k, 2)];
    }
    return out;
}

}  // namespace

output::DiagramLayout layout_er(const model::ErDiagram& chart, const LayoutStyle& style,
                                const output::TextMeasurer& measurer) {
    const float fs = style.font_size, py = style.node_padding_y;
    output::DiagramLayout out = layered::layout_flowchart(layered::er_to_flowchart(chart), style, measurer);
    // The engine's routes were drawn for the small placeholder boxes and no longer fit once the
    // tables have their sizes.
    out.edges.clear();
    out.subgraphs.clear();
    out.shapes.clear();
    // Must be taken before the boxes move. The rows hold indexes into out.nodes, so the nodes must
    // keep their order from here on.
    const classes::Rows rows = classes::rows_by_y(out.nodes);

    for (std::size_t i = 0; i < chart.entities.size() && i < out.nodes.size(); ++i) {
        const auto& entity = chart.entities[i];
        output::LaidErEntity laid;
        laid.name = entity.name;
        laid.attributes = entity.attributes;
        // Minimum widths of the type, name, key and comment columns; the comment column has none.
        laid.col_w = {36, 56, 24, 0};
        for (const auto& a : entity.attributes) {
            const std::string cells[] = {a.type, a.name, keys_text(a.keys), a.comment.value_or("")};
            for (std::size_t c = 0; c < 4; ++c)
                laid.col_w[c] = std::max(laid.col_w[c], measurer.measure_line(cells[c], 0.9f * fs).first);
        }
        const float columns = laid.col_w[0] + laid.col_w[1] + laid.col_w[2] + laid.col_w[3];
        const float name_w = measurer.measure_line(entity.name, fs).first;
        // A long title widens the name column. At minimum widths the columns take 116 and the box
        // 180; a title 200 wide needs 228, so the name column grows by 48 to 104.
        if (name_w + 28 > columns + 64) laid.col_w[1] += name_w + 28 - (columns + 64);
        const float sum = laid.col_w[0] + laid.col_w[1] + laid.col_w[2] + laid.col_w[3];
        laid.header_h = 1.25f * fs + 2 * py;
        laid.row_h = 1.125f * fs;
        laid.col_gap = 12;
        laid.pad = 14;
        // The 64 is two pads of 14 plus three gaps of 12, and has to change together with pad and
        // col_gap.
        out.nodes[i].w = std::max(sum + 64, 150.0f);
        // The height per attribute equals row_h. With font size 16 and padding 8 the header is 36
        // and a row 18, so three attributes give 90.
        out.nodes[i].h = laid.header_h + static_cast<float>(entity.attributes.size()) * 1.25f * 0.9f * fs;
        out.er_entities.push_back(std::move(laid));
    }
    const float gap = std::max(style.node_spacing, 48.0f), row_gap = std::max(style.rank_spacing, 72.0f);
    // Needs the final widths and heights, and must come before the ports, which read the new
    // positions.
    classes::place_rows(out.nodes, rows, false, gap, row_gap);

    // The keys are looked up until the last relation is drawn, so out.nodes must not be resized in
    // between.
    std::unordered_map<std::string_view, std::size_t> node_of;
    for (std::size_t i = 0; i < out.nodes.size(); ++i)
        node_of.emplace(out.nodes[i].id, i);
    std::vector<std::size_t> row_of(out.nodes.size());
    for (std::size_t r = 0; r < rows.size(); ++r)
        for (const std::size_t i : rows[r])
            row_of[i] = r;
    // False for two entities in the same row and for an entity related to itself; those relations
    // go through classes::route.
    auto adjacent = [&](std::size_t a, std::size_t b) {
        return row_of[a] + 1 == row_of[b] || row_of[b] + 1 == row_of[a];
    };

    // Ports: the relation ends on one side of one entity, spread along it in the order of the
    // entities at their other ends.
    struct End {
        std::size_t relation = 0;
        bool is_from = false;
        // Centre x of the entity at the other end, used as the sort key along the side.
        float other_x = 0;
    };
    std::map<std::pair<std::size_t, bool>, std::vector<End>> sides;  // (node, bottom side)
    for (std::size_t r = 0; r < chart.relations.size(); ++r) {
        const auto a = node_of.find(chart.relations[r].from), b = node_of.find(chart.relations[r].to);
        if (a == node_of.end() || b == node_of.end() || !adjacent(a->second, b->second)) continue;
        const std::size_t f = a->second, t = b->second;
        // The upper entity uses its bottom side and the lower one its top side, whichever of them
        // the relation starts from.
        const bool from_upper = row_of[f] < row_of[t];
        sides[{f, from_upper}].push_back({r, true, out.nodes[t].cx});
        sides[{t, !from_upper}].push_back({r, false, out.nodes[f].cx});
    }
    // Indexed by relation: first is the from end, second the to end. Relations between rows that
    // are not adjacent leave their entry unset, and it is not read.
    std::vector<std::pair<Point, Point>> ports(chart.relations.size());
    for (auto& [key, ends] : sides) {
        const auto& node = out.nodes[key.first];
        // Stability matters for several relations between the same two entities: their keys are
        // equal, so they keep relation order at both ends and do not cross.
        std::stable_sort(ends.begin(), ends.end(),
                         [](const End& x, const End& y) { return x.other_x < y.other_x; });
        const float n = static_cast<float>(ends.size());
        // Ports are at most 28 apart and centred on the side: three ends on a box 150 wide would
        // have 67 each, are held to 28, and sit at cx - 28, cx and cx + 28. A single end skips the
        // division by zero.
        const float s = ends.size() < 2 ? 0 : std::clamp((node.w - 16) / (n - 1), 1.0f, 28.0f);
        for (std::size_t i = 0; i < ends.size(); ++i) {
            // The inner max keeps the upper bound from falling below the lower one on a very
            // narrow box, which std::clamp requires.
            const float x = std::clamp(node.cx + s * (static_cast<float>(i) - (n - 1) / 2), node.x + 6,
                                       std::max(node.x + 6, node.x + node.w - 6));
            const Point p{x, key.second ? node.y + node.h : node.y};
            (ends[i].is_from ? ports[ends[i].relation].first : ports[ends[i].relation].second) = p;
        }
    }

    for (std::size_t r = 0; r < chart.relations.size(); ++r) {
        const auto& rel = chart.relations[r];
        const auto a = node_of.find(rel.from), b = node_of.find(rel.to);
        if (a == node_of.end() || b == node_of.end()) continue;
        LaidEdge e;
        if (adjacent(a->second, b->second)) {
            const auto [p0, p3] = ports[r];
            // The control points lie straight above or below the ports, so the curve leaves and
            // enters vertically. Ports 72 apart give an offset of 36; the floor of 20 keeps a bend
            // when they are close.
            const float d = std::max(0.5f * std::fabs(p3.second - p0.second), 20.0f);
            const float dir = p3.second > p0.second ? 1.0f : -1.0f;
            e.points =
                classes::bezier(p0, {p0.first, p0.second + dir * d}, {p3.first, p3.second - dir * d}, p3);
        } else {
            e.points = classes::route(out.nodes, a->second, b->second, row_of[a->second], row_of[b->second],
                                      false, r);
        }
        e.label = rel.label;
        e.line = rel.identifying ? 0 : 1;
        out.edges.push_back(std::move(e));
        // Pushed together with the edge, so both lists share one index even when relations with
        // unknown entities are skipped.
        out.er_relation_ends.push_back({rel.identifying, rel.from_card, rel.to_card});
    }
    classes::place_labels(out.nodes, out.edges, measurer, fs);

    // Starting from this unit box keeps the result finite for an empty diagram, which comes out 49
    // by 49. The minimum can drop below 0 but does not rise above it.
    float min_x = 0, min_y = 0, max_x = 1, max_y = 1;
    auto add = [&](float x, float y) {
        min_x = std::min(min_x, x), min_y = std::min(min_y, y);
        max_x = std::max(max_x, x), max_y = std::max(max_y, y);
    };
    for (const auto& n : out.nodes)
        add(n.x, n.y), add(n.x + n.w, n.y + n.h);
    for (const auto& e : out.edges)
        for (const auto& [x, y] : e.points)
            add(x, y);
    // With min_x at -10 the shift is 34, which puts the leftmost point at 24. The 48 added to
    // width and height covers the margin on both sides.
    const float dx = 24 - min_x, dy = 24 - min_y;
    for (auto& n : out.nodes) {
        n.x += dx, n.y += dy;
        n.cx = n.x + 0.5f * n.w, n.cy = n.y + 0.5f * n.h;
    }
    for (auto& e : out.edges) {
        for (auto& p : e.points)
            p.first += dx, p.second += dy;
        if (e.label_pos) e.label_pos->first += dx, e.label_pos->second += dy;
    }
    out.width = max_x - min_x + 48;
    out.height = max_y - min_y + 48;
    return out;
}

}  // namespace er

}  // namespace quarn::mermaid::layout
