// The diagram bridge: colour texts, zoom steps and pan limits, markers, the conversion of a laid-out
// picture into primitives, drawing with hostile coordinates, and the render cache.

#include "app/ui/markdown/diagram_bridge.hpp"

#include <gtest/gtest.h>
#include <spdlog/sinks/ostream_sink.h>
#include <spdlog/spdlog.h>

#include <chrono>
#include <cmath>
#include <sstream>
#include <thread>

#include "ui/draw_command.hpp"

namespace md = quarn::app::ui::markdown;
namespace out = quarn::mermaid::output;
using quarn::ui::Color;
using quarn::ui::PointF;

// A text that is not a colour must come back as nullopt rather than as some default, because the
// conversion to a model then falls back to a theme role.
TEST(DiagramBridge, ColourTexts) {
    // A three-digit text doubles its digits, so "#0f8" reads as 00, FF, 88. Blanks around the
    // text, a missing "#" and a doubled "#" are tolerated. A length of five, a colour name, a
    // digit outside hex and an empty text are refused.
    const std::pair<const char*, std::optional<Color>> cases[] = {
        {"#0f8", Color::rgba(0x00, 0xFF, 0x88)},
        {" abc ", Color::rgba(0xAA, 0xBB, 0xCC)},
        {"##E67E22", Color::rgba(0xE6, 0x7E, 0x22)},
        {"#12345", std::nullopt},
        {"red", std::nullopt},
        {"#ggg", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& [text, want] : cases)
        EXPECT_EQ(md::parse_color(text), want) << text;
}

TEST(DiagramBridge, ZoomStepsAndPan) {
    md::DiagramViewport v;
    std::vector<float> steps;
    // Ten steps are one more than the range holds: nine factors of 1.25 give about 7.45, and a
    // tenth would give about 9.31, so it stops at 8.
    for (int i = 0; i < 10; ++i) {
        v.apply(md::DiagramViewport::Control::ZoomIn);
        steps.push_back(v.scale);
    }
    // Exact comparison works here because powers of 1.25 this small have an exact float value; a
    // step computed another way, such as through pow or a rounded percentage, could miss these
    // numbers.
    EXPECT_EQ(steps[0], 1.25f);
    EXPECT_EQ(steps[1], 1.5625f);
    EXPECT_EQ(steps[2], 1.953125f);
    EXPECT_EQ(steps[8], 7.450580596923828125f);
    EXPECT_EQ(steps[9], 8.0f);  // the tenth step would pass 8
    // One step out from 1.25 lands on 1, where the picture fits again, so the leftover pan of 30
    // and -20 has to go as well or the picture would sit off centre.
    v = md::DiagramViewport{1.25f, 30, -20};
    v.apply(md::DiagramViewport::Control::ZoomOut);
    EXPECT_EQ(v.scale, 1.0f);
    EXPECT_EQ(v.pan_x, 0.0f);
    EXPECT_EQ(v.pan_y, 0.0f);
    v = md::DiagramViewport{4, 10, 10};
    v.apply(md::DiagramViewport::Control::Fit);
    EXPECT_EQ(v.scale, 1.0f);
    EXPECT_EQ(v.pan_x, 0.0f);

    // The pan limit is half of what the picture exceeds the view by: (300 - 100) / 2 = 100 across
    // and (120 - 100) / 2 = 10 down, with the sign of the request kept.
    EXPECT_EQ(md::DiagramViewport::clamped_pan(500, -500, 100, 100, 300, 120), (std::pair{100.0f, -10.0f}));
    // A view larger than the picture leaves no room to pan, so the limit is 0 and not a negative
    // number.
    EXPECT_EQ(md::DiagramViewport::clamped_pan(5, 5, 400, 400, 300, 120), (std::pair{0.0f, 0.0f}));
    md::DiagramViewport zoomed{2, 0, 0};
    // At scale 2 the 200 by 100 picture measures 400 by 200, which allows 100 across and 50 down.
    // The drag of 150 is therefore cut while -30 passes unchanged.
    const md::DiagramRegion region{{0, 0, 200, 100}, 1, 200, 100};
    md::DiagramRegion::pan_by(region, zoomed, 150, -30);
    EXPECT_EQ(zoomed.pan_x, 100.0f);  // (400 - 200) / 2
    EXPECT_EQ(zoomed.pan_y, -30.0f);
}

TEST(DiagramBridge, MarkersAndWedges) {
    // The first leg is 5 long, shorter than the marker length of 11, so a marker at the start has
    // to measure along the line: 5 down, then 6 to the right, which ends at (6, 5).
    const std::vector<PointF> line{{0, 0}, {0, 5}, {20, 5}};
    const auto end = md::marker_frame(line, true, 11);
    ASSERT_TRUE(end);
    EXPECT_EQ(end->tip, (PointF{20, 5}));
    EXPECT_EQ(end->back, (PointF{9, 5}));
    EXPECT_EQ(end->dir, (PointF{1, 0}));
    const auto start = md::marker_frame(line, false, 11);  // runs around the corner
    ASSERT_TRUE(start);
    EXPECT_EQ(start->back, (PointF{6, 5}));
    // Two equal points give no direction and a single point gives no segment, so there is no
    // frame; normalising a zero length would divide by zero.
    EXPECT_FALSE(md::marker_frame(std::vector<PointF>{{1, 1}, {1, 1}}, true, 11));
    EXPECT_FALSE(md::marker_frame(std::vector<PointF>{{1, 1}}, true, 11));

    // The segment count grows with the span but stays within bounds: a span of 10 still gets 2,
    // 360 gets 30, and 1000 is held at 64. The polygon has two more points than segments, the
    // centre and the closing end of the arc.
    for (const auto& [span, segments] : {std::pair{10.0f, 2}, {360.0f, 30}, {1000.0f, 64}}) {
        out::DiagramLayout l;
        l.shapes.push_back(out::ShapeWedge{std::nullopt, 0, 0, 10, 0, span});
        const auto model = md::to_model(l);
        ASSERT_EQ(model.prims.size(), 1u);
        EXPECT_EQ(std::get<md::PrimPolygon>(model.prims[0]).points.size(),
                  static_cast<std::size_t>(segments) + 2);
    }
    // A NaN end compares false with everything, so it must still land on the ceiling of 64 instead
    // of reaching an integer conversion.
    EXPECT_EQ(out::wedge_segments(0, NAN), 64);
}

TEST(DiagramBridge, ConversionOrderAndColours) {
    out::DiagramLayout l;
    // A width below 1 is raised to 1 in the model, which keeps later scaling by the picture's size
    // away from tiny or zero divisors.
    l.width = 0.5f;
    // The fill parses and becomes the node's own colour, while the stroke does not parse and falls
    // back to the NodeStroke role; one bad style value leaves the other intact.
    l.nodes.push_back({.id = "a",
                       .lines = {"A"},
                       .style = {.fill = "#f00", .stroke = "bogus"},
                       .cx = 20,
                       .cy = 10,
                       .x = 0,
                       .y = 0,
                       .w = 40,
                       .h = 20,
                       .shape = 6});
    // Line kind 1 comes out dashed and 1.6 wide, and the end arrow adds a polygon whose first
    // point is the tip, exactly on the last point of the line.
    l.edges.push_back({.points = {{20, 20}, {20, 60}},
                       .label = std::vector<std::string>{"yes"},
                       .label_pos = out::Point{30, 40},
                       .line = 1,
                       .arrow_end = 1});
    l.subgraphs.push_back({.lines = {"S"}, .label_x = 50, .label_y = 14, .x = 0, .y = 0, .w = 100, .h = 100});
    // The checks below address primitives by index, so an extra primitive for one element shifts
    // those after it. Texts come last, behind the shapes in the list.
    const auto model = md::to_model(l);
    EXPECT_EQ(model.width, 1.0f);
    // Frame, edge line, arrowhead, rhombus fill and outline, then the three texts.
    ASSERT_EQ(model.prims.size(), 8u);
    EXPECT_TRUE(std::holds_alternative<md::PrimRect>(model.prims[0]));
    const auto& edge = std::get<md::PrimPolyline>(model.prims[1]);
    EXPECT_TRUE(edge.dashed);
    EXPECT_EQ(edge.width, 1.6f);
    const auto& head = std::get<md::PrimPolygon>(model.prims[2]);
    EXPECT_EQ(head.points[0], (PointF{20, 60}));
    const auto& fill = std::get<md::PrimPolygon>(model.prims[3]);
    EXPECT_EQ(fill.fill, md::DiagramColor::own(Color::rgba(255, 0, 0)));
    EXPECT_EQ(fill.points.size(), 4u);
    EXPECT_EQ(std::get<md::PrimPolyline>(model.prims[4]).color,
              md::DiagramColor::role(md::DiagramColor::NodeStroke));
    for (std::size_t i = 5; i < 8; ++i)
        EXPECT_TRUE(std::holds_alternative<md::PrimText>(model.prims[i]));
}

TEST(DiagramBridge, HostileCoordinatesAreSkippedOrClamped) {
    md::DiagramModel model;
    model.prims.push_back(
        md::PrimRect{NAN, 0, 10, 10, 0, std::nullopt, md::DiagramColor::role(md::DiagramColor::Ink)});
    // An infinite width drops the whole rectangle even though its other values are finite.
    model.prims.push_back(md::PrimRect{3e9f, -3e9f, INFINITY, 10, 0, std::nullopt,
                                       md::DiagramColor::role(md::DiagramColor::Ink)});
    // 3e9 is finite but beyond a 32-bit integer, whose largest value is 2147483647, so this
    // rectangle is kept with clamped coordinates instead of being skipped.
    model.prims.push_back(
        md::PrimRect{3e9f, -3e9f, 10, 10, 0, std::nullopt, md::DiagramColor::role(md::DiagramColor::Ink)});
    // One NaN point is enough to drop the line, since the segment leading to it has no place to
    // go.
    model.prims.push_back(
        md::PrimPolyline{{{0, 0}, {NAN, 1}}, 2, false, false, md::DiagramColor::role(md::DiagramColor::Ink)});
    model.prims.push_back(md::PrimText{{"x"},
                                       INFINITY,
                                       0,
                                       20,
                                       16,
                                       100,
                                       false,
                                       0,
                                       md::DiagramColor::role(md::DiagramColor::Ink),
                                       std::nullopt});
    auto ctx = quarn::ui::DrawContext::begin_recording(1.0f);
    ASSERT_TRUE(ctx);
    md::draw_prims(*ctx, model, 1.0f, 0, 0, quarn::app::widgets::ThemeColors{});
    const auto commands = std::move(*ctx).finish_recording();
    ASSERT_EQ(commands.size(), 1u);  // only the finite rectangle, clamped
}

TEST(DiagramBridge, CacheByExactText) {
    // The cache is shared by the whole process, so entries left by other tests are counted first
    // and the check further down is relative to them.
    const std::size_t before = md::render_cache_size();
    const auto first = md::diagram_for("graph TD\nA --> B");
    ASSERT_TRUE(first);
    EXPECT_GE(first->model->width, 1.0f);
    // The models are compared by pointer: the same text has to return the same object, not merely
    // an equal picture.
    EXPECT_EQ(md::diagram_for("graph TD\nA --> B")->model, first->model);    // parsed once
    EXPECT_NE(md::diagram_for("graph TD\nA --> B  ")->model, first->model);  // trailing blanks: another entry
    EXPECT_FALSE(md::diagram_for("   \n  "));
    EXPECT_FALSE(md::diagram_for("sankey-beta\na,b,1"));
    EXPECT_FALSE(md::diagram_for("graph TD\nA B"));
    // The five distinct texts each took an entry, including the three without a picture.
    // Remembering a failure spares a second parse of the same bad text.
    EXPECT_EQ(md::render_cache_size(), before + 5);
    // Seventy new texts exceed the limit of 64 by themselves, so older entries have to be evicted
    // whatever the cache held before.
    for (int i = 0; i < 70; ++i)
        md::diagram_for("graph TD\nn" + std::to_string(i));
    EXPECT_LE(md::render_cache_size(), 64u);
}

TEST(DiagramBridge, ClassAndErRelationEnds) {
    using K = quarn::mermaid::model::ClassRelKind;
    // The relation at an index belongs to the edge at the same index, so one of each is pushed.
    // The edge runs straight down from y 0 to y 100, which lets marker points be read off
    // directly.
    auto ends_of = [](K kind) {
        out::DiagramLayout l;
        l.edges.push_back({.points = {{0, 0}, {0, 100}}});
        l.class_relations.push_back({std::nullopt, std::nullopt, kind});
        return md::to_model(l).prims;
    };
    // Triangle at the end, filled and outlined, its base 17 back and 14 wide.
    const auto inherit = ends_of(K::Inheritance);
    // The kept vector matters: the references taken below point into it and would dangle if taken
    // from a temporary.
    ASSERT_EQ(inherit.size(), 3u);
    const auto& tri = std::get<md::PrimPolygon>(inherit[1]).points;
    EXPECT_EQ(tri, (std::vector<PointF>{{0, 100}, {-7, 83}, {7, 83}}));
    EXPECT_TRUE(std::get<md::PrimPolyline>(inherit[2]).closed);
    // Diamond at the start: tip, side 6 off the middle, the point 18 back.
    const auto comp = ends_of(K::Composition);
    ASSERT_EQ(comp.size(), 3u);
    const auto& diamond = std::get<md::PrimPolygon>(comp[1]);
    EXPECT_EQ(diamond.points, (std::vector<PointF>{{0, 0}, {6, 9}, {0, 18}, {-6, 9}}));
    // Composition and aggregation have their diamond at the same index and differ here in the
    // fill: ink for the solid one, the node's fill for the hollow one.
    EXPECT_EQ(diamond.fill, md::DiagramColor::role(md::DiagramColor::Ink));
    EXPECT_EQ(std::get<md::PrimPolygon>(ends_of(K::Aggregation)[1]).fill,
              md::DiagramColor::role(md::DiagramColor::NodeFill));
    EXPECT_EQ(ends_of(K::Association).size(), 2u);  // an arrowhead
    EXPECT_EQ(ends_of(K::Link).size(), 1u);

    // Crow's feet: one bar pair, bar and ring, foot and bar, foot and ring.
    const std::pair<std::uint8_t, std::size_t> cards[] = {{0, 2}, {1, 2}, {2, 4}, {3, 4}, {4, 2}};
    // The counts follow from the parts: a bar or a ring is one primitive and a foot is three, so
    // foot and bar make 4. The value 4 lies past the four described kinds and still yields two
    // primitives.
    for (const auto& [card, count] : cards) {
        std::vector<md::Prim> prims;
        md::push_er_decoration(prims, std::vector<PointF>{{0, 0}, {100, 0}}, card, true);
        // The cast makes the failure message print a number; a std::uint8_t would be streamed as a
        // character.
        EXPECT_EQ(prims.size(), count) << int(card);
    }
    std::vector<md::Prim> one;
    md::push_er_decoration(one, std::vector<PointF>{{0, 0}, {100, 0}}, 0, true);
    EXPECT_EQ(std::get<md::PrimPolyline>(one[0]).points, (std::vector<PointF>{{95, 6}, {95, -6}}));
}

TEST(DiagramBridge, ClassAndEntityBoxes) {
    const auto cls = md::diagram_for("classDiagram\nclass Duck{\n<<interface>>\n+swim()\n+int legs\n}");
    ASSERT_TRUE(cls);
    std::vector<std::string> texts;
    std::size_t rects = 0;
    for (const auto& prim : cls->model->prims) {
        if (const auto* t = std::get_if<md::PrimText>(&prim)) texts.push_back(t->lines.at(0));
        if (std::holds_alternative<md::PrimRect>(prim)) ++rects;
    }
    EXPECT_EQ(rects, 3u);  // outline, header band, squared band corners
    // Texts are compared in model order: the name precedes the stereotype, and fields precede
    // methods although the source declares swim() before legs.
    EXPECT_EQ(texts, (std::vector<std::string>{"Duck", "\u00ABinterface\u00BB", "+int legs", "+swim()"}));

    const auto er = md::diagram_for("erDiagram\nCAR {\nstring vin PK \"plate\"\nint seats\n}");
    ASSERT_TRUE(er);
    std::vector<std::pair<std::string, bool>> cells;
    for (const auto& prim : er->model->prims)
        if (const auto* t = std::get_if<md::PrimText>(&prim))
            cells.emplace_back(t->lines.at(0), t->bold != 0);
    // A row gives its type, name, key and comment, with the key in bold and the quotes removed.
    // The second row has neither key nor comment and adds no empty texts for them.
    const std::vector<std::pair<std::string, bool>> want = {
        {"CAR", true},    {"string", false}, {"vin", false},  {"PK", true},
        {"plate", false}, {"int", false},    {"seats", false}};
    EXPECT_EQ(cells, want);
}

namespace {

// A flowchart of `n` nodes, each linked to a few others.
std::string many_nodes(int n, const std::string& tag) {
    // The tag goes into a diagram comment, so it changes the cache key but not the picture.
    // Without a distinct tag a test could be answered from an entry another test left behind.
    std::string text = "graph TD\n%% " + tag + "\n";
    // The links form a chain, so n nodes have n - 1 edges: 20 nodes give 19, which the logging
    // test relies on.
    for (int i = 1; i < n; ++i)
        text += "n" + std::to_string(i - 1) + " --> n" + std::to_string(i) + "\n";
    return text;
}

}  // namespace

TEST(DiagramBridge, LookupsNeverLayOutOnTheCallingThread) {
    // A new diagram goes to the worker: Pending now, its picture once the worker has counted it in.
    const std::string text = many_nodes(300, "lookup");
    // The counter is read before the lookup that starts the work; read afterwards, it might
    // already include this result.
    const std::uint64_t before = md::diagram_results_ready();
    const auto first = md::lookup_diagram(text);
    EXPECT_EQ(first.status, md::DiagramStatus::Pending);
    EXPECT_FALSE(first.diagram);
    // One deadline covers both waits below, so a stuck worker ends in a failed check and not in a
    // test that hangs.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (md::lookup_diagram(text).status == md::DiagramStatus::Pending &&
           std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    const auto ready = md::lookup_diagram(text);
    ASSERT_EQ(ready.status, md::DiagramStatus::Ready);
    ASSERT_TRUE(ready.diagram && ready.diagram->model);
    EXPECT_GT(md::diagram_results_ready(), before);
    // Even the parse runs on the worker: a text that does not parse turns into code there. An empty
    // block is code at once.
    const std::string broken = "graph TD\nA B\n%% lookup";
    EXPECT_EQ(md::lookup_diagram(broken).status, md::DiagramStatus::Pending);
    while (md::lookup_diagram(broken).status == md::DiagramStatus::Pending &&
           std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_EQ(md::lookup_diagram(broken).status, md::DiagramStatus::NotADiagram);
    EXPECT_EQ(md::lookup_diagram(" \n ").status, md::DiagramStatus::NotADiagram);
}

TEST(DiagramBridge, ADiagramPastTheBudgetShowsItsSource) {
    // 5,000 nodes (about 80 KB): past the size budget, known at once without a parse or a layout.
    const std::string huge = many_nodes(5000, "huge");
    // This guards the test itself: if the limit were raised above this text, the checks below
    // would no longer be about size.
    ASSERT_GT(huge.size(), md::kDiagramSourceLimit);
    EXPECT_EQ(md::lookup_diagram(huge).status, md::DiagramStatus::TooLarge);
    EXPECT_FALSE(md::diagram_for(huge));
    // Inside a wait scope (a layout worker) a lookup lays out in place.
    const md::DiagramWaitScope scope;
    const auto here = md::lookup_diagram(many_nodes(40, "scope"));
    EXPECT_EQ(here.status, md::DiagramStatus::Ready);
    EXPECT_EQ(md::lookup_diagram(huge).status, md::DiagramStatus::TooLarge);
}

TEST(DiagramBridge, AtDebugLevelALayoutLogsTheTimeOfEachPhase) {
    std::ostringstream lines;
    // The default logger is global and the new sink writes into the local stream, so the old
    // logger has to be back before this function returns.
    const auto previous = spdlog::default_logger();
    auto logger =
        std::make_shared<spdlog::logger>("", std::make_shared<spdlog::sinks::ostream_sink_mt>(lines));
    spdlog::set_default_logger(logger);
    logger->set_level(spdlog::level::info);
    (void)md::diagram_for(many_nodes(20, "phases-quiet"));
    // Being non-fatal, this check lets the test run on to the line that restores the logger even
    // when it fails.
    EXPECT_EQ(lines.str(), "");
    // The second layout uses another tag, because a text already in the cache would be answered
    // without a layout and log nothing.
    logger->set_level(spdlog::level::debug);
    (void)md::diagram_for(many_nodes(20, "phases-debug"));
    spdlog::set_default_logger(previous);
    const std::string logged = lines.str();
    EXPECT_NE(logged.find("[diagram] laid out 20 nodes and 19 edges in "), std::string::npos) << logged;
    // The durations vary between runs, so the phase labels are checked without their times.
    for (const char* phase : {"node sizes ", "crossings ", "alignment ", "labels ", "size "})
        EXPECT_NE(logged.find(phase), std::string::npos) << phase << " in " << logged;
}
