/*
 * Turns diagram source into a list of drawing primitives and keeps the results in a process-wide
 * cache. A source is trimmed, parsed and laid out, the layout is converted to primitives in
 * diagram units, and drawing later scales those to pixels and resolves their colours against the
 * current theme. Lookups normally answer at once from the cache or hand the source to a single
 * worker thread, which stores its result, raises a counter and wakes the UI; inside a wait scope
 * the work runs on the calling thread. The cache and the set of queued sources share one mutex,
 * which is not held while a diagram is computed.
 */
#include "app/ui/markdown/diagram_bridge.hpp"

#include <fmt/format.h>
#include <pthread.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "mermaid/layout/layout.hpp"
#include "mermaid/parser/parse.hpp"
#include "ui/app.hpp"

namespace quarn::app::ui::markdown {

namespace out = mermaid::output;
using quarn::ui::DrawContext;
using quarn::ui::LineDash;
using quarn::ui::Rect;

namespace {

// Sources that turned out not to be diagrams, or too large, take a slot here as well.
constexpr std::size_t kCacheLimit = 64;
// Diagrams waiting for the worker; a layout that finds its diagram missing asks again.
constexpr std::size_t kQueueLimit = 16;

// The default value stands for "not a diagram"; the diagram is set only together with the Ready
// status.
struct CacheEntry {
    DiagramStatus status = DiagramStatus::NotADiagram;
    std::optional<Diagram> diagram;
};

// The mutex guards both containers, since the worker moves a source from one to the other in a
// single step. Transparent comparison lets a string_view be looked up without building a string.
struct RenderCache {
    std::mutex mutex;
    std::map<std::string, CacheEntry, std::less<>> entries;
    std::set<std::string, std::less<>> queued;  // waiting for the worker or on it
};

RenderCache& render_cache() {
    static RenderCache cache;
    return cache;
}

// Called with the cache's lock held.
void store(RenderCache& cache, std::string source, CacheEntry entry) {
    // At 64 entries the first 32 go before the new one is added. The map is ordered by source
    // text, so what is dropped depends on spelling and not on age or use, and a dropped diagram is
    // simply computed again when asked for.
    if (cache.entries.size() >= kCacheLimit) {
        // Keep the later half in the map's order.
        const std::size_t drop = cache.entries.size() / 2;
        cache.entries.erase(cache.entries.begin(),
                            std::next(cache.entries.begin(), static_cast<std::ptrdiff_t>(drop)));
    }
    cache.entries.insert_or_assign(std::move(source), std::move(entry));
}

// Raised after a worker result is in the cache, so a reader can compare it with the value seen
// before.
std::atomic<std::uint64_t> results_ready{0};

std::string_view trim(std::string_view text) {
    constexpr std::string_view blanks = " \t\r\n\f\v";
    const std::size_t start = text.find_first_not_of(blanks);
    if (start == std::string_view::npos) return {};
    return text.substr(start, text.find_last_not_of(blanks) - start + 1);
}

// Text that does not parse as a colour counts as absent and falls back to the theme role.
DiagramColor color_or(const std::optional<std::string>& text, DiagramColor::Tag role) {
    if (text)
        if (const auto c = parse_color(*text)) return DiagramColor::own(*c);
    return DiagramColor::role(role);
}

// The scene's text sizes. The layout engine measures a label at its style's font size, and a class
// member, an entity cell or an edge label at 90% of it (an annotation at 80%): the scene draws them as
// measured, on the line heights the layout leaves for them.
constexpr float kLabelSize = 16, kMemberSize = 0.9f * kLabelSize, kAnnotationSize = 0.8f * kLabelSize;
constexpr float kLabelLine = 20, kMemberLine = 18, kAnnotationLine = 17;

using Texts = std::vector<Prim>;

// The y passed here is the vertical middle of the whole block of lines. The x is the middle of
// each line, or its left edge when left is set. An empty list adds nothing.
void push_text(Texts& texts, const std::vector<std::string>& lines, DiagramColor color, float x, float y,
               float line_h, float size, float max_w, bool left = false, std::uint8_t bold = 0) {
    if (lines.empty()) return;
    texts.push_back(PrimText{lines, x, y, line_h, size, max_w, left, bold, color, std::nullopt});
}

PrimPolyline line(std::vector<PointF> points, float width, DiagramColor color) {
    return PrimPolyline{std::move(points), width, false, false, color};
}

// Adds the box or outline to prims but the label to texts, because to_model appends all texts
// after every shape.
void push_node(std::vector<Prim>& prims, Texts& texts, const out::LaidNode& n) {
    const DiagramColor fill = color_or(n.style.fill, DiagramColor::NodeFill);
    const DiagramColor stroke = color_or(n.style.stroke, DiagramColor::NodeStroke);
    const DiagramColor text = color_or(n.style.color, DiagramColor::NodeText);
    const float x = n.x, y = n.y, w = n.w, h = n.h;
    auto rect = [&](float radius) { prims.push_back(PrimRect{x, y, w, h, radius, stroke, fill}); };
    // The points are copied into the fill first and moved into the outline second; swapping the
    // two lines would leave the fill without points.
    auto polygon = [&](std::vector<PointF> points) {
        prims.push_back(PrimPolygon{points, fill});
        prims.push_back(PrimPolyline{std::move(points), 1.2f, false, true, stroke});
    };
    switch (n.shape) {
        case 0:
        case 12:
            rect(0);
            break;
        case 1:
            rect(5);
            break;
        case 2:
            // Half the smaller side as radius rounds the short ends fully: a box of 80 by 30 gets
            // a radius of 15.
            rect(std::min(w, h) / 2);
            break;
        case 3:
            rect(0);
            prims.push_back(line({{x + 5, y + 1}, {x + 5, y + h - 1}}, 1, stroke));
            prims.push_back(line({{x + w - 5, y + 1}, {x + w - 5, y + h - 1}}, 1, stroke));
            break;
        case 4: {
            rect(0);
            // The inset follows the height but stays between 3 and 6: a height of 20 gives 4, a
            // height of 60 gives 6.
            const float d = std::clamp(h / 5, 3.0f, 6.0f);
            prims.push_back(line({{x + 1, y + d}, {x + w - 1, y + d}}, 1, stroke));
            prims.push_back(line({{x + 1, y + h - d}, {x + w - 1, y + h - d}}, 1, stroke));
            break;
        }
        case 5:
            rect(std::max(std::min(w, h) * 0.5f, 0.0f));
            break;
        case 6:
            polygon({{x + w / 2, y}, {x + w, y + h / 2}, {x + w / 2, y + h}, {x, y + h / 2}});
            break;
        case 7: {
            // The slant is a fifth of the width up to 16, so a width of 60 gives 12 and widths
            // from 80 on give 16. The other slanted shapes below are capped the same way.
            const float d = std::min(w / 5, 16.0f);
            polygon({{x + d, y},
                     {x + w - d, y},
                     {x + w, y + h / 2},
                     {x + w - d, y + h},
                     {x + d, y + h},
                     {x, y + h / 2}});
            break;
        }
        case 8: {
            const float d = std::min(w / 6, 14.0f);
            polygon({{x + d, y}, {x + w, y}, {x + w - d, y + h}, {x, y + h}});
            break;
        }
        case 9: {
            const float d = std::min(w / 6, 14.0f);
            polygon({{x, y}, {x + w - d, y}, {x + w, y + h}, {x + d, y + h}});
            break;
        }
        case 10: {
            const float d = std::min(w / 5, 14.0f);
            polygon({{x + d, y}, {x + w - d, y}, {x + w, y + h}, {x, y + h}});
            break;
        }
        case 11: {
            const float d = std::min(w / 5, 14.0f);
            polygon({{x, y}, {x + w, y}, {x + w - d, y + h}, {x + d, y + h}});
            break;
        }
        case 14: {
            // A stick figure hung from the top of the box: a head 14 across, then body, arms and
            // legs. Only the feet follow the height; they end 20 above the bottom edge.
            const float cx = x + w / 2;
            prims.push_back(PrimRect{cx - 7, y + 2, 14, 14, 7, stroke, fill});
            prims.push_back(line({{cx, y + 16}, {cx, y + 34}}, 1.5f, stroke));
            prims.push_back(line({{cx - 13, y + 23}, {cx + 13, y + 23}}, 1.5f, stroke));
            prims.push_back(line({{cx, y + 34}, {cx - 11, y + h - 20}}, 1.5f, stroke));
            prims.push_back(line({{cx, y + 34}, {cx + 11, y + h - 20}}, 1.5f, stroke));
            break;
        }
        default:
            break;  // text only
    }
    // The label may take the width less 16 on each side. The lower bound of 1 keeps the limit
    // positive for narrow nodes, since drawing shrinks text by the ratio of this limit to its
    // measured width.
    push_text(texts, n.lines, text, n.cx, n.cy, kLabelLine, kLabelSize, std::max(w - 32, 1.0f));
}

// The header band of a class or entity box: the outline, the band with rounded top corners, its lower
// corners squared, and the line under it.
void push_header_box(std::vector<Prim>& prims, const out::LaidNode& n, float header_h, float radius) {
    const DiagramColor fill = color_or(n.style.fill, DiagramColor::NodeFill);
    const DiagramColor stroke = color_or(n.style.stroke, DiagramColor::NodeStroke);
    const DiagramColor band = DiagramColor::role(DiagramColor::Band);
    prims.push_back(PrimRect{n.x, n.y, n.w, n.h, radius, stroke, fill});
    prims.push_back(PrimRect{n.x, n.y, n.w, header_h, radius, std::nullopt, band});
    prims.push_back(PrimRect{n.x, n.y + header_h - radius, n.w, radius, 0, std::nullopt, band});
    prims.push_back(line({{n.x, n.y + header_h}, {n.x + n.w, n.y + header_h}}, 1, stroke));
}

// Draws the name in the header and one row per attribute, each with four cells: type, name, keys
// and comment.
void push_er_entity(std::vector<Prim>& prims, Texts& texts, const out::LaidNode& n,
                    const out::LaidErEntity& e) {
    const DiagramColor text = color_or(n.style.color, DiagramColor::NodeText);
    push_header_box(prims, n, e.header_h, 6);
    push_text(texts, {e.name}, text, n.x + n.w / 2, n.y + e.header_h / 2, kLabelLine, kLabelSize,
              n.w - 2 * e.pad, false, 1);
    static constexpr std::string_view key_names[] = {"PK", "FK", "UK"};
    for (std::size_t k = 0; k < e.attributes.size(); ++k) {
        const auto& a = e.attributes[k];
        // The middle of row k, counted from the header's lower edge: with a header of 30 and rows
        // of 20, row 1 is centred at 30 + 20 * 1.5 = 60.
        const float cy = n.y + e.header_h + e.row_h * (static_cast<float>(k) + 0.5f);
        std::string keys;
        for (const std::uint8_t key : a.keys) {
            if (!keys.empty()) keys += ',';
            // The index is capped at the last name, so a key value above 2 cannot read past the
            // array.
            keys += key_names[std::min<std::uint8_t>(key, 2)];
        }
        const std::string cells[] = {a.type, a.name, keys, a.comment.value_or("")};
        const DiagramColor colors[] = {DiagramColor::role(DiagramColor::Label), text, text,
                                       DiagramColor::role(DiagramColor::Label)};
        float x = n.x + e.pad;
        // The column advances even when a cell is empty, which keeps the later cells lined up with
        // the other rows. The order of the cells must match that of the layout's column widths.
        for (std::size_t c = 0; c < 4; ++c) {
            if (!cells[c].empty())
                push_text(texts, {cells[c]}, colors[c], x, cy, e.row_h, kMemberSize, e.col_w[c], true,
                          c == 2 ? 1 : 0);
            x += e.col_w[c] + e.col_gap;
        }
        // The first row needs no divider, as the header's line already runs along its top.
        if (k > 0) {
            const float y = n.y + e.header_h + e.row_h * static_cast<float>(k);
            prims.push_back(line({{n.x, y}, {n.x + n.w, y}}, 1, DiagramColor::role(DiagramColor::Divider)));
        }
    }
}

// Stacks three compartments: the header, the attributes and, in the height left over, the methods.
void push_class(std::vector<Prim>& prims, Texts& texts, const out::LaidNode& n, const out::LaidClass& c) {
    const DiagramColor text = color_or(n.style.color, DiagramColor::NodeText);
    const DiagramColor stroke = color_or(n.style.stroke, DiagramColor::NodeStroke);
    push_header_box(prims, n, c.header_h, 7);
    // The border between attributes and methods. It is drawn even if one of the two lists is
    // empty.
    const float lower = n.y + c.header_h + c.attributes_h;
    prims.push_back(line({{n.x, lower}, {n.x + n.w, lower}}, 1, stroke));
    // An annotation takes a strip of 17 at the top of the header, and the name is centred in the
    // rest: with a header of 57 the name's middle lies at 17 + 40 / 2 = 37.
    const float a = c.annotation ? 17.0f : 0.0f;
    push_text(texts, c.name_lines, text, n.x + n.w / 2, n.y + a + (c.header_h - a) / 2, kLabelLine,
              kLabelSize, n.w - 32, false, 1);
    if (c.annotation)
        push_text(texts, {"\u00AB" + *c.annotation + "\u00BB"}, DiagramColor::role(DiagramColor::Label),
                  n.x + n.w / 2, n.y + 8.5f, kAnnotationLine, kAnnotationSize, n.w - 24);
    const float methods_h = n.h - c.header_h - c.attributes_h;
    // Each list is centred vertically in its compartment but aligned left, starting 16 from the
    // box edge.
    push_text(texts, c.attributes, text, n.x + 16, n.y + c.header_h + c.attributes_h / 2, kMemberLine,
              kMemberSize, n.w - 32, true);
    push_text(texts, c.methods, text, n.x + 16, lower + methods_h / 2, kMemberLine, kMemberSize, n.w - 32,
              true);
}

// Inheritance and realization triangles at the end, composition and aggregation diamonds at the start,
// arrowheads for dependency and association.
void push_class_decoration(std::vector<Prim>& prims, std::span<const PointF> points,
                           mermaid::model::ClassRelKind kind) {
    using K = mermaid::model::ClassRelKind;
    const DiagramColor ink = DiagramColor::role(DiagramColor::Ink);
    // Fill before outline, so the edge stays visible; the shape is copied for the first and moved
    // into the second.
    auto outlined = [&](std::vector<PointF> shape, DiagramColor fill) {
        prims.push_back(PrimPolygon{shape, fill});
        prims.push_back(PrimPolyline{std::move(shape), 1.5f, false, true, ink});
    };
    switch (kind) {
        case K::Inheritance:
        case K::Realization:
            if (const auto f = marker_frame(points, true, 17)) {
                // The direction turned by a quarter and scaled to 7, so the base of the triangle
                // is 14 wide at any angle of the edge.
                const PointF side{-f->dir.y * 7, f->dir.x * 7};
                outlined({f->tip,
                          {f->back.x + side.x, f->back.y + side.y},
                          {f->back.x - side.x, f->back.y - side.y}},
                         DiagramColor::role(DiagramColor::NodeFill));
            }
            break;
        case K::Composition:
        case K::Aggregation:
            // Measured from the start of the line, because the diamond belongs to the relation's
            // first end. The frame is missing when the line has no usable length, and then no
            // marker is drawn.
            if (const auto f = marker_frame(points, false, 18)) {
                // The widest part of the diamond lies halfway between the tip and the back.
                const PointF mid{(f->tip.x + f->back.x) / 2, (f->tip.y + f->back.y) / 2};
                const PointF side{-f->dir.y * 6, f->dir.x * 6};
                // The two kinds differ only in the fill: composition takes the line's ink,
                // aggregation the node fill.
                outlined(
                    {f->tip, {mid.x + side.x, mid.y + side.y}, f->back, {mid.x - side.x, mid.y - side.y}},
                    kind == K::Composition ? ink : DiagramColor::role(DiagramColor::NodeFill));
            }
            break;
        case K::Dependency:
        case K::Association:
            push_arrowhead(prims, points, true);
            break;
        default:
            break;
    }
}

// Converts the free shapes of a layout, those that belong to no node or edge. Each alternative has
// its own fallback role, used when the shape has no readable colour of its own.
void push_shape(std::vector<Prim>& prims, const out::LaidShape& shape) {
    std::visit(
        [&](const auto& s) {
            using T = std::decay_t<decltype(s)>;
            if constexpr (std::is_same_v<T, out::ShapeRect>) {
                prims.push_back(PrimRect{s.x, s.y, s.w, s.h, 2, color_or(s.stroke, DiagramColor::NodeStroke),
                                         color_or(s.fill, DiagramColor::NodeFill)});
            } else if constexpr (std::is_same_v<T, out::ShapeWedge>) {
                // A wedge becomes a fan: the centre, then n + 1 points along the arc so that both
                // ends are included. The angles are in degrees, and the factor below is pi / 180.
                const int n = out::wedge_segments(s.start, s.end);
                std::vector<PointF> points{{s.cx, s.cy}};
                for (int i = 0; i <= n; ++i) {
                    const float a =
                        (s.start + (s.end - s.start) * static_cast<float>(i) / static_cast<float>(n)) *
                        0.017453292f;
                    points.push_back({s.cx + s.r * std::cos(a), s.cy + s.r * std::sin(a)});
                }
                prims.push_back(PrimPolygon{std::move(points), color_or(s.fill, DiagramColor::NodeFill)});
            } else if constexpr (std::is_same_v<T, out::ShapePolyline>) {
                std::vector<PointF> points;
                for (const auto& [x, y] : s.points)
                    points.push_back({x, y});
                prims.push_back(line(std::move(points), 2, color_or(s.stroke, DiagramColor::Ink)));
            } else if constexpr (std::is_same_v<T, out::ShapeCircle>) {
                // A square whose corner radius is half its side is a circle, so no separate
                // primitive is needed.
                prims.push_back(PrimRect{s.cx - s.r, s.cy - s.r, 2 * s.r, 2 * s.r, s.r, std::nullopt,
                                         color_or(s.fill, DiagramColor::NodeFill)});
            } else if constexpr (std::is_same_v<T, out::ShapeDot>) {
                prims.push_back(PrimRect{s.cx - s.r, s.cy - s.r, 2 * s.r, 2 * s.r, s.r, std::nullopt,
                                         DiagramColor::role(DiagramColor::Ink)});
            } else {
                // The remaining alternative, also a list of points, drawn as a thin line in the
                // ink colour.
                std::vector<PointF> points;
                for (const auto& [x, y] : s.points)
                    points.push_back({x, y});
                prims.push_back(line(std::move(points), 1, DiagramColor::role(DiagramColor::Ink)));
            }
        },
        shape);
}

bool finite(float v) {
    return std::isfinite(v);
}

// The clamp must come before the conversion, since a float outside the integer's range has no
// defined result there. It does not catch NaN, so callers check for finite values first.
std::int32_t to_int(float v) {
    return static_cast<std::int32_t>(std::lround(std::clamp(v, -1e6f, 1e6f)));
}

}  // namespace

// Roles are looked up while drawing and not while building the model, so a cached diagram follows
// a change of theme without a new layout. Colours given in the source are returned as they are.
Color DiagramColor::resolve(const widgets::ThemeColors& theme) const {
    switch (tag) {
        case NodeFill:
            return theme.bg_elevated;
        case NodeStroke:
            return theme.border;
        case NodeText:
            return theme.text;
        case Band:
            return theme.bg_secondary;
        case Divider:
            return theme.border_subtle;
        case Label:
        case Ink:
        case EdgeLabel:
            return theme.text_secondary;
        case Rgba:
            return rgba;
    }
    // Reached only for a tag value outside the enumeration.
    return rgba;
}

// Accepts three or six hex digits in either case, with or without leading "#". Colour names are
// refused: "red" has the right length but fails at its "r".
std::optional<Color> parse_color(std::string_view text) {
    text = trim(text);
    while (text.starts_with('#'))
        text.remove_prefix(1);
    if (text.size() != 3 && text.size() != 6) return std::nullopt;
    std::uint8_t digits[6];
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (c >= '0' && c <= '9')
            digits[i] = static_cast<std::uint8_t>(c - '0');
        else if (c >= 'a' && c <= 'f')
            digits[i] = static_cast<std::uint8_t>(c - 'a' + 10);
        else if (c >= 'A' && c <= 'F')
            digits[i] = static_cast<std::uint8_t>(c - 'A' + 10);
        else
            return std::nullopt;
    }
    // Multiplying by 17 doubles a hex digit: 8 becomes 136, which is 0x88, and f becomes 255. So
    // "#f80" equals "#ff8800".
    if (text.size() == 3)
        return Color::rgba(static_cast<std::uint8_t>(digits[0] * 17),
                           static_cast<std::uint8_t>(digits[1] * 17),
                           static_cast<std::uint8_t>(digits[2] * 17));
    return Color::rgba(static_cast<std::uint8_t>(digits[0] * 16 + digits[1]),
                       static_cast<std::uint8_t>(digits[2] * 16 + digits[3]),
                       static_cast<std::uint8_t>(digits[4] * 16 + digits[5]));
}

// Walks the given length along the line from one end and returns the tip, the point reached and
// the unit direction from that point to the tip. For (0,0), (10,0), (10,20) from the start with
// length 17, the first segment uses up 10 and the other 7 lead to (10,7). The direction is the
// straight one between the two points, so a marker on a bend leans across it.
std::optional<MarkerFrame> marker_frame(std::span<const PointF> points, bool at_end, float length) {
    if (points.size() < 2) return std::nullopt;
    const std::size_t n = points.size();
    // Reads the points from the chosen end, so that one loop serves both ends.
    auto at = [&](std::size_t i) { return at_end ? points[n - 1 - i] : points[i]; };
    const PointF tip = at(0);
    PointF cur = tip, back = tip;
    float remaining = length;
    bool reached = false;
    for (std::size_t i = 1; i < n && !reached; ++i) {
        const PointF next = at(i);
        const float seg = std::hypot(next.x - cur.x, next.y - cur.y);
        // Repeated points are skipped; they would otherwise bring a division by a length near
        // zero.
        if (seg <= 0.001f) continue;
        if (seg >= remaining) {
            back = {cur.x + (next.x - cur.x) * remaining / seg, cur.y + (next.y - cur.y) * remaining / seg};
            reached = true;
        } else {
            remaining -= seg;
            cur = next;
        }
    }
    // The line is shorter than the marker, so its far end serves as the back and the marker
    // shrinks to fit.
    if (!reached) back = cur;
    const float d = std::hypot(tip.x - back.x, tip.y - back.y);
    // Written as a negation so that NaN, for which every comparison is false, is refused as well
    // as a line that returns to its tip.
    if (!(d >= 0.001f)) return std::nullopt;
    return MarkerFrame{tip, back, {(tip.x - back.x) / d, (tip.y - back.y) / d}};
}

// A filled triangle up to 11 long and 10 wide with its tip on the line's end point. Without a
// usable direction nothing is added.
void push_arrowhead(std::vector<Prim>& prims, std::span<const PointF> points, bool at_end) {
    const auto f = marker_frame(points, at_end, 11);
    if (!f) return;
    const PointF side{-f->dir.y * 5, f->dir.x * 5};
    prims.push_back(PrimPolygon{
        {f->tip, {f->back.x + side.x, f->back.y + side.y}, {f->back.x - side.x, f->back.y - side.y}},
        DiagramColor::role(DiagramColor::Ink)});
}

// Marks one end of an entity relation in crow's foot style. Only the tip and the direction of the
// frame are used, so the marks keep their fixed distances from the tip even on a line shorter than
// 28.
void push_er_decoration(std::vector<Prim>& prims, std::span<const PointF> points, std::uint8_t cardinality,
                        bool at_end) {
    const auto f = marker_frame(points, at_end, 28);
    if (!f) return;
    const DiagramColor ink = DiagramColor::role(DiagramColor::Ink);
    // The point d units back from the tip, on the straight line along the direction.
    auto at = [&](float d) { return PointF{f->tip.x - f->dir.x * d, f->tip.y - f->dir.y * d}; };
    const PointF across{-f->dir.y, f->dir.x};
    auto bar = [&](float d) {
        const PointF p = at(d);
        prims.push_back(line(
            {{p.x + across.x * 6, p.y + across.y * 6}, {p.x - across.x * 6, p.y - across.y * 6}}, 1.5f, ink));
    };
    auto crow = [&] {
        const PointF p = at(12);
        prims.push_back(line({f->tip, p}, 1.5f, ink));
        prims.push_back(line({f->tip, {p.x + across.x * 7, p.y + across.y * 7}}, 1.5f, ink));
        prims.push_back(line({f->tip, {p.x - across.x * 7, p.y - across.y * 7}}, 1.5f, ink));
    };
    auto ring = [&] {
        // Centred 20 back with a radius of 4, the ring covers 16 to 24 and so clears the bar at 6
        // as well as the foot, which ends at 12. Its fill hides the relation line inside it.
        const PointF p = at(20);
        prims.push_back(PrimRect{p.x - 4, p.y - 4, 8, 8, 4, ink, DiagramColor::role(DiagramColor::NodeFill)});
    };
    // In this notation a ring stands for zero, a bar for one and the foot for many. Case 1 is thus
    // zero or one, case 2 one or more, case 3 zero or more, and any other value exactly one.
    switch (cardinality) {
        case 1:
            bar(6);
            ring();
            break;
        case 2:
            crow();
            bar(19);
            break;
        case 3:
            crow();
            ring();
            break;
        default:
            bar(5);
            bar(11);
            break;
    }
}

// The order of the primitives is the order of painting: group boxes at the back, then edges with
// their markers, nodes, free shapes and finally all texts. Moving a loop changes what covers what.
DiagramModel to_model(const out::DiagramLayout& layout) {
    DiagramModel model;
    Texts texts;
    auto& prims = model.prims;
    for (const auto& s : layout.subgraphs) {
        prims.push_back(PrimRect{s.x, s.y, s.w, s.h, 8, DiagramColor::role(DiagramColor::Divider),
                                 DiagramColor::role(DiagramColor::Band)});
        push_text(texts, s.lines, DiagramColor::role(DiagramColor::Label), s.label_x, s.label_y, kLabelLine,
                  kLabelSize, std::max(s.w - 16, 1.0f));
    }
    for (const auto& e : layout.edges) {
        // A single point gives neither a line nor a direction for a marker. The edge's label is
        // skipped with it.
        if (e.points.size() < 2) continue;
        std::vector<PointF> points;
        for (const auto& [x, y] : e.points)
            points.push_back({x, y});
        const float width = e.line == 1 ? 1.6f : e.line == 2 ? 3.5f : 2.0f;
        prims.push_back(
            PrimPolyline{points, width, e.line == 1, false, DiagramColor::role(DiagramColor::Ink)});
        // The index comes from the element's address, so edges skipped above do not shift it. The
        // relation tables run parallel to the edges and must be read with the position in the full
        // list.
        const std::size_t index = static_cast<std::size_t>(&e - layout.edges.data());
        // Entity relations are tried first, then class relations; edges beyond both tables use
        // their own arrow flags. For other kinds of diagram the tables are empty and each edge
        // takes the last branch.
        if (index < layout.er_relation_ends.size()) {
            const auto& ends = layout.er_relation_ends[index];
            push_er_decoration(prims, points, ends.from_card, false);
            push_er_decoration(prims, points, ends.to_card, true);
        } else if (index < layout.class_relations.size()) {
            push_class_decoration(prims, points, layout.class_relations[index].kind);
        } else {
            if (e.arrow_end) push_arrowhead(prims, points, true);
            if (e.arrow_start) push_arrowhead(prims, points, false);
        }
        if (e.label && e.label_pos)
            push_text(texts, *e.label, DiagramColor::role(DiagramColor::EdgeLabel), e.label_pos->first,
                      e.label_pos->second, kMemberLine, kMemberSize, 384);
    }
    // Entities and classes run parallel to the nodes from the first one on; a node past the end of
    // these lists is drawn by its shape.
    for (std::size_t i = 0; i < layout.nodes.size(); ++i) {
        if (i < layout.er_entities.size())
            push_er_entity(prims, texts, layout.nodes[i], layout.er_entities[i]);
        else if (i < layout.classes.size())
            push_class(prims, texts, layout.nodes[i], layout.classes[i]);
        else
            push_node(prims, texts, layout.nodes[i]);
    }
    for (const auto& shape : layout.shapes)
        push_shape(prims, shape);
    // Appending the texts last keeps labels readable where an edge or a box crosses them.
    prims.insert(prims.end(), std::make_move_iterator(texts.begin()), std::make_move_iterator(texts.end()));
    // An empty layout still gives a model of 1 by 1, so its size is positive.
    model.width = std::max(layout.width, 1.0f);
    model.height = std::max(layout.height, 1.0f);
    return model;
}

// Maps each diagram coordinate v to offset + v * s. Sizes, line widths and fonts take the same
// factor, so the picture keeps its proportions at any zoom.
void draw_prims(DrawContext& ctx, const DiagramModel& model, float s, std::int32_t ox, std::int32_t oy,
                const widgets::ThemeColors& theme) {
    auto mx = [&](float v) { return static_cast<float>(ox) + v * s; };
    auto my = [&](float v) { return static_cast<float>(oy) + v * s; };
    // Refills the shared buffer and reports false at the first coordinate that is not finite; the
    // caller then drops the whole shape, as the buffer is only partly filled.
    auto scaled = [&](const std::vector<PointF>& points, std::vector<PointF>& into) {
        into.clear();
        for (const auto& p : points) {
            const float x = mx(p.x), y = my(p.y);
            if (!finite(x) || !finite(y)) return false;
            into.push_back({std::clamp(x, -1e6f, 1e6f), std::clamp(y, -1e6f, 1e6f)});
        }
        return true;
    };
    std::vector<PointF> points;
    for (const Prim& prim : model.prims) {
        if (const auto* r = std::get_if<PrimRect>(&prim)) {
            const float x = mx(r->x), y = my(r->y), w = r->w * s, h = r->h * s, radius = r->radius * s;
            if (!finite(x) || !finite(y) || !finite(w) || !finite(h) || !finite(radius)) continue;
            // At least one pixel each way, so a thin box does not vanish at a small scale.
            const Rect rect{to_int(x), to_int(y), std::max(to_int(w), 1), std::max(to_int(h), 1)};
            const std::int32_t rr = to_int(radius);
            // A radius that rounds to zero takes the plain fill.
            if (rr < 1)
                ctx.fill_rect(rect, r->fill.resolve(theme));
            else
                ctx.fill_rounded_rect(rect, rr, r->fill.resolve(theme));
            if (r->stroke) ctx.stroke_rounded_rect(rect, rr < 1 ? 0 : rr, r->stroke->resolve(theme));
        } else if (const auto* p = std::get_if<PrimPolygon>(&prim)) {
            if (p->points.size() >= 3 && scaled(p->points, points))
                ctx.fill_polygon(points, p->fill.resolve(theme));
        } else if (const auto* l = std::get_if<PrimPolyline>(&prim)) {
            if (!scaled(l->points, points) || !finite(l->width * s)) continue;
            // The renderer gets an open line, so the outline is closed by repeating its first
            // point.
            if (l->closed && !points.empty()) points.push_back(points.front());
            std::optional<LineDash> dash;
            // Dashes and gaps grow with the scale like the line width, so the pattern looks the
            // same at every zoom.
            if (l->dashed) dash = LineDash{3 * s, 3 * s, 0};
            ctx.stroke_polyline(points, l->color.resolve(theme), l->width * s, dash);
        } else if (const auto* t = std::get_if<PrimText>(&prim)) {
            const float ax = mx(t->x), ay = my(t->y), line_h = t->line_h * s, max_w = t->max_w * s;
            if (!finite(ax) || !finite(ay) || !finite(line_h) || !finite(t->size * s) || !finite(max_w))
                continue;
            // The block is centred on ay: three lines of 20 around 100 have their tops at 70, 90
            // and 110. An empty line is not drawn but still counts, so it leaves a gap.
            const float count = static_cast<float>(t->lines.size());
            for (std::size_t k = 0; k < t->lines.size(); ++k) {
                const std::string& text = t->lines[k];
                if (text.empty()) continue;
                float size = t->size * s;
                // The font must be set before measuring, because the width is that of the
                // context's current font. It is set for every line, since the line before may have
                // been shrunk.
                ctx.set_font(std::nullopt, size, t->bold != 0);
                float width = ctx.measure_text(text).width;
                if (width > max_w && width > 0) {
                    size = std::max(6.0f, size * max_w / width);
                    ctx.set_font(std::nullopt, size, t->bold != 0);
                    width = ctx.measure_text(text).width;
                }
                const std::int32_t x = to_int(t->left ? ax : ax - width / 2);
                const std::int32_t y = to_int(ay - line_h * count / 2 + static_cast<float>(k) * line_h);
                const Rect rect{x, y,
                                std::max(static_cast<std::int32_t>(std::ceil(std::min(width, 1e6f))), 1),
                                std::max(static_cast<std::int32_t>(std::ceil(std::min(line_h, 1e6f))), 1)};
                // Painted before its text, which it would cover otherwise.
                if (t->background)
                    // A label's backing follows the diagram's own 3-point padding, not the kit's.
                    ctx.fill_rounded_rect(Rect{x - 3, y + 1, rect.w + 6, rect.h - 1}, 3,
                                          t->background->resolve(theme));
                ctx.draw_text_run(text, rect, t->color.resolve(theme));
            }
        }
    }
}

// Gives, for each corner, the scale below which some part of the drawing reaches into that
// corner's panel. With a panel 60 wide and 30 deep, a box 20 from the side and 15 from the top
// yields 60 / 20 = 3 and 30 / 15 = 2, so it gets in below scale 2. The largest value over all
// boxes counts.
std::array<float, 4> corner_scale_of(const DiagramModel& model,
                                     const mermaid::output::TextMeasurer& measurer) {
    // A box reaches into a corner's panel at scale s when its distances from that corner's two edges
    // are both within the panel's size once scaled.
    std::array<float, 4> most{};
    // Takes one bounding box and ignores it when it lies wholly outside the model. One test on the
    // sum is enough for all four numbers, since a NaN or an infinity carries through the addition.
    auto take = [&](float x0, float y0, float x1, float y1) {
        if (!std::isfinite(x0 + y0 + x1 + y1) || x1 <= 0 || x0 >= model.width || y1 <= 0 ||
            y0 >= model.height)
            return;
        // A box that touches or crosses the edge has no room there, so on that axis it stays
        // within the panel at every scale; infinity says so.
        auto reach = [](float room, float panel) { return room > 0 ? panel / room : INFINITY; };
        const float right = reach(model.width - x1, kDiagramPanelReach), left = reach(x0, kDiagramPanelReach);
        const float top = reach(y0, kDiagramPanelDepth),
                    bottom = reach(model.height - y1, kDiagramPanelDepth);
        // The order is top right, bottom right, top left, bottom left, and readers of the array
        // depend on it. The smaller value is taken because a box must be within the panel on both
        // axes.
        const float by_corner[4] = {std::min(right, top), std::min(right, bottom), std::min(left, top),
                                    std::min(left, bottom)};
        for (std::size_t c = 0; c < 4; ++c)
            most[c] = std::max(most[c], by_corner[c]);
    };
    // Lines are tested segment by segment: the bounding box of a whole bent line would claim
    // corners that the line never comes near.
    auto segments = [&](const std::vector<PointF>& list) {
        for (std::size_t i = 0; i + 1 < list.size(); ++i) {
            const PointF a = list[i], b = list[i + 1];
            const float x0 = std::min(a.x, b.x), y0 = std::min(a.y, b.y);
            // A level or upright segment has no extent on one axis. The 0.01 keeps one lying on
            // the left or top edge from being ruled out as outside the model.
            take(x0, y0, std::max(std::max(a.x, b.x), x0 + 0.01f), std::max(std::max(a.y, b.y), y0 + 0.01f));
        }
    };
    // A polygon is filled, so one box around all its points stands for it.
    auto points = [&](const std::vector<PointF>& list) {
        if (list.empty()) return;
        float x0 = INFINITY, y0 = INFINITY, x1 = -INFINITY, y1 = -INFINITY;
        for (const auto& p : list)
            x0 = std::min(x0, p.x), y0 = std::min(y0, p.y), x1 = std::max(x1, p.x), y1 = std::max(y1, p.y);
        take(x0, y0, std::max(x1, x0 + 0.01f), std::max(y1, y0 + 0.01f));
    };
    for (const Prim& prim : model.prims) {
        if (const auto* r = std::get_if<PrimRect>(&prim)) {
            take(r->x, r->y, r->x + r->w, r->y + r->h);
        } else if (const auto* g = std::get_if<PrimPolygon>(&prim)) {
            points(g->points);
        } else if (const auto* l = std::get_if<PrimPolyline>(&prim)) {
            segments(l->points);
        } else if (const auto* t = std::get_if<PrimText>(&prim)) {
            // Text takes the width of its widest line at the diagram's own scale, capped at the
            // limit that drawing shrinks it to.
            float widest = 0;
            for (const auto& line : t->lines)
                widest = std::max(widest, measurer.measure_line(line, t->size).first);
            widest = std::min(widest, t->max_w);
            const float half_h = 0.5f * t->line_h * static_cast<float>(t->lines.size());
            const float x0 = t->left ? t->x : t->x - 0.5f * widest;
            take(x0, t->y - half_h, x0 + widest, t->y + half_h);
        }
    }
    return most;
}

DrawContextMeasurer::DrawContextMeasurer() : ctx_(DrawContext::new_measuring()) {}

std::pair<float, float> DrawContextMeasurer::measure_line(std::string_view text, float font_size) const {
    // The width depends on the font set last, so it is set again for every call.
    ctx_.set_font(std::nullopt, font_size, false);
    const auto m = ctx_.measure_text(text);
    return {m.width, m.height};
}

namespace {

// Joins the phases as "name 1.23 ms, name 0.45 ms" for the log; no phases give an empty string.
std::string phase_summary(const mermaid::layout::PhaseTimes& times) {
    std::string out;
    for (const auto& [name, spent] : times.phases) {
        if (!out.empty()) out += ", ";
        out += fmt::format("{} {:.2f} ms", name, std::chrono::duration<double, std::milli>(spent).count());
    }
    return out;
}

// Parse and layout of one diagram within the budget; not cached.
CacheEntry compute(std::string_view source) {
    const std::string_view text = trim(source);
    // The default entry means "not a diagram". Blank text and text the parser refuses both end
    // that way, with no detail kept.
    if (text.empty()) return {};
    // The limit is in bytes of the trimmed text and is checked before the parser sees it.
    if (text.size() > kDiagramSourceLimit) return CacheEntry{DiagramStatus::TooLarge, std::nullopt};
    auto parsed = mermaid::parser::parse(text);
    if (!parsed) return {};
    // Each call has a measuring context of its own, so the worker and a waiting UI thread do not
    // share font state.
    const DrawContextMeasurer measurer;
    // The layout measures at the same label size that to_model draws with; a change to only one
    // would make texts miss their boxes.
    const mermaid::layout::LayoutStyle style{kLabelSize, 16, 8, 40, 56, 14, 24};
    const auto start = std::chrono::steady_clock::now();
    const auto deadline = start + kDiagramLayoutBudget;
    const auto stop = [deadline] { return std::chrono::steady_clock::now() >= deadline; };
    // With the log at debug level every layout reports the time of each of its phases.
    const bool timed = spdlog::should_log(spdlog::level::debug);
    mermaid::layout::PhaseTimes times;
    auto laid = timed ? mermaid::layout::layout(*parsed, style, measurer, stop, times)
                      : mermaid::layout::layout(*parsed, style, measurer, stop);
    // No layout means the stop function ended it. The answer is stored as too large, so the same
    // source does not use up the budget again while its entry lasts.
    if (!laid) {
        if (timed) spdlog::debug("[diagram] a layout ran past its budget: {}", phase_summary(times));
        return CacheEntry{DiagramStatus::TooLarge, std::nullopt};
    }
    DiagramModel drawn = to_model(*laid);
    // Must be filled in before the model becomes const and shared.
    drawn.corner_scale = corner_scale_of(drawn, measurer);
    // Copies of a diagram taken from the cache share this one model. Being const, it can be drawn
    // on one thread after its entry was dropped on another.
    auto model = std::make_shared<const DiagramModel>(std::move(drawn));
    if (timed) {
        const std::chrono::duration<double, std::milli> spent = std::chrono::steady_clock::now() - start;
        spdlog::debug("[diagram] laid out {} nodes and {} edges in {:.2f} ms: {}", laid->nodes.size(),
                      laid->edges.size(), spent.count(), phase_summary(times));
    }
    // The reported size is the layout's own, without the minimum of 1 that the model applies.
    return CacheEntry{DiagramStatus::Ready, Diagram{std::move(model), laid->width, laid->height}};
}

// One thread lays out the diagrams that layouts on the UI thread find missing, newest first.
class DiagramWorker {
public:
    static DiagramWorker& get() {
        static auto* worker = new DiagramWorker;  // lives with the process: its thread may still run
        return *worker;
    }

    // Called with the cache's lock held.
    void push(std::string source) {
        // Locks are nested here, the cache's first and this one second. The run loop takes them
        // one after the other and never together; holding this one while asking for the cache's
        // could deadlock.
        std::lock_guard lock(mutex_);
        // The thread starts with the first job, so a process that shows no diagram has none.
        if (!thread_.joinable()) {
            thread_ = std::thread([this] { run(); });
            pthread_setname_np(thread_.native_handle(), "quarn-diagram");
        }
        jobs_.push_back(std::move(source));
        cv_.notify_one();
    }

private:
    void run() {
        for (;;) {
            std::string source;
            {
                std::unique_lock lock(mutex_);
                // The condition is tested before sleeping and after each wake, which covers both a
                // job pushed earlier and a wake without cause.
                cv_.wait(lock, [&] { return !jobs_.empty(); });
                // Taking from the back serves the latest request first, so what was asked for last
                // does not wait behind older diagrams.
                source = std::move(jobs_.back());
                jobs_.pop_back();
            }
            // Runs with neither lock held, so lookups on the UI thread are not blocked during a
            // layout.
            CacheEntry entry = compute(source);
            {
                RenderCache& cache = render_cache();
                std::lock_guard lock(cache.mutex);
                // Both changes happen under one lock: if the source left the queued set before its
                // entry was stored, a lookup in between would queue it a second time. The erase
                // comes first because the next line moves the string away.
                cache.queued.erase(source);
                store(cache, std::move(source), std::move(entry));
            }
            // The release pairs with the acquire in diagram_results_ready, and the wake comes
            // last, so a UI pass started by it finds both the new count and the entry.
            results_ready.fetch_add(1, std::memory_order_release);
            quarn::ui::awake();
        }
    }

    std::mutex mutex_;
    std::condition_variable cv_;
    // Used as a stack. Its length is bounded by the limit on the queued set, which lookup_diagram
    // checks before it pushes.
    std::vector<std::string> jobs_;
    std::thread thread_;
};

}  // namespace

// Answers on the calling thread, computing the diagram when it is not cached. It takes no notice
// of the worker's queue, so both may compute the same source; the later store then replaces the
// earlier one.
std::optional<Diagram> diagram_for(std::string_view source) {
    RenderCache& cache = render_cache();
    {
        std::lock_guard lock(cache.mutex);
        if (const auto it = cache.entries.find(source); it != cache.entries.end()) return it->second.diagram;
    }
    CacheEntry entry = compute(source);
    // Copied before the entry is moved into the cache; the diagram inside shares its model, so the
    // copy is cheap.
    std::optional<Diagram> result = entry.diagram;
    std::lock_guard lock(cache.mutex);
    store(cache, std::string(source), std::move(entry));
    return result;
}

namespace {
// One flag per thread: a scope opened on one thread does not make lookups on another wait.
thread_local bool may_wait_for_diagrams = false;
}  // namespace

// Remembers the previous value, so that leaving an inner scope does not switch off an outer one.
// Scopes must therefore end in the reverse order of their creation, as local objects do.
DiagramWaitScope::DiagramWaitScope() : outer_(may_wait_for_diagrams) {
    may_wait_for_diagrams = true;
}

DiagramWaitScope::~DiagramWaitScope() {
    may_wait_for_diagrams = outer_;
}

// The key is the source as given, outer blanks included, while the limits apply to the trimmed
// text. Two sources that differ only in outer blanks have separate entries.
DiagramLookup lookup_diagram(std::string_view source) {
    RenderCache& cache = render_cache();
    if (may_wait_for_diagrams) {
        // Called before the lock is taken, because diagram_for locks the same mutex, which is not
        // recursive.
        auto diagram = diagram_for(source);
        std::lock_guard lock(cache.mutex);
        // The status is read back from the cache, as diagram_for returns only the diagram. Another
        // thread may have dropped the entry in between; the fallback below then tells ready from
        // not ready without the reason.
        if (const auto it = cache.entries.find(source); it != cache.entries.end())
            return DiagramLookup{it->second.status, it->second.diagram};
        return DiagramLookup{diagram ? DiagramStatus::Ready : DiagramStatus::NotADiagram, std::move(diagram)};
    }
    std::lock_guard lock(cache.mutex);
    if (const auto it = cache.entries.find(source); it != cache.entries.end())
        return DiagramLookup{it->second.status, it->second.diagram};
    const std::string_view text = trim(source);
    // Answered directly and not stored, so blank blocks take no room in the cache.
    if (text.empty()) return DiagramLookup{DiagramStatus::NotADiagram, std::nullopt};
    // Settled here without the worker, so the reader does not see a pending state first for a
    // source that cannot be drawn.
    if (text.size() > kDiagramSourceLimit) {
        store(cache, std::string(source), CacheEntry{DiagramStatus::TooLarge, std::nullopt});
        return DiagramLookup{DiagramStatus::TooLarge, std::nullopt};
    }
    // A source already waiting or being computed is not queued twice, however many layouts ask for
    // it.
    if (!cache.queued.contains(source)) {
        // The running job counts as well, so at most 15 others wait behind it. A refused source is
        // recorded nowhere and gets its turn only when a later lookup finds room.
        if (cache.queued.size() >= kQueueLimit) return DiagramLookup{DiagramStatus::Pending, std::nullopt};
        // Recorded before the push and under the cache's lock, so the worker cannot store the
        // result and clear the mark before it has been set.
        cache.queued.emplace(source);
        DiagramWorker::get().push(std::string(source));
    }
    return DiagramLookup{DiagramStatus::Pending, std::nullopt};
}

// A caller keeps the last value and looks again when it has changed. Only worker results count,
// not diagrams computed while waiting.
std::uint64_t diagram_results_ready() {
    return results_ready.load(std::memory_order_acquire);
}

std::size_t render_cache_size() {
    std::lock_guard lock(render_cache().mutex);
    return render_cache().entries.size();
}

void DiagramViewport::apply(Control control) {
    switch (control) {
        case Control::ZoomIn:
            // Steps of a quarter, held at 8: from 1 to 1.25, 1.5625 and so on, with the tenth
            // step, about 9.3, cut to 8.
            scale = std::min(scale * 1.25f, 8.0f);
            break;
        case Control::ZoomOut:
            // Never below the fitted size, which is scale 1.
            scale = std::max(scale / 1.25f, 1.0f);
            break;
        case Control::Fit:
            scale = 1;
            break;
    }
    // The exact comparison holds because the clamp and Fit both yield exactly 1. At that scale the
    // diagram goes back to the centre.
    if (scale == 1.0f) pan_x = pan_y = 0;
}

// The pan is an offset from the centred position, so the content may move by half of what sticks
// out: 500 wide in an area of 300 allows -100 to 100. Content that fits gets a range of zero and
// stays centred.
std::pair<float, float> DiagramViewport::clamped_pan(float pan_x, float pan_y, float area_w, float area_h,
                                                     float content_w, float content_h) {
    const float mx = std::max((content_w - area_w) * 0.5f, 0.0f);
    const float my = std::max((content_h - area_h) * 0.5f, 0.0f);
    return {std::clamp(pan_x, -mx, mx), std::clamp(pan_y, -my, my)};
}

// The drawn size is the natural size times the fit scale times the zoom. The strip for the
// controls is taken off the height, as it is not part of the panning area.
void DiagramRegion::pan_by(const DiagramRegion& region, DiagramViewport& viewport, float dx, float dy) {
    const float t = viewport.scale * region.fit_scale;
    const float cw = region.natural_w * t, ch = region.natural_h * t;
    const float aw = static_cast<float>(region.rect.w),
                ah = static_cast<float>(region.rect.h - region.controls);
    // The stored pan may lie outside the range after a zoom or a resize, so it is clamped before
    // the drag is added. With a limit of 100, a stored 150 and a drag of -10 give 90; without the
    // first clamp the result would be 100 and the drag would seem stuck.
    auto [x, y] = DiagramViewport::clamped_pan(viewport.pan_x, viewport.pan_y, aw, ah, cw, ch);
    std::tie(viewport.pan_x, viewport.pan_y) = DiagramViewport::clamped_pan(x + dx, y + dy, aw, ah, cw, ch);
}

}  // namespace quarn::app::ui::markdown
