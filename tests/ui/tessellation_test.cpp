/*
 * Drawing commands are turned into triangle lists here and checked by vertex count, bounding box
 * and covered area, with exact vertices where their order matters. mesh() runs tessellate() and
 * checks that the command was accepted and gave whole triangles; bounds() and area() then reduce
 * its vertices to numbers that can be worked out by hand. Curves are polygons, so expected areas
 * are those of the polygon, not of the true circle. The y axis points down, which makes upward
 * angles negative in y.
 */
#include "ui/tessellation.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <numbers>

namespace quarn::ui {
namespace {

// Alpha sits in the top byte and red in the lowest, so 0xffff0000 is blue.
constexpr Color kRed{0xff0000ff};
constexpr Color kBlue{0xffff0000};
constexpr Color kGreen{0xff00ff00};

struct Bounds {
    float x0, y0, x1, y1;
};

Bounds bounds(const std::vector<Vertex>& v) {
    // The box starts inside out, so that the first vertex sets all four sides. An empty list
    // leaves it infinite, which is why the table test skips the bounds of empty meshes.
    Bounds b{INFINITY, INFINITY, -INFINITY, -INFINITY};
    for (const auto& p : v) {
        b.x0 = std::min(b.x0, p.x), b.y0 = std::min(b.y0, p.y);
        b.x1 = std::max(b.x1, p.x), b.y1 = std::max(b.y1, p.y);
    }
    return b;
}

// Sum of the triangles' unsigned areas: equals the covered area when they do not overlap.
double area(const std::vector<Vertex>& v) {
    double sum = 0;
    // Comparing i + 2 with the size leaves out an incomplete last triangle and also holds for an
    // empty list.
    for (std::size_t i = 0; i + 2 < v.size(); i += 3) {
        // Half the cross product of two sides. Taking the absolute value per triangle keeps
        // opposite windings from cancelling, and overlapping triangles add up to more than the
        // area they cover.
        sum += std::abs((v[i + 1].x - v[i].x) * (v[i + 2].y - v[i].y) -
                        (v[i + 2].x - v[i].x) * (v[i + 1].y - v[i].y)) /
               2;
    }
    return sum;
}

ShapeMesh mesh(const DrawCommand& c) {
    ShapeMesh m;
    // EXPECT rather than ASSERT, because ASSERT returns without a value and so cannot be used in a
    // function that returns a mesh.
    EXPECT_TRUE(tessellate(c, m)) << debug_string(c);
    EXPECT_EQ(m.vertices.size() % 3, 0u);
    return m;
}

// Area a rounded corner of radius r cuts off: the square minus the 16-chord quarter polygon.
double corner(double r) {
    // The quarter polygon is 16 triangles with two sides r and an angle of pi/32 between them,
    // r²/2 · sin(pi/32) each, or 8r² · sin(pi/32) together. For r = 6 that is 36 - 28.23, so about
    // 7.77 is cut off.
    return r * r - 8 * r * r * std::sin(std::numbers::pi / 32);
}

TEST(Tessellation, VertexCountsAndBounds) {
    constexpr double pi = std::numbers::pi;
    // Counts for rounded shapes follow from the outline: a round corner has 17 points, a square
    // one has 1. Four round corners make 68 points and two make 2 · 17 + 2 = 36. A fill takes one
    // triangle for each outline point, a stroke one quad of 6 vertices. The stroke is 1 point wide
    // and lies inside the rectangle, so 20 × 10 loses an 18 × 8 hole and keeps 56.
    struct Case {
        DrawCommand command;
        std::size_t vertices;
        Bounds bounds;
        double area;  // < 0: not checked
    };
    // The arc counts fit one segment per 8 degrees, rounded up, with at least 2 and at most 96:
    // 360 degrees give 45, 180 give 23, 8 give 2 and 1000 give 96. A circle is 48 triangles. The
    // bent polyline is two separate 10 × 4 quads without a joint; they overlap at the corner, and
    // since area() counts that part twice the sum is 80. A line of no length still emits its quad,
    // with area 0.
    const Case cases[] = {
        {cmd::FillRect{kRed, {0, 0, 10, 5}}, 6, {0, 0, 10, 5}, 50},
        {cmd::FillRect{kRed, {0, 0, 0, 5}}, 0, {}, 0},
        {cmd::FillRoundedRect{kRed, {0, 0, 20, 10}, {0, 0, 0, 0}}, 12, {0, 0, 20, 10}, 200},
        {cmd::FillRoundedRect{kRed, {10, 10, 40, 20}, {6, 6, 6, 6}},
         3 * 68,
         {10, 10, 50, 30},
         800 - 4 * corner(6)},
        // Radii clamp to half the short side: a 20 × 10 pill.
        {cmd::FillRoundedRect{kRed, {0, 0, 20, 10}, {50, 50, 50, 50}},
         3 * 68,
         {0, 0, 20, 10},
         200 - 4 * corner(5)},
        {cmd::FillRoundedRect{kRed, {0, 0, 20, 10}, {4, 0, 4, 0}},
         3 * 36,
         {0, 0, 20, 10},
         200 - 2 * corner(4)},
        {cmd::StrokeRoundedRect{kRed, {0, 0, 20, 10}, {0, 0, 0, 0}}, 6 * 4, {0, 0, 20, 10}, 200 - 18 * 8},
        {cmd::StrokeRoundedRect{kRed, {0, 0, 20, 10}, {4, 4, 4, 4}}, 6 * 68, {0, 0, 20, 10}, -1},
        // Outer radius 1 makes the inner radius 0: the ring still pairs up and keeps its area.
        {cmd::StrokeRoundedRect{kRed, {0, 0, 20, 10}, {1, 1, 1, 1}},
         6 * 68,
         {0, 0, 20, 10},
         200 - 144 - 4 * corner(1)},
        {cmd::FillCircle{50, 50, 10, kRed}, 144, {40, 40, 60, 60}, 48 * 50 * std::sin(2 * pi / 48)},
        {cmd::FillCircle{50, 50, 0, kRed}, 0, {}, 0},
        {cmd::StrokeArc{0, 0, 10, 0, 360, kRed}, 6 * 45, {}, -1},
        {cmd::StrokeArc{0, 0, 10, 0, 8, kRed}, 6 * 2, {}, -1},
        {cmd::StrokeArc{0, 0, 10, 0, 1000, kRed}, 6 * 96, {}, -1},
        {cmd::StrokeArc{0, 0, 10, 90, -90, kRed}, 6 * 23, {}, -1},
        {cmd::StrokeArc{0, 0, 0, 0, 90, kRed}, 0, {}, 0},
        {cmd::DrawLine{0, 0, 10, 0, kRed}, 6, {0, -0.5, 10, 0.5}, 10},
        {cmd::DrawLine{3, 3, 3, 3, kRed}, 6, {2.5, 3, 3.5, 3}, 0},
        {cmd::StrokePolyline{kRed, 4.0f, std::nullopt, {{0, 0}, {10, 0}, {10, 10}}}, 12, {0, -2, 12, 10}, 80},
        // Width below 1 is drawn 1 point wide.
        {cmd::StrokePolyline{kRed, 0.2f, std::nullopt, {{0, 0}, {10, 0}}}, 6, {0, -0.5, 10, 0.5}, 10},
        {cmd::StrokePolyline{kRed, 2.0f, std::nullopt, {{0, 0}}}, 0, {}, 0},
        {cmd::FillPolygon{kRed, {{0, 0}, {10, 0}, {10, 10}, {0, 10}, {-5, 5}}}, 9, {-5, 0, 10, 10}, 125},
        {cmd::FillPolygon{kRed, {{0, 0}, {10, 0}}}, 0, {}, 0},
    };
    for (const auto& c : cases) {
        const auto m = mesh(c.command);
        SCOPED_TRACE(debug_string(c.command));
        EXPECT_EQ(m.pipeline, ShapePipeline::Solid);
        EXPECT_EQ(m.vertices.size(), c.vertices);
        if (c.vertices == 0) continue;
        // Rows that leave the bounds as {} have no extent and are not checked. Either axis is
        // enough, since the line of no length is flat in y.
        if (c.bounds.x1 > c.bounds.x0 || c.bounds.y1 > c.bounds.y0) {
            const auto b = bounds(m.vertices);
            EXPECT_NEAR(b.x0, c.bounds.x0, 1e-4);
            EXPECT_NEAR(b.y0, c.bounds.y0, 1e-4);
            EXPECT_NEAR(b.x1, c.bounds.x1, 1e-4);
            EXPECT_NEAR(b.y1, c.bounds.y1, 1e-4);
        }
        if (c.area >= 0) {
            EXPECT_NEAR(area(m.vertices), c.area, 1e-2);
        }
    }
}

TEST(Tessellation, FillRectVertexOrder) {
    const auto m = mesh(cmd::FillRect{Color{0x80ff0000}, {0, 0, 10, 5}});
    // Two triangles that share the diagonal from top right to bottom left.
    const float want[6][2] = {{0, 0}, {10, 0}, {0, 5}, {10, 0}, {10, 5}, {0, 5}};
    ASSERT_EQ(m.vertices.size(), 6u);
    for (int i = 0; i < 6; ++i) {
        EXPECT_EQ(m.vertices[i].x, want[i][0]);
        EXPECT_EQ(m.vertices[i].y, want[i][1]);
    }
    // Premultiplied: blue 255 at alpha 128.
    const float a = 128.0f / 255.0f;
    // The fields are position, texture coordinates and colour. Blue is 1 · 128/255 after
    // premultiplying, hence the same number as alpha.
    EXPECT_EQ(m.vertices[0], (Vertex{0, 0, 0, 0, 0, 0, a, a}));
}

TEST(Tessellation, RoundedOutlineIsClockwiseFromTopLeft) {
    const auto pts = rounded_rect_points({0, 0, 20, 10}, {4, 0, 0, 0});
    // The one rounded corner gives 17 points, the ends of its 16 chords; a corner of radius 0
    // gives a single point.
    ASSERT_EQ(pts.size(), 17u + 3u);
    EXPECT_NEAR(pts[0].x, 0, 1e-5);  // left end of the top-left arc
    EXPECT_NEAR(pts[0].y, 4, 1e-5);
    EXPECT_NEAR(pts[16].x, 4, 1e-5);  // top end
    EXPECT_NEAR(pts[16].y, 0, 1e-5);
    EXPECT_EQ(pts[17], (PointF{20, 0}));
    EXPECT_EQ(pts[18], (PointF{20, 10}));
    EXPECT_EQ(pts[19], (PointF{0, 10}));
}

// A 1-point line along both long sides uses up a width of 2 and leaves no hole, so the stroke has
// to equal the fill vertex for vertex.
TEST(Tessellation, NarrowStrokeIsFilled) {
    for (const Rect r : {Rect{0, 0, 2, 10}, Rect{0, 0, 10, 2}}) {
        const auto stroke = mesh(cmd::StrokeRoundedRect{kRed, r, {3, 3, 3, 3}});
        const auto fill = mesh(cmd::FillRoundedRect{kRed, r, {3, 3, 3, 3}});
        EXPECT_EQ(stroke.vertices, fill.vertices);
    }
}

TEST(Tessellation, ArcRunsCounterClockwiseOnScreen) {
    const auto m = mesh(cmd::StrokeArc{0, 0, 10, 0, 90, kRed});
    // Quarter from 0 degrees (right) to 90 degrees (up, i.e. negative y).
    for (const auto& v : m.vertices) {
        // A 1-point stroke centred on radius 10 reaches from 9.5 to 10.5; the limits add a little
        // for float rounding.
        const float r = std::hypot(v.x, v.y);
        EXPECT_TRUE(r > 9.499f && r < 10.501f) << r;
    }
    // Running the other way, the arc would lie below the centre and y1 would be near 10.5 instead
    // of near 0.
    const auto b = bounds(m.vertices);
    EXPECT_NEAR(b.y0, -10.5, 1e-4);
    EXPECT_GT(b.y1, -0.1);
    EXPECT_LT(b.y1, 0.1);
    EXPECT_NEAR(b.x1, 10.5, 1e-4);
}

TEST(Tessellation, DashedPolylines) {
    struct Case {
        LineDash dash;
        std::vector<PointF> points;
        std::vector<std::pair<float, float>> pieces;  // x ranges along a horizontal line
    };
    // A dash is given as on length, off length and phase. In the first row, phase 5 lies 1 point
    // into the 2-point gap, so 1 point of gap remains: dash from 1 to 5, gap to 7, then a dash cut
    // off at 10. In the fourth row the joint at x = 2 splits one dash into the pieces 0 to 2 and 2
    // to 3, since a quad never spans two segments.
    const Case cases[] = {
        // Phase 5 of a 4-on/2-off pattern starts in the gap for 1 point.
        {{4, 2, 5}, {{0, 0}, {10, 0}}, {{1, 5}, {7, 10}}},
        {{4, 2, 0}, {{0, 0}, {10, 0}}, {{0, 4}, {6, 10}}},
        // Negative phase wraps into the period: -1 is phase 5.
        {{4, 2, -1}, {{0, 0}, {10, 0}}, {{1, 5}, {7, 10}}},
        // The phase carries over the joint: second segment continues the 3-point dash.
        {{3, 3, 0}, {{0, 0}, {2, 0}, {8, 0}}, {{0, 2}, {2, 3}, {6, 8}}},
        // Zero-length segments are skipped without moving the phase.
        {{3, 3, 0}, {{0, 0}, {2, 0}, {2, 0}, {8, 0}}, {{0, 2}, {2, 3}, {6, 8}}},
    };
    for (const auto& c : cases) {
        const auto m = mesh(cmd::StrokePolyline{kRed, 1.0f, c.dash, c.points});
        ASSERT_EQ(m.vertices.size(), 6 * c.pieces.size()) << c.dash.phase;
        for (std::size_t i = 0; i < c.pieces.size(); ++i) {
            // Pieces come out in order along the line with 6 vertices each, so piece i starts at
            // vertex 6 · i.
            const std::vector<Vertex> piece(m.vertices.begin() + 6 * i, m.vertices.begin() + 6 * (i + 1));
            const auto b = bounds(piece);
            EXPECT_NEAR(b.x0, c.pieces[i].first, 1e-4);
            EXPECT_NEAR(b.x1, c.pieces[i].second, 1e-4);
        }
    }
    // Without a positive on and off length the line is solid.
    for (const LineDash solid : {LineDash{0, 2, 0}, LineDash{4, 0, 0}, LineDash{-1, 2, 0}}) {
        EXPECT_EQ(mesh(cmd::StrokePolyline{kRed, 1.0f, solid, {{0, 0}, {10, 0}}}).vertices.size(), 6u);
    }
    // A tiny dash on a long line still ends.
    const auto many = mesh(cmd::StrokePolyline{kRed, 1.0f, LineDash{0.5f, 0.5f, 0}, {{0, 0}, {1000, 0}}});
    // Half a point on and half off makes a period of 1 point, so 1000 points hold 1000 dashes.
    EXPECT_EQ(many.vertices.size(), 6u * 1000u);
}

TEST(Tessellation, RadialGradientUsesOutermostStops) {
    // The stops are given out of order on purpose. Sorted by offset they run blue, green, red;
    // only the first and last are used, so green has no effect.
    const auto m =
        mesh(cmd::FillRadialGradient{{0, 0, 20, 10}, {{1.0f, kRed}, {0.0f, kBlue}, {0.5f, kGreen}}});
    EXPECT_EQ(m.pipeline, ShapePipeline::Gradient);
    EXPECT_EQ(m.gradient.color0, premul_color(kBlue));
    EXPECT_EQ(m.gradient.offset0, 0.0f);
    EXPECT_EQ(m.gradient.color1, premul_color(kRed));
    EXPECT_EQ(m.gradient.offset1, 1.0f);
    ASSERT_EQ(m.vertices.size(), 6u);
    // Vertices carry texture coordinates from 0 to 1 and plain white, since the colours travel in
    // m.gradient. Vertex 4 is the bottom right corner, as in the order of FillRect.
    EXPECT_EQ(m.vertices[0], (Vertex{0, 0, 0, 0, 1, 1, 1, 1}));
    EXPECT_EQ(m.vertices[4], (Vertex{20, 10, 1, 1, 1, 1, 1, 1}));

    // Offsets clamp to 0..1; equal offsets keep their order.
    const auto c =
        mesh(cmd::FillRadialGradient{{0, 0, 4, 4}, {{-2.0f, kRed}, {-1.0f, kGreen}, {3.0f, kBlue}}});
    // -2 and -1 both become 0, and red, listed first, stays the first stop; 3 becomes 1.
    EXPECT_EQ(c.gradient.color0, premul_color(kRed));
    EXPECT_EQ(c.gradient.offset1, 1.0f);

    // Fewer than two stops or an empty rectangle draw nothing, yet tessellate() still returns
    // true: the command was handled, as mesh() checks.
    EXPECT_TRUE(mesh(cmd::FillRadialGradient{{0, 0, 4, 4}, {{0.0f, kRed}}}).vertices.empty());
    EXPECT_TRUE(mesh(cmd::FillRadialGradient{{0, 0, 0, 4}, {{0.0f, kRed}, {1.0f, kRed}}}).vertices.empty());
}

TEST(Tessellation, NonShapeCommandsAreLeftAlone) {
    ShapeMesh m;
    // Placeholder vertices, which reveal whether a refused command clears or extends the mesh.
    // False tells the caller that another path has to draw the command.
    m.vertices.resize(3);
    EXPECT_FALSE(tessellate(cmd::DrawText{{0, 0, 5, 5}, "x"}, m));
    EXPECT_FALSE(tessellate(cmd::PushClip{{0, 0, 5, 5}}, m));
    EXPECT_EQ(m.vertices.size(), 3u);
}

}  // namespace
}  // namespace quarn::ui
