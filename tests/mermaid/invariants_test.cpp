// Layout invariants over the flowchart corpus, in all four directions, with a fixed measurer: finite
// numbers, no overlapping nodes, edges that start and end on borders and run axis-parallel, frames that
// hold their members, and the same output for the same input. Hostile input lays out without a crash.

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>

#include "support.hpp"

namespace m = quarn::mermaid;
using m::output::DiagramLayout;
using m::output::Point;
using m::testing::lay;
using m::testing::numbers;
using m::testing::read_corpus;

namespace {

std::vector<std::pair<std::string, std::string>> corpus() {
    return read_corpus("corpus");
}

// A rectangle by its top left corner and its size; y grows downwards.
struct Box {
    float x, y, w, h;
};

// True when the point lies within 0.01 of one of the four sides and not past that side's ends. For
// a box at 0, 0 of size 10 by 4 the point (5, 4) passes. The point (5, 2) fails, because being
// inside is not enough.
bool on_border(Point p, const Box& b) {
    const float e = 0.01f;
    const bool inside_x = p.first >= b.x - e && p.first <= b.x + b.w + e;
    const bool inside_y = p.second >= b.y - e && p.second <= b.y + b.h + e;
    return (inside_x && (std::fabs(p.second - b.y) < e || std::fabs(p.second - b.y - b.h) < e)) ||
           (inside_y && (std::fabs(p.first - b.x) < e || std::fabs(p.first - b.x - b.w) < e));
}

// Runs the whole set of rules on one chart. It must return void, since a failed ASSERT leaves the
// function; the caller then goes on with the next direction. dir has to match the header in text,
// because it is used only to tell which way the edges should run.
void check(const std::string& name, const std::string& text, const std::string& dir) {
    SCOPED_TRACE(name);
    auto parsed = m::parser::parse(text);
    ASSERT_TRUE(parsed) << parsed.error();
    // This refers into parsed, which must stay alive to the end. A corpus file of another kind
    // would make std::get throw.
    const auto& chart = std::get<m::model::Flowchart>(*parsed);
    const DiagramLayout l = lay(text);
    for (const float v : numbers(l))
        ASSERT_TRUE(std::isfinite(v));
    // A second, separate layout must give exactly equal numbers, with no tolerance. The finite
    // check comes first because a NaN never equals itself and would look like a difference between
    // runs.
    EXPECT_EQ(numbers(lay(text)), numbers(l));

    std::vector<Box> boxes;
    for (const auto& n : l.nodes)
        boxes.push_back({n.x, n.y, n.w, n.h});
    for (std::size_t i = 0; i < l.nodes.size(); ++i)
        for (std::size_t j = i + 1; j < l.nodes.size(); ++j) {
            const Box &a = boxes[i], &b = boxes[j];
            // The comparisons are strict, so boxes that only touch are accepted. Frames are left
            // out here, since they are meant to cover their members.
            EXPECT_FALSE(a.x < b.x + b.w && b.x < a.x + a.w && a.y < b.y + b.h && b.y < a.y + a.h)
                << l.nodes[i].id << " overlaps " << l.nodes[j].id;
        }
    // An edge may end at a subgraph as well as at a node, so the frames are added to the boxes
    // only for the end checks.
    std::vector<Box> ends = boxes;
    for (const auto& s : l.subgraphs)
        ends.push_back({s.x, s.y, s.w, s.h});
    // Centres of dot shapes also count as edge ends. They are compared exactly, without the
    // tolerance that borders get.
    std::vector<Point> dots;
    for (const auto& shape : l.shapes)
        if (const auto* d = std::get_if<m::output::ShapeDot>(&shape)) dots.emplace_back(d->cx, d->cy);
    for (const auto& e : l.edges) {
        // Must stop here on failure, because front() and back() below need points to exist.
        ASSERT_GE(e.points.size(), 2u);
        const bool starts = std::any_of(ends.begin(), ends.end(),
                                        [&](const Box& b) { return on_border(e.points.front(), b); }) ||
                            std::find(dots.begin(), dots.end(), e.points.front()) != dots.end();
        const bool stops = std::any_of(ends.begin(), ends.end(),
                                       [&](const Box& b) { return on_border(e.points.back(), b); }) ||
                           std::find(dots.begin(), dots.end(), e.points.back()) != dots.end();
        EXPECT_TRUE(starts) << e.points.front().first << "," << e.points.front().second;
        EXPECT_TRUE(stops) << e.points.back().first << "," << e.points.back().second;
        // Upward edges of a chart without subgraphs curve around the nodes.
        const Point a = e.points.front(), b = e.points.back();
        // Whether the edge runs against the direction of the chart. In TB the start of such an
        // edge has the larger y, and the last branch stands for RL.
        const bool upward = dir == "TB"   ? a.second > b.second
                            : dir == "BT" ? a.second < b.second
                            : dir == "LR" ? a.first > b.first
                                          : a.first < b.first;
        // Only the straightness check is skipped for these; their ends were already checked above.
        if (chart.subgraphs.empty() && upward) continue;
        // A step of 4 by 4 is about 5.7 long and passes as a corner. A step of 10 by 3 is about
        // 10.4 long and fails, because neither side is near zero.
        for (std::size_t i = 0; i + 1 < e.points.size(); ++i) {
            const float dx = std::fabs(e.points[i + 1].first - e.points[i].first);
            const float dy = std::fabs(e.points[i + 1].second - e.points[i].second);
            // Longer runs are axis-parallel; rounded corners and hops are short.
            if (std::hypot(dx, dy) > 6.5f) {
                EXPECT_TRUE(dx < 0.01f || dy < 0.01f) << "segment " << i;
            }
        }
    }
    // Frames hold their members.
    for (const auto& sg : chart.subgraphs) {
        for (const auto& id : sg.members) {
            const auto n =
                std::find_if(l.nodes.begin(), l.nodes.end(), [&](const auto& x) { return x.id == id; });
            ASSERT_NE(n, l.nodes.end());
            // Frames are matched by their title lines and not by id. Where titles repeat, one
            // frame that holds the node is enough.
            const bool held = std::any_of(l.subgraphs.begin(), l.subgraphs.end(), [&](const auto& f) {
                return f.lines == sg.title && n->x >= f.x && n->y >= f.y && n->x + n->w <= f.x + f.w &&
                       n->y + n->h <= f.y + f.h;
            });
            EXPECT_TRUE(held) << id << " outside " << sg.id;
        }
    }
    EXPECT_GE(l.width, 1);
    for (const auto& n : l.nodes) {
        EXPECT_LE(n.x + n.w, l.width + 0.01f);
        EXPECT_LE(n.y + n.h, l.height + 0.01f);
    }
    // The picture holds every edge: a cycle's closing edge runs outside the nodes.
    for (const auto& e : l.edges)
        for (const Point& p : e.points) {
            EXPECT_GE(p.first, -0.01f);
            EXPECT_GE(p.second, -0.01f);
            EXPECT_LE(p.first, l.width + 0.01f);
            EXPECT_LE(p.second, l.height + 0.01f);
        }
}

}  // namespace

TEST(MermaidInvariants, CorpusInEveryDirection) {
    const auto files = corpus();
    // With an empty corpus the loops below would pass without checking anything.
    ASSERT_GE(files.size(), 8u);
    // The first group keeps the indentation. The old direction is matched as well, so that it is
    // replaced: "graph TD" becomes "flowchart LR".
    const std::regex header(R"(^(\s*)(graph|flowchart)(\s+\w+)?)", std::regex::icase);
    for (const auto& [name, text] : files) {
        for (const char* dir : {"TB", "BT", "LR", "RL"}) {
            check(name + " " + dir,
                  std::regex_replace(text, header, std::string("$1flowchart ") + dir,
                                     std::regex_constants::format_first_only),
                  dir);
        }
    }
}

TEST(MermaidInvariants, HostileInputLaysOut) {
    // 64 levels is a depth the grammar tests expect to parse; a text refused by the parser would
    // never reach the layout.
    std::string nested = "graph LR\n";
    for (int i = 0; i < 64; ++i)
        nested += "subgraph s" + std::to_string(i) + "\n";
    nested += "a --> b\n";
    // A letter after each break keeps every line from being empty, so this label really has
    // 100,001 lines.
    std::string breaks = "graph TD\nA[x";
    for (int i = 0; i < 100'000; ++i)
        breaks += "<br/>y";
    const std::string cases[] = {
        nested,
        nested + "c --> a\n",
        "graph TD\nA " + std::string(100'000, '-') + "> B\nB --> A",
        "graph TD\nA[" + std::string(1 << 20, 'x') + "] --> B",
        breaks + "] --> B",
        "graph TD\n\xcc\x81\xcc\x88 --> \xcc\xa3",
        "graph TD\nA[\"%% inside quotes\"] --> B",
        "graph TD\nsubgraph S\nend\nS --> S\nA --> S",
        "graph TD\nA --> A\nA --> A",
    };
    for (const auto& text : cases) {
        // Cut to 40 bytes, because some of these texts are longer than a megabyte.
        SCOPED_TRACE(text.substr(0, 40));
        ASSERT_TRUE(m::parser::parse(text));
        const DiagramLayout l = lay(text);
        // Only parsing and finite numbers are required here; the overlap and border rules are not
        // applied to these charts.
        for (const float v : numbers(l))
            ASSERT_TRUE(std::isfinite(v));
    }
}
