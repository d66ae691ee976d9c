/*
 * Lays out class and state diagrams by rewriting them as flowcharts and running the layered engine
 * on those. A state diagram keeps the engine's result and only has it flipped or transposed for
 * its direction. A class diagram keeps just the nodes and their grouping into rows: the boxes are
 * resized for their compartments, the rows placed again, relations routed as sampled curves,
 * labels fitted around them, and the whole moved into view and mirrored if needed. That order is
 * fixed, since routing needs final boxes, labels need finished routes, and mirroring needs the
 * final size.
 */
#include <algorithm>
#include <cmath>
#include <compare>
#include <limits>
#include <unordered_map>

#include "mermaid/layout/kinds.hpp"
#include "mermaid/layout/layered/engine.hpp"
#include "mermaid/layout/orientation.hpp"

namespace quarn::mermaid::layout {

using model::ClassRelKind;
using output::LaidEdge;
using output::LaidNode;
using output::Point;

namespace layered {

// Declared classes are added first and in order, so node i stands for class i. layout_class
// depends on this when it sizes nodes by index, so new kinds of node must go after them.
model::Flowchart class_to_flowchart(const model::ClassDiagram& chart) {
    model::Flowchart fc;
    // Used as a set of ids. The keys are views of strings inside the chart, which is not changed
    // while the map lives.
    std::unordered_map<std::string_view, bool> known;
    for (const auto& c : chart.classes) {
        model::Node node;
        node.id = c.id;
        node.label = c.label;
        if (c.annotation) node.label.push_back("<<" + *c.annotation + ">>");
        for (const auto& m : c.members)
            node.label.push_back(m.text);
        fc.nodes.push_back(std::move(node));
        known.emplace(c.id, true);
    }
    for (const auto& r : chart.relations) {
        // An id that only a relation mentions still gets a plain rectangle labelled with that id.
        // emplace reports true just the first time, so a repeated mention adds no second node.
        for (const std::string* id : {&r.from, &r.to})
            if (known.emplace(*id, true).second)
                fc.nodes.push_back({*id, {*id}, {}, model::NodeShape::Rectangle});
        model::Edge e;
        // Swapping the ends makes r.to the source of the edge the engine ranks by. The swap ends
        // there for class diagrams: layout_class discards the engine's edges and routes from the
        // original relation.
        const bool reversed = r.kind == ClassRelKind::Inheritance || r.kind == ClassRelKind::Realization;
        e.from = reversed ? r.to : r.from;
        e.to = reversed ? r.from : r.to;
        e.label = r.label;
        e.extra_len = 1;
        // layout_class applies the same rule to the edges it builds; change the two together.
        e.line = (r.kind == ClassRelKind::Realization || r.kind == ClassRelKind::Dependency ||
                  r.kind == ClassRelKind::DashedLink)
                     ? 1
                     : 0;
        e.end = (r.kind == ClassRelKind::Inheritance || r.kind == ClassRelKind::Realization ||
                 r.kind == ClassRelKind::Dependency || r.kind == ClassRelKind::Association)
                    ? 1
                    : 0;
        fc.edges.push_back(std::move(e));
    }
    // The direction of the chart is deliberately not passed on here, because layout_class handles
    // it when it places the rows and mirrors the result.
    fc.direction = model::Direction::TB;
    return fc;
}

// States become nodes, states with children also become subgraphs, and transitions become edges.
// Unlike the class version, this one passes the chart's direction on, for layout_state to act on.
model::Flowchart state_to_flowchart(const model::StateDiagram& chart) {
    model::Flowchart fc;
    std::unordered_map<std::string_view, bool> known;
    for (const auto& s : chart.states) {
        model::Node node;
        node.id = s.id;
        // Only kind 2 shows its own label; a state of another kind is drawn as a circle with a
        // filled dot, whatever its label says.
        if (s.kind == 2) {
            node.label = s.label;
            node.shape = model::NodeShape::Rounded;
        } else {
            node.label = {"\u25CF"};
            node.shape = model::NodeShape::Circle;
        }
        fc.nodes.push_back(std::move(node));
        known.emplace(s.id, true);
    }
    for (const auto& s : chart.states) {
        // A state with children has a node from the first loop and now a subgraph under the same
        // id. Members are listed by id only, and no nodes are created for them here.
        if (s.children.empty()) continue;
        model::Subgraph sub;
        sub.id = s.id;
        sub.title = s.label;
        for (const auto& child : s.children)
            sub.members.push_back(child.id);
        fc.subgraphs.push_back(std::move(sub));
    }
    for (const auto& t : chart.transitions) {
        // An end of a transition that no state declares becomes a dot, once per id.
        for (const std::string* id : {&t.from, &t.to})
            if (known.emplace(*id, true).second)
                fc.nodes.push_back({*id, {"\u25CF"}, {}, model::NodeShape::Circle});
        model::Edge e;
        e.from = t.from;
        e.to = t.to;
        e.label = t.label;
        e.extra_len = 1;
        e.end = 1;
        fc.edges.push_back(std::move(e));
    }
    // An unset direction is resolved here, so layout_state finds a definite one in its switch.
    fc.direction = chart.direction == model::Direction::NotGiven ? model::Direction(model::Direction::TB)
                                                                 : chart.direction;
    return fc;
}

}  // namespace layered

namespace classes {

namespace {

Box box_of(const LaidNode& n) {
    return {n.x, n.y, n.w, n.h};
}

// Swaps the axes, which lets route reuse the vertical code for horizontal layouts. Applying it
// twice gives back the same box.
Box transposed(const Box& b) {
    return {b.y, b.x, b.h, b.w};
}

// The vertical case of `route` over boxes whose rows run from top to bottom.
std::vector<Point> route_vertical(const std::vector<Box>& boxes, std::size_t from, std::size_t to,
                                  std::size_t from_row, std::size_t to_row, std::size_t index) {
    const Box& f = boxes[from];
    const Box& t = boxes[to];
    const float fcx = f.x + 0.5f * f.w, tcx = t.x + 0.5f * t.w;
    // Within one row the edge leaves from the bottom of one box and returns to the bottom of the
    // other, hanging below the row.
    if (from_row == to_row) {
        // Takes the lowest bottom among the boxes that share some height with the source, so that
        // a taller neighbour pushes the curve down.
        float lowest = f.y + f.h;
        for (const Box& b : boxes)
            if (b.y < f.y + f.h && f.y < b.y + b.h) lowest = std::max(lowest, b.y + b.h);
        // The index staggers neighbouring edges over three depths: 28, 40 and 52 pixels. These are
        // the depths of the control points; between two level box bottoms the curve itself goes
        // three quarters as far, so 28 gives 21.
        const float Y = lowest + 28 + 12 * static_cast<float>(index % 3);
        return bezier({fcx, f.y + f.h}, {fcx, Y}, {tcx, Y}, {tcx, t.y + t.h});
    }
    const bool below = to_row > from_row;
    // The rows are unsigned, so the smaller is always subtracted from the larger to avoid
    // wrapping.
    if ((below ? to_row - from_row : from_row - to_row) == 1) {
        const Point p0{fcx, below ? f.y + f.h : f.y};
        const Point p3{tcx, below ? t.y : t.y + t.h};
        // The control points sit straight above or below the ends, so the edge leaves and arrives
        // vertically. The minimum of 20 keeps the bend visible when the rows are close together.
        const float d = std::max(0.5f * std::fabs(p3.second - p0.second), 20.0f);
        const float dir = below ? 1.0f : -1.0f;
        return bezier(p0, {p0.first, p0.second + dir * d}, {p3.first, p3.second - dir * d}, p3);
    }
    // From here on at least one row lies between the two boxes, so the edge goes around the side,
    // and the overall horizontal extent gives the starting point for both sides.
    float min_x = std::numeric_limits<float>::max(), max_x = std::numeric_limits<float>::lowest();
    for (const Box& b : boxes)
        min_x = std::min(min_x, b.x), max_x = std::max(max_x, b.x + b.w);
    struct Candidate {
        Point p0, p3;
        float w = 0;
    };
    auto candidate = [&](bool right) {
        Candidate c;
        // Later relations swing wider, which separates edges taking the same side: index 0 starts
        // 40 pixels out, index 3 starts 70.
        const float spread = 40 + 10 * static_cast<float>(index);
        c.w = right ? max_x + spread : min_x - spread;
        c.p0 = {right ? f.x + f.w : f.x, below ? f.y + f.h : f.y};
        c.p3 = {right ? t.x + t.w : t.x, t.y + 0.5f * t.h};
        const float s = c.p3.second - c.p0.second;
        // With hardly any height between the ends the divisions by s below would blow up, so the
        // initial w stands.
        if (std::fabs(s) < 0.001f) return c;
        for (std::size_t i = 0; i < boxes.size(); ++i) {
            // The two end boxes touch the curve by nature and must not push it outwards.
            if (i == from || i == to) continue;
            const Box& b = boxes[i];
            const float t1 = std::sqrt(std::max((b.y - c.p0.second) / s, 0.0f));
            const float t2 = std::sqrt(std::max((b.y + b.h - c.p0.second) / s, 0.0f));
            if (!(std::max(t1, t2) > 0 && std::min(t1, t2) < 1)) continue;
            const float edge = right ? b.x + b.w + 8 : b.x - 8;
            for (float tt : {t1, t2}) {
                tt = std::min(tt, 1.0f);
                const float q = 2 * tt * (1 - tt);
                // Near either end of the curve w has almost no influence, and dividing by such a
                // small q would give an enormous value.
                if (q < 0.0001f) continue;
                const float w = (edge - (c.p0.first * (1 - tt) * (1 - tt) + c.p3.first * tt * tt)) / q;
                // w only moves outwards from its starting value, so the spread chosen above is a
                // minimum.
                c.w = right ? std::max(c.w, w) : std::min(c.w, w);
            }
        }
        return c;
    };
    const Candidate left = candidate(false), right = candidate(true);
    // Compares how far out each side has to go from both of its ends. The comparison is strict, so
    // a tie goes to the left.
    auto cost = [](const Candidate& c) { return std::fabs(c.p0.first - c.w) + std::fabs(c.p3.first - c.w); };
    const Candidate& best = cost(right) < cost(left) ? right : left;
    return bezier(best.p0, {best.w, best.p0.second}, {best.w, best.p0.second}, best.p3);
}

// A member counts as a method when its text has both an opening and a closing parenthesis
// anywhere. "+run()" is a method and "+size: int" an attribute. Calling this once with each flag
// splits the members without loss or overlap and keeps their order.
std::vector<std::string> split_members(const model::ClassDef& c, bool methods) {
    std::vector<std::string> out;
    for (const auto& m : c.members) {
        const bool method = m.text.find('(') != std::string::npos && m.text.find(')') != std::string::npos;
        if (method == methods) out.push_back(m.text);
    }
    return out;
}

// The initial box from (0, 0) to (1, 1) is part of every extent, so an empty diagram still gets a
// positive size: 49 by 49 after move_all adds its margins.
struct Extent {
    float min_x = 0, min_y = 0, max_x = 1, max_y = 1;
    void add(float x, float y) {
        min_x = std::min(min_x, x), min_y = std::min(min_y, y);
        max_x = std::max(max_x, x), max_y = std::max(max_y, y);
    }
};

// Shifts everything so that the smallest coordinates become 24 and leaves 24 on the far sides too.
// Only nodes, edge points and edge labels are moved; shapes and subgraphs are not, which works for
// layout_class because it has cleared them.
void move_all(output::DiagramLayout& out, const Extent& e) {
    const float dx = 24 - e.min_x, dy = 24 - e.min_y;
    for (auto& n : out.nodes) {
        n.x += dx, n.y += dy;
        n.cx = n.x + 0.5f * n.w, n.cy = n.y + 0.5f * n.h;
    }
    for (auto& edge : out.edges) {
        for (auto& p : edge.points)
            p.first += dx, p.second += dy;
        if (edge.label_pos) edge.label_pos->first += dx, edge.label_pos->second += dy;
    }
    out.width = e.max_x - e.min_x + 48;
    out.height = e.max_y - e.min_y + 48;
}

}  // namespace

// Samples the cubic curve at 33 evenly spaced parameters. The first and last points equal p0 and
// p3, and index 16 is the curve at t = 0.5, which place_labels uses as the middle of the edge.
std::vector<Point> bezier(Point p0, Point p1, Point p2, Point p3) {
    std::vector<Point> points;
    points.reserve(33);
    for (int k = 0; k <= 32; ++k) {
        const float t = static_cast<float>(k) / 32, u = 1 - t;
        const float a = u * u * u, b = 3 * u * u * t, c = 3 * u * t * t, d = t * t * t;
        points.emplace_back(a * p0.first + b * p1.first + c * p2.first + d * p3.first,
                            a * p0.second + b * p1.second + c * p2.second + d * p3.second);
    }
    return points;
}

Point center(const LaidNode& node) {
    return {node.x + 0.5f * node.w, node.y + 0.5f * node.h};
}

// The comparisons are strict, so boxes that merely touch do not overlap, yet a segment box of zero
// width or height strictly inside another box does count.
bool overlaps(const Box& a, const Box& b) {
    return a.x < b.x + b.w && b.x < a.x + a.w && a.y < b.y + b.h && b.y < a.y + a.h;
}

// Recovers the rows from node positions by sweeping from top to bottom: a node joins the current
// row if it starts above that row's lowest bottom, otherwise it opens a new one. Boxes 40 tall at
// y 0, 10 and 100 give two rows. Within a row, indices are ordered by y, then by node order.
Rows rows_by_y(const std::vector<LaidNode>& nodes) {
    std::vector<std::size_t> order(nodes.size());
    for (std::size_t i = 0; i < order.size(); ++i)
        order[i] = i;
    // A total order even over NaN, which a plain less-than on floats is not; std::stable_sort
    // needs a consistent ordering.
    std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
        return std::strong_order(nodes[a].y, nodes[b].y) < 0;
    });
    Rows rows;
    float bottom = 0;
    for (const std::size_t i : order) {
        const LaidNode& n = nodes[i];
        // One pixel of tolerance: a node starting within a pixel of the row's bottom opens a new
        // row. The emptiness test comes first because bottom means nothing before the first node.
        if (!rows.empty() && n.y < bottom - 1) {
            rows.back().push_back(i);
            bottom = std::max(bottom, n.y + n.h);
        } else {
            rows.push_back({i});
            bottom = n.y + n.h;
        }
    }
    return rows;
}

// Recomputes positions from widths and heights alone, ignoring the old coordinates. Rows are
// stacked along one axis and centred on the longest; when horizontal is set the axes swap and the
// rows become columns. Rows of length 300 and 100 begin at 0 and 100.
void place_rows(std::vector<LaidNode>& nodes, const Rows& rows, bool horizontal, float gap, float row_gap) {
    auto along = [&](const LaidNode& n) { return horizontal ? n.h : n.w; };
    auto across = [&](const LaidNode& n) { return horizontal ? n.w : n.h; };
    std::vector<float> lengths;
    float longest = 0;
    for (const auto& row : rows) {
        float length = 0;
        for (const std::size_t i : row)
            length += along(nodes[i]);
        // The test for an empty row prevents size() - 1 from wrapping around.
        length += gap * static_cast<float>(row.empty() ? 0 : row.size() - 1);
        lengths.push_back(length);
        longest = std::max(longest, length);
    }
    float start = 0;
    for (std::size_t r = 0; r < rows.size(); ++r) {
        float thickness = 0;
        for (const std::size_t i : rows[r])
            thickness = std::max(thickness, across(nodes[i]));
        float pos = 0.5f * (longest - lengths[r]);
        for (const std::size_t i : rows[r]) {
            LaidNode& n = nodes[i];
            // Smaller boxes are centred within the thickness of their row rather than aligned to
            // its edge.
            const float a = pos, b = start + 0.5f * (thickness - across(n));
            if (horizontal)
                n.y = a, n.x = b;
            else
                n.x = a, n.y = b;
            n.cx = n.x + 0.5f * n.w, n.cy = n.y + 0.5f * n.h;
            pos += along(n) + gap;
        }
        start += thickness + row_gap;
    }
}

// The row numbers must come from the same rows that place_rows used, since they decide whether an
// edge hangs below, goes straight across or swings around. Horizontal layouts are routed in
// transposed space, and the points are swapped back afterwards.
std::vector<Point> route(const std::vector<LaidNode>& nodes, std::size_t from, std::size_t to,
                         std::size_t from_row, std::size_t to_row, bool horizontal, std::size_t index) {
    std::vector<Box> boxes;
    boxes.reserve(nodes.size());
    for (const auto& n : nodes)
        boxes.push_back(horizontal ? transposed(box_of(n)) : box_of(n));
    auto points = route_vertical(boxes, from, to, from_row, to_row, index);
    if (horizontal)
        for (auto& p : points)
            std::swap(p.first, p.second);
    return points;
}

// Works greedily in edge order: each label tries a fixed set of offsets from the middle of its
// edge, takes the best score and becomes an obstacle for later labels. Earlier labels are never
// moved again, so the order of edges affects the result.
void place_labels(const std::vector<LaidNode>& nodes, std::vector<LaidEdge>& edges,
                  const output::TextMeasurer& measurer, float font_size) {
    // Bounding boxes of every edge and of its segments, so that most edges are dismissed at once.
    std::vector<Box> edge_boxes;
    std::vector<std::vector<Box>> segment_boxes(edges.size());
    for (std::size_t e = 0; e < edges.size(); ++e) {
        const auto& pts = edges[e].points;
        // A width of -1 marks an edge without segments, and the scoring loop skips it. Zero would
        // not do as a marker, because a vertical edge really has zero width.
        Box all{0, 0, -1, -1};
        for (std::size_t i = 0; i + 1 < pts.size(); ++i) {
            const float x0 = std::min(pts[i].first, pts[i + 1].first),
                        x1 = std::max(pts[i].first, pts[i + 1].first);
            const float y0 = std::min(pts[i].second, pts[i + 1].second),
                        y1 = std::max(pts[i].second, pts[i + 1].second);
            segment_boxes[e].push_back({x0, y0, x1 - x0, y1 - y0});
            if (all.w < 0) {
                all = {x0, y0, x1 - x0, y1 - y0};
            } else {
                const float ax = std::min(all.x, x0), ay = std::min(all.y, y0);
                all = {ax, ay, std::max(all.x + all.w, x1) - ax, std::max(all.y + all.h, y1) - ay};
            }
        }
        edge_boxes.push_back(all);
    }
    std::vector<Box> node_boxes;
    for (const auto& n : nodes)
        node_boxes.push_back(box_of(n));
    std::vector<Box> placed;
    // Distances lead away from the edge and shifts run along it. With two sides this makes 98
    // candidates per label, tried from the nearest distance outwards.
    static constexpr float distances[] = {0, 8, 20, 36, 60, 96, 144};
    static constexpr float shifts[] = {0, -12, 12, -32, 32, -64, 64};
    for (std::size_t e = 0; e < edges.size(); ++e) {
        auto& edge = edges[e];
        // Two points are the minimum, since the direction of the edge is taken from the middle
        // point and the one before it.
        if (!edge.label || edge.points.size() < 2) continue;
        float lw = 0;
        for (const auto& line : *edge.label)
            lw = std::max(lw, measurer.measure_line(line, 0.9f * font_size).first);
        // layout_class repeats these text factors, 0.9 for the width and 1.125 per line, when it
        // measures the extent; they must stay equal or labels could be cut off.
        const float lh = 1.125f * font_size * static_cast<float>(edge.label->size());
        const std::size_t n = edge.points.size();
        const Point P = edge.points[n / 2], Q = edge.points[n / 2 - 1];
        // Beside a steep edge the label moves sideways by half its width plus the distance; along
        // a flat one it moves up or down by half its height.
        const bool vertical = std::fabs(P.first - Q.first) < std::fabs(P.second - Q.second);
        float best_score = -std::numeric_limits<float>::infinity();
        Point best = P;
        Box best_box{};
        for (const float d : distances)
            for (const float side : {-1.0f, 1.0f})
                for (const float u : shifts) {
                    const float x = vertical ? P.first + side * (0.5f * lw + d) : P.first + u;
                    const float y = vertical ? P.second + u : P.second + side * (0.5f * lh + d);
                    const Box box{x - 0.5f * lw - 4, y - 0.5f * lh - 3, lw + 8, lh + 6};
                    // Overlaps outweigh distance at ordinary label sizes, and they are ranked: one
                    // node costs as much as ten labels, and one label as much as two edges. The
                    // label's own edge costs nothing.
                    float hits = 0;
                    for (const Box& b : node_boxes)
                        if (overlaps(b, box)) hits += 10000;
                    for (const Box& b : placed)
                        if (overlaps(b, box)) hits += 1000;
                    for (std::size_t o = 0; o < edges.size(); ++o) {
                        if (o == e || edge_boxes[o].w < 0 || !overlaps(edge_boxes[o], box)) continue;
                        for (const Box& s : segment_boxes[o])
                            if (overlaps(s, box)) {
                                hits += 500;
                                // An edge counts once, however many of its segments cross the box.
                                break;
                            }
                    }
                    const float score = -hits - (std::fabs(x - P.first) + std::fabs(y - P.second));
                    // Strictly greater, so among equal scores the earlier candidate stays, which
                    // favours the left or upper side.
                    if (score > best_score) best_score = score, best = {x, y}, best_box = box;
                }
        edge.label_pos = best;
        placed.push_back(best_box);
    }
}

// Runs the engine for the ordering only, then rebuilds sizes, positions and edges for class boxes.
output::DiagramLayout layout_class(const model::ClassDiagram& chart, const LayoutStyle& style,
                                   const output::TextMeasurer& measurer) {
    const float fs = style.font_size, px = style.node_padding_x, py = style.node_padding_y;
    const bool horizontal =
        chart.direction == model::Direction::LR || chart.direction == model::Direction::RL;
    const model::Flowchart fc = layered::class_to_flowchart(chart);
    output::DiagramLayout out = layered::layout_flowchart(fc, style, measurer);
    // The engine's edges belong to provisional boxes and swapped ends, so they are dropped and
    // routed again further down.
    out.edges.clear();
    out.subgraphs.clear();
    out.shapes.clear();

    // Has to come before the resizing below, because it compares the y and h the engine assigned.
    // The rows hold indices, so they remain valid while the nodes change size.
    Rows rows = rows_by_y(out.nodes);
    if (horizontal)
        for (auto& row : rows)
            std::reverse(row.begin(), row.end());

    // Drops one leading +, -, # or ~ for measuring only; the stored member texts keep it.
    auto visible = [](std::string_view text) {
        if (!text.empty() && (text[0] == '+' || text[0] == '-' || text[0] == '#' || text[0] == '~'))
            text.remove_prefix(1);
        return text;
    };
    // Nodes beyond the class count come from ids only relations mention. They keep the engine's
    // size and get no entry in out.classes.
    for (std::size_t i = 0; i < chart.classes.size() && i < out.nodes.size(); ++i) {
        const auto& c = chart.classes[i];
        output::LaidClass laid;
        laid.name_lines = c.label;
        laid.annotation = c.annotation;
        laid.attributes = split_members(c, false);
        laid.methods = split_members(c, true);
        float widest = 0;
        for (const auto& line : c.label)
            widest = std::max(widest, measurer.measure_line(line, fs).first);
        if (c.annotation) widest = std::max(widest, measurer.measure_line(*c.annotation, 0.85f * fs).first);
        for (const auto& m : c.members)
            widest = std::max(widest, measurer.measure_line(visible(m.text), 0.9f * fs).first);
        // Reserves at least one text line even for an empty label. With font size 16, vertical
        // padding 8, one name line and an annotation it is 16 + 20 * 2 = 56.
        const float header =
            2 * py + 1.25f * fs * std::max(1.0f, static_cast<float>(c.label.size() + (c.annotation ? 1 : 0)));
        // An empty compartment keeps a strip of 12 pixels. With the same font and padding, three
        // members need 16 + 60 = 76.
        auto compartment = [&](std::size_t count) {
            return count == 0 ? 12.0f : 2 * py + 1.25f * fs * static_cast<float>(count);
        };
        laid.header_h = header;
        laid.attributes_h = compartment(laid.attributes.size());
        out.nodes[i].w = std::max(140.0f, 2 * px + widest);
        out.nodes[i].h = header + laid.attributes_h + compartment(laid.methods.size());
        out.classes.push_back(std::move(laid));
    }
    // Must follow the sizing and precede the routing. The lower limits of 48 and 72 override
    // tighter spacing from the style.
    place_rows(out.nodes, rows, horizontal, std::max(style.node_spacing, 48.0f),
               std::max(style.rank_spacing, 72.0f));

    // The keys view the ids inside out.nodes, so nodes must not be added or removed while this map
    // is in use.
    std::unordered_map<std::string_view, std::size_t> node_of;
    for (std::size_t i = 0; i < out.nodes.size(); ++i)
        node_of.emplace(out.nodes[i].id, i);
    std::vector<std::size_t> row_of(out.nodes.size());
    for (std::size_t r = 0; r < rows.size(); ++r)
        for (const std::size_t i : rows[r])
            row_of[i] = r;
    for (std::size_t r = 0; r < chart.relations.size(); ++r) {
        const auto& rel = chart.relations[r];
        const auto a = node_of.find(rel.from), b = node_of.find(rel.to);
        // A relation with an unknown end is skipped. r still advances, so the index handed to
        // route is the relation's position in the chart.
        if (a == node_of.end() || b == node_of.end()) continue;
        LaidEdge e;
        e.points =
            route(out.nodes, a->second, b->second, row_of[a->second], row_of[b->second], horizontal, r);
        e.label = rel.label;
        e.line = (rel.kind == ClassRelKind::Realization || rel.kind == ClassRelKind::Dependency ||
                  rel.kind == ClassRelKind::DashedLink)
                     ? 1
                     : 0;
        out.edges.push_back(std::move(e));
        // Pushed together with the edge, so out.edges and out.class_relations share their indices.
        out.class_relations.push_back({rel.from_mult, rel.to_mult, rel.kind});
    }
    place_labels(out.nodes, out.edges, measurer, fs);

    // Edges and labels are included because routes can swing outside the boxes, even to negative
    // coordinates.
    Extent ext;
    for (const auto& n : out.nodes)
        ext.add(n.x, n.y), ext.add(n.x + n.w, n.y + n.h);
    for (const auto& e : out.edges) {
        for (const auto& [x, y] : e.points)
            ext.add(x, y);
        if (e.label && e.label_pos) {
            float lw = 0;
            for (const auto& line : *e.label)
                lw = std::max(lw, measurer.measure_line(line, 0.9f * fs).first);
            // Slightly larger than the box used in place_labels, by 2 pixels on each side and 1
            // pixel above and below.
            const float hx = 0.5f * lw + 6, hy = 0.5f * 1.125f * fs * static_cast<float>(e.label->size()) + 4;
            ext.add(e.label_pos->first - hx, e.label_pos->second - hy);
            ext.add(e.label_pos->first + hx, e.label_pos->second + hy);
        }
    }
    // Also sets out.width and out.height, which the mirroring below reads.
    move_all(out, ext);

    // RL and BT were placed like LR and TB and are now reflected inside the final canvas. The
    // margins are equal on both sides, so the size stays the same.
    if (chart.direction == model::Direction::RL || chart.direction == model::Direction::BT) {
        const bool x_axis = chart.direction == model::Direction::RL;
        const float size = x_axis ? out.width : out.height;
        for (auto& n : out.nodes) {
            float& v = x_axis ? n.x : n.y;
            // A box is stored by its near edge, so its extent is subtracted too: on a canvas of
            // 500, a node at x 24 with width 140 moves to 336. Points have no extent and need only
            // size - v.
            v = size - v - (x_axis ? n.w : n.h);
            n.cx = n.x + 0.5f * n.w, n.cy = n.y + 0.5f * n.h;
        }
        for (auto& e : out.edges) {
            for (auto& p : e.points)
                (x_axis ? p.first : p.second) = size - (x_axis ? p.first : p.second);
            if (e.label_pos)
                (x_axis ? e.label_pos->first : e.label_pos->second) =
                    size - (x_axis ? e.label_pos->first : e.label_pos->second);
        }
    }
    return out;
}

output::DiagramLayout layout_state(const model::StateDiagram& chart, const LayoutStyle& style,
                                   const output::TextMeasurer& measurer) {
    const model::Flowchart fc = layered::state_to_flowchart(chart);
    output::DiagramLayout laid = layered::layout_flowchart(fc, style, measurer);
    // The direction is applied to the finished layout. RL needs two steps, a transposition to turn
    // the rows into columns and then a mirror; TB falls through to the default unchanged.
    switch (fc.direction) {
        case model::Direction::BT:
            return mirror_y(std::move(laid));
        case model::Direction::LR:
            return transpose(std::move(laid));
        case model::Direction::RL:
            return mirror_x(transpose(std::move(laid)));
        default:
            return laid;
    }
}

}  // namespace classes

}  // namespace quarn::mermaid::layout
