#include "ui/tessellation.hpp"

#include <algorithm>
#include <cmath>
#include <numbers>

namespace quarn::ui {

namespace {

constexpr int kArcPoints = 17;
constexpr int kCircleTriangles = 48;
constexpr float kPi = std::numbers::pi_v<float>;

void push(std::vector<Vertex>& out, float x, float y, const PremulColor& c) {
    out.push_back(Vertex{x, y, 0.0f, 0.0f, c[0], c[1], c[2], c[3]});
}
void push(std::vector<Vertex>& out, PointF p, const PremulColor& c) {
    push(out, p.x, p.y, c);
}

void triangle(std::vector<Vertex>& out, PointF a, PointF b, PointF c, const PremulColor& color) {
    push(out, a, color);
    push(out, b, color);
    push(out, c, color);
}

// Piece of a thick line from a to b with half width h: (a+o, a-o, b+o), (a-o, b-o, b+o).
void quad(std::vector<Vertex>& out, PointF a, PointF b, float h, const PremulColor& color) {
    const float dx = b.x - a.x;
    const float dy = b.y - a.y;
    const float len = std::hypot(dx, dy);
    const PointF o = len > 0.0f ? PointF{-dy / len * h, dx / len * h} : PointF{h, 0.0f};
    const PointF ap{a.x + o.x, a.y + o.y}, am{a.x - o.x, a.y - o.y};
    const PointF bp{b.x + o.x, b.y + o.y}, bm{b.x - o.x, b.y - o.y};
    triangle(out, ap, am, bp, color);
    triangle(out, am, bm, bp, color);
}

struct ClampedRadii {
    std::array<float, 4> r{};
};

ClampedRadii clamp_radii(const Rect& rect, const Radii& radii, int shrink) {
    const float half = static_cast<float>(std::min(rect.w, rect.h)) / 2.0f;
    ClampedRadii out;
    for (int i = 0; i < 4; ++i) {
        out.r[i] = std::clamp(static_cast<float>(radii[i] - shrink), 0.0f, std::max(half, 0.0f));
    }
    return out;
}

// Corners top-left, top-right, bottom-right, bottom-left; `arc[i]` forces 17 points for a corner
// even when its radius is 0 (the points then coincide), so two outlines can be paired point by point.
std::vector<PointF> outline(const Rect& rect, const ClampedRadii& cr, const std::array<bool, 4>& arc) {
    const float x = static_cast<float>(rect.x), y = static_cast<float>(rect.y);
    const float w = static_cast<float>(rect.w), h = static_cast<float>(rect.h);
    struct Corner {
        float cx_base, cy_base;  // the square corner
        float sx, sy;            // direction from the corner to the arc centre
        float a0, a1;
    };
    const Corner corners[4] = {
        {x, y, 1, 1, kPi, 1.5f * kPi},
        {x + w, y, -1, 1, 1.5f * kPi, 2.0f * kPi},
        {x + w, y + h, -1, -1, 0.0f, 0.5f * kPi},
        {x, y + h, 1, -1, 0.5f * kPi, kPi},
    };
    std::vector<PointF> pts;
    pts.reserve(4 * kArcPoints);
    for (int i = 0; i < 4; ++i) {
        const auto& c = corners[i];
        const float r = cr.r[i];
        if (r <= 0.0f && !arc[i]) {
            pts.push_back({c.cx_base, c.cy_base});
            continue;
        }
        const float cx = c.cx_base + c.sx * r;
        const float cy = c.cy_base + c.sy * r;
        for (int k = 0; k < kArcPoints; ++k) {
            const float a = c.a0 + (c.a1 - c.a0) * static_cast<float>(k) / (kArcPoints - 1);
            pts.push_back({cx + r * std::cos(a), cy + r * std::sin(a)});
        }
    }
    return pts;
}

void fan(std::vector<Vertex>& out, PointF centre, const std::vector<PointF>& pts, const PremulColor& color) {
    const std::size_t n = pts.size();
    out.reserve(out.size() + 3 * n);
    for (std::size_t i = 0; i < n; ++i)
        triangle(out, centre, pts[i], pts[(i + 1) % n], color);
}

}  // namespace

PremulColor premul_color(Color c) {
    const float a = static_cast<float>(c.a()) / 255.0f;
    return {static_cast<float>(c.r()) / 255.0f * a, static_cast<float>(c.g()) / 255.0f * a,
            static_cast<float>(c.b()) / 255.0f * a, a};
}

std::vector<PointF> rounded_rect_points(const Rect& rect, const Radii& radii) {
    return outline(rect, clamp_radii(rect, radii, 0), {false, false, false, false});
}

void append_rect_fill(std::vector<Vertex>& out, const Rect& rect, const PremulColor& color) {
    if (rect.w < 1 || rect.h < 1) return;
    const float x0 = static_cast<float>(rect.x), y0 = static_cast<float>(rect.y);
    const float x1 = x0 + static_cast<float>(rect.w), y1 = y0 + static_cast<float>(rect.h);
    triangle(out, {x0, y0}, {x1, y0}, {x0, y1}, color);
    triangle(out, {x1, y0}, {x1, y1}, {x0, y1}, color);
}

void append_rounded_rect_fill(std::vector<Vertex>& out, const Rect& rect, const Radii& radii,
                              const PremulColor& color) {
    if (rect.w < 1 || rect.h < 1) return;
    const auto pts = rounded_rect_points(rect, radii);
    if (pts.size() < 3) {
        append_rect_fill(out, rect, color);
        return;
    }
    const PointF centre{static_cast<float>(rect.x) + static_cast<float>(rect.w) / 2.0f,
                        static_cast<float>(rect.y) + static_cast<float>(rect.h) / 2.0f};
    fan(out, centre, pts, color);
}

void append_rounded_rect_stroke(std::vector<Vertex>& out, const Rect& rect, const Radii& radii,
                                const PremulColor& color) {
    if (rect.w < 1 || rect.h < 1) return;
    if (rect.w < 3 || rect.h < 3) {
        append_rounded_rect_fill(out, rect, radii, color);
        return;
    }
    const Rect inner_rect{rect.x + 1, rect.y + 1, rect.w - 2, rect.h - 2};
    const auto outer_r = clamp_radii(rect, radii, 0);
    const auto inner_r = clamp_radii(inner_rect, radii, 1);
    // A corner whose inner radius drops to 0 (outer radius 1) keeps 17 coinciding inner points, so
    // both outlines pair up and the corner is stroked with a sharp inside edge.
    std::array<bool, 4> arc{};
    for (int i = 0; i < 4; ++i)
        arc[i] = outer_r.r[i] > 0.0f || inner_r.r[i] > 0.0f;
    const auto outer = outline(rect, outer_r, arc);
    const auto inner = outline(inner_rect, inner_r, arc);
    const std::size_t n = outer.size();
    out.reserve(out.size() + 6 * n);
    for (std::size_t i = 0; i < n; ++i) {
        const std::size_t j = (i + 1) % n;
        triangle(out, outer[i], outer[j], inner[j], color);
        triangle(out, outer[i], inner[j], inner[i], color);
    }
}

void append_line(std::vector<Vertex>& out, PointF from, PointF to, const PremulColor& color) {
    const float dx = to.x - from.x;
    const float dy = to.y - from.y;
    const float len = std::hypot(dx, dy);
    const PointF o = len > 0.0f ? PointF{-dy / len * 0.5f, dx / len * 0.5f} : PointF{0.5f, 0.0f};
    triangle(out, {from.x + o.x, from.y + o.y}, {from.x - o.x, from.y - o.y}, {to.x + o.x, to.y + o.y},
             color);
    triangle(out, {from.x - o.x, from.y - o.y}, {to.x - o.x, to.y - o.y}, {to.x + o.x, to.y + o.y}, color);
}

void append_circle_fill(std::vector<Vertex>& out, std::int32_t cx, std::int32_t cy, std::int32_t radius,
                        const PremulColor& color) {
    if (radius < 1) return;
    const float x = static_cast<float>(cx), y = static_cast<float>(cy), r = static_cast<float>(radius);
    auto point = [&](int i) {
        const float a = 2.0f * kPi * static_cast<float>(i) / kCircleTriangles;
        return PointF{x + r * std::cos(a), y + r * std::sin(a)};
    };
    out.reserve(out.size() + 3 * kCircleTriangles);
    for (int i = 0; i < kCircleTriangles; ++i)
        triangle(out, {x, y}, point(i), point(i + 1), color);
}

void append_arc_stroke(std::vector<Vertex>& out, std::int32_t cx, std::int32_t cy, std::int32_t radius,
                       float start_deg, float end_deg, const PremulColor& color) {
    if (radius < 1) return;
    const float sweep = end_deg - start_deg;
    if (!std::isfinite(sweep)) return;
    const int n = std::clamp(static_cast<int>(std::ceil(std::abs(sweep) / 8.0f)), 2, 96);
    const float x = static_cast<float>(cx), y = static_cast<float>(cy), r = static_cast<float>(radius);
    const float ro = r + 0.5f;
    const float ri = std::max(r - 0.5f, 0.0f);
    // y is down, so counter-clockwise on screen subtracts the sine.
    auto at = [&](int i, float rr) {
        const float a = (start_deg + sweep * static_cast<float>(i) / static_cast<float>(n)) * kPi / 180.0f;
        return PointF{x + rr * std::cos(a), y - rr * std::sin(a)};
    };
    out.reserve(out.size() + 6 * static_cast<std::size_t>(n));
    for (int i = 0; i < n; ++i) {
        const PointF o0 = at(i, ro), i0 = at(i, ri), o1 = at(i + 1, ro), i1 = at(i + 1, ri);
        triangle(out, o0, i0, o1, color);
        triangle(out, o1, i0, i1, color);
    }
}

void append_polyline(std::vector<Vertex>& out, const std::vector<PointF>& points, float width,
                     const std::optional<LineDash>& dash, const PremulColor& color) {
    if (points.size() < 2) return;
    const float half = width / 2.0f > 0.5f ? width / 2.0f : 0.5f;  // NaN widths fall back to 0.5 too
    const bool dashed =
        dash && dash->on > 0.0f && dash->off > 0.0f && std::isfinite(dash->on) && std::isfinite(dash->off);
    if (!dashed) {
        for (std::size_t i = 0; i + 1 < points.size(); ++i)
            quad(out, points[i], points[i + 1], half, color);
        return;
    }
    const double on = dash->on;
    const double period = on + dash->off;
    double phase = std::isfinite(dash->phase) ? std::fmod(static_cast<double>(dash->phase), period) : 0.0;
    if (phase < 0.0) phase += period;
    for (std::size_t i = 0; i + 1 < points.size(); ++i) {
        const PointF a = points[i], b = points[i + 1];
        const double dx = b.x - a.x, dy = b.y - a.y;
        const double len = std::hypot(dx, dy);
        if (!(len >= 0.0001)) continue;  // also skips NaN lengths
        const double ux = dx / len, uy = dy / len;
        double t = 0.0;
        while (t < len) {
            const bool in_dash = phase < on;
            const double step = std::min(in_dash ? on - phase : period - phase, len - t);
            if (!(step > 0.0)) break;  // rounding left no room to advance
            if (in_dash) {
                const PointF p0{static_cast<float>(a.x + ux * t), static_cast<float>(a.y + uy * t)};
                const PointF p1{static_cast<float>(a.x + ux * (t + step)),
                                static_cast<float>(a.y + uy * (t + step))};
                quad(out, p0, p1, half, color);
            }
            t += step;
            phase += step;
            if (phase >= period) phase -= period;
        }
    }
}

void append_polygon_fill(std::vector<Vertex>& out, const std::vector<PointF>& points,
                         const PremulColor& color) {
    if (points.size() < 3) return;
    out.reserve(out.size() + 3 * (points.size() - 2));
    for (std::size_t i = 1; i + 1 < points.size(); ++i)
        triangle(out, points[0], points[i], points[i + 1], color);
}

bool append_radial_gradient(std::vector<Vertex>& out, GradientStops& stops_out, const Rect& rect,
                            const std::vector<GradientStop>& stops) {
    if (rect.w < 1 || rect.h < 1 || stops.size() < 2) return false;
    std::vector<GradientStop> sorted = stops;
    for (auto& s : sorted)
        s.offset = std::isnan(s.offset) ? 0.0f : std::clamp(s.offset, 0.0f, 1.0f);
    std::stable_sort(sorted.begin(), sorted.end(),
                     [](const GradientStop& a, const GradientStop& b) { return a.offset < b.offset; });
    // Only the outermost stops take part: the shader blends between two colours.
    stops_out.color0 = premul_color(sorted.front().color);
    stops_out.offset0 = sorted.front().offset;
    stops_out.color1 = premul_color(sorted.back().color);
    stops_out.offset1 = sorted.back().offset;
    const float x0 = static_cast<float>(rect.x), y0 = static_cast<float>(rect.y);
    const float x1 = x0 + static_cast<float>(rect.w), y1 = y0 + static_cast<float>(rect.h);
    auto v = [&](float x, float y, float u, float vv) { out.push_back(Vertex{x, y, u, vv, 1, 1, 1, 1}); };
    v(x0, y0, 0, 0), v(x1, y0, 1, 0), v(x0, y1, 0, 1);
    v(x1, y0, 1, 0), v(x1, y1, 1, 1), v(x0, y1, 0, 1);
    return true;
}

bool tessellate(const DrawCommand& command, ShapeMesh& out) {
    auto begin = [&](ShapePipeline p) {
        out.pipeline = p;
        out.vertices.clear();
        out.gradient = GradientStops{};
    };
    return std::visit(
        [&](const auto& c) -> bool {
            using T = std::decay_t<decltype(c)>;
            if constexpr (std::is_same_v<T, cmd::FillRect>) {
                begin(ShapePipeline::Solid);
                append_rect_fill(out.vertices, c.rect, premul_color(c.color));
            } else if constexpr (std::is_same_v<T, cmd::FillRoundedRect>) {
                begin(ShapePipeline::Solid);
                append_rounded_rect_fill(out.vertices, c.rect, c.radii, premul_color(c.color));
            } else if constexpr (std::is_same_v<T, cmd::StrokeRoundedRect>) {
                begin(ShapePipeline::Solid);
                append_rounded_rect_stroke(out.vertices, c.rect, c.radii, premul_color(c.color));
            } else if constexpr (std::is_same_v<T, cmd::DrawLine>) {
                begin(ShapePipeline::Solid);
                append_line(out.vertices, {static_cast<float>(c.x1), static_cast<float>(c.y1)},
                            {static_cast<float>(c.x2), static_cast<float>(c.y2)}, premul_color(c.color));
            } else if constexpr (std::is_same_v<T, cmd::FillCircle>) {
                begin(ShapePipeline::Solid);
                append_circle_fill(out.vertices, c.cx, c.cy, c.radius, premul_color(c.color));
            } else if constexpr (std::is_same_v<T, cmd::StrokeArc>) {
                begin(ShapePipeline::Solid);
                append_arc_stroke(out.vertices, c.cx, c.cy, c.radius, c.start_deg, c.end_deg,
                                  premul_color(c.color));
            } else if constexpr (std::is_same_v<T, cmd::StrokePolyline>) {
                begin(ShapePipeline::Solid);
                append_polyline(out.vertices, c.points, c.width, c.dash, premul_color(c.color));
            } else if constexpr (std::is_same_v<T, cmd::FillPolygon>) {
                begin(ShapePipeline::Solid);
                append_polygon_fill(out.vertices, c.points, premul_color(c.color));
            } else if constexpr (std::is_same_v<T, cmd::FillRadialGradient>) {
                begin(ShapePipeline::Gradient);
                append_radial_gradient(out.vertices, out.gradient, c.rect, c.stops);
            } else {
                return false;
            }
            return true;
        },
        command);
}

}  // namespace quarn::ui
