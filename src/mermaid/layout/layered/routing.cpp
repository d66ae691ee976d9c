// The layered engine's output: remaining frames, nodes, orthogonal edge routes through corridors and
// the channels between layers, merge points, hops where lines cross, rounded corners, and labels placed
// where they collide least.

#include <algorithm>
#include <cmath>
#include <limits>
#include <map>
#include <string_view>
#include <tuple>
#include <unordered_map>

#include "mermaid/layout/layered/engine.hpp"
#include "mermaid/layout/layout.hpp"

namespace quarn::mermaid::layout::layered {

namespace {

using output::Point;
using Polyline = std::vector<Point>;

// Paired with an endpoint's id, the side keys a port group in assign_ports, so edges that share
// one side of one rectangle share its ports.
enum class Side : std::uint8_t { Top, Bottom, Left, Right };

// None stays on edges that lack a rectangle at either end and gives an empty line. Straight is one
// segment, Around a curve to the right of the nodes, Corridor one horizontal run between two
// boxes, and Channel a vertical run between two horizontal ones.
enum class RouteKind : std::uint8_t { None, Straight, Around, Corridor, Channel };

// Filled in stages: assign_ports sets source and target, choose_routes the kind and the fields
// that kind needs, spread_lanes the lanes, and find_merges the merge index. Fields of other kinds
// keep their defaults, so check kind before reading them.
struct Route {
    RouteKind kind = RouteKind::None;
    Point source{}, target{};
    float around_x = 0;
    Point anchor_from{}, anchor_to{};
    // Rounded because spread_lanes uses the pair as a map key: two edges share lanes only when
    // both bounds are exactly equal.
    float lower = 0, upper = 0;  // corridor bounds, whole numbers
    bool down = false;
    float x = 0;                      // the vertical part of a channel or corridor route
    std::size_t first = 0, last = 0;  // boundary channels crossed
    float lane_a = 0, lane_b = 0;     // corridor lane in lane_a; channel lanes near first and last
    // Index into merges_. When set, the edge's own line stops at the merge point and a stub covers
    // the rest of the way.
    std::optional<std::size_t> merge;
};

struct Merge {
    std::size_t target = 0;  // node or subgraph rectangle of the target id
    Rect rect;
    float x = 0, y = 0;
};

// Strict comparisons: two boxes that only share a border do not overlap, so a label may sit flush
// against a node.
bool overlaps(const Rect& a, const Rect& b) {
    return a.x < b.x + b.w && b.x < a.x + a.w && a.y < b.y + b.h && b.y < a.y + a.h;
}

// Bounds included, unlike overlaps. Line segments become boxes of zero width or height, and one
// that runs exactly along a label's border must still count as a hit.
bool touches(const Rect& a, const Rect& b) {
    return a.x <= b.x + b.w && b.x <= a.x + a.w && a.y <= b.y + b.h && b.y <= a.y + a.h;
}

// The two points may come in either order; width and height are never negative, and an
// axis-parallel segment gives a box with one side of zero.
Rect segment_box(Point a, Point b) {
    const float x0 = std::min(a.first, b.first), y0 = std::min(a.second, b.second);
    return Rect{x0, y0, std::max(a.first, b.first) - x0, std::max(a.second, b.second) - y0};
}

// A uniform grid over rectangles, for the label search's collision counts: a query returns every item
// whose rectangle shares a cell with the box (bounds included), each once; callers test the exact rule.
class Grid {
public:
    // Item numbers should be small and consecutive, because seen_ grows to item + 1 entries. The
    // label search passes the index the box is about to get in placed_.
    void insert(std::uint32_t item, const Rect& r) {
        for_cells(r, [&](std::uint64_t cell) { cells_[cell].push_back(item); });
        if (item >= seen_.size()) seen_.resize(item + 1, 0);
    }
    template <class F>
    void query(const Rect& r, F&& visit) {
        // A new stamp makes all older marks in seen_ stale without clearing the vector. Marks
        // start at 0 and the first query uses 1, so a fresh item is never taken as already
        // visited.
        ++stamp_;
        for_cells(r, [&](std::uint64_t cell) {
            const auto it = cells_.find(cell);
            if (it == cells_.end()) return;
            for (const std::uint32_t item : it->second) {
                if (seen_[item] == stamp_) continue;
                seen_[item] = stamp_;
                visit(item);
            }
        });
    }

private:
    static constexpr float kCell = 96;
    template <class F>
    static void for_cells(const Rect& r, F&& each) {
        // Coordinates are clamped so that a hostile extent cannot make the cell range overflow.
        auto index = [](float v) {
            return static_cast<std::int64_t>(std::floor(std::clamp(v, -1e9f, 1e9f) / kCell));
        };
        const std::int64_t x0 = index(r.x), x1 = index(r.x + r.w), y0 = index(r.y), y1 = index(r.y + r.h);
        // Both ends are included, so a rectangle without width or height still occupies a cell and
        // can be found.
        for (std::int64_t gx = x0; gx <= x1; ++gx)
            for (std::int64_t gy = y0; gy <= y1; ++gy)
                each((static_cast<std::uint64_t>(gx) << 32) ^ static_cast<std::uint64_t>(gy & 0xffffffff));
    }
    std::unordered_map<std::uint64_t, std::vector<std::uint32_t>> cells_;
    std::vector<std::uint32_t> seen_;
    std::uint32_t stamp_ = 0;
};

// The same queries over a fixed set of rectangles, stored by cell in one array. Which items a query
// visits does not depend on the cell size, so a set spread far apart gets larger cells rather than a
// table of empty ones.
class FixedGrid {
public:
    // Built in three passes over a dense table: count the items of each cell, turn the counts into
    // start offsets, then write the item numbers. Counts of 2, 0 and 1 give offsets 0, 2, 2, 3, so
    // cell c owns items_ from start_[c] up to start_[c + 1].
    explicit FixedGrid(const std::vector<Rect>& rects) : seen_(rects.size(), 0) {
        if (rects.empty()) return;
        // The budget for the table: at least 65,536 cells, or four for each rectangle when that is
        // more.
        const std::size_t most_cells = std::max<std::size_t>(65'536, 4 * rects.size());
        for (;;) {
            // The bounds are found anew on each try because index depends on cell_, which doubles
            // when the table would be too large. Clamping limits the coordinates, so the doubling
            // ends.
            x0_ = y0_ = std::numeric_limits<std::int64_t>::max();
            std::int64_t x1 = std::numeric_limits<std::int64_t>::min(), y1 = x1;
            for (const Rect& r : rects) {
                x0_ = std::min(x0_, index(r.x)), y0_ = std::min(y0_, index(r.y));
                x1 = std::max(x1, index(r.x + r.w)), y1 = std::max(y1, index(r.y + r.h));
            }
            cols_ = x1 - x0_ + 1, rows_ = y1 - y0_ + 1;
            if (static_cast<double>(cols_) * static_cast<double>(rows_) <= static_cast<double>(most_cells))
                break;
            cell_ *= 2;
        }
        // One entry more than there are cells, so that the last cell also has an end offset.
        // Counts go in at c + 1, which lets the running sum below turn them into starts in place.
        start_.assign(static_cast<std::size_t>(cols_ * rows_) + 1, 0);
        for (const Rect& r : rects)
            for_cells(r, [&](std::size_t c) { ++start_[c + 1]; });
        for (std::size_t c = 1; c < start_.size(); ++c)
            start_[c] += start_[c - 1];
        items_.resize(start_.back());
        // A separate write cursor for each cell; advancing start_ itself would destroy the offsets
        // that queries read.
        std::vector<std::uint32_t> fill(start_.begin(), start_.end() - 1);
        for (std::size_t i = 0; i < rects.size(); ++i)
            for_cells(rects[i], [&](std::size_t c) { items_[fill[c]++] = static_cast<std::uint32_t>(i); });
    }

    template <class F>
    void query(const Rect& r, F&& visit) {
        // An empty set leaves the constructor early with no table, and its queries visit nothing.
        if (start_.empty()) return;
        ++stamp_;
        for_cells(r, [&](std::size_t c) {
            for (std::uint32_t k = start_[c]; k < start_[c + 1]; ++k) {
                const std::uint32_t item = items_[k];
                if (seen_[item] == stamp_) continue;
                seen_[item] = stamp_;
                visit(item);
            }
        });
    }

private:
    std::int64_t index(float v) const {
        // Clamped as the growing grid does; a coordinate that is not a number touches nothing anyway.
        if (std::isnan(v)) return 0;
        return static_cast<std::int64_t>(std::floor(std::clamp(v, -1e9f, 1e9f) / cell_));
    }
    template <class F>
    void for_cells(const Rect& r, F&& each) const {
        // The range is cut to the cells the table holds. A box wholly outside gets a first index
        // above its last, so the loops do not run and no offset outside start_ is read.
        const std::int64_t gx0 = std::max(index(r.x), x0_), gx1 = std::min(index(r.x + r.w), x0_ + cols_ - 1);
        const std::int64_t gy0 = std::max(index(r.y), y0_), gy1 = std::min(index(r.y + r.h), y0_ + rows_ - 1);
        for (std::int64_t gy = gy0; gy <= gy1; ++gy)
            for (std::int64_t gx = gx0; gx <= gx1; ++gx)
                each(static_cast<std::size_t>((gy - y0_) * cols_ + (gx - x0_)));
    }

    // May grow in the constructor and must stay fixed afterwards, since queries have to compute
    // the same cell indices as the build did.
    float cell_ = 96;
    std::int64_t x0_ = 0, y0_ = 0, cols_ = 0, rows_ = 0;
    std::vector<std::uint32_t> start_, items_;
    std::vector<std::uint32_t> seen_;
    std::uint32_t stamp_ = 0;
};

// Drops a point when both coordinates lie within half a unit of the last point kept. The
// comparison is with the kept point, not the previous input, so a chain of tiny steps still yields
// a point once it has moved far enough. The first point always survives.
Polyline dedupe(const Polyline& points) {
    Polyline out;
    for (const auto& p : points)
        if (out.empty() || std::fabs(p.first - out.back().first) >= 0.5f ||
            std::fabs(p.second - out.back().second) >= 0.5f)
            out.push_back(p);
    return out;
}

// Unlike std::clamp this is defined when lo exceeds hi, and then returns lo. Ports rely on it: on
// a side 10 wide the limits are 8 and 2 from the corner, and the port lands at 8.
float clamp_to(float v, float lo, float hi) {
    return std::max(lo, std::min(v, hi));
}

// A segment shorter than half a unit in both directions is neither horizontal nor vertical, so it
// takes no part in hops.
bool is_horizontal(Point a, Point b) {
    return std::fabs(b.first - a.first) > 0.5f && std::fabs(b.second - a.second) < 0.5f;
}
bool is_vertical(Point a, Point b) {
    return std::fabs(b.first - a.first) < 0.5f && std::fabs(b.second - a.second) >= 0.5f;
}

}  // namespace

// Horizontal segments hop over the vertical segments of other lines; verticals stay straight, so
// each crossing is marked once. Lines are changed in place and gain points. Call it before corners
// are rounded, while the segments still run to their full length.
void add_hops(std::vector<Polyline>& lines) {
    struct Vertical {
        std::size_t line;
        float x, y0, y1;
    };
    // Collected from all lines before any is changed, so the points of hops added below never
    // count as verticals to cross.
    std::vector<Vertical> verticals;
    for (std::size_t l = 0; l < lines.size(); ++l)
        for (std::size_t i = 0; i + 1 < lines[l].size(); ++i)
            if (is_vertical(lines[l][i], lines[l][i + 1]))
                verticals.push_back({l, lines[l][i].first,
                                     std::min(lines[l][i].second, lines[l][i + 1].second),
                                     std::max(lines[l][i].second, lines[l][i + 1].second)});
    if (verticals.empty()) return;
    // Sorted by x so that each horizontal can find its first possible crossing by binary search
    // and stop at its right end.
    std::sort(verticals.begin(), verticals.end(),
              [](const Vertical& a, const Vertical& b) { return a.x < b.x; });
    for (std::size_t l = 0; l < lines.size(); ++l) {
        cancellation_point();
        Polyline& line = lines[l];
        // Coordinates and indices are read from this copy while line itself is being rebuilt.
        const Polyline original = line;
        // Segments from the last to the first, so that rebuilding one leaves the earlier indices valid.
        for (std::size_t i = original.size() < 2 ? 0 : original.size() - 1; i-- > 0;) {
            const Point a = original[i], b = original[i + 1];
            if (!is_horizontal(a, b)) continue;
            // Both ends are drawn in by one unit, so a vertical that meets the segment at its end,
            // as at a corner or a merge point, gets no hop.
            const float lo = std::min(a.first, b.first) + 1, hi = std::max(a.first, b.first) - 1,
                        y = a.second;
            std::vector<float> xs;
            auto from = std::upper_bound(verticals.begin(), verticals.end(), lo,
                                         [](float v, const Vertical& s) { return v < s.x; });
            for (auto it = from; it != verticals.end() && it->x < hi; ++it)
                if (it->line != l && it->x > lo && y > it->y0 + 1 && y < it->y1 - 1) xs.push_back(it->x);
            if (xs.empty()) continue;
            const float s = b.first > a.first ? 1.0f : -1.0f;
            // Crossings must follow the direction of travel, or the points of a segment drawn from
            // right to left would run back and forth.
            std::sort(xs.begin(), xs.end(), [s](float p, float q) { return s > 0 ? p < q : p > q; });
            std::vector<float> kept;
            for (const float x : xs) {
                // A hop is 12 wide, so two crossings no more than 13.2 apart share one instead of
                // drawing two arcs that run into each other.
                if (!kept.empty() && std::fabs(x - kept.back()) <= 13.2f) {
                    const float k = static_cast<float>(kept.size());
                    kept.back() = (x + kept.back() * (k - 1)) / k;
                } else {
                    kept.push_back(x);
                }
            }
            Polyline rebuilt{a};
            for (const float x : kept) {
                const Point before{x - 6 * s, y};
                if (std::fabs(before.first - rebuilt.back().first) >= 0.5f ||
                    std::fabs(before.second - rebuilt.back().second) >= 0.5f)
                    rebuilt.push_back(before);
                // Twelve steps of 15 degrees over a half circle of radius 6. It starts at x - 6s,
                // peaks at step 6 at (x, y - 6), which is upward because y grows downward, and
                // lands at x + 6s on the line again.
                for (int k = 1; k <= 12; ++k) {
                    const float theta = static_cast<float>(M_PI) * static_cast<float>(k) / 12.0f;
                    rebuilt.push_back({x - 6 * s + 6 * s * (1 - std::cos(theta)), y - 6 * std::sin(theta)});
                }
            }
            rebuilt.push_back(b);
            // The segment's two end points are replaced by the rebuilt run, which begins and ends
            // with the same two points, so the neighbouring segments stay connected.
            line.erase(line.begin() + static_cast<std::ptrdiff_t>(i),
                       line.begin() + static_cast<std::ptrdiff_t>(i) + 2);
            line.insert(line.begin() + static_cast<std::ptrdiff_t>(i), rebuilt.begin(), rebuilt.end());
        }
    }
}

// Each inner corner becomes a quadratic curve with the corner as control point, sampled at four
// places. For (0,0), (10,0), (10,10) the radius is 4: the curve leaves at (6,0), passes about
// (8.2,0.4) and joins at (10,4). The first and last points do not move, so ends stay on their
// ports.
Polyline round_corners(const Polyline& line) {
    if (line.size() < 3) return line;
    Polyline out{line.front()};
    for (std::size_t i = 1; i + 1 < line.size(); ++i) {
        const Point a = line[i - 1], p = line[i], b = line[i + 1];
        const float ax = p.first - a.first, ay = p.second - a.second;
        const float bx = b.first - p.first, by = b.second - p.second;
        const float la = std::hypot(ax, ay), lb = std::hypot(bx, by);
        // At most 6, and at most two fifths of either neighbouring segment, so the curves at the
        // two ends of one segment cannot overlap.
        const float r = std::min({la / 2.5f, 6.0f, lb / 2.5f});
        // Corners stay as they are when a neighbour is too short, when the bend is below about 8
        // degrees, or when the radius would be under 1.5. The last test also keeps hops intact:
        // their chords are about 1.6 long, which gives a radius near 0.6.
        if (la < 1 || lb < 1 || ax * bx + ay * by > 0.99f * la * lb || r < 1.5f) {
            out.push_back(p);
            continue;
        }
        const Point p0{p.first - r * ax / la, p.second - r * ay / la};
        const Point p2{p.first + r * bx / lb, p.second + r * by / lb};
        for (const float t : {0.0f, 1.0f / 3.0f, 2.0f / 3.0f, 1.0f}) {
            const float u = 1 - t;
            out.push_back({u * u * p0.first + 2 * u * t * p.first + t * t * p2.first,
                           u * u * p0.second + 2 * u * t * p.second + t * t * p2.second});
        }
    }
    out.push_back(line.back());
    return out;
}

// The output phases over one engine's placed nodes and frames, in order: frames, origin, nodes,
// subgraphs, ports, routes, lanes, merges, polylines, stubs, smoothing, labels, edges and size.
class Router {
public:
    // Holds a reference to the engine, which must outlive the router. The early phases also write
    // to it: missing frames are filled in, and positions, frames and channels may be shifted.
    explicit Router(Engine& engine) : e_(engine), chart_(engine.chart_), edge_count_(chart_.edges.size()) {}

    // Meant to be called once: phases append to the member vectors, and the result is moved out at
    // the end.
    output::DiagramLayout run() {
        // The order is binding, since each phase reads members filled by earlier ones. Ports need
        // the shifted rectangles, lanes need the chosen kinds, polylines need lanes and merges,
        // and labels need the final smoothed lines.
        static constexpr std::pair<std::string_view, void (Router::*)()> kPhases[] = {
            {"frames", &Router::frame_remaining_subgraphs},
            {"origin", &Router::move_into_view},
            {"nodes", &Router::emit_nodes},
            {"subgraphs", &Router::emit_subgraphs},
            {"ports", &Router::assign_ports},
            {"routes", &Router::choose_routes},
            {"lanes", &Router::spread_lanes},
            {"merges", &Router::find_merges},
            {"polylines", &Router::draw_polylines},
            {"stubs", &Router::add_stubs},
            {"smoothing", &Router::smooth_lines},
            {"labels", &Router::place_labels},
            {"edges", &Router::emit_edges},
            {"size", &Router::measure_size},
        };
        for (const auto& [name, phase] : kPhases) {
            const Phase timed(name);
            (this->*phase)();
        }
        // The explicit move is needed because out_ is a member; a plain return would copy it.
        return std::move(out_);
    }

private:
    // Where the target lies as seen from the source. Below is a downward edge, as y grows
    // downward.
    enum class Relation : std::uint8_t { Below, Above, Beside };

    // Positions are top-left corners. Before move_into_view they may still be negative.
    Rect node_rect(std::size_t n) const {
        const auto [w, h] = e_.display_size(n);
        return Rect{e_.positions_[n].first, e_.positions_[n].second, w, h};
    }

    // A node id wins over a subgraph with the same id. The result is empty for an unknown id and
    // for a subgraph without a frame, so callers must check it.
    std::optional<Rect> endpoint_rect(const std::string& id) const {
        if (const auto it = e_.node_index_.find(id); it != e_.node_index_.end()) return node_rect(it->second);
        if (const auto s = e_.subgraph_of(id)) return e_.frames_[*s];
        return std::nullopt;
    }

    // The subgraphs around an edge's end, innermost first.
    std::vector<std::size_t> endpoint_frames(const std::string& id) const {
        std::vector<std::size_t> chain;
        std::optional<std::size_t> s;
        if (const auto it = e_.node_index_.find(id); it != e_.node_index_.end())
            s = e_.parent_[it->second];
        else
            s = e_.subgraph_of(id);
        // The step count bounds the walk, so a cycle in the parent links cannot loop forever. An
        // end that is itself a subgraph comes first in its own chain.
        for (std::size_t steps = 0; s && steps <= chart_.subgraphs.size(); ++steps) {
            chain.push_back(*s);
            s = chart_.subgraphs[*s].parent;
        }
        return chain;
    }

    // Frames of the subgraphs that were not laid out as clusters.
    void frame_remaining_subgraphs() {
        for (std::size_t s = 0; s < chart_.subgraphs.size(); ++s) {
            // An existing frame is kept. A subgraph without descendants is passed over because the
            // bounds below would stay at their extreme starting values.
            if (e_.extracts_.contains(s) || e_.frames_[s] || e_.descendants_[s].empty()) continue;
            float min_x = std::numeric_limits<float>::max(), min_y = min_x;
            float max_x = std::numeric_limits<float>::lowest(), max_y = max_x;
            for (const std::size_t n : e_.descendants_[s]) {
                const auto [w, h] = e_.display_size(n);
                min_x = std::min(min_x, e_.positions_[n].first);
                min_y = std::min(min_y, e_.positions_[n].second);
                max_x = std::max(max_x, e_.positions_[n].first + w);
                max_y = std::max(max_y, e_.positions_[n].second + h);
            }
            e_.frames_[s] = e_.frame_around(min_x, min_y, max_x, max_y);
        }
    }

    // Nothing left of or above the origin.
    void move_into_view() {
        float mx = std::numeric_limits<float>::max(), my = mx;
        for (const auto& [x, y] : e_.positions_) {
            mx = std::min(mx, x);
            my = std::min(my, y);
        }
        for (const auto& f : e_.frames_)
            if (f) {
                mx = std::min(mx, f->x);
                my = std::min(my, f->y);
            }
        if (mx < 0 || my < 0) {
            const float dx = std::min(mx, 0.0f), dy = std::min(my, 0.0f);
            for (auto& [x, y] : e_.positions_)
                x -= dx, y -= dy;
            for (auto& f : e_.frames_)
                if (f) f->x -= dx, f->y -= dy;
            // Channels are y values between the layers, so they take the vertical shift alone.
            // Without it the routes would run at the old heights.
            for (float& c : e_.channels_)
                c -= dy;
        }
    }

    // Nodes with their resolved styles.
    void emit_nodes() {
        for (std::size_t n = 0; n < chart_.nodes.size(); ++n) {
            const auto& node = chart_.nodes[n];
            const Rect r = node_rect(n);
            // Kept in the order of chart_.nodes; routing and label placement use these copies,
            // which already include the shift.
            node_rects_.push_back(r);
            output::LaidNode laid;
            laid.id = node.id;
            laid.lines = node.label;
            laid.shape = static_cast<std::uint8_t>(node.shape);
            laid.x = r.x, laid.y = r.y, laid.w = r.w, laid.h = r.h;
            laid.cx = r.x + 0.5f * r.w, laid.cy = r.y + 0.5f * r.h;
            // Only fields that are set overwrite, so styles combine field by field: a later class
            // can change the stroke and leave an earlier fill alone.
            auto apply = [&](const model::NodeStyle& st) {
                if (st.fill) laid.style.fill = st.fill;
                if (st.stroke) laid.style.stroke = st.stroke;
                if (st.color) laid.style.color = st.color;
            };
            // Classes apply in the node's own order, and the first definition with a matching name
            // is used. The node's individual style comes after them and therefore wins.
            for (const auto& cls : node.classes)
                for (const auto& [name, st] : chart_.class_defs)
                    if (name == cls) {
                        apply(st);
                        break;
                    }
            for (const auto& [id, st] : chart_.node_styles)
                if (id == node.id) {
                    apply(st);
                    break;
                }
            out_.nodes.push_back(std::move(laid));
        }
    }

    void emit_subgraphs() {
        const float t = e_.style_.cluster_title_height;
        for (std::size_t s = 0; s < chart_.subgraphs.size(); ++s) {
            if (!e_.frames_[s]) continue;
            // Turns off the curve to the right of the nodes in choose_routes; with a frame
            // present, upward edges go through corridors and channels too.
            any_frame_ = true;
            const Rect& f = *e_.frames_[s];
            output::LaidSubgraph laid;
            laid.lines = chart_.subgraphs[s].title;
            laid.x = f.x, laid.y = f.y, laid.w = f.w, laid.h = f.h;
            laid.label_x = f.x + 0.5f * f.w;
            laid.label_y = f.y + 0.6f * t;
            out_.subgraphs.push_back(std::move(laid));
            // The top strip of the frame, which labels try not to cover. Subgraphs without a frame
            // add none, so indices here differ from subgraph indices.
            title_bands_.push_back(Rect{f.x, f.y, f.w, t});
        }
    }

    // The side of each end that faces the other end, and ports spread along each side.
    void assign_ports() {
        from_rects_.assign(edge_count_, std::nullopt);
        to_rects_.assign(edge_count_, std::nullopt);
        routes_.assign(edge_count_, Route{});
        relation_.assign(edge_count_, Relation::Beside);
        struct SideEntry {
            std::size_t edge;
            float key;
        };
        std::vector<std::tuple<std::string, Side, std::vector<SideEntry>>> groups;
        // Finds a group's place in the vector above, which itself keeps the groups in the order
        // they first appear.
        std::map<std::pair<std::string, Side>, std::size_t> group_index;
        auto enter = [&](const std::string& id, Side side, std::size_t e, float key) {
            auto [it, fresh] = group_index.emplace(std::pair{id, side}, groups.size());
            if (fresh) groups.emplace_back(id, side, std::vector<SideEntry>{});
            std::get<2>(groups[it->second]).push_back({e, key});
        };
        for (std::size_t e = 0; e < edge_count_; ++e) {
            cancellation_point();
            const auto& edge = chart_.edges[e];
            // An end without an anchor node (an empty subgraph) took no part in the layout: no line.
            if (!e_.anchor_of(edge.from) || !e_.anchor_of(edge.to)) continue;
            from_rects_[e] = endpoint_rect(edge.from);
            to_rects_[e] = endpoint_rect(edge.to);
            if (!from_rects_[e] || !to_rects_[e]) continue;
            const Rect& F = *from_rects_[e];
            const Rect& T = *to_rects_[e];
            const float fcy = F.y + 0.5f * F.h, tcy = T.y + 0.5f * T.h, tcx = T.x + 0.5f * T.w;
            // The target counts as below only when its centre is lower by more than a quarter of
            // the source's height. With a source 40 high that means more than 10; within the
            // margin the edge joins the left and right sides. The mirrored test uses the target's
            // height.
            if (tcy > fcy + 0.25f * F.h) {
                relation_[e] = Relation::Below;
                enter(edge.from, Side::Bottom, e, tcx);
                enter(edge.to, Side::Top, e, tcx);
            } else if (fcy > tcy + 0.25f * T.h) {
                relation_[e] = Relation::Above;
                enter(edge.from, Side::Top, e, tcx);
                enter(edge.to, Side::Bottom, e, tcx);
            } else if (F.x < T.x) {
                enter(edge.from, Side::Right, e, tcy);
                enter(edge.to, Side::Left, e, tcy);
            } else {
                enter(edge.from, Side::Left, e, tcy);
                enter(edge.to, Side::Right, e, tcy);
            }
        }
        for (auto& [id, side, entries] : groups) {
            // Stable, so entries with equal keys keep their edge order and the same chart always
            // gives the same ports.
            std::stable_sort(entries.begin(), entries.end(),
                             [](const SideEntry& a, const SideEntry& b) { return a.key < b.key; });
            // Cannot be empty: an edge enters a group only after both of its rectangles were
            // found.
            const Rect R = *endpoint_rect(id);
            const float cx = R.x + 0.5f * R.w, cy = R.y + 0.5f * R.h;
            const float n = static_cast<float>(entries.size());
            for (std::size_t i = 0; i < entries.size(); ++i) {
                // Ports are 10 apart and centred: two entries get -5 and 5, three get -10, 0 and
                // 10.
                const float offset = 10.0f * (static_cast<float>(i) - (n - 1) / 2);
                Point port;
                switch (side) {
                    case Side::Top:
                        // Ports stay 8 from the corners, which squeezes the outer ones on a
                        // crowded side. Five edges on a side 40 wide want -20, -10, 0, 10, 20 and
                        // get -12, -10, 0, 10, 12.
                        port = {clamp_to(cx + offset, R.x + 8, R.x + R.w - 8), R.y};
                        break;
                    case Side::Bottom:
                        port = {clamp_to(cx + offset, R.x + 8, R.x + R.w - 8), R.y + R.h};
                        break;
                    case Side::Left:
                        port = {R.x, clamp_to(cy + offset, R.y + 8, R.y + R.h - 8)};
                        break;
                    case Side::Right:
                        port = {R.x + R.w, clamp_to(cy + offset, R.y + 8, R.y + R.h - 8)};
                        break;
                }
                const auto& edge = chart_.edges[entries[i].edge];
                if (edge.from == id) routes_[entries[i].edge].source = port;
                if (edge.to == id) routes_[entries[i].edge].target = port;
            }
        }
    }

    // The kind of each route; a channel route gets its vertical part clear of foreign frames and of
    // the channel routes chosen before it.
    void choose_routes() {
        std::vector<std::size_t> boundary_channels;
        for (std::size_t c = 0; c < e_.channels_.size(); ++c)
            if (e_.boundaries_[c]) boundary_channels.push_back(c);
        for (std::size_t e = 0; e < edge_count_; ++e) {
            Route& route = routes_[e];
            if (!from_rects_[e] || !to_rects_[e]) continue;
            const Rect& F = *from_rects_[e];
            const Rect& T = *to_rects_[e];
            if (relation_[e] == Relation::Beside) {
                route.kind = RouteKind::Straight;
                continue;
            }
            route.down = relation_[e] == Relation::Below;
            // The free space between the two boxes in numeric order, whichever way the edge
            // points: lower is the bottom of the box above, upper the top of the box below. Boxes
            // ending at 100 and starting at 180 give 100 and 180.
            const float lower = route.down ? F.y + F.h : T.y + T.h;
            const float upper = route.down ? T.y : F.y;
            if (!route.down && !any_frame_) {
                // The right edge of whatever node reaches into the vertical span of the two ends;
                // nodes wholly above or below that span do not push the curve out.
                float right = 0;
                for (const Rect& r : node_rects_)
                    if (r.y + r.h >= T.y && r.y <= F.y + F.h) right = std::max(right, r.x + r.w);
                route.kind = RouteKind::Around;
                // The edge index modulo 3 adds 0, 8 or 16, so neighbouring upward edges with the
                // same right bound do not lie on top of each other.
                route.around_x = right + 36 + 8 * static_cast<float>(e % 3);
                route.anchor_from = {F.x + F.w, F.y + 0.5f * F.h};
                route.anchor_to = {T.x + T.w, T.y + 0.5f * T.h};
                continue;
            }
            // Ports within half a unit of each other in x need no horizontal run.
            if (std::fabs(route.source.first - route.target.first) < 0.5f) {
                route.kind = RouteKind::Straight;
                continue;
            }
            std::vector<std::size_t> crossed;
            for (const std::size_t c : boundary_channels)
                if (e_.channels_[c] > lower + 0.5f && e_.channels_[c] < upper - 0.5f) crossed.push_back(c);
            // With one channel or none between the boxes, a single horizontal run in the gap is
            // enough. A channel route needs two different channels, one to leave the source's
            // column and one to reach the target's.
            if (crossed.size() < 2) {
                route.kind = RouteKind::Corridor;
                route.lower = std::round(lower);
                route.upper = std::round(upper);
                // The line leaves straight from its port, and find_merges reads this x as the
                // column in which the edge arrives.
                route.x = route.source.first;
                continue;
            }
            route.kind = RouteKind::Channel;
            route.first = crossed.front();
            route.last = crossed.back();
            route_through_channels(e, route);
        }
    }

    // Picks the x of the vertical run by trying a few candidates and taking the cheapest, then
    // moves it aside for runs already there. The overlap tests need y1 below y2 in value, so the
    // channels must be ordered by increasing y.
    void route_through_channels(std::size_t e, Route& route) {
        const float y1 = e_.channels_[route.first], y2 = e_.channels_[route.last];
        // The line has to pass through the frames around its own ends, so these are no obstacles.
        std::vector<std::size_t> own = endpoint_frames(chart_.edges[e].from);
        for (const std::size_t s : endpoint_frames(chart_.edges[e].to))
            own.push_back(s);
        std::vector<Rect> obstacles;
        for (std::size_t s = 0; s < chart_.subgraphs.size(); ++s) {
            const auto& f = e_.frames_[s];
            if (f && std::find(own.begin(), own.end(), s) == own.end() && f->y < y2 && f->y + f->h > y1)
                obstacles.push_back(*f);
        }
        const float sx = route.source.first, tx = route.target.first;
        // Both port columns are tried first, then 16 to either side of each obstacle, then 26
        // outside all of them. Since 16 exceeds the margin of 10 used in the cost, a frame's own
        // side candidates do not pay for that frame.
        std::vector<float> candidates{sx, tx};
        for (const Rect& o : obstacles) {
            candidates.push_back(o.x - 16);
            candidates.push_back(o.x + o.w + 16);
        }
        if (!obstacles.empty()) {
            float least = std::numeric_limits<float>::max(), most = std::numeric_limits<float>::lowest();
            for (const Rect& o : obstacles) {
                least = std::min(least, o.x);
                most = std::max(most, o.x + o.w);
            }
            candidates.push_back(least - 26);
            candidates.push_back(most + 26);
        }
        // Counts the earlier runs less than 12 away that share some height with this one. Runs at
        // other heights may use the same x.
        auto nearby = [&](float c) {
            std::size_t count = 0;
            for (const Run& r : runs_)
                if (std::fabs(r.x - c) < 12 && r.a < y2 && r.b > y1) ++count;
            return count;
        };
        float best = 0, best_cost = std::numeric_limits<float>::max();
        for (const float c : candidates) {
            float cost = 0;
            for (const Rect& o : obstacles)
                if (c > o.x - 10 && c < o.x + o.w + 10) {
                    // Charged once, however many frames are in the way, so a detour is preferred
                    // unless it costs about 1000 more.
                    cost += 1000;
                    break;
                }
            // Distance to both ports plus 40 for each close run. With ports at 100 and 200 and no
            // runs, either column costs 60; one run near 100 raises that column to 100, and 200 is
            // taken.
            cost +=
                0.6f * std::fabs(c - sx) + 0.6f * std::fabs(c - tx) + 40.0f * static_cast<float>(nearby(c));
            // Strict, so the earlier candidate wins a tie; the source's column comes first.
            if (cost < best_cost) {
                best_cost = cost;
                best = c;
            }
        }
        // Eight units for each run already close by, towards the target when it lies to one side.
        // The move goes right when the best column is the target's own.
        const float shift = 8.0f * static_cast<float>(nearby(best));
        route.x = tx < best ? best - shift : best + shift;
        // The shifted x is recorded, so later edges measure their distance from the place where
        // this run is really drawn.
        runs_.push_back({route.x, y1, y2});
    }

    // Horizontal runs that share a corridor or a channel are spread apart.
    void spread_lanes() {
        struct LaneEntry {
            float value;
            std::size_t edge;
            bool second;
        };
        // The key is 0 with the two bounds for a corridor, or 1 with the channel index for a
        // channel. Edges with equal keys share one horizontal strip and must be spread together.
        std::map<std::tuple<int, float, float>, std::vector<LaneEntry>> lanes;
        for (std::size_t e = 0; e < edge_count_; ++e) {
            const Route& r = routes_[e];
            if (r.kind == RouteKind::Corridor) {
                lanes[{0, r.lower, r.upper}].push_back({std::min(r.source.first, r.target.first), e, false});
            } else if (r.kind == RouteKind::Channel) {
                lanes[{1, static_cast<float>(r.first), 0}].push_back(
                    {std::min(r.source.first, r.x), e, false});
                // A channel route takes part in two strips. The flag sends this one's result to
                // lane_b and the other's to lane_a.
                lanes[{1, static_cast<float>(r.last), 0}].push_back({std::min(r.x, r.target.first), e, true});
            }
        }
        for (auto& [key, entries] : lanes) {
            // Ordered by the left end of the horizontal run, so lanes go down the strip from left
            // to right; equal values keep edge order.
            std::stable_sort(entries.begin(), entries.end(),
                             [](const LaneEntry& a, const LaneEntry& b) { return a.value < b.value; });
            const auto [kind, lower, upper] = key;
            const float centre =
                kind == 0 ? 0.5f * (lower + upper) : e_.channels_[static_cast<std::size_t>(lower)];
            // Lanes stay 8 inside a corridor's bounds, but may always move by 6. In a corridor
            // from 100 to 180 the limit is 32, and three edges run at 130, 140 and 150. In a
            // channel, seven edges want up to 30 from the centre and the outer ones stop at 22.
            const float limit = kind == 0 ? std::max(0.5f * (upper - lower) - 8, 6.0f) : 22.0f;
            const float n = static_cast<float>(entries.size());
            for (std::size_t i = 0; i < entries.size(); ++i) {
                const float offset = clamp_to(10.0f * (static_cast<float>(i) - (n - 1) / 2), -limit, limit);
                Route& r = routes_[entries[i].edge];
                (entries[i].second ? r.lane_b : r.lane_a) = centre + offset;
            }
        }
    }

    // Downward edges into one target meet above it.
    void find_merges() {
        std::vector<std::pair<std::string, std::vector<std::size_t>>> by_target;
        std::map<std::string, std::size_t> target_index;
        for (std::size_t e = 0; e < edge_count_; ++e) {
            const Route& r = routes_[e];
            const bool downward = (r.kind == RouteKind::Corridor && r.source.second < r.target.second) ||
                                  (r.kind == RouteKind::Channel && r.down);
            if (!downward) continue;
            const auto& id = chart_.edges[e].to;
            auto [it, fresh] = target_index.emplace(id, by_target.size());
            if (fresh) by_target.emplace_back(id, std::vector<std::size_t>{});
            by_target[it->second].second.push_back(e);
        }
        for (const auto& [id, list] : by_target) {
            const auto T = endpoint_rect(id);
            if (list.size() < 2 || !T) continue;
            Merge merge;
            merge.rect = *T;
            // The height used when no boundary channel lies above the target.
            merge.y = T->y - 26;
            bool found = false;
            // Takes the lowest boundary channel that is more than 2 above the target. The found
            // flag lets the first one replace the default of 26 even when it lies higher up.
            for (std::size_t c = 0; c < e_.channels_.size(); ++c)
                if (e_.boundaries_[c] && e_.channels_[c] < T->y - 2 &&
                    (!found || e_.channels_[c] > merge.y)) {
                    merge.y = e_.channels_[c];
                    found = true;
                }
            std::vector<float> xs;
            for (const std::size_t e : list)
                xs.push_back(routes_[e].x);
            std::sort(xs.begin(), xs.end());
            const float cx = T->x + 0.5f * T->w;
            // True when runs arrive on both sides of the target's centre, or when one arrives
            // within a unit of it, since that one passes both tests. Then the merge point sits at
            // the centre. Otherwise it takes the nearest run: with the centre at 100, runs at 40
            // and 70 meet at 70, and runs at 40 and 150 meet at 100.
            const bool straddles = std::any_of(xs.begin(), xs.end(), [cx](float v) { return v >= cx - 1; }) &&
                                   std::any_of(xs.begin(), xs.end(), [cx](float v) { return v <= cx + 1; });
            if (straddles) {
                merge.x = cx;
            } else {
                merge.x = xs.front();
                for (const float v : xs)
                    if (std::fabs(v - cx) < std::fabs(merge.x - cx)) merge.x = v;
            }
            // The size before the push below is the index the new merge will get, so the two steps
            // cannot be swapped.
            for (const std::size_t e : list)
                routes_[e].merge = merges_.size();
            merges_.push_back(merge);
        }
    }

    // Polylines of the routes, and the labels' default points.
    void draw_polylines() {
        lines_.assign(edge_count_, {});
        // Every drawn kind sets a point here. place_labels falls back to it when no segment is
        // long enough to hold the label.
        default_label_.assign(edge_count_, Point{0, 0});
        for (std::size_t e = 0; e < edge_count_; ++e) {
            const Route& r = routes_[e];
            Polyline& line = lines_[e];
            const auto [sx, sy] = r.source;
            const auto [tx, ty] = r.target;
            switch (r.kind) {
                case RouteKind::None:
                    break;
                case RouteKind::Straight:
                    line = {r.source, r.target};
                    default_label_[e] = {0.5f * (sx + tx) + 10, 0.5f * (sy + ty)};
                    break;
                case RouteKind::Around: {
                    const Point p0 = r.anchor_from, p3 = r.anchor_to;
                    const Point p1{r.around_x, p0.second}, p2{r.around_x, p3.second};
                    // A cubic curve at 33 points whose two control points both lie at around_x.
                    // The curve itself goes only three quarters of the way there: from ends at 100
                    // with around_x at 200 it reaches 175, so the default label point beside
                    // around_x is clear of it.
                    for (int k = 0; k <= 32; ++k) {
                        const float u = static_cast<float>(k) / 32.0f, v = 1 - u;
                        line.push_back({v * v * v * p0.first + 3 * v * v * u * p1.first +
                                            3 * v * u * u * p2.first + u * u * u * p3.first,
                                        v * v * v * p0.second + 3 * v * v * u * p1.second +
                                            3 * v * u * u * p2.second + u * u * u * p3.second});
                    }
                    default_label_[e] = {r.around_x + 10, 0.5f * (p0.second + p3.second)};
                    break;
                }
                case RouteKind::Corridor:
                    // A merged edge goes down to the merge height and across to the merge point;
                    // its lane is not used, since all the edges meet at one height.
                    if (r.merge) {
                        const Merge& m = merges_[*r.merge];
                        line = dedupe({r.source, {sx, m.y}, {m.x, m.y}});
                        default_label_[e] = {sx + 10, 0.5f * (m.y + sy)};
                    } else {
                        line = dedupe({r.source, {sx, r.lane_a}, {tx, r.lane_a}, r.target});
                        default_label_[e] = {0.5f * (sx + tx) + 10, r.lane_a};
                    }
                    break;
                case RouteKind::Channel:
                    draw_channel_route(e, r, line);
                    break;
            }
        }
    }

    void draw_channel_route(std::size_t e, const Route& r, Polyline& line) {
        const float sx = r.source.first, tx = r.target.first;
        // lane_a belongs to the upper channel and lane_b to the lower one. An upward edge starts
        // at the lower channel, so the two are swapped to make u the lane by the source and v the
        // lane by the target.
        const float u = r.down ? r.lane_a : r.lane_b;
        const float v = r.down ? r.lane_b : r.lane_a;
        Polyline raw{r.source};
        // The corner is left out when the source already stands in the run's column, and the same
        // goes for the target's end below.
        if (std::fabs(sx - r.x) > 0.5f) raw.push_back({sx, u});
        raw.push_back({r.x, u});
        float fallback_y = 0.5f * (u + v);
        if (r.merge) {
            const Merge& m = merges_[*r.merge];
            raw.push_back({r.x, m.y});
            if (std::fabs(r.x - m.x) > 0.5f) raw.push_back({m.x, m.y});
            fallback_y = 0.5f * (u + m.y);
        } else {
            raw.push_back({r.x, v});
            if (std::fabs(r.x - tx) > 0.5f) raw.push_back({tx, v});
            raw.push_back(r.target);
        }
        line = dedupe(raw);
        default_label_[e] = {r.x + 10, fallback_y};
        // The label's default moves beside the longest vertical piece, the first of equals.
        // Starting at -1 lets any vertical piece win; if there is none, the point set just above
        // stays.
        float longest = -1;
        for (std::size_t i = 0; i + 1 < line.size(); ++i) {
            if (!is_vertical(line[i], line[i + 1])) continue;
            const float len = std::fabs(line[i + 1].second - line[i].second);
            if (len > longest) {
                longest = len;
                default_label_[e] = {line[i].first + 10, 0.5f * (line[i].second + line[i + 1].second)};
            }
        }
    }

    // Stubs from the merge points into their targets, and the dots.
    void add_stubs() {
        for (const Merge& m : merges_) {
            const float tcx = m.rect.x + 0.5f * m.rect.w;
            Polyline stub{{m.x, m.y}};
            if (std::fabs(tcx - m.x) > 0.5f) stub.push_back({tcx, m.y});
            stub.push_back({tcx, m.rect.y});
            stubs_.push_back(std::move(stub));
            out_.shapes.push_back(output::ShapeDot{m.x, m.y, 4});
        }
    }

    // Hops, then rounded corners, over the edges and the stubs together.
    void smooth_lines() {
        // Edge e keeps index e and the stubs follow from edge_count_ on. place_labels and
        // emit_edges depend on this layout.
        all_ = lines_;
        all_.insert(all_.end(), stubs_.begin(), stubs_.end());
        // Hops come first, because they look for straight segments up to the corners. Edges and
        // stubs go in together so that each can hop over the other.
        add_hops(all_);
        for (auto& line : all_)
            line = round_corners(line);
    }

    // Each label goes where it collides least with nodes, title bands, earlier labels and other lines.
    void place_labels() {
        const float label_fs = 0.9f * e_.style_.font_size;
        label_pos_.assign(edge_count_, std::nullopt);
        std::vector<std::uint32_t> segment_line;
        std::vector<Rect> segment_boxes;
        for (std::size_t l = 0; l < all_.size(); ++l)
            for (std::size_t i = 0; i + 1 < all_[l].size(); ++i) {
                segment_line.push_back(static_cast<std::uint32_t>(l));
                segment_boxes.push_back(segment_box(all_[l][i], all_[l][i + 1]));
            }
        // The grids store only indices, so the exact test in each callback has to use the same
        // vector the grid was built from. Nodes, bands and segments are fixed by now; labels need
        // the growing grid.
        FixedGrid node_grid(node_rects_), band_grid(title_bands_), segment_grid(segment_boxes);
        Grid label_grid;
        // The last query that counted each line, so a line with several segments in a box counts
        // once. SIZE_MAX matches no query, as these count up from 1.
        std::vector<std::size_t> line_seen(all_.size(), SIZE_MAX);
        std::size_t query = 0;
        for (std::size_t e = 0; e < edge_count_; ++e) {
            const auto& label = chart_.edges[e].label;
            if (!label) continue;
            label_pos_[e] = default_label_[e];
            float widest = 0;
            for (const auto& text : *label)
                widest = std::max(widest, e_.measurer_.measure_line(text, label_fs).first);
            // Half sizes of the box, with padding of 6 and 3. At font size 16 the label font is
            // 14.4, so two lines give a half height of 18 + 3 = 21.
            const float hw = 0.5f * widest + 6;
            const float hh = 0.5f * (1.25f * label_fs * static_cast<float>(label->size())) + 3;
            const Polyline& line = all_[e];
            float best_score = -std::numeric_limits<float>::infinity();
            std::optional<Rect> best_box;
            for (std::size_t i = 0; i + 1 < line.size(); ++i) {
                const Point a = line[i], b = line[i + 1];
                // Only axis-parallel segments are tried, so sloped lines and the curve around the
                // nodes keep their default label point.
                const bool vertical = std::fabs(b.first - a.first) < 0.5f;
                const bool horizontal = std::fabs(b.second - a.second) < 0.5f;
                if (!vertical && !horizontal) continue;
                const float length = std::hypot(b.first - a.first, b.second - a.second);
                // Leaves out the small pieces made by rounding and hops, and gaps too short for a
                // label.
                if (length < 30) continue;
                for (const float at : {0.1f, 0.2f, 0.35f, 0.5f, 0.65f, 0.8f, 0.9f}) {
                    for (const float side : {-1.0f, 1.0f}) {
                        for (const float o : {0.0f, 0.75f, 1.75f, 3.0f, 5.0f}) {
                            Point c{a.first + at * (b.first - a.first),
                                    a.second + at * (b.second - a.second)};
                            if (vertical)
                                c.first += (o + 1) * side * (hw + 6);
                            else
                                c.second += (o + 1) * side * (hh + 6);
                            const Rect box{c.first - hw, c.second - hh, 2 * hw, 2 * hh};
                            // Such a box would stick out to the left or above the origin, where
                            // the output has no room.
                            if (box.x < 0 || box.y < 0) continue;
                            // The score without any hit bounds the score with them: a candidate that
                            // cannot beat the best so far needs no counting.
                            const float unhit = length - 12 * o - 10 * std::fabs(at - 0.5f);
                            if (unhit <= best_score) continue;
                            // Counts first, then the score in one expression, whatever order the grid visits
                            // in.
                            int nodes_hit = 0, bands_hit = 0, labels_hit = 0, lines_hit = 0;
                            node_grid.query(
                                box, [&](std::uint32_t n) { nodes_hit += overlaps(node_rects_[n], box); });
                            band_grid.query(
                                box, [&](std::uint32_t t) { bands_hit += overlaps(title_bands_[t], box); });
                            label_grid.query(
                                box, [&](std::uint32_t p) { labels_hit += overlaps(placed_[p], box); });
                            ++query;
                            segment_grid.query(box, [&](std::uint32_t sgm) {
                                const std::uint32_t l = segment_line[sgm];
                                // The edge's own line is not a hit. The grid returns whatever
                                // shares a cell, so the box test must pass before the line is
                                // marked as seen.
                                if (l == e || line_seen[l] == query || !touches(segment_boxes[sgm], box))
                                    return;
                                line_seen[l] = query;
                                ++lines_hit;
                            });
                            // The weights form ranks: covering a node is worst, then a title band,
                            // then a label, and a crossed line costs as much as 60 units of
                            // segment length. On a segment of 100 with one line hit, distance 0.75
                            // and place 0.2, the score is 100 - 60 - 9 - 3 = 28, so a free spot at
                            // the middle of a segment of 40 wins.
                            const float score = length - 1'000'000.0f * static_cast<float>(nodes_hit) -
                                                500'000.0f * static_cast<float>(bands_hit) -
                                                100'000.0f * static_cast<float>(labels_hit) -
                                                60.0f * static_cast<float>(lines_hit) - 12 * o -
                                                10 * std::fabs(at - 0.5f);
                            if (score > best_score) {
                                best_score = score;
                                best_box = box;
                                label_pos_[e] = c;
                            }
                        }
                    }
                }
            }
            if (best_box) {
                // The size before the push is the index the box gets in placed_. A label that
                // stays at its default point has no box, so later labels and the size do not take
                // account of it.
                label_grid.insert(static_cast<std::uint32_t>(placed_.size()), *best_box);
                placed_.push_back(*best_box);
            }
        }
    }

    // Edges, then the stubs.
    void emit_edges() {
        for (std::size_t e = 0; e < edge_count_; ++e) {
            // Edges without a route have no points and are left out, so indices in the output can
            // differ from those in the chart.
            if (all_[e].size() < 2) continue;
            const auto& edge = chart_.edges[e];
            output::LaidEdge laid;
            // Moves the points out of all_, so no later phase may read it; measure_size takes them
            // from out_.edges.
            laid.points = std::move(all_[e]);
            laid.label = edge.label;
            laid.label_pos = label_pos_[e];
            laid.line = edge.line;
            laid.arrow_start = edge.start;
            // A merged edge ends at the merge point, short of the target, so its end marker is
            // cleared and the stub sets one instead.
            laid.arrow_end = routes_[e].merge ? 0 : edge.end;
            out_.edges.push_back(std::move(laid));
        }
        for (std::size_t s = edge_count_; s < all_.size(); ++s) {
            output::LaidEdge stub;
            stub.points = std::move(all_[s]);
            stub.arrow_end = 1;
            out_.edges.push_back(std::move(stub));
        }
    }

    void measure_size() {
        // Starting from 1 keeps the size positive even for an empty chart. Only right and bottom
        // extents are measured, as everything was moved clear of the negative side earlier.
        float width = 1, height = 1;
        for (const auto& n : out_.nodes) {
            width = std::max(width, n.x + n.w);
            height = std::max(height, n.y + n.h);
        }
        for (const auto& sg : out_.subgraphs) {
            width = std::max(width, sg.x + sg.w);
            height = std::max(height, sg.y + sg.h);
        }
        for (const Rect& r : placed_) {
            width = std::max(width, r.x + r.w);
            height = std::max(height, r.y + r.h);
        }
        // Every route point too: an upward edge curves around the nodes, outside their box.
        for (const auto& e : out_.edges) {
            for (const auto& [x, y] : e.points) {
                width = std::max(width, x);
                height = std::max(height, y);
            }
        }
        out_.width = width;
        out_.height = height;
    }

    // A vertical run at x from a down to b, with a the smaller y.
    struct Run {
        float x, a, b;
    };

    Engine& e_;
    // Must be declared before edge_count_: members are initialised in order of declaration, and
    // the count is read through this reference.
    const model::Flowchart& chart_;
    const std::size_t edge_count_;
    output::DiagramLayout out_;
    std::vector<Rect> node_rects_;
    std::vector<Rect> title_bands_;
    bool any_frame_ = false;
    // Empty for an edge that cannot be drawn; choose_routes tests both before it reads a
    // rectangle.
    std::vector<std::optional<Rect>> from_rects_, to_rects_;
    std::vector<Route> routes_;
    std::vector<Relation> relation_;
    std::vector<Run> runs_;  // vertical parts of the channel routes chosen so far
    std::vector<Merge> merges_;
    std::vector<Polyline> lines_;
    std::vector<Point> default_label_;
    std::vector<Polyline> stubs_;
    std::vector<Polyline> all_;  // edges, then stubs, smoothed
    // In order of placement, not by edge index, as edges without a label or a fitting segment add
    // nothing.
    std::vector<Rect> placed_;   // label boxes
    std::vector<std::optional<Point>> label_pos_;
};

// Call it after positions, frames and channels are set. The router lives only for this call, but
// its shift into view remains in the engine.
output::DiagramLayout Engine::output() {
    return Router(*this).run();
}

}  // namespace quarn::mermaid::layout::layered
