#pragma once
// Turns the flat shape commands of a DrawCommand list into triangle lists, one list per command.
// Pure computations: the renderer uploads the vertices and draws them as triangles.

#include <array>
#include <cstdint>
#include <vector>

#include "ui/draw_command.hpp"

namespace quarn::ui {

// The renderer's 32-byte vertex: position in window points, texture coordinate, premultiplied colour.
struct Vertex {
    float x = 0.0f, y = 0.0f;
    float u = 0.0f, v = 0.0f;
    float r = 0.0f, g = 0.0f, b = 0.0f, a = 0.0f;
    friend constexpr bool operator==(const Vertex&, const Vertex&) = default;
};
static_assert(sizeof(Vertex) == 32);

using PremulColor = std::array<float, 4>;  // r, g, b, a in 0..1, colour multiplied by alpha

// a = alpha / 255; each colour channel = byte / 255 × a.
PremulColor premul_color(Color c);

// Outline of a rounded rectangle, clockwise from the top-left corner: 17 points per rounded corner,
// one per square corner. Radii (top-left, top-right, bottom-right, bottom-left) are clamped to
// 0 … min(w, h) / 2.
std::vector<PointF> rounded_rect_points(const Rect& rect, const Radii& radii);

// First and last colour stop of a radial gradient as the gradient shader reads them: 64 bytes, each
// colour aligned to 16 bytes.
struct GradientStops {
    alignas(16) PremulColor color0{};
    float offset0 = 0.0f;
    alignas(16) PremulColor color1{};
    float offset1 = 0.0f;
};
static_assert(sizeof(GradientStops) == 64);

enum class ShapePipeline : std::uint8_t { Solid, Gradient };

struct ShapeMesh {
    ShapePipeline pipeline = ShapePipeline::Solid;
    std::vector<Vertex> vertices;  // whole triangles; empty for degenerate shapes
    GradientStops gradient;        // only for ShapePipeline::Gradient
};

// Builds the triangles of a shape command (FillRect, FillRoundedRect, StrokeRoundedRect, DrawLine,
// FillCircle, StrokeArc, StrokePolyline, FillPolygon, FillRadialGradient) into `out`, replacing its
// contents. Returns false, leaving `out` untouched, for every other command.
bool tessellate(const DrawCommand& command, ShapeMesh& out);

// Individual builders; each appends whole triangles in `color` and draws nothing for degenerate
// input. The renderer also uses append_rounded_rect_fill for stencil-only clip shapes.
void append_rect_fill(std::vector<Vertex>& out, const Rect& rect, const PremulColor& color);
void append_rounded_rect_fill(std::vector<Vertex>& out, const Rect& rect, const Radii& radii,
                              const PremulColor& color);
void append_rounded_rect_stroke(std::vector<Vertex>& out, const Rect& rect, const Radii& radii,
                                const PremulColor& color);
void append_line(std::vector<Vertex>& out, PointF from, PointF to, const PremulColor& color);
void append_circle_fill(std::vector<Vertex>& out, std::int32_t cx, std::int32_t cy, std::int32_t radius,
                        const PremulColor& color);
void append_arc_stroke(std::vector<Vertex>& out, std::int32_t cx, std::int32_t cy, std::int32_t radius,
                       float start_deg, float end_deg, const PremulColor& color);
void append_polyline(std::vector<Vertex>& out, const std::vector<PointF>& points, float width,
                     const std::optional<LineDash>& dash, const PremulColor& color);
void append_polygon_fill(std::vector<Vertex>& out, const std::vector<PointF>& points,
                         const PremulColor& color);
// Two white triangles over rect with uv (0, 0) top-left to (1, 1) bottom-right; false (nothing
// appended) unless rect is at least 1 × 1 and there are at least two stops.
bool append_radial_gradient(std::vector<Vertex>& out, GradientStops& stops_out, const Rect& rect,
                            const std::vector<GradientStop>& stops);

}  // namespace quarn::ui
