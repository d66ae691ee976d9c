// Layout invariants over the corpus of every kind other than flowcharts, with the fixed measurer:
// finite numbers, labels inside the picture, the same output for the same input, sequence messages
// in source order from top to bottom, class and ER boxes apart, wedges between their angles. Then
// hostile input: numbers that are not finite or do not fit, huge dates, deep nesting, long texts.

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <numbers>
#include <set>
#include <sstream>

#include "support.hpp"

namespace m = quarn::mermaid;
using m::output::DiagramLayout;
using m::testing::lay;
using m::testing::numbers;
using m::testing::read_corpus;

namespace {

std::vector<std::pair<std::string, std::string>> corpus() {
    return read_corpus("kinds");
}

// Boxes that only touch count as apart, because the comparisons are strict: with a.x = 0, a.w = 10
// and b.x = 10, the test 10 < 10 is false. A NaN coordinate would also make its comparison false
// and pass as apart, so the finiteness check has to accompany this one.
bool apart(const m::output::LaidNode& a, const m::output::LaidNode& b) {
    return !(a.x < b.x + b.w && b.x < a.x + a.w && a.y < b.y + b.h && b.y < a.y + a.h);
}

// ASSERT_TRUE leaves only this helper, at the first bad number. The calling test goes on with its
// other checks.
void check_finite(const DiagramLayout& l) {
    for (const float v : numbers(l))
        ASSERT_TRUE(std::isfinite(v));
}

// Whole messages, matched exactly: a parser error that is reworded or added must be entered here
// as well, or parses_or_fails_cleanly reports it as unknown.
const std::set<std::string> kPartErrors = {
    "unsupported diagram kind", "empty sequence diagram",   "participant without an id",
    "empty class diagram",      "empty state diagram",      "empty er diagram",
    "pie chart without slices", "gantt without tasks",      "journey without tasks",
    "timeline without events",  "mindmap without nodes",    "gitGraph without commands",
    "xychart without data",     "diagram nested too deeply"};

// Parses with a known error, or lays out with finite numbers.
void parses_or_fails_cleanly(const std::string& text) {
    // The trace is cut at 120 characters because some inputs hold 400-digit numbers or run to many
    // lines. It also tags failures raised inside check_finite.
    SCOPED_TRACE(text.substr(0, 120));
    auto parsed = m::parser::parse(text);
    if (!parsed) {
        EXPECT_TRUE(kPartErrors.contains(parsed.error())) << parsed.error();
        return;
    }
    // The layout starts again from the text; the parse above only decides whether there is
    // something to lay out.
    check_finite(lay(text));
}

}  // namespace

TEST(KindInvariants, CorpusLaysOutSoundly) {
    const auto files = corpus();
    // Read together with the count of distinct variant indexes at the end of the test: twelve
    // files and twelve indexes mean that no two files are of one kind. A new corpus file of a new
    // kind changes both numbers.
    ASSERT_EQ(files.size(), 12u);
    std::set<std::size_t> kinds;
    for (const auto& [name, text] : files) {
        SCOPED_TRACE(name);
        auto parsed = m::parser::parse(text);
        ASSERT_TRUE(parsed) << parsed.error();
        kinds.insert(parsed->index());
        const DiagramLayout l = lay(text);
        check_finite(l);
        // Exact float equality on purpose: both runs do the same arithmetic, so any difference
        // means that the result depends on something besides the text.
        EXPECT_EQ(numbers(lay(text)), numbers(l));
        EXPECT_GE(l.width, 1);
        EXPECT_GE(l.height, 1);
        for (const auto& n : l.nodes) {
            // Nodes without text are exempt, and for the others just the centre is tested, so a
            // box may still reach over the edge.
            if (n.lines.empty()) continue;
            EXPECT_TRUE(n.cx >= 0 && n.cx <= l.width && n.cy >= 0 && n.cy <= l.height) << n.id;
        }
        for (const auto& e : l.edges) {
            if (!e.label_pos) continue;
            EXPECT_TRUE(e.label_pos->first >= 0 && e.label_pos->first <= l.width &&
                        e.label_pos->second >= 0 && e.label_pos->second <= l.height);
        }

        if (std::holds_alternative<m::model::Sequence>(*parsed)) {
            const auto& seq = std::get<m::model::Sequence>(*parsed);
            const std::size_t lifelines = seq.participants.size();
            // Edges hold one lifeline per participant, then one line per message. The loop below
            // indexes by this split, hence an assertion that stops the test.
            ASSERT_EQ(l.edges.size(), lifelines + seq.messages.size());
            // Starts at the second message so that a message is compared with the one before it
            // and not with a lifeline. With 2 participants and 3 messages there are edges 0 to 4,
            // and the pairs are 2-3 and 3-4. With no messages the loop does not run.
            for (std::size_t i = lifelines + 1; i < l.edges.size(); ++i)
                EXPECT_LT(l.edges[i - 1].points[0].second, l.edges[i].points[0].second) << i;
        }
        if (std::holds_alternative<m::model::ClassDiagram>(*parsed) ||
            std::holds_alternative<m::model::ErDiagram>(*parsed)) {
            for (std::size_t i = 0; i < l.nodes.size(); ++i)
                for (std::size_t j = i + 1; j < l.nodes.size(); ++j)
                    EXPECT_TRUE(apart(l.nodes[i], l.nodes[j])) << l.nodes[i].id << " " << l.nodes[j].id;
        }
        if (std::holds_alternative<m::model::PieChart>(*parsed)) {
            // Angles are in degrees and the pie begins at the top, which is -90 since y grows
            // downwards. Each wedge must start exactly where the last one ended, without a gap.
            float previous = -90;
            // Counts wedges and not shapes, since other shapes are skipped. It relies on the slice
            // labels being the first nodes, in wedge order.
            std::size_t i = 0;
            for (const auto& shape : l.shapes) {
                const auto* w = std::get_if<m::output::ShapeWedge>(&shape);
                if (!w) continue;
                EXPECT_FLOAT_EQ(w->start, previous);
                EXPECT_LE(w->start, w->end);
                previous = w->end;
                // The slice's label sits between the wedge's angles.
                const auto& label = l.nodes[i++];
                float a = std::atan2(label.cy - w->cy, label.cx - w->cx) * 180 / std::numbers::pi_v<float>;
                // atan2 yields -180 to 180 while wedges run from -90 to 270. For a wedge from 200
                // to 250 a label at -135 becomes 225 and passes. A label before its wedge is also
                // lifted by a full turn, so the one upper bound below catches both sides.
                while (a < w->start - 0.01f)
                    a += 360;
                EXPECT_LE(a, w->end + 0.01f) << label.id;
            }
            // An upper bound and not an equality, because slices that add up to less than 1 leave
            // part of the circle open.
            EXPECT_LE(previous, 270.01f);
        }
    }
    EXPECT_EQ(kinds.size(), 12u);
}

TEST(KindInvariants, NumbersThatAreNotFiniteOrDoNotFit) {
    const std::string huge(400, '9');
    // The capital N is the placeholder, so no other capital N may appear in a template. Every N of
    // a template gets the same number, which makes "N --> N" an axis of no length.
    const std::vector<std::string> templates = {
        "pie\nA : N\nB : 1",
        "gantt\nA : 2024-01-01, Nd\nB : after a, 1d",
        "gantt\nA : N-01-01, 1d\nB : 2024-N-01, 1d\nC : 2024-01-N, 1h",
        "gantt\nA : 1d\nB : Nw",
        "journey\nsection S\nA : N : Me",
        "quadrantChart\nP : [N, 0.5]\nQ : [0.5, N]",
        "xychart\nx-axis [a, b]\nbar [N, 1]\nline [1, N]",
        "xychart\ny-axis N --> N\nbar [1, 2]",
        "xychart\ny-axis 0 --> N\nbar [N]",
        "xychart\ny-axis N --> 0\nline [1, N, 3]",
    };
    // 1e39 overflows a float but not a double, the 400 nines overflow both, and 3.4e38 just fits a
    // float, so that sums and differences of two such values overflow later.
    const std::vector<std::string> numbers = {"inf", "-inf",   "nan",     "1e39", "-1e39",
                                              "-0",  "3.4e38", "-3.4e38", huge,   "-" + huge};
    for (const std::string& t : templates)
        for (const std::string& number : numbers) {
            std::string text = t;
            // Searches from the start after each replacement, so it ends only because none of the
            // numbers contains a capital N: "NaN" in the list would loop forever.
            for (std::size_t at; (at = text.find('N')) != std::string::npos;)
                text.replace(at, 1, number);
            parses_or_fails_cleanly(text);
        }
    // Slices that are not finite are no slices.
    EXPECT_EQ(std::get<m::model::PieChart>(*m::parser::parse("pie\nA : inf\nB : 1e39\nC : 2")).slices.size(),
              1u);
    // A chain of huge durations cannot push a later start past the float range.
    const auto chain = m::parser::parse("gantt\nA : 2024-01-01, 3e38d\nB : after a, 3e38d\nC : after b, 1d");
    // Added up plainly, C would start at 6e38, past the largest float of about 3.4e38.
    ASSERT_TRUE(chain);
    for (const auto& task : std::get<m::model::Gantt>(*chain).tasks)
        EXPECT_TRUE(std::isfinite(task.start));
    // Finite starts are not enough for the layout, which also deals with ends: B's start plus its
    // own duration could overflow again.
    check_finite(lay("gantt\nA : 2024-01-01, 3e38d\nB : after a, 3e38d\nC : after b, 1d"));
}

TEST(KindInvariants, HugeDatesAndDeepNesting) {
    const auto far = m::parser::parse("gantt\nA : 99999999-01-01, 1d\nB : 2024-01-01, 2d");
    ASSERT_TRUE(far);
    const auto& tasks = std::get<m::model::Gantt>(*far).tasks;
    EXPECT_EQ(tasks[0].start, 0);  // not a date: unscheduled
    // Starts are offsets and not calendar days, and the rejected year of A does not shift the date
    // of B.
    EXPECT_EQ(tasks[1].start, 0);
    check_finite(lay("gantt\nA : 99999999-01-01, 1d\nB : 2024-01-01, 2d"));

    std::string states = "stateDiagram-v2\n[*] --> S0\n";
    for (int i = 0; i < 10000; ++i)
        states += "state S" + std::to_string(i) + " {\n";
    // The braces are balanced, so depth is the only reason for the error.
    for (int i = 0; i < 10000; ++i)
        states += "}\n";
    EXPECT_EQ(m::parser::parse(states).error(), "diagram nested too deeply");
    std::string shallow = "stateDiagram-v2\n[*] --> S0\n";
    for (int i = 0; i < 64; ++i)
        shallow += "state S" + std::to_string(i) + " {\nS" + std::to_string(i) + "x --> S" +
                   std::to_string(i) + "y\n";
    for (int i = 0; i < 64; ++i)
        shallow += "}\n";
    parses_or_fails_cleanly(shallow);
    // The helper above would also accept the nesting error, so success at 64 levels is required
    // separately.
    EXPECT_TRUE(m::parser::parse(shallow));

    // Line i is indented by i spaces, which nests each node under the one before it, about 50
    // million characters in all.
    std::string mind = "mindmap\n";
    for (int i = 0; i < 10000; ++i)
        mind += std::string(static_cast<std::size_t>(i), ' ') + "n\n";
    EXPECT_EQ(m::parser::parse(mind).error(), "diagram nested too deeply");
}

TEST(KindInvariants, LongAndUnclosedTexts) {
    std::string seq = "sequenceDiagram\n";
    for (int i = 0; i < 50000; ++i)
        seq += i % 2 ? "B-->>A: back\n" : "A->>B: there\n";
    const auto parsed = m::parser::parse(seq);
    ASSERT_TRUE(parsed);
    EXPECT_EQ(std::get<m::model::Sequence>(*parsed).messages.size(), 50000u);
    const DiagramLayout l = lay(seq);
    check_finite(l);
    // One line for each message plus the lifelines of A and B, which no participant line declares.
    EXPECT_EQ(l.edges.size(), 50002u);

    // The brace is never closed: the end of the text ends the body, and the members read so far
    // are kept.
    std::string open = "classDiagram\nclass Open {\n";
    for (int i = 0; i < 2000; ++i)
        open += "+field" + std::to_string(i) + "\n";
    const auto cls = m::parser::parse(open);
    ASSERT_TRUE(cls);
    EXPECT_EQ(std::get<m::model::ClassDiagram>(*cls).classes.at(0).members.size(), 2000u);
    check_finite(lay(open));
}
