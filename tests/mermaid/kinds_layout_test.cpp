// The layouts of the kinds other than flowcharts, on worked numbers with the fixed measurer (half the
// font size per character, lines 16 high) and the bridge's style.

#include <gtest/gtest.h>

#include <cmath>

#include "support.hpp"

namespace m = quarn::mermaid;
using m::output::DiagramLayout;
using m::output::LaidNode;
using m::testing::lay;

namespace {

// Returns the first node with the id, or null when there is none. The pointer leads into the
// layout, so a result taken from a temporary layout may be used only within the same expression.
const LaidNode* node(const DiagramLayout& l, std::string_view id) {
    for (const auto& n : l.nodes)
        if (n.id == id) return &n;
    return nullptr;
}

// Picks the shapes of one type and keeps their order, so an index means the n-th of that type. The
// shapes are copied, which lets callers pass a temporary layout and keep the result.
template <typename T>
std::vector<T> shapes_of(const DiagramLayout& l) {
    std::vector<T> out;
    for (const auto& s : l.shapes)
        if (const auto* v = std::get_if<T>(&s)) out.push_back(*v);
    return out;
}

}  // namespace

TEST(SequenceLayout, BoxesLifelinesAndArrows) {
    const auto l = lay("sequenceDiagram\nparticipant A\nparticipant B\nparticipant C\nA->>B: Hi\n");
    const LaidNode* a = node(l, "A");
    const LaidNode* b = node(l, "B");
    ASSERT_TRUE(a && b);
    EXPECT_EQ(a->x, 24);
    EXPECT_EQ(a->w, 64);
    EXPECT_EQ(a->h, 40);
    EXPECT_EQ(b->x, 168);
    // Lifelines first, in reverse participant order, then the arrow.
    ASSERT_EQ(l.edges.size(), 4u);
    // Centres are 144 apart: 24 + 32 = 56 for A, 200 for B and 344 for C. Edge 0 at 344 is
    // therefore C's lifeline, which exists although no message touches C.
    EXPECT_EQ(l.edges[0].points[0].first, 344);
    EXPECT_EQ(l.edges[2].points[0].first, 56);
    EXPECT_EQ(l.edges[2].line, 1);
    const auto& arrow = l.edges[3];
    // The box height of 40, a gap of 28, one label line of 16 and 6 between label and arrow: 90.
    const float my = 40 + 28 + 16 + 6;
    EXPECT_EQ(arrow.points, (std::vector<m::output::Point>{{56, my}, {200, my}}));
    EXPECT_EQ(arrow.arrow_end, 1);
    // The bottom boxes start 12 + 20 below the running y after the message.
    EXPECT_FLOAT_EQ(node(l, "bottom-A")->y, my + 0.55f * 56 + 32);
    // With my = 90 the bottom box starts at 90 + 30.8 + 32 = 152.8, and the picture ends at 216.8
    // after the box and a margin of 24.
    EXPECT_FLOAT_EQ(l.height, node(l, "bottom-A")->y + 40 + 24);
}

TEST(SequenceLayout, SelfMessagesActivationsAndNotes) {
    const auto self = lay("sequenceDiagram\nA->>A: me\n");
    ASSERT_EQ(self.edges.size(), 2u);
    // The first edge is the single lifeline. The loop goes 44 to the right, then 33.6 down, and
    // its fourth point closes the way back.
    const auto& loop = self.edges[1].points;
    ASSERT_EQ(loop.size(), 4u);
    EXPECT_EQ(loop[1].first - loop[0].first, 44);
    EXPECT_FLOAT_EQ(loop[2].second - loop[1].second, 0.6f * 56);

    // The plus opens a bar on the receiver and the minus closes the one of the sender, so both
    // bars here belong to B.
    const auto act = lay("sequenceDiagram\nA->>+B: x\nB-->>-A: y\nA->>+B: open\n");
    const auto bars = shapes_of<m::output::ShapeRect>(act);
    ASSERT_EQ(bars.size(), 2u);
    // From one message to the next it is 30.8 plus 22, which is a label line of 16 and the 6 below
    // it: 90, then 142.8.
    const float my1 = 90, my2 = my1 + 0.55f * 56 + 22;
    // The bar is 10 wide and centred on B's lifeline at 200. It reaches 4 past both of its
    // messages, from 86 to 146.8.
    EXPECT_FLOAT_EQ(bars[0].x, 195);
    EXPECT_FLOAT_EQ(bars[0].y, my1 - 4);
    EXPECT_FLOAT_EQ(bars[0].h, my2 + 4 - (my1 - 4));
    EXPECT_EQ(bars[0].w, 10);
    // Never closed: ends 12 below the running y after the last message.
    const float my3 = my2 + 0.55f * 56 + 22;
    EXPECT_FLOAT_EQ(bars[1].y + bars[1].h, my3 + 0.55f * 56 + 12);

    const auto notes = lay("sequenceDiagram\nA->>B: x\nNote over A,B: t\nNote left of A: t\n");
    const LaidNode* over = node(notes, "note-1-0");
    const LaidNode* left = node(notes, "note-1-1");
    ASSERT_TRUE(over && left);
    // One character at size 14.4 is 7.2 wide, plus 28 of padding. The 35.2 are then centred
    // between the lifelines at 56 and 200, which puts x at 110.4.
    EXPECT_FLOAT_EQ(over->w, 7.2f + 28);
    EXPECT_FLOAT_EQ(over->x, (56 + 200 - over->w) / 2);  // centred, not stretched
    EXPECT_LT(left->x, 0);                               // the picture is not shifted
    EXPECT_EQ(over->style.fill, "#fff3bf");
}

TEST(SequenceLayout, FramesSpanEveryLifeline) {
    const auto l = lay("sequenceDiagram\nalt two\nA->>B: x\nend\nloop\nend\n");
    ASSERT_EQ(l.subgraphs.size(), 2u);
    const auto& alt = l.subgraphs[0];
    EXPECT_EQ(alt.lines, (m::model::Lines{"alt", "two"}));
    // The frame opens where the sweep stands (40 + 56 / 2) with a title band of two lines (2 x 20 + 8)
    // above its first message, whose line moves down by that band (to 68 + 48 + 16 + 6).
    EXPECT_EQ(alt.y, 68);
    // The frame goes 14 past the first and the last lifeline, from 42 to 214.
    EXPECT_EQ(alt.x, 56 - 14);
    EXPECT_EQ(alt.w, 200 + 14 - alt.x);
    // Edges 0 and 1 are the lifelines, so 2 is the message. Without a frame it would run at 90.
    EXPECT_EQ(l.edges.at(2).points.front().second, 138);
    // The title starts 8 in from the frame's edge: centred on half its widest line ("alt", 24) from there.
    EXPECT_EQ(alt.label_x, alt.x + 8 + 12);
    // The band of 48 holds 40 of text, so the title begins 4 below the frame's top and its middle
    // is 20 further down, at 92.
    EXPECT_EQ(alt.label_y, 68 + 4 + 20);
    const auto& after = l.subgraphs[1];  // opened after the last message
    // With no message to follow, the frame starts under the participant boxes and runs to the
    // sweep's last y, 168.8.
    EXPECT_EQ(after.y, 40);
    EXPECT_FLOAT_EQ(after.h, 138 + 0.55f * 56 - 40);
    EXPECT_EQ(after.lines, (m::model::Lines{"loop"}));
}

TEST(ChartLayouts, PieWedgesAndLegend) {
    const auto l = lay("pie\nA : 30\nB : 70\n");
    const auto wedges = shapes_of<m::output::ShapeWedge>(l);
    ASSERT_EQ(wedges.size(), 2u);
    EXPECT_FLOAT_EQ(wedges[0].start, -90);
    // 30 of 100 is 108 degrees, and -90 + 108 = 18.
    EXPECT_FLOAT_EQ(wedges[0].end, 18);
    EXPECT_FLOAT_EQ(wedges[1].end, 270);
    EXPECT_EQ(node(l, "legend-0")->lines, (m::model::Lines{"A (30)"}));
    EXPECT_EQ(node(l, "legend-1")->lines, (m::model::Lines{"B (70)"}));

    // A total below 1 is not scaled up to the full circle: 0.5 fills half of it.
    const auto half = shapes_of<m::output::ShapeWedge>(lay("pie\nA : 0.5\n"));
    EXPECT_FLOAT_EQ(half[0].end - half[0].start, 180);
    // A negative value counts as nothing, so its wedge ends where it starts. The slice keeps its
    // label and its legend line, and the numbering of the others does not change.
    const auto neg = lay("pie\nA : -4\nB : 2\n");
    EXPECT_EQ(shapes_of<m::output::ShapeWedge>(neg)[0].end, -90);
    EXPECT_TRUE(node(neg, "slice-0") && node(neg, "legend-0"));
    // Halfway values round to even in the legend.
    EXPECT_EQ(node(lay("pie\nA : 2.5\n"), "legend-0")->lines, (m::model::Lines{"A (2)"}));
}

TEST(ChartLayouts, GanttBarsAndSections) {
    const auto two = shapes_of<m::output::ShapeRect>(lay("gantt\nT : 2d\n"));
    // The one task spans the whole range of time and so fills the plot, 420 wide from 170.
    EXPECT_EQ(two[0].x, 170);
    EXPECT_EQ(two[0].w, 420);
    EXPECT_EQ(two[0].fill, "#6FB1E0");
    // A task without duration still gets a bar, 3 wide, so that it stays visible.
    EXPECT_EQ(shapes_of<m::output::ShapeRect>(lay("gantt\nA : 2d\nT : 0d\n"))[1].w, 3);

    // Section titles follow runs of tasks, not names: going back to A opens a third run with a
    // title of its own.
    const auto runs =
        lay("gantt\nsection A\nt1 : 1d\nt2 : 1d\nsection B\nt3 : 1d\nsection A\nt4 : crit, 1d\n");
    EXPECT_EQ(node(runs, "section-0")->lines, (m::model::Lines{"A"}));
    EXPECT_EQ(node(runs, "section-1")->lines, (m::model::Lines{"B"}));
    EXPECT_EQ(node(runs, "section-2")->lines, (m::model::Lines{"A"}));
    // Bars come in task order, so index 3 is t4, whose crit tag gives the colour.
    EXPECT_EQ(shapes_of<m::output::ShapeRect>(runs)[3].fill, "#E74C3C");
    const auto plain = lay("gantt\nt1 : 1d\nt2 : 1d\n");
    EXPECT_FALSE(node(plain, "section-0"));
    EXPECT_EQ(shapes_of<m::output::ShapeLine>(plain).size(), 1u);  // only the vertical line
}

TEST(ChartLayouts, JourneyAndTimeline) {
    const auto j = lay("journey\nsection S\nLow : 0\nHigh : 7 : Me, You\n");
    const auto bars = shapes_of<m::output::ShapeRect>(j);
    ASSERT_EQ(bars.size(), 2u);
    // A score of 0 still makes a bar, of no width, so bars and tasks keep the same indexes.
    EXPECT_EQ(bars[0].w, 0);
    EXPECT_EQ(bars[1].w, 170);
    // One circle for each person named, both on High; Low names nobody.
    EXPECT_EQ(shapes_of<m::output::ShapeCircle>(j).size(), 2u);
    const auto bare = lay("journey\ntitle T\nA : 3\nB : 4\n");
    ASSERT_EQ(bare.nodes.size(), 1u);  // no section: only the title
    EXPECT_EQ(bare.width, 488);

    const auto t = lay("timeline\n2020 : a : b\n2021\n2022 : c\n");
    const LaidNode* p0 = node(t, "period-0");
    // The number in the id jumps from 0 to 3 because the two events of 2020 lie between.
    const LaidNode* p1 = node(t, "period-3");
    ASSERT_TRUE(p0 && p1);
    EXPECT_FLOAT_EQ(p1->cy - p0->cy, 56 + 3 * 16);
}

TEST(MiscLayouts, MindmapRowsAndShift) {
    const auto one = lay("mindmap\nx\n");
    // 240 is the least width here, and a lone root sits in its middle.
    EXPECT_EQ(one.width, 240);
    EXPECT_EQ(one.nodes[0].cx, 120);

    const auto tree = lay("mindmap\n  root\n    a\n    b\n");
    EXPECT_FLOAT_EQ(tree.nodes[0].cx, tree.width / 2);
    ASSERT_EQ(tree.edges.size(), 2u);
    for (const auto& e : tree.edges)
        EXPECT_EQ(e.points[0], (m::output::Point{tree.nodes[0].cx, tree.nodes[0].cy}));

    // Children link to the node their indentation nests them under, not to one their position picks.
    const auto rows = lay("mindmap\na\n  a1\nb\n  c\n  d\n  e\n");
    ASSERT_EQ(rows.edges.size(), 4u);
    // The ids give the depth and then the place within that row. The map has two roots; sharing
    // four children evenly would give a two of them, while nesting gives it one and b three.
    const float pa = node(rows, "mind-0-0")->cx, pb = node(rows, "mind-0-1")->cx;
    const float parents[] = {pa, pb, pb, pb};
    for (std::size_t i = 0; i < 4; ++i)
        EXPECT_EQ(rows.edges[i].points[0].first, parents[i]) << i;
}

TEST(MiscLayouts, GitGraphLanes) {
    const auto plain = lay("gitGraph\ncommit\nbranch dev\ncommit\n");
    const auto circles = shapes_of<m::output::ShapeCircle>(plain);
    ASSERT_EQ(circles.size(), 2u);
    EXPECT_EQ(circles[0].cy, 30);
    // Naming a branch does not switch to it: the second commit stays on the main lane at 30,
    // though dev gets its lane label.
    EXPECT_EQ(circles[1].cy, 30);
    EXPECT_TRUE(node(plain, "lane-dev"));

    // Commits are 62 apart and lanes 56, so the three lie at (60, 30), (122, 86) and (184, 30).
    const auto merged = lay("gitGraph\ncommit\nbranch dev\ncheckout dev\ncommit\ncheckout main\nmerge dev\n");
    ASSERT_EQ(merged.edges.size(), 2u);
    using P = std::vector<m::output::Point>;
    // A line runs along its parent's lane first and turns at the child's x. The merge is joined to
    // the tip of dev alone, which is why three commits make two edges.
    EXPECT_EQ(merged.edges[0].points, (P{{60, 30}, {122, 30}, {122, 86}}));
    EXPECT_EQ(merged.edges[1].points, (P{{122, 86}, {184, 86}, {184, 30}}));
    EXPECT_EQ(merged.height, 2 * 56 + 50);

    // The cherry-pick takes up a column but does not become a parent, so the next commit is at 60
    // + 2 x 62 = 184 and links back to 60. Checking out an unknown branch leaves the current one
    // in place.
    const auto pick = lay("gitGraph\ncommit\ncherry-pick x\ncheckout nowhere\ncommit\n");
    ASSERT_EQ(pick.edges.size(), 1u);
    EXPECT_EQ(pick.edges[0].points, (P{{60, 30}, {184, 30}}));
}

TEST(ChartLayouts, QuadrantAndXyChart) {
    const auto q = lay("quadrantChart\nquadrant-3 Only\nP: [0.5, 0.5]\n");
    const auto lines = shapes_of<m::output::ShapeLine>(q);
    // The first line is the horizontal middle and the second the vertical one. They cross at 230,
    // where the point at 0.5, 0.5 must fall as well.
    EXPECT_EQ(lines[0].points[0].second, 230);
    EXPECT_EQ(lines[1].points[0].first, 230);
    const auto dot = shapes_of<m::output::ShapeCircle>(q)[0];
    EXPECT_EQ(dot.cx, 230);
    EXPECT_EQ(dot.cy, 230);
    EXPECT_EQ(q.height, 460 + 24);
    // Node ids count quadrants from 0, so quadrant-3 is q2, lower left: 90 left of and 90 below
    // the middle. A quadrant without text gets no node.
    ASSERT_TRUE(node(q, "q2"));
    EXPECT_EQ(node(q, "q2")->cx, 140);
    EXPECT_EQ(node(q, "q2")->cy, 320);
    EXPECT_FALSE(node(q, "q0"));

    const auto x = lay("xychart\nx-axis [a, b]\nbar [10, 20]\n");
    const auto bars = shapes_of<m::output::ShapeRect>(x);
    ASSERT_EQ(bars.size(), 2u);
    // Two names split the 420 of the plot, which starts at 60, into bands of 210 with centres at
    // 165 and 375. x + 21 is the centre of a bar 42 wide.
    EXPECT_EQ(bars[0].w, 42);
    EXPECT_EQ(bars[0].x + 21, 165);
    EXPECT_EQ(bars[1].x + 21, 375);
    // The scale starts at 0 and its top is 20 on a plot 220 high, so 10 gets half of it.
    EXPECT_EQ(bars[0].h, 110);
    EXPECT_EQ(bars[1].h, 220);
    EXPECT_TRUE(node(x, "yt-20") && node(x, "yt-10") && node(x, "yt-0"));

    const auto neg = lay("xychart\nline [-20, -5]\n");
    // The id is "yt-" followed by the value, so negative ticks have two dashes.
    EXPECT_TRUE(node(neg, "yt--20") && node(neg, "yt--5"));

    const auto offsets = shapes_of<m::output::ShapeRect>(lay("xychart\nline [1, 2]\nbar [1]\nbar [1]\n"));
    ASSERT_EQ(offsets.size(), 2u);
    // 270 is the middle of the plot, 60 + 420 / 2. The two bar series stand 46 apart, a bar's
    // width plus 4, so they do not overlap.
    EXPECT_FLOAT_EQ(offsets[0].x + 21 - 270, 23);
    EXPECT_FLOAT_EQ(offsets[1].x + 21 - 270, 69);

    const auto five = lay("xychart\nx-axis [a, b, c]\nbar [1, 2, 3, 4, 5]\nline [1, 2, 3, 4, 5]\n");
    // Bars beyond the three named categories are dropped, while the line keeps all five points.
    EXPECT_EQ(shapes_of<m::output::ShapeRect>(five).size(), 3u);
    EXPECT_EQ(shapes_of<m::output::ShapePolyline>(five).at(0).points.size(), 5u);
    // A y title lowers the plot by 4; an x title changes nothing.
    EXPECT_EQ(shapes_of<m::output::ShapeLine>(lay("xychart\ny-axis \"Y\"\nbar [1]\n"))[0].points[0].second,
              16);
    EXPECT_EQ(
        shapes_of<m::output::ShapeLine>(lay("xychart\nx-axis \"X\" [a]\nbar [1]\n"))[0].points[0].second, 12);
}

TEST(ClassLayout, CompartmentsRowsAndLoops) {
    const auto l = lay("classDiagram\nclass Empty\nclass Shape{\n+area()\n-int sides\n}\n");
    ASSERT_EQ(l.classes.size(), 2u);
    EXPECT_EQ(l.nodes[0].w, 140);
    EXPECT_EQ(l.classes[0].attributes_h, 12);
    // Both compartments keep a height of 12 when empty, below a header of 36.
    EXPECT_FLOAT_EQ(l.nodes[0].h, 36 + 12 + 12);
    // The parentheses decide what is a method, not the place in the source, where the method comes
    // first here.
    EXPECT_EQ(l.classes[1].methods, (m::model::Lines{"+area()"}));
    EXPECT_EQ(l.classes[1].attributes, (m::model::Lines{"-int sides"}));

    // Relations within one row loop below it, each next one 12 deeper.
    const auto pair = lay("classDiagram\nA -- A\nA -- A\n");
    ASSERT_EQ(pair.edges.size(), 2u);
    const float bottom = pair.nodes[0].y + pair.nodes[0].h;
    // A cubic through two control points at the loop's depth reaches 3/4 of it at t = 1/2.
    EXPECT_FLOAT_EQ(pair.edges[0].points[16].second, bottom + 0.75f * 28);
    EXPECT_FLOAT_EQ(pair.edges[1].points[16].second, bottom + 0.75f * 40);
    // 33 points make 32 steps, so index 16 is the middle of the curve. With depths of 28 and 40 it
    // lies 21 and 30 below the box.
    EXPECT_EQ(pair.edges[0].points.size(), 33u);
    EXPECT_EQ(pair.class_relations.size(), 2u);

    const auto lr = lay("classDiagram\ndirection LR\nA --> B\n");
    const auto tb = lay("classDiagram\nA --> B\n");
    EXPECT_LT(tb.nodes[0].y, tb.nodes[1].y);
    EXPECT_FLOAT_EQ(lr.nodes[1].x - (lr.nodes[0].x + lr.nodes[0].w), 72);
}

TEST(ErLayout, TablesAndPorts) {
    const auto one = lay("erDiagram\nA {\n}\n");
    ASSERT_EQ(one.er_entities.size(), 1u);
    EXPECT_EQ(one.nodes[0].w, 180);
    // An entity without attributes is its header alone.
    EXPECT_EQ(one.nodes[0].h, 36);

    const auto ports = lay("erDiagram\nA ||--o{ B : x\nA ||--o{ C : y\nA ||--o{ D : z\n");
    ASSERT_EQ(ports.edges.size(), 3u);
    std::vector<float> starts;
    for (const auto& e : ports.edges)
        starts.push_back(e.points.front().first);
    // Sorted because which relation gets which port does not matter here, only that the three
    // leave A at separate points 28 apart.
    std::sort(starts.begin(), starts.end());
    EXPECT_FLOAT_EQ(starts[1] - starts[0], 28);
    EXPECT_FLOAT_EQ(starts[2] - starts[1], 28);
    ASSERT_EQ(ports.er_relation_ends.size(), 3u);
    EXPECT_EQ(ports.er_relation_ends[0].to_card, 3);
}

TEST(StateLayout, PseudoStatesAndComposites) {
    const auto l = lay("stateDiagram-v2\n[*] --> A\nA --> [*]\n");
    // The start and the end are two nodes although both are written [*], so the order is start, A,
    // end.
    ASSERT_EQ(l.nodes.size(), 3u);
    EXPECT_EQ(l.nodes[0].lines, (m::model::Lines{"\u25CF"}));
    EXPECT_EQ(l.nodes[0].shape, static_cast<std::uint8_t>(m::model::NodeShape::Circle));
    EXPECT_EQ(l.nodes[2].shape, static_cast<std::uint8_t>(m::model::NodeShape::Circle));
    EXPECT_EQ(l.nodes[1].shape, static_cast<std::uint8_t>(m::model::NodeShape::Rounded));

    const auto c =
        lay("stateDiagram-v2\n[*] --> Moving\nstate Moving {\nSlow --> Fast\n}\nMoving --> Done\n");
    ASSERT_EQ(c.subgraphs.size(), 1u);
    EXPECT_EQ(c.subgraphs[0].lines, (m::model::Lines{"Moving"}));
    // The composite is a frame and also keeps a node under its own id.
    EXPECT_TRUE(node(c, "Moving"));
}

TEST(KindLayouts, SameInputSameOutputAndNoClassListsOutsideTheirKinds) {
    for (const char* text :
         {"pie\nA : 1\nB : 2", "gantt\nT : 2d\nU : 1d", "sequenceDiagram\nA->>B: x\nB-->>A: y",
          "journey\nsection S\nA : 3", "gitGraph\ncommit", "mindmap\nroot\n  a"}) {
        const auto a = lay(text), b = lay(text);
        EXPECT_EQ(a.nodes.size(), b.nodes.size()) << text;
        EXPECT_EQ(a.shapes, b.shapes) << text;
        EXPECT_EQ(a.width, b.width) << text;
        // None of these kinds may fill the lists for class and ER diagrams.
        EXPECT_TRUE(a.classes.empty() && a.class_relations.empty() && a.er_entities.empty() &&
                    a.er_relation_ends.empty())
            << text;
    }
}

namespace quarn::mermaid::testing {
namespace {

// The painter centres a label's text on its point and fits it into its box less 16 a side: a label's
// text stays in its box, inside the picture, and clear of every other label, bar and frame title.
void expect_labels_apart(const std::string& name, const std::string& text) {
    const FixedMeasurer measurer;
    const DiagramLayout l = lay(text);
    std::vector<layout::LabelBox> texts;
    for (const auto& n : l.nodes) {
        if (n.shape != static_cast<std::uint8_t>(model::NodeShape::TextOnly)) continue;
        const auto box = layout::label_text_box(n, 16, measurer);
        EXPECT_LE(n.x + layout::kLabelMargin, box.x + 0.01f) << name << " " << n.id;
        EXPECT_GE(n.x + n.w - layout::kLabelMargin, box.x + box.w - 0.01f) << name << " " << n.id;
        EXPECT_GE(box.x, 0) << name << " " << n.id;
        EXPECT_LE(box.x + box.w, l.width + 0.01f) << name << " " << n.id;
        // A box is compared with those collected before it and added afterwards, so each pair is
        // tested once and no label meets itself.
        for (std::size_t k = 0; k < texts.size(); ++k)
            EXPECT_FALSE(texts[k].overlaps(box)) << name << " " << n.id << " overlaps label " << k;
        for (const auto& shape : l.shapes)
            if (const auto* bar = std::get_if<output::ShapeRect>(&shape); bar && bar->h > 12)
                EXPECT_FALSE(box.overlaps({bar->x, bar->y, bar->w, bar->h})) << name << " " << n.id;
        texts.push_back(box);
    }
    for (const auto& s : l.subgraphs) {
        float widest = 0;
        for (const auto& line : s.lines)
            widest = std::max(widest, measurer.measure_line(line, 16).first);
        const float th = layout::kLabelLineHeight * static_cast<float>(s.lines.size());
        // label_x and label_y are the middle of the title, so the corner is half its size back.
        // For the frame titled "alt", "two" in the test above this gives 62 - 12 = 50 and 92 - 20
        // = 72.
        const layout::LabelBox title{s.label_x - widest / 2, s.label_y - th / 2, widest, th};
        EXPECT_GE(title.x, s.x) << name;
        EXPECT_GE(title.y, s.y) << name;
        EXPECT_LE(title.y + title.h, s.y + s.h) << name;
        for (const auto& e : l.edges)
            if (e.label && e.label_pos) {
                float w = 0;
                for (const auto& line : *e.label)
                    w = std::max(w, measurer.measure_line(line, 14.4f).first);
                const float h = 18 * static_cast<float>(e.label->size());
                EXPECT_FALSE(title.overlaps({e.label_pos->first - w / 2, e.label_pos->second - h / 2, w, h}))
                    << name << " frame title " << s.lines.front() << " over a message label";
            }
    }
}

TEST(KindLayouts, LabelsStayInTheirBoxesAndApart) {
    for (const auto& [name, text] : read_corpus("kinds"))
        if (name == "pie.mmd" || name == "gantt.mmd" || name == "gitgraph.mmd" || name == "sequence.mmd")
            expect_labels_apart(name, text);
    // Each case crowds its labels in its own way. In the first, Rats takes about 13 of the 360
    // degrees and Fish none, so three slice labels compete for nearly the same spot.
    const std::pair<const char*, const char*> cases[] = {
        {"pie slices of nothing beside a small one", "pie\n\"Rats\" : 15\n\"Fish\" : 0\n\"Dogs\" : 386\n"},
        {"pie legend wider than the picture",
         "pie title A rather long title for a small pie chart\n\"A legend entry long enough to pass the edge\" : 3\n"},
        {"gantt long task names under sections",
         "gantt\nsection Design\nA rather long task name : 2d\nReview : 1d\nsection Build\nCode : 3d\n"},
        {"git lanes with long names and labels",
         "gitGraph\ncommit id: \"initial-commit\"\nbranch feature-long-name\ncheckout feature-long-name\n"
         "commit id: \"another long id\"\ncommit tag: \"v1.0.0-beta\"\ncheckout main\nmerge feature-long-name\n"},
        {"nested frames opening at one message",
         "sequenceDiagram\nloop every page\nalt found\nA->>B: a message label\nend\nend\nB-->>A: ok\n"},
    };
    for (const auto& [name, text] : cases)
        expect_labels_apart(name, text);
}

}  // namespace
}  // namespace quarn::mermaid::testing
