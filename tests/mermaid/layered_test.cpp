// The layered engine: ranks, ordering and coordinates on the pass itself, and the worked numbers of
// node sizes, clusters, ports, routes, merge points, hops, corners and the direction transforms.

#include <gtest/gtest.h>

#include <cmath>

#include "mermaid/layout/layered/engine.hpp"
#include "mermaid/layout/orientation.hpp"
#include "support.hpp"

namespace m = quarn::mermaid;
namespace ly = quarn::mermaid::layout::layered;
using m::output::DiagramLayout;
using m::output::LaidNode;
using m::testing::lay;

namespace {

// Sends hand-made graphs and small charts through the layered layout and compares the results with
// numbers that can be worked out on paper. The tests enter at different depths: pass() gives bare
// members and edges to the coordinate pass, helpers such as count_crossings, add_hops,
// round_corners and the mirror and transpose transforms are called directly, and lay() takes chart
// text through the parser and the whole engine. Its fixed measurer makes a character 8 wide at
// font size 16, so exact float comparisons are possible. The last two tests call the layout
// function itself to check its stop predicate and its record of phase times against a plain run.
const LaidNode& node(const DiagramLayout& l, const std::string& id) {
    // The result refers into the caller's layout, which must be a named object that outlives the
    // reference. A reference kept from a temporary layout would dangle at the end of the
    // statement.
    for (const auto& n : l.nodes)
        if (n.id == id) return n;
    // Static, because the returned reference must stay valid after the call. ADD_FAILURE does not
    // stop the test, so checks after an unknown id go on with this default node.
    static const LaidNode none;
    ADD_FAILURE() << "no node " << id;
    return none;
}

// Builds the pass input without text, parser or measurer. Members are known by their index, each
// is 40 wide and 20 high, and none has a cluster key, so expected distances are 40 or 20 plus a
// gap. An edge starts with its two member indices, followed by its length.
ly::PassResult pass(std::size_t members, std::vector<ly::MemberEdge> edges,
                    std::vector<std::optional<std::size_t>> enclosures = {}) {
    ly::PassInput in;
    in.sizes.assign(members, {40.0f, 20.0f});
    in.edges = std::move(edges);
    in.keys.assign(members, ly::kNoClusterKey);
    // An omitted list becomes one empty optional per member, so that nobody is enclosed. A list
    // that is given goes through unchanged and needs one entry per member.
    in.enclosures = enclosures.empty() ? std::vector<std::optional<std::size_t>>(members) : enclosures;
    return ly::lay_positions(in, m::layout::LayoutStyle{});
}

}  // namespace

TEST(MermaidLayered, RanksFollowLengthsInsideGroupsOnly) {
    struct Case {
        std::int32_t length;
        bool one_group;
        std::size_t gaps;  // layer gaps between A and B
    };
    for (const Case k :
         {Case{2, true, 2}, Case{3, true, 3}, Case{1, true, 1}, Case{0, true, 1}, Case{2, false, 1}}) {
        // A shared enclosure puts both members in one group. There length 2 gives 2 gaps, and
        // length 0 still gives 1, since the ends of an edge need different layers. Without the
        // enclosure length 2 counts as 1.
        const std::optional<std::size_t> s = k.one_group ? std::optional<std::size_t>(0) : std::nullopt;
        const auto r = pass(2, {{0, 1, k.length, 0}}, {s, s});
        EXPECT_EQ(r.channels.size(), k.gaps) << k.length << " " << k.one_group;
        EXPECT_LT(r.positions[0].second, r.positions[1].second);
    }
}

TEST(MermaidLayered, ChainSharesOneCentreLineAndCyclesAreBroken) {
    const auto chain = pass(3, {{0, 1, 1, 0}, {1, 2, 1, 1}});
    EXPECT_EQ(chain.channels, (std::vector<float>{48, 124}));  // 20 + 56/2, then 76 further
    // The members are equally wide, so equal x values mean a shared centre line.
    EXPECT_EQ(chain.positions[0].first, chain.positions[1].first);
    EXPECT_EQ(chain.positions[1].first, chain.positions[2].first);

    // The two edges contradict each other, so one cannot count for the ranks. The expected values
    // show that the first one wins: member 0 stays at the top and member 1 follows at 20 + 56 =
    // 76.
    const auto cycle = pass(2, {{0, 1, 1, 0}, {1, 0, 1, 1}});
    EXPECT_EQ(cycle.positions[0].second, 0);
    EXPECT_EQ(cycle.positions[1].second, 76);
    const DiagramLayout l = lay("graph TD\nA --> B\nB --> A");
    EXPECT_EQ(l.edges.size(), 2u);  // both edges keep their lines
}

TEST(MermaidLayered, SeparationsAndGaps) {
    // No edges: one layer in member order. Plain neighbours 80 apart, same enclosure 40.
    const auto plain = pass(3, {});
    EXPECT_EQ(plain.positions[1].first - plain.positions[0].first, 40 + 80);
    const auto same = pass(2, {}, {0, 0});
    EXPECT_EQ(same.positions[1].first - same.positions[0].first, 40 + 40);
    // A gap between layers of different enclosures is 56 + 28 + 24.
    const auto boundary = pass(2, {{0, 1, 1, 0}}, {0, std::nullopt});
    // The first member starts at 0 and is 20 high, so taking 20 from the second one's y leaves the
    // bare gap.
    EXPECT_EQ(boundary.positions[1].second - 20, 108);
    // One flag per gap between layers, so two layers give a single entry.
    EXPECT_EQ(boundary.boundaries, std::vector<bool>{true});
}

// `layers` holds the nodes of each layer from left to right and `down[n]` the targets of node n.
// Two edges cross when their sources and targets are in opposite order; a shared end is no
// crossing. In the first case 0 goes to 3 and 1 to 2, which is one crossing. In the fourth, four
// edges join two pairs, and just 0 to 3 and 1 to 2 cross.
TEST(MermaidLayered, CrossingCount) {
    struct Case {
        std::vector<std::vector<std::size_t>> layers;
        std::vector<std::vector<std::size_t>> down;
        std::uint64_t crossings;
    };
    const Case cases[] = {
        {{{0, 1}, {2, 3}}, {{3}, {2}, {}, {}}, 1},
        {{{0, 1}, {2, 3}}, {{2}, {3}, {}, {}}, 0},
        {{{0, 1, 2}, {3, 4, 5}}, {{5}, {4}, {3}, {}, {}, {}}, 3},
        {{{0, 1}, {2, 3}}, {{2, 3}, {2, 3}, {}, {}}, 1},
        {{{0}, {1}, {2, 3}}, {{1}, {2, 3}, {}, {}}, 0},
    };
    for (const auto& k : cases)
        EXPECT_EQ(ly::count_crossings(k.layers, k.down), k.crossings);
}

TEST(MermaidLayered, NodeSizes) {
    const DiagramLayout l = lay("graph TD\nA[one<br>two<br>three]\nB((o))\nC{diamond}\nD");
    // The engine's minimum line height of 20 beats the measured 16, so three lines and 16 of
    // padding make 76.
    EXPECT_EQ(node(l, "A").h, 3 * 20 + 16);
    EXPECT_EQ(node(l, "B").w, node(l, "B").h);
    // Seven characters make 56, with padding 88, and the diamond's factor brings that to about
    // 127.6. The factor has to be a float literal: a double product would differ slightly and fail
    // the exact comparison.
    EXPECT_EQ(node(l, "C").w, (7 * 8 + 32) * 1.45f);
    EXPECT_EQ(node(l, "D").w, 8 + 32);
    EXPECT_EQ(node(l, "D").h, 36);
}

TEST(MermaidLayered, ExtractedClusters) {
    // A subgraph no edge crosses takes the perpendicular of its chart: a left of b.
    const DiagramLayout joined = lay("graph TD\nsubgraph S\na --> b\nend");
    EXPECT_LT(node(joined, "a").x + node(joined, "a").w, node(joined, "b").x);
    EXPECT_EQ(node(joined, "a").y, node(joined, "b").y);
    // Without inner edges the members form a column, with BT of their own a row.
    const DiagramLayout column = lay("graph TD\nsubgraph S\na\nb\nend");
    EXPECT_EQ(node(column, "a").x, node(column, "b").x);
    EXPECT_LT(node(column, "a").y, node(column, "b").y);
    const DiagramLayout row = lay("graph TD\nsubgraph S\ndirection BT\na\nb\nend");
    EXPECT_EQ(node(row, "a").y, node(row, "b").y);
    // Wide labels in a sideways cluster do not overlap.
    const DiagramLayout wide =
        lay("graph TD\nsubgraph S\na[a very long label here] --> b[another long label]\nend");
    EXPECT_LT(node(wide, "a").x + node(wide, "a").w, node(wide, "b").x);
    // A frame holds its members with padding and a title band.
    ASSERT_EQ(joined.subgraphs.size(), 1u);
    // The members start 14 right of the frame's left side and 24 + 7 = 31 below its top. The title
    // sits at 0.6 of the 24 high band, 14.4 down.
    EXPECT_EQ(joined.subgraphs[0].x + 14, node(joined, "a").x);
    EXPECT_EQ(joined.subgraphs[0].y + 24 + 7, node(joined, "a").y);
    EXPECT_EQ(joined.subgraphs[0].label_y, joined.subgraphs[0].y + 0.6f * 24);
    // An edge from outside keeps the subgraph in the layered pass: a stays above b.
    const DiagramLayout entered = lay("graph TD\nX --> a\nsubgraph S\na --> b\nend");
    EXPECT_LT(node(entered, "a").y, node(entered, "b").y);
}

TEST(MermaidLayered, EdgesToSubgraphs) {
    const DiagramLayout l = lay("graph TD\nsubgraph S\na\nb\nend\nsubgraph E\nend\nX --> S\nX --> E");
    ASSERT_EQ(l.edges.size(), 1u);  // the empty subgraph gets no line
    // Ranked through its first descendant, the edge ends on the subgraph's frame.
    EXPECT_EQ(l.edges[0].points.back().second, l.subgraphs[0].y);
}

TEST(MermaidLayered, PortsSpreadAlongASide) {
    const DiagramLayout two = lay("graph TD\nA --> B\nA --> C");
    const float cx = node(two, "A").cx;
    // Ports on one side are 10 apart and centred as a set: two land at -5 and +5, three at -10, 0
    // and 10.
    EXPECT_EQ(two.edges[0].points.front().first, cx - 5);
    EXPECT_EQ(two.edges[1].points.front().first, cx + 5);
    const DiagramLayout three = lay("graph TD\nA[a wide node label] --> B\nA --> C\nA --> D");
    std::vector<float> xs;
    for (const auto& e : three.edges)
        xs.push_back(e.points.front().first - node(three, "A").cx);
    // Sorted, so that the check fixes the set of offsets and not which edge gets which port.
    std::sort(xs.begin(), xs.end());
    EXPECT_EQ(xs, (std::vector<float>{-10, 0, 10}));
}

TEST(MermaidLayered, SelfLoopAndUpwardEdges) {
    const DiagramLayout loop = lay("graph TD\nA -->|again| A");
    ASSERT_EQ(loop.edges.size(), 1u);
    // A self-loop keeps its entry in the edge list, reduced to two identical points, so reading
    // the front and back of its line still works.
    ASSERT_EQ(loop.edges[0].points.size(), 2u);
    EXPECT_EQ(loop.edges[0].points[0], loop.edges[0].points[1]);

    // Upward edges curve around the right of the nodes between their ends, 36 + 8 x (index mod 3) out;
    // their labels find no straight run and stay 10 beyond the curve's control line.
    const DiagramLayout up = lay("graph TD\nA --> B\nB --> C\nC -->|u| A\nC -->|v| B\nB -->|w| A");
    // One-letter labels make the nodes equally wide, so A's right side serves for the whole
    // column. Edge 2 lies 36 + 8 x 2 = 52 out, edge 3 is back at 36 because 3 mod 3 is 0, and edge
    // 4 lies 44 out.
    const float right = node(up, "A").x + node(up, "A").w;
    EXPECT_EQ(up.edges[2].label_pos->first, right + 52 + 10);
    EXPECT_EQ(up.edges[3].label_pos->first, right + 36 + 10);
    EXPECT_EQ(up.edges[4].label_pos->first, right + 44 + 10);
}

TEST(MermaidLayered, MergePoint) {
    const DiagramLayout l = lay("graph TD\nA --> C\nB --> C");
    ASSERT_EQ(l.shapes.size(), 1u);
    // std::get throws if the shape is of another kind, so this line also checks that the merge
    // point is a dot.
    const auto& dot = std::get<m::output::ShapeDot>(l.shapes[0]);
    const LaidNode& c = node(l, "C");
    EXPECT_EQ(dot.cy, c.y - 26);
    EXPECT_EQ(dot.cx, c.cx);
    EXPECT_EQ(dot.r, 4);
    // The chart has two edges, but three are laid: both lines end at the dot and a stub leads on
    // to C. The chart's own edges keep indices 0 and 1 and the stub comes after them.
    ASSERT_EQ(l.edges.size(), 3u);
    EXPECT_EQ(l.edges[0].arrow_end, 0);
    EXPECT_EQ(l.edges[1].arrow_end, 0);
    EXPECT_EQ(l.edges[2].arrow_end, 1);  // the stub carries the arrow
    EXPECT_EQ(l.edges[2].points.back(), (m::output::Point{c.cx, c.y}));
}

TEST(MermaidLayered, HopsAndCorners) {
    using Line = std::vector<m::output::Point>;
    // A horizontal line crossed by two verticals at x 40 and 50. add_hops works in place, and it
    // is the horizontal line that gets the extra points.
    std::vector<Line> lines{{{0, 50}, {100, 50}}, {{40, 0}, {40, 100}}, {{50, 0}, {50, 100}}};
    ly::add_hops(lines);
    // The two ends stay and the hop adds 13 points; a hop for each crossing would have made 28.
    EXPECT_EQ(lines[0].size(), 2u + 1 + 12);  // one hop for two crossings 10 apart
    // y grows downwards, so the hop rises towards smaller values, to 44 at most. The small
    // tolerance absorbs rounding in the computed arc.
    for (const auto& p : lines[0])
        EXPECT_GE(p.second, 50 - 6.0f - 1e-4f);

    // The corner point at (0, 20) gives way to a curve that starts 6 before it and ends 6 after
    // it. Index 4 is therefore the last curve point and index 5 the untouched end.
    const Line corner = ly::round_corners({{0, 0}, {0, 20}, {20, 20}});
    EXPECT_EQ(corner.size(), 2u + 4);
    EXPECT_EQ(corner[1], (m::output::Point{0, 14}));
    EXPECT_EQ(corner[4], (m::output::Point{6, 20}));
    EXPECT_EQ(ly::round_corners({{0, 0}, {0, 3}, {3, 3}}).size(), 3u);    // radius 1.2 stays sharp
    EXPECT_EQ(ly::round_corners({{0, 0}, {0, 20}, {0, 40}}).size(), 3u);  // no turn
}

TEST(MermaidLayered, LabelsAvoidNodes) {
    const DiagramLayout l = lay("graph TD\nA -->|a label| B\nA --> C\nC --> D\nD --> B");
    // ASSERT, because the next line dereferences the optional.
    ASSERT_TRUE(l.edges[0].label_pos);
    const auto [x, y] = *l.edges[0].label_pos;
    // Tests the label's position alone, not the extent of its text; a position exactly on a border
    // passes.
    for (const auto& n : l.nodes)
        EXPECT_FALSE(x > n.x && x < n.x + n.w && y > n.y && y < n.y + n.h) << n.id;
    // An edge without a label has an empty optional, not a default position.
    EXPECT_FALSE(l.edges[1].label_pos);
}

TEST(MermaidOrientation, Directions) {
    // Each flag says that one node lies wholly to one side of the other, and exactly one is true
    // per direction.
    struct Case {
        const char* dir;
        bool a_left, a_above, b_left, b_above;
    };
    for (const Case k : {Case{"LR", true, false, false, false}, Case{"TB", false, true, false, false},
                         Case{"RL", false, false, true, false}, Case{"BT", false, false, false, true}}) {
        const DiagramLayout l = lay(std::string("flowchart ") + k.dir + "\nA --> B");
        const LaidNode &a = node(l, "A"), &b = node(l, "B");
        // The far side of one node is compared with the near side of the other, so overlapping
        // boxes give false both ways. The three false flags thus show that the nodes share a row
        // or a column.
        EXPECT_EQ(a.x + a.w < b.x, k.a_left) << k.dir;
        EXPECT_EQ(a.y + a.h < b.y, k.a_above) << k.dir;
        EXPECT_EQ(b.x + b.w < a.x, k.b_left) << k.dir;
        EXPECT_EQ(b.y + b.h < a.y, k.b_above) << k.dir;
        // Nodes keep their own width and height in every direction.
        EXPECT_EQ(a.w, 8 + 32) << k.dir;
        EXPECT_EQ(a.h, 36) << k.dir;
    }
}

TEST(MermaidOrientation, Transforms) {
    DiagramLayout l;
    l.width = 100;
    l.height = 200;
    l.nodes.push_back({.id = "n", .cx = 20, .cy = 20, .x = 0, .y = 0, .w = 40, .h = 40});
    l.edges.push_back({.points = {{10, 0}, {10, 50}}, .label_pos = m::output::Point{5, 7}});
    l.subgraphs.push_back({.label_x = 50, .label_y = 14, .x = 0, .y = 0, .w = 100, .h = 120});
    l.shapes.push_back(m::output::ShapeDot{3, 4, 4});
    const DiagramLayout y = m::layout::mirror_y(l);
    // A box is stored by its top left corner, so mirroring also takes off its height: 200 - 0 - 40
    // = 160, and 200 - 0 - 120 = 80 for the frame. Plain points take the height alone, as in 200 -
    // 20 = 180 for the centre.
    EXPECT_EQ(y.nodes[0].y, 160);
    EXPECT_EQ(y.nodes[0].cy, 180);
    EXPECT_EQ(y.edges[0].points[0].second, 200);
    EXPECT_EQ(y.subgraphs[0].y, 80);
    EXPECT_EQ(std::get<m::output::ShapeDot>(y.shapes[0]).cy, 196);
    const DiagramLayout x = m::layout::mirror_x(l);
    // The same rule across the width: 100 - 0 - 40 = 60 for the node and 100 - 5 = 95 for the
    // label.
    EXPECT_EQ(x.nodes[0].x, 60);
    EXPECT_EQ(x.edges[0].label_pos->first, 95);
    const DiagramLayout t = m::layout::transpose(l);
    EXPECT_EQ(t.width, 200);
    EXPECT_EQ(t.edges[0].points[1], (m::output::Point{50, 10}));
    // Transposing swaps x with y and width with height, so doing it twice must give back the
    // starting values.
    const DiagramLayout back = m::layout::transpose(t);
    EXPECT_EQ(back.nodes[0].x, l.nodes[0].x);
    EXPECT_EQ(back.edges[0].points, l.edges[0].points);
    EXPECT_EQ(back.subgraphs[0].w, l.subgraphs[0].w);
    EXPECT_EQ(std::get<m::output::ShapeDot>(back.shapes[0]).cx, 3);
}

TEST(MermaidOrientation, StackedClusters) {
    // Ends with a newline so that the cases below can append one more statement.
    const std::string two = "flowchart LR\nsubgraph A\na1 --> a2\nend\nsubgraph B\nb1 --> b2\nend\n";
    // Asks the stacking rule alone, without laying anything out. The text must parse as a
    // flowchart, since both the result and the variant are unwrapped unchecked.
    const auto stacks = [](const std::string& text) {
        auto parsed = m::parser::parse(text);
        return m::layout::independent_clusters_stack_vertically(std::get<m::model::Flowchart>(*parsed));
    };
    EXPECT_TRUE(stacks(two));
    const DiagramLayout l = lay(two);
    EXPECT_LT(node(l, "a2").y + node(l, "a2").h, node(l, "b1").y);  // A above B
    EXPECT_LT(node(l, "a1").y, node(l, "a2").y);                    // each flowing downwards
    // From here each text breaks the stacking in one way: an edge between the clusters, a loose
    // node c, a cluster with its own direction, a nested cluster, and a chart that runs RL instead
    // of LR.
    EXPECT_FALSE(stacks(two + "a2 --> b1"));
    const DiagramLayout joined = lay(two + "a2 --> b1");
    EXPECT_LT(node(joined, "a1").x, node(joined, "a2").x);  // transposed: left to right
    EXPECT_FALSE(stacks(two + "c"));
    EXPECT_FALSE(stacks("flowchart LR\nsubgraph A\ndirection LR\na1\nend\nsubgraph B\nb1\nend"));
    EXPECT_FALSE(stacks("flowchart LR\nsubgraph A\nsubgraph C\na1\nend\nend\nsubgraph B\nb1\nend"));
    EXPECT_FALSE(stacks("flowchart RL\nsubgraph A\na1\nend\nsubgraph B\nb1\nend"));
}

namespace quarn::mermaid::testing {
namespace {

TEST(MermaidLayered, AStopThatAnswersTrueEndsTheLayoutAndOneThatNeverDoesChangesNothing) {
    std::string text = "graph TD\n";
    // Makes 2998 edges over 1500 nodes, enough work for the stop to be asked three times. For i =
    // 41 the lines are n1 to n41 and n41 to n287; for i below 40 the first one is a self-loop.
    for (int i = 1; i < 1500; ++i)
        text += "n" + std::to_string(i % 40) + " --> n" + std::to_string(i) + "\nn" + std::to_string(i) +
                " --> n" + std::to_string((i * 7) % 1500) + "\n";
    const auto parsed = parser::parse(text);
    ASSERT_TRUE(parsed);
    const FixedMeasurer measurer;
    int asked = 0;
    // The predicate answers true on its third call. The result must then be empty, and a count
    // that stays at 3 shows that nothing asks again after a true.
    EXPECT_FALSE(layout::layout(*parsed, layout::LayoutStyle{}, measurer, [&] { return ++asked > 2; }));
    EXPECT_EQ(asked, 3);
    // With a stop the result is optional; the overload without one returns the layout directly,
    // hence the arrow here and the dot on plain.
    const auto whole = layout::layout(*parsed, layout::LayoutStyle{}, measurer, [] { return false; });
    ASSERT_TRUE(whole);
    const auto plain = layout::layout(*parsed, layout::LayoutStyle{}, measurer);
    EXPECT_EQ(whole->width, plain.width);
    EXPECT_EQ(whole->height, plain.height);
    EXPECT_EQ(whole->nodes.size(), plain.nodes.size());
    // Outside such a call the points ask nothing.
    for (int i = 0; i < 1000; ++i)
        layout::cancellation_point();
}

TEST(MermaidLayered, PhaseTimesNameEveryPhaseOnceAndLeaveTheLayoutAsItIs) {
    const auto parsed =
        parser::parse("graph TD\nsubgraph g [G]\na --> b\nend\nb -->|yes| c\nc --> a\nc --> d\nd --> b\n");
    ASSERT_TRUE(parsed);
    const FixedMeasurer measurer;
    layout::PhaseTimes times;
    // The record is filled through a reference while the layout runs, so it must outlive the call.
    // The predicate never stops the run here.
    const auto timed = layout::layout(
        *parsed, layout::LayoutStyle{}, measurer, [] { return false; }, times);
    ASSERT_TRUE(timed);
    std::vector<std::string_view> names;
    for (const auto& [name, spent] : times.phases) {
        names.push_back(name);
        EXPECT_GE(spent.count(), 0) << name;
    }
    // One entry per phase, in the order reached; the passes of several clusters add into it.
    const std::vector<std::string_view> expected{
        "node sizes",  "extraction",    "members",   "groups",    "cycles",    "group ranks",
        "local ranks", "member ranks",  "dummies",   "layers",    "crossings", "initial x",
        "alignment",   "straightening", "stacking",  "left edge", "frames",    "origin",
        "nodes",       "subgraphs",     "ports",     "routes",    "lanes",     "merges",
        "polylines",   "stubs",         "smoothing", "labels",    "edges",     "size"};
    // Comparing whole vectors catches a missing phase, a repeated one and a changed order alike,
    // so adding or renaming a phase means editing the list above.
    EXPECT_EQ(names, expected);
    const auto plain = layout::layout(*parsed, layout::LayoutStyle{}, measurer);
    EXPECT_EQ(timed->width, plain.width);
    EXPECT_EQ(timed->edges.size(), plain.edges.size());
    // Without a record nothing is timed: a later plain layout adds nothing to this one.
    const std::size_t before = times.phases.size();
    (void)layout::layout(*parsed, layout::LayoutStyle{}, measurer);
    EXPECT_EQ(times.phases.size(), before);
}

}  // namespace
}  // namespace quarn::mermaid::testing
