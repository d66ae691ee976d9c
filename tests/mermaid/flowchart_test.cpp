// The flowchart grammar and the parser's front end: statements, links of every kind, subgraphs,
// classes and styles, the errors with their quoting, and hostile input.

#include <gtest/gtest.h>

#include "mermaid/parser/parse.hpp"

namespace m = quarn::mermaid;
using m::model::Direction;
using m::model::Edge;
using m::model::Flowchart;
using m::model::Lines;
using m::model::NodeShape;

namespace {

// Returns a value, so it reports with ADD_FAILURE, as the ASSERT macros need a void function.
// After a parse error, or for a diagram of another kind, the caller gets an empty chart. Only the
// parse error is reported here, so callers must check the contents.
Flowchart chart(const std::string& text) {
    auto parsed = m::parser::parse(text);
    if (!parsed) ADD_FAILURE() << text << ": " << parsed.error();
    if (!parsed || parsed->index() != 0) return {};
    return std::get<Flowchart>(std::move(*parsed));
}

// The marker "(parsed)" matches none of the expected errors, so a text that parses by mistake
// shows up as a plain mismatch.
std::string error_of(const std::string& text) {
    auto parsed = m::parser::parse(text);
    return parsed ? std::string("(parsed)") : parsed.error();
}

}  // namespace

TEST(MermaidFlowchart, FrontEndFindsTheKind) {
    // Comment lines, blank lines, a ";" after the header and CRLF line ends must not hide the
    // header. TD is read as TB, which is also the direction of a header that gives none.
    EXPECT_EQ(chart("%% note\ngraph TD;\nA-->B").direction, Direction::TB);
    EXPECT_EQ(chart("GRAPH LR\nA").direction, Direction::LR);
    EXPECT_EQ(chart("\r\n  flowchart RL\r\nA-->B\r\n").direction, Direction::RL);
    EXPECT_EQ(chart("flowchart\nA").direction, Direction::TB);
    for (const char* text : {"", "\n  \n", "%% only", "sankey-beta\na,b,1", "block-beta\na", "nonsense"})
        EXPECT_EQ(error_of(text), "unsupported diagram kind") << text;
}

TEST(MermaidFlowchart, Links) {
    struct Case {
        const char* statement;
        Lines label;
        bool labelled;
        // Dashes or equal signs beyond the first two: "------>" has six, so 4, and "====" gives 2.
        // An open "---" therefore counts 1. Dotted links stay at 0 however many dots they have.
        std::uint32_t extra;
        // line is 0 for solid, 1 for dotted and 2 for thick. start and end are 0 for a bare end, 1
        // for an arrow, 2 for a circle and 3 for a cross.
        std::uint8_t line, start, end;
    };
    // A link's label may stand inside the link or between pipes after it; when both are given, the
    // pipes win. An arrow inside a quoted label does not end the link.
    const Case cases[] = {
        {"A-->B", {}, false, 0, 0, 0, 1},
        {"A --- B", {}, false, 1, 0, 0, 0},
        {"A -- B", {}, false, 0, 0, 0, 0},
        {"A ---> B", {}, false, 1, 0, 0, 1},
        {"A ------> B", {}, false, 4, 0, 0, 1},
        {"A <--> B", {}, false, 0, 0, 1, 1},
        {"A <---> B", {}, false, 1, 0, 1, 1},
        {"A --o B", {}, false, 0, 0, 0, 2},
        {"A --x B", {}, false, 0, 0, 0, 3},
        {"A x--x B", {}, false, 0, 0, 3, 3},
        {"A o--o B", {}, false, 0, 0, 2, 2},
        {"A ==> B", {}, false, 0, 2, 0, 1},
        {"A ==== B", {}, false, 2, 2, 0, 0},
        {"A -.-> B", {}, false, 0, 1, 0, 1},
        {"A -..-> B", {}, false, 0, 1, 0, 1},
        {"A -.- B", {}, false, 0, 1, 0, 0},
        {"A -- yes --> B", {"yes"}, true, 0, 0, 0, 1},
        {"A -- two words ---> B", {"two words"}, true, 1, 0, 0, 1},
        {"A -- no --o B", {"no"}, true, 0, 0, 0, 2},
        {"A -- open --- B", {"open"}, true, 1, 0, 0, 0},
        {"A == go ==> B", {"go"}, true, 0, 2, 0, 1},
        {"A -. maybe .-> B", {"maybe"}, true, 0, 1, 0, 1},
        {"A -- \"a --> b\" --> B", {"a --> b"}, true, 0, 0, 0, 1},
        {"A-->|x|B", {"x"}, true, 0, 0, 0, 1},
        {"A -->|x| B", {"x"}, true, 0, 0, 0, 1},
        {"A ---|a<br>b| B", {"a", "b"}, true, 1, 0, 0, 0},
        {"A -- text -->|pipe| B", {"pipe"}, true, 0, 0, 0, 1},
    };
    for (const auto& k : cases) {
        const Flowchart f = chart(std::string("graph TD\n") + k.statement);
        ASSERT_EQ(f.edges.size(), 1u) << k.statement;
        const Edge& e = f.edges[0];
        EXPECT_EQ(e.from, "A") << k.statement;
        EXPECT_EQ(e.to, "B") << k.statement;
        // Presence is compared on its own, because an empty list in the table could also mean a
        // label without lines.
        EXPECT_EQ(e.label.has_value(), k.labelled) << k.statement;
        if (e.label) {
            EXPECT_EQ(*e.label, k.label) << k.statement;
        }
        EXPECT_EQ(e.extra_len, k.extra) << k.statement;
        EXPECT_EQ(e.line, k.line) << k.statement;
        EXPECT_EQ(e.start, k.start) << k.statement;
        EXPECT_EQ(e.end, k.end) << k.statement;
        // Two nodes and no more: neither a label's words nor the o and x of a link end may be
        // taken for a node.
        EXPECT_EQ(f.nodes.size(), 2u) << k.statement;
    }
}

TEST(MermaidFlowchart, ChainsAndStatements) {
    for (const char* text : {"graph TD\nA-->B-->C", "graph TD\nA --> B; B --> C"}) {
        const Flowchart f = chart(text);
        ASSERT_EQ(f.edges.size(), 2u) << text;
        EXPECT_EQ(f.edges[0].from + f.edges[0].to + f.edges[1].from + f.edges[1].to, "ABBC") << text;
    }
    // A node keeps the last label and shape given; a bare mention keeps it.
    const Flowchart f = chart("graph TD\nA[one]\nA(two)\nA --> C\nA:::hot:::cold\nclass A,C,Z hot");
    // The class statement also names Z, but that creates no node, so only A and C exist.
    ASSERT_EQ(f.nodes.size(), 2u);
    EXPECT_EQ(f.nodes[0].label, Lines{"two"});
    EXPECT_EQ(f.nodes[0].shape, NodeShape::Rounded);
    // The later class statement gives A "hot" a second time, and the list does not repeat it.
    EXPECT_EQ(f.nodes[0].classes, (std::vector<std::string>{"hot", "cold"}));
    // A node that was never given a label shows its id.
    EXPECT_EQ(f.nodes[1].label, Lines{"C"});
    EXPECT_EQ(f.nodes[1].classes, std::vector<std::string>{"hot"});
    // Ignored statements, quoted "%%" and ";" inside labels.
    const Flowchart g = chart("graph LR\nclick A call\nlinkStyle 0 stroke:red\nA[\"50%% off; now\"] --> B");
    // The click and linkStyle lines add no nodes, not even for the A that click names before its
    // own statement.
    ASSERT_EQ(g.nodes.size(), 2u);
    EXPECT_EQ(g.nodes[0].label, Lines{"50%% off; now"});
}

TEST(MermaidFlowchart, ClassDefsAndStyles) {
    const Flowchart f = chart(
        "graph TD\nclassDef hot fill:#f00\nclassDef cold fill:#00f\nclassDef hot stroke:#0f0\n"
        "style A fill:red\nstyle A color:blue\nstyle B\nA");
    // Three classDef lines but two names: the second "hot" takes over the first one's place, so it
    // is still at index 0.
    ASSERT_EQ(f.class_defs.size(), 2u);
    EXPECT_EQ(f.class_defs[0].first, "hot");
    EXPECT_EQ(f.class_defs[0].second.stroke, "#0f0");
    EXPECT_EQ(f.class_defs[0].second.fill, std::nullopt);  // replaced, not merged
    // "style B" has no properties and leaves no entry. The second style line for A replaces the
    // first one whole, as with class definitions.
    ASSERT_EQ(f.node_styles.size(), 1u);
    EXPECT_EQ(f.node_styles[0].second.color, "blue");
    EXPECT_EQ(f.node_styles[0].second.fill, std::nullopt);
}

TEST(MermaidFlowchart, Subgraphs) {
    const Flowchart f = chart(
        "graph TD\nsubgraph S; A; end; S --> B\nsubgraph one [Title One]\n direction LR\n C\n subgraph "
        "inner\n"
        "  D\n end\nend\nsubgraph q \"Quoted title\"\nend\nend\nend");
    // Subgraphs are listed in the order in which they open: S, one, inner, q. The checks below
    // rely on these indexes.
    ASSERT_EQ(f.subgraphs.size(), 4u);
    EXPECT_EQ(f.subgraphs[0].members, std::vector<std::string>{"A"});
    EXPECT_EQ(f.subgraphs[0].title, Lines{"S"});
    ASSERT_EQ(f.edges.size(), 1u);
    EXPECT_EQ(f.edges[0].from, "S");  // the subgraph, no node S
    for (const auto& n : f.nodes)
        EXPECT_NE(n.id, "S");
    EXPECT_EQ(f.subgraphs[1].title, Lines{"Title One"});
    EXPECT_EQ(f.subgraphs[1].direction, Direction::LR);
    // The parent is an index into this same list: 1 is "one", inside which "inner" was opened.
    EXPECT_EQ(f.subgraphs[2].parent, std::optional<std::size_t>(1));
    EXPECT_EQ(f.subgraphs[2].members, std::vector<std::string>{"D"});
    // A direction is not handed down: "one" is LR, yet the subgraph inside it reports none of its
    // own.
    EXPECT_EQ(f.subgraphs[2].direction, Direction::NotGiven);
    EXPECT_EQ(f.subgraphs[3].title, Lines{"Quoted title"});
    EXPECT_EQ(f.subgraphs[3].parent, std::nullopt);  // extra "end" lines do nothing
    // Only the statement that creates a node makes it a member.
    const Flowchart g = chart("graph TD\nA\nsubgraph S\nA --> B\nend");
    // A existed before S was opened, so naming it inside S does not move it there. B is first seen
    // inside S.
    EXPECT_EQ(g.subgraphs[0].members, std::vector<std::string>{"B"});
}

TEST(MermaidFlowchart, Errors) {
    // The quoted part is what was left of the statement where reading stopped, with quotes and
    // backslashes escaped, so "A - B" reports "- B". A subgraph needs an id even when it has a
    // quoted title.
    const std::pair<const char*, const char*> cases[] = {
        {"graph XY", "unknown direction \"XY\""},
        {"graph TD\nA -->", "edge without a target node"},
        {"graph TD\nA B", "expected an edge near \"B\""},
        {"graph TD\nA -->|x B", "unterminated |edge label|"},
        {"graph TD\nA --> -", "expected a node near \"-\""},
        {"graph TD\nA - B", "expected an edge near \"- B\""},
        {"graph TD\nA \"q\\ B", "expected an edge near \"\\\"q\\\\ B\""},
        {"graph TD\nsubgraph", "subgraph without an id"},
        {"graph TD\nsubgraph \"only title\"", "subgraph without an id"},
        {"graph TD\nclassDef", "classDef without a name"},
        {"graph TD\nA <-.-> B", "expected an edge near \"<-.-> B\""},
        {"graph TD\nA\n*", "expected a node near \"*\""},
    };
    for (const auto& [text, want] : cases)
        EXPECT_EQ(error_of(text), want) << text;
}

TEST(MermaidFlowchart, HostileInput) {
    std::string nested = "graph TD\n";
    for (int i = 0; i < 10'000; ++i)
        nested += "subgraph s" + std::to_string(i) + "\n";
    // The parser must stop with an error at some depth, before 10,000 open subgraphs can exhaust
    // anything.
    EXPECT_EQ(error_of(nested), "diagram nested too deeply");
    std::string deep_ok = "graph TD\n";
    for (int i = 0; i < 64; ++i)
        deep_ok += "subgraph s" + std::to_string(i) + "\n";
    // 64 levels must still be accepted, and subgraphs left open at the end of the text are no
    // error.
    EXPECT_EQ(chart(deep_ok + "A").subgraphs.size(), 64u);

    const Flowchart dashes = chart("graph TD\nA " + std::string(100'000, '-') + "> B");
    ASSERT_EQ(dashes.edges.size(), 1u);
    // 100,000 dashes less the two of a plain link; the parser puts no upper limit on the length
    // here.
    EXPECT_EQ(dashes.edges[0].extra_len, 99'998u);

    const Flowchart big = chart("graph TD\nA[" + std::string(1 << 20, 'x') + "]");
    EXPECT_EQ(big.nodes[0].label[0].size(), 1u << 20);

    std::string breaks = "graph TD\nA[x";
    for (int i = 0; i < 100'000; ++i)
        breaks += "<br/>";
    // Empty lines between breaks are dropped, so 100,000 breaks in a row leave two lines and not
    // 100,001.
    EXPECT_EQ(chart(breaks + "y]").nodes[0].label, (Lines{"x", "y"}));

    // Combining marks alone make an id: every byte at or above 0x80 is an id character.
    const std::string marks = "\xcc\x81\xcc\x88\xcc\xa3";
    const Flowchart combining = chart("graph TD\n" + marks + " --> B");
    ASSERT_EQ(combining.nodes.size(), 2u);
    EXPECT_EQ(combining.nodes[0].id, marks);
}
