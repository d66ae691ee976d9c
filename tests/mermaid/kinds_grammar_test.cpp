// The grammars of the kinds other than flowcharts: the statements each reads, the lines it skips, and
// its errors.

#include <gtest/gtest.h>

#include "mermaid/parser/kinds.hpp"
#include "mermaid/parser/parse.hpp"

namespace m = quarn::mermaid;
using m::model::Lines;

namespace {

// Gives the diagram as the type T, which must be one of the parser's result types and have a
// default value. A parse error and a wrong kind are both reported, and an empty T is returned so
// that the test goes on. The size ASSERTs in the tests then stop it before an empty list is
// indexed.
template <typename T>
T parse_as(const std::string& text) {
    auto parsed = m::parser::parse(text);
    if (!parsed) {
        ADD_FAILURE() << "parse failed: " << parsed.error();
        return T{};
    }
    if (!std::holds_alternative<T>(*parsed)) {
        ADD_FAILURE() << "wrong kind " << parsed->index();
        return T{};
    }
    return std::get<T>(std::move(*parsed));
}

std::string error_of(const std::string& text) {
    auto parsed = m::parser::parse(text);
    return parsed ? std::string("(parsed)") : parsed.error();
}

}  // namespace

TEST(KindGrammars, HeaderWordsSelectTheirKind) {
    // The number is the index of the type in the parser's result variant, so a new type put in the
    // middle of that variant shifts the ones after it. Both spellings of the state header give 3,
    // and xychart gives 12 with or without "-beta" and in capitals.
    const std::pair<const char*, std::size_t> cases[] = {
        {"sequenceDiagram\nA->>B: x", 1},
        {"classDiagram\nclass A", 2},
        {"stateDiagram\n[*] --> A", 3},
        {"stateDiagram-v2\nA --> B", 3},
        {"erDiagram\nA ||--o{ B : x", 4},
        {"pie\nA : 1", 5},
        {"gantt\nT : 1d", 6},
        {"timeline\n2020 : x", 7},
        {"journey\nT : 5", 8},
        {"gitGraph\ncommit", 9},
        {"mindmap\nroot", 10},
        {"quadrantChart", 11},
        {"xychart-beta\nbar [1]", 12},
        {"XYCHART\nbar [1]", 12},
    };
    for (const auto& [text, kind] : cases) {
        auto parsed = m::parser::parse(text);
        ASSERT_TRUE(parsed) << text << ": " << parsed.error();
        EXPECT_EQ(parsed->index(), kind) << text;
    }
}

TEST(KindGrammars, EmptyDiagramsFailWithTheirError) {
    // A line that cannot be read is mostly skipped, and the error comes at the end, when nothing
    // usable was found. So "A : x" fails for want of a slice, and "Commit" for want of a command,
    // as git commands are case-sensitive. A participant without an id is an error in its own
    // right.
    const std::pair<const char*, const char*> cases[] = {
        {"sequenceDiagram\nautonumber", "empty sequence diagram"},
        {"sequenceDiagram\nparticipant", "participant without an id"},
        {"classDiagram\nnote x", "empty class diagram"},
        {"stateDiagram", "empty state diagram"},
        {"erDiagram\nnothing here", "empty er diagram"},
        {"pie title Pets\nA : x", "pie chart without slices"},
        {"gantt\ntitle T\nsection S", "gantt without tasks"},
        {"journey\nsection S", "journey without tasks"},
        {"timeline\ntitle T", "timeline without events"},
        {"mindmap", "mindmap without nodes"},
        {"gitGraph\nCommit", "gitGraph without commands"},
        {"xychart\ntitle T\nbar [x]", "xychart without data"},
    };
    for (const auto& [text, error] : cases)
        EXPECT_EQ(error_of(text), error) << text;
    EXPECT_TRUE(m::parser::parse("quadrantChart"));  // always valid, even without points
}

TEST(SequenceGrammar, MessagesArrowsAndActivation) {
    const auto seq = parse_as<m::model::Sequence>(
        "sequenceDiagram\nAlice->>Bob: Hello\nA-->>B\nA-->B\nA->B\nA->>+B: go\nB-->>-A: done\n"
        "a - b -> c\nX->>Y+: late\n");
    // Alice, Bob, A, B, X and Y, added by the messages in order of first use, with no participant
    // lines.
    ASSERT_EQ(seq.participants.size(), 6u);
    EXPECT_EQ(seq.participants[0].id, "Alice");
    EXPECT_EQ(seq.participants[1].id, "Bob");
    // Eight lines but seven messages: "a - b -> c" is skipped, and none of its letters become
    // participants.
    ASSERT_EQ(seq.messages.size(), 7u);
    EXPECT_EQ(seq.messages[0].label, Lines{"Hello"});
    EXPECT_FALSE(seq.messages[0].dashed);
    EXPECT_TRUE(seq.messages[1].dashed);
    // Two dashes make the line dashed, whatever head follows them.
    EXPECT_TRUE(seq.messages[2].dashed);
    EXPECT_FALSE(seq.messages[3].dashed);
    EXPECT_FALSE(seq.messages[3].label);
    // The sign between the arrow and the target is taken off the name: "+" activates and "-"
    // deactivates. The target's id is then plain B or A.
    EXPECT_TRUE(seq.messages[4].activate);
    EXPECT_EQ(seq.messages[4].to, "B");
    EXPECT_TRUE(seq.messages[5].deactivate);
    EXPECT_EQ(seq.messages[5].to, "A");
    EXPECT_TRUE(seq.messages[6].activate);  // a trailing "+" on the target
    EXPECT_EQ(seq.messages[6].to, "Y");
}

TEST(SequenceGrammar, ParticipantsAndNotes) {
    const auto seq = parse_as<m::model::Sequence>(
        "sequenceDiagram\nparticipant A as Alice\nparticipant A as Other\nactor U\nU->>S: x\n"
        "Note over A,U: text\nnote right of A: x\nNote left of A\nparticipant Q[\"Quoted\"]\n");
    // A, U, S and Q. The second line for A adds nobody, and its label "Other" is not used.
    ASSERT_EQ(seq.participants.size(), 4u);
    EXPECT_EQ(seq.participants[0].label, Lines{"Alice"});
    EXPECT_TRUE(seq.participants[1].actor);
    // S was never declared; the message created it, as a plain participant.
    EXPECT_FALSE(seq.participants[2].actor);
    EXPECT_EQ(seq.participants[3].label, Lines{"Quoted"});
    // The note without a colon and text is dropped.
    ASSERT_EQ(seq.notes.size(), 2u);
    EXPECT_EQ(seq.notes[0].participants, (std::vector<std::string>{"A", "U"}));
    EXPECT_EQ(seq.notes[0].placement, 0);
    // The number of messages read before the note. It follows the first message, so it is 1 and
    // belongs after message 0.
    EXPECT_EQ(seq.notes[0].at, 1u);
    EXPECT_EQ(seq.notes[1].placement, 2);
}

TEST(SequenceGrammar, FramesCloseInnermostFirst) {
    const auto seq = parse_as<m::model::Sequence>(
        "sequenceDiagram\nloop outer\nalt ok\nA->>B: x\nelse fail\nA->>B: y\nend\nend\nopt never "
        "closed\nA->>B: z\n");
    // Frames are stored when they close, so the inner alt comes before the loop around it. The opt
    // is never closed and leaves no frame.
    ASSERT_EQ(seq.frames.size(), 2u);
    const auto& alt = seq.frames[0];
    EXPECT_EQ(alt.kind, 1);
    EXPECT_EQ(alt.label, Lines{"ok"});
    EXPECT_EQ(alt.start, 0u);
    // start and end are message indexes, with end one past the last: 0 to 2 covers x and y.
    EXPECT_EQ(alt.end, 2u);
    // Each section has its label and the index of its first message. The first one has no label
    // here, because "ok" is already the label of the frame; "fail" begins at message 1.
    EXPECT_EQ(alt.sections, (std::vector<std::pair<std::string, std::size_t>>{{"", 0}, {"fail", 1}}));
    EXPECT_EQ(seq.frames[1].kind, 0);
    EXPECT_EQ(seq.frames[1].end, 2u);
}

TEST(ClassGrammar, RelationsAndMultiplicities) {
    const auto chart = parse_as<m::model::ClassDiagram>(
        "classDiagram\nAnimal <|-- Duck\nA \"1\" --> \"*\" B : owns\nA -- B\nA .. B\nA <|.. B\nA *-- B\n"
        "A o-- B\nA ..> B\nA -- \"bad id\"\n+orphan()\nS \"0..1\" -- \"1..*\" T\n");
    // Relations do not enter their ends in the class list, so it stays empty without a class
    // statement.
    EXPECT_TRUE(chart.classes.empty());
    using K = m::model::ClassRelKind;
    // In the order of the lines above. The line with the quoted "bad id" and the member line
    // without a class give no relation, which leaves nine.
    const K kinds[] = {K::Inheritance, K::Association, K::Link,       K::DashedLink, K::Realization,
                       K::Composition, K::Aggregation, K::Dependency, K::Link};
    ASSERT_EQ(chart.relations.size(), std::size(kinds));
    for (std::size_t i = 0; i < std::size(kinds); ++i)
        EXPECT_EQ(chart.relations[i].kind, kinds[i]) << i;
    // from and to follow the order of the text and not the arrow, whose head here points at
    // Animal.
    EXPECT_EQ(chart.relations[0].from, "Animal");
    EXPECT_EQ(chart.relations[0].to, "Duck");
    EXPECT_EQ(chart.relations[1].from_mult, "1");
    EXPECT_EQ(chart.relations[1].to_mult, "*");
    EXPECT_EQ(chart.relations[1].label, Lines{"owns"});
    // ".." inside a quoted multiplicity is not the relation token
    EXPECT_EQ(chart.relations[8].from, "S");
    EXPECT_EQ(chart.relations[8].from_mult, "0..1");
    EXPECT_EQ(chart.relations[8].to_mult, "1..*");
    EXPECT_EQ(chart.relations[8].to, "T");
}

TEST(ClassGrammar, BodiesAnnotationsAndMerging) {
    const auto chart = parse_as<m::model::ClassDiagram>(
        "classDiagram\ndirection LR\nclass A\nclass Duck{\n+swim()\n<<interface>>\n}\n"
        "class A[\"Again\"]{\n+int x\n}\nclass Open{\n-never\nclosed()\n");
    EXPECT_EQ(chart.direction, m::model::Direction::LR);
    // The second statement for A finds the class that is already there and adds its member to it,
    // so there are three classes and not four.
    ASSERT_EQ(chart.classes.size(), 3u);
    EXPECT_EQ(chart.classes[0].label, Lines{"A"});  // the first label stays
    ASSERT_EQ(chart.classes[0].members.size(), 1u);
    EXPECT_EQ(chart.classes[0].members[0].text, "+int x");
    EXPECT_EQ(chart.classes[1].annotation, "interface");
    // The line in double angle brackets becomes the annotation and is not counted as a member.
    ASSERT_EQ(chart.classes[1].members.size(), 1u);
    EXPECT_EQ(chart.classes[1].members[0].text, "+swim()");
    EXPECT_EQ(chart.classes[2].members.size(), 2u);  // a body open at the end is kept
}

TEST(StateGrammar, PseudoStatesNamesAndComposites) {
    const auto chart = parse_as<m::model::StateDiagram>(
        "stateDiagram-v2\n[*] --> Still\nStill --> [*]\nstate \"Long name\" as LN\nStill --> Moving : push\n"
        "state Moving {\n[*] --> Slow\nSlow --> Fast\n}\n");
    // States are listed by first mention, which fixes the indexes used below.
    ASSERT_GE(chart.states.size(), 5u);
    EXPECT_EQ(chart.states[0].id, "[*]");
    EXPECT_EQ(chart.states[0].kind, 0);
    EXPECT_EQ(chart.states[1].id, "Still");
    EXPECT_EQ(chart.states[1].kind, 2);
    // "[*]" as a target gets an id of its own, so the start and the end of a chart remain two
    // states.
    EXPECT_EQ(chart.states[2].id, "[*]end");
    EXPECT_EQ(chart.states[2].kind, 0);
    EXPECT_EQ(chart.states[3].id, "LN");
    EXPECT_EQ(chart.states[3].label, Lines{"Long name"});
    // Moving was first seen as a target, and its block fills that same entry.
    const auto& moving = chart.states[4];
    EXPECT_EQ(moving.id, "Moving");
    std::vector<std::string> children;
    for (const auto& c : moving.children)
        children.push_back(c.id);
    // The "[*]" inside the block is a child of Moving, separate from the outer one.
    EXPECT_EQ(children, (std::vector<std::string>{"[*]", "Slow", "Fast"}));
    EXPECT_EQ(chart.transitions[2].label, Lines{"push"});
}

TEST(ErGrammar, RelationshipsBothWays) {
    const auto chart = parse_as<m::model::ErDiagram>(
        "erDiagram\nCUSTOMER ||--o{ ORDER : places\nA }|..|{ B\nA||--|| B\n\"Order Line\" ||--|{ PRODUCT : "
        "has\n"
        "C o|--|o D\nE }o--o{ F\nG xx--|| H\n");
    // Seven lines give five relations. "A||--|| B" is skipped, as it has no blank before the
    // symbol, and so is the line with the unknown "xx".
    ASSERT_EQ(chart.relations.size(), 5u);
    const auto& r0 = chart.relations[0];
    EXPECT_EQ(r0.from, "CUSTOMER");
    EXPECT_EQ(r0.to, "ORDER");
    // The numbers are 0 for "||", 1 for "o|", 2 for "}|" and 3 for "}o". The mirrored forms on the
    // right, such as "o{", give the same numbers.
    EXPECT_EQ(r0.from_card, 0);
    EXPECT_EQ(r0.to_card, 3);
    EXPECT_TRUE(r0.identifying);
    EXPECT_EQ(r0.label, Lines{"places"});
    // A dotted line makes the relation non-identifying; "--" makes it identifying.
    EXPECT_FALSE(chart.relations[1].identifying);
    EXPECT_EQ(chart.relations[1].from_card, 2);
    EXPECT_EQ(chart.relations[1].to_card, 2);
    EXPECT_FALSE(chart.relations[1].label);
    EXPECT_EQ(chart.relations[2].from, "Order Line");
    EXPECT_EQ(chart.relations[3].from_card, 1);
    EXPECT_EQ(chart.relations[3].to_card, 1);
    EXPECT_EQ(chart.relations[4].from_card, 3);
    EXPECT_EQ(chart.relations[4].to_card, 3);
}

TEST(ErGrammar, AttributeBlocks) {
    const auto chart = parse_as<m::model::ErDiagram>(
        "erDiagram\nCUSTOMER {\nstring name PK \"the name\"\nint age\nstring\n}\nCAR { string vin PK; string "
        "model }\n"
        "X {\nstring name pk,fk\n}\n");
    ASSERT_EQ(chart.entities.size(), 3u);
    const auto& c = chart.entities[0].attributes;
    // The line with a type but no name is dropped, so two of the three remain.
    ASSERT_EQ(c.size(), 2u);
    EXPECT_EQ(c[0].type, "string");
    EXPECT_EQ(c[0].name, "name");
    EXPECT_EQ(c[0].keys, (std::vector<std::uint8_t>{0}));
    EXPECT_EQ(c[0].comment, "the name");
    EXPECT_FALSE(c[1].comment);
    // A block on one line works too, with ";" between its attributes.
    EXPECT_EQ(chart.entities[1].attributes.size(), 2u);
    // 0 stands for PK and 1 for FK. Case does not matter, and a comma separates several keys.
    EXPECT_EQ(chart.entities[2].attributes.at(0).keys, (std::vector<std::uint8_t>{0, 1}));
}

TEST(ChartGrammars, PieSlices) {
    const auto pie = parse_as<m::model::PieChart>(
        "pie title Pets\n\"Dogs\" : 386\nA : x\nRatio: 1:2\nNeg : -3\nHuge : 1e39\nNot : nan\n");
    EXPECT_EQ(pie.title, Lines{"Pets"});
    // Three of the six lines are skipped: x is no number, 1e39 is more than a float can hold, and
    // nan is not finite. A negative value is kept.
    ASSERT_EQ(pie.slices.size(), 3u);
    EXPECT_EQ(pie.slices[0], (std::pair<Lines, float>{{"Dogs"}, 386}));
    // The line is split at its last colon, so "Ratio: 1:2" gives the label "Ratio: 1" and the
    // value 2.
    EXPECT_EQ(pie.slices[1], (std::pair<Lines, float>{{"Ratio: 1"}, 2}));
    EXPECT_EQ(pie.slices[2].second, -3);
}

TEST(ChartGrammars, GanttScheduling) {
    const auto g = parse_as<m::model::Gantt>(
        "gantt\ndateFormat YYYY-MM-DD\nsection One\nA : a, 2024-01-01, 3d\nB : after a, 2d\nC : 5d\n"
        "section Two\nX : crit, done, t1, 2024-01-02, 1w\nY : 12h\nZ : active, 2023-12-31, 1d\n");
    ASSERT_EQ(g.tasks.size(), 6u);
    // Z's date, a day before A's, is the origin.
    EXPECT_EQ(g.tasks[0].start, 1);
    EXPECT_EQ(g.tasks[0].duration, 3);
    // "after a" starts where A ends: 1 + 3 = 4.
    EXPECT_EQ(g.tasks[1].start, 4);
    EXPECT_EQ(g.tasks[1].duration, 2);
    // With neither a date nor an "after", C starts at 0 and does not follow B, which ends at 6.
    EXPECT_EQ(g.tasks[2].start, 0);
    EXPECT_EQ(g.tasks[2].duration, 5);
    // Status words may come before the id and the date, and more than one can be set.
    EXPECT_TRUE(g.tasks[3].crit && g.tasks[3].done);
    EXPECT_EQ(g.tasks[3].duration, 7);
    // 2024-01-02 is two days after the origin, 2023-12-31.
    EXPECT_EQ(g.tasks[3].start, 2);
    EXPECT_EQ(g.tasks[4].duration, 0.5f);
    EXPECT_TRUE(g.tasks[5].active);
    EXPECT_EQ(g.tasks[0].section, 0u);
    EXPECT_EQ(g.tasks[3].section, 1u);
    // Across a month and a year boundary the day numbers count days.
    EXPECT_EQ(*m::parser::gantt::day_number("2024-03-01") - *m::parser::gantt::day_number("2024-02-28"), 2);
    // 2024 is a leap year, hence 366 and not 365.
    EXPECT_EQ(*m::parser::gantt::day_number("2025-01-01") - *m::parser::gantt::day_number("2024-01-01"), 366);
    // A year far out of range gives no number, and neither does a date without its day.
    EXPECT_FALSE(m::parser::gantt::day_number("99999999-01-01"));
    EXPECT_FALSE(m::parser::gantt::day_number("2024-01"));
}

TEST(ChartGrammars, JourneyAndTimeline) {
    const auto j =
        parse_as<m::model::Journey>("journey\ntitle Day\nMake tea: 5: Me, Cat\nsection Night\nSleep: zzz\n");
    ASSERT_EQ(j.tasks.size(), 2u);
    EXPECT_EQ(j.tasks[0].label, "Make tea");
    EXPECT_EQ(j.tasks[0].score, 5);
    EXPECT_EQ(j.tasks[0].actors, (std::vector<std::string>{"Me", "Cat"}));
    // This task stands before any section line and still has section 0; the section list gains no
    // unnamed entry for it.
    EXPECT_EQ(j.tasks[0].section, 0u);
    // A score that is not a number becomes 3, and the task is kept.
    EXPECT_EQ(j.tasks[1].score, 3);
    EXPECT_TRUE(j.tasks[1].actors.empty());
    EXPECT_EQ(j.sections, (std::vector<std::string>{"Night"}));

    const auto t =
        parse_as<m::model::Timeline>("timeline\ntitle History\nsection Early\n2021 : Launch : Growth\n");
    // A section line is stored as a period of its own without events, so the year comes second.
    ASSERT_EQ(t.periods.size(), 2u);
    EXPECT_EQ(t.periods[0].first, Lines{"Early"});
    EXPECT_TRUE(t.periods[0].second.empty());
    // Each further colon on the line starts another event of the same period.
    EXPECT_EQ(t.periods[1].second, (std::vector<Lines>{{"Launch"}, {"Growth"}}));
}

TEST(MiscGrammars, MindmapDepthAndShapes) {
    const auto mm = parse_as<m::model::Mindmap>(
        "mindmap\n  root((Center))\n    A\n    B\n      B1\n    C\n    Plain words here\n    [Boxed words]\n"
        "    )bang(\n");
    ASSERT_EQ(mm.nodes.size(), 8u);
    // Depth counts levels and not blanks, so the indented root is at 0.
    EXPECT_EQ(mm.nodes[0].depth, 0u);
    EXPECT_EQ(mm.nodes[0].shape, m::model::NodeShape::Circle);
    EXPECT_EQ(mm.nodes[0].label, Lines{"Center"});
    EXPECT_EQ(mm.nodes[3].depth, 2u);
    EXPECT_EQ(mm.nodes[4].depth, 1u);
    // Each node's parent is the one its indentation nests it under.
    EXPECT_EQ(mm.nodes[0].parent, std::nullopt);
    EXPECT_EQ(mm.nodes[1].parent, 0u);
    EXPECT_EQ(mm.nodes[3].parent, 2u);
    // C returns to the indentation of A and B, so its parent is the root again and not B, which
    // holds B1.
    EXPECT_EQ(mm.nodes[4].parent, 0u);
    // Without brackets only the first word becomes the label. A line that begins with a square
    // bracket keeps its whole text, brackets included.
    EXPECT_EQ(mm.nodes[5].label, Lines{"Plain"});
    EXPECT_EQ(mm.nodes[6].label, Lines{"[Boxed words]"});
    EXPECT_EQ(mm.nodes[7].label, Lines{"bang"});
    EXPECT_EQ(mm.nodes[7].shape, m::model::NodeShape::Circle);
}

TEST(MiscGrammars, GitGraphCommands) {
    const auto g = parse_as<m::model::GitGraph>(
        "gitGraph\ncommit id: \"a1\" tag: \"v1\"\ncommit\nCommit\nbranch \"dev\"\ncheckout dev\nmerge dev\n"
        "cherry-pick id: \"x\"\nbranch\n");
    // Of the eight lines, "Commit" is skipped for its capital and the last "branch" for having no
    // name.
    ASSERT_EQ(g.commands.size(), 6u);
    const auto& c = std::get<m::model::GitCommit>(g.commands[0]);
    EXPECT_EQ(c.id, "a1");
    EXPECT_EQ(c.tag, "v1");
    EXPECT_FALSE(std::get<m::model::GitCommit>(g.commands[1]).id);
    EXPECT_EQ(std::get<m::model::GitBranch>(g.commands[2]).name, "dev");
    EXPECT_EQ(std::get<m::model::GitCheckout>(g.commands[3]).name, "dev");
    EXPECT_EQ(std::get<m::model::GitMerge>(g.commands[4]).branch, "dev");
    EXPECT_EQ(std::get<m::model::GitCherryPick>(g.commands[5]).text, "id:");
}

TEST(MiscGrammars, QuadrantPointsAndAxes) {
    const auto q = parse_as<m::model::QuadrantChart>(
        "quadrantChart\ntitle Reach\nx-axis Low --> High\ny-axis Bottom\nquadrant-3 Q3\nPoint A: [0.3, 0.6]\n"
        "P: [1.2, 0.5]\nN: [nan, 0.5]\n");
    EXPECT_EQ(q.x_left, Lines{"Low"});
    EXPECT_EQ(q.x_right, Lines{"High"});
    EXPECT_EQ(q.y_bottom, Lines{"Bottom"});
    // An axis without "-->" sets only its first end.
    EXPECT_FALSE(q.y_top);
    // Quadrants are numbered from 1 in the text and from 0 in the list.
    EXPECT_EQ(q.quadrants[2], Lines{"Q3"});
    // Both coordinates must lie between 0 and 1, so the points with 1.2 and nan are dropped.
    ASSERT_EQ(q.points.size(), 1u);
    EXPECT_FLOAT_EQ(q.points[0].x, 0.3f);
    EXPECT_FLOAT_EQ(q.points[0].y, 0.6f);
}

TEST(MiscGrammars, XyChartAxesAndSeries) {
    const auto x = parse_as<m::model::XyChart>(
        "xychart-beta\ntitle \"Sales\"\nx-axis \"Month\" [jan, feb, mar]\ny-axis \"Revenue\" 0 --> 100\n"
        "bar [1, x, 3]\nline [inf, 2]\nline [nope]\n");
    EXPECT_EQ(x.title, Lines{"Sales"});
    EXPECT_EQ(x.x_title, Lines{"Month"});
    EXPECT_EQ(x.x_categories, (std::vector<std::string>{"jan", "feb", "mar"}));
    EXPECT_EQ(x.y_title, Lines{"Revenue"});
    EXPECT_EQ(x.y_min, 0);
    EXPECT_EQ(x.y_max, 100);
    // The last line has no readable number and makes no series.
    ASSERT_EQ(x.series.size(), 2u);
    // An unreadable value is left out and no gap is kept, so the 3 moves up to the second place.
    EXPECT_EQ(x.series[0].values, (std::vector<float>{1, 3}));
    EXPECT_EQ(x.series[1].values, (std::vector<float>{2}));
    EXPECT_EQ(x.series[1].kind, m::model::XySeries::Line);
}
