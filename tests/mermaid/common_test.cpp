// The shared lexing helpers of the diagram grammars, as tables of inputs and results.

#include "mermaid/parser/common.hpp"

#include <gtest/gtest.h>

#include "mermaid/model/diagram.hpp"

namespace m = quarn::mermaid;
namespace c = quarn::mermaid::parser::common;
using m::model::Direction;
using m::model::Lines;
using m::model::NodeShape;

// Blanks around the text and the case of letters do not matter, and the four symbols stand for
// directions too. An unknown word such as "TOP" gives NotGiven, the same as empty text, and not an
// error.
TEST(MermaidCommon, DirectionParse) {
    const std::pair<const char*, Direction::Value> cases[] = {
        {" lr ", Direction::LR},      {"v", Direction::TB},      {"TD", Direction::TB},
        {"tb", Direction::TB},        {"^", Direction::BT},      {"bt", Direction::BT},
        {">", Direction::LR},         {"<", Direction::RL},      {"Rl", Direction::RL},
        {"TOP", Direction::NotGiven}, {"", Direction::NotGiven},
    };
    for (const auto& [text, want] : cases)
        EXPECT_EQ(Direction::parse(text), want) << text;
}

// Only a double "%%" outside double quotes starts a comment. The cut is made exactly there, so the
// blank before it stays in the result. In the last case the quotes around x are closed again
// before the "%%", so the quotes after it do not protect it.
TEST(MermaidCommon, StripComment) {
    const std::pair<const char*, const char*> cases[] = {
        {R"(A["100%% sure"])", R"(A["100%% sure"])"},
        {"A --> B %% tail", "A --> B "},
        {"%% note", ""},
        {"50% off", "50% off"},
        {R"(A["x"] %% "y")", R"(A["x"] )"},
    };
    for (const auto& [line, want] : cases)
        EXPECT_EQ(c::strip_comment(line), want) << line;
}

TEST(MermaidCommon, ReadId) {
    struct Case {
        const char* text;
        std::optional<std::string> id;
        // Where pos must stand after the call, in bytes and not in characters: the three letters
        // of the accented case take 2 + 1 + 2 = 5 bytes. Without an id pos stays at 0.
        std::size_t end;
    };
    // A dash belongs to the id only when an id character follows it. In "node-1-->x" the first
    // dash is followed by 1 and is kept, the second by another dash, so the id ends at 6 and the
    // link is left for the caller.
    const Case cases[] = {
        {"node-1-->x", "node-1", 6},
        {"-x", std::nullopt, 0},
        {"a--b", "a", 1},
        {"a-", "a", 1},
        {"a->", "a", 1},
        {"a-b c", "a-b", 3},
        {"_x9 ", "_x9", 3},
        {"\xc3\xa9t\xc3\xa9!", "\xc3\xa9t\xc3\xa9", 5},
        {"", std::nullopt, 0},
    };
    for (const auto& k : cases) {
        std::size_t pos = 0;
        EXPECT_EQ(c::read_id(k.text, pos), k.id) << k.text;
        EXPECT_EQ(pos, k.end) << k.text;
    }
}

// The keyword must stand as a whole word, with the ends of the text counting as word borders. In
// "bas as x" the letters at 1 belong to a longer word, so the answer is 4.
TEST(MermaidCommon, FindKeyword) {
    const std::pair<const char*, std::optional<std::size_t>> cases[] = {
        {"A as Alice", 2},     {"A AS B", 2}, {"alias x", std::nullopt}, {"bas as x", 4}, {"x as", 2},
        {"xas", std::nullopt}, {"as y", 0},   {"A asb", std::nullopt},
    };
    for (const auto& [text, want] : cases)
        EXPECT_EQ(c::find_kw(text), want) << text;
}

// Entities are decoded in one pass: "&amp;lt;" becomes "&lt;" and is not decoded again to "<". A
// lone quote is kept because it has no partner, and a text that is nothing but a break gives no
// lines at all.
TEST(MermaidCommon, SplitLabelLines) {
    const std::pair<const char*, Lines> cases[] = {
        {"\"a<br/>b\"", {"a", "b"}},
        {"x &amp;lt; y", {"x &lt; y"}},
        {"<br>", {}},
        {"a<br />b<BR>c<BR/>d<br>e", {"a", "b", "c", "d", "e"}},
        {"&lt;tag&gt; &quot;q&quot; &num;1&semi; a&colon;b&nbsp;c", {"<tag> \"q\" #1; a:b c"}},
        {"  padded  ", {"padded"}},
        {"\"", {"\""}},
        {"", {}},
    };
    for (const auto& [text, want] : cases)
        EXPECT_EQ(c::split_label_lines(text), want) << text;
}

TEST(MermaidCommon, ShapedLabelForEveryBracketPair) {
    struct Case {
        const char* text;
        NodeShape shape;
        Lines lines;
        // Bytes used from the given offset, counting leading blanks and both brackets: two blanks
        // and the eight bytes of "[spaced]" make 10. Text after the closer is not counted, so
        // "bare" with its quotes gives 6.
        std::size_t consumed;
    };
    // Pairs that share a first character must not be mixed up: "([" is a stadium and not a rounded
    // box. For "[/" and "[\" the closer decides between a leaning box and a trapezoid. A bracket
    // inside quotes closes nothing.
    const Case cases[] = {
        {"[box]", NodeShape::Rectangle, {"box"}, 5},
        {"(round)", NodeShape::Rounded, {"round"}, 7},
        {"([stadium])", NodeShape::Stadium, {"stadium"}, 11},
        {"[[sub]]", NodeShape::Subroutine, {"sub"}, 7},
        {"[(db)]", NodeShape::Cylinder, {"db"}, 6},
        {"(( round ))", NodeShape::Circle, {"round"}, 11},
        {"{decide}", NodeShape::Rhombus, {"decide"}, 8},
        {"{{hex}}", NodeShape::Hexagon, {"hex"}, 7},
        {"[/lean/]", NodeShape::LeanRight, {"lean"}, 8},
        {"[\\lean\\]", NodeShape::LeanLeft, {"lean"}, 8},
        {"[/slanted\\]", NodeShape::Trapezoid, {"slanted"}, 11},
        {"[\\inv/]", NodeShape::InvTrapezoid, {"inv"}, 7},
        {">flag]", NodeShape::Flag, {"flag"}, 6},
        {"[\"a]b\"]", NodeShape::Rectangle, {"a]b"}, 7},
        {"\"bare\" rest", NodeShape::Rectangle, {"bare"}, 6},
        {"  [spaced]", NodeShape::Rectangle, {"spaced"}, 10},
    };
    for (const auto& k : cases) {
        const auto got = c::parse_shaped_label(k.text, 0);
        ASSERT_TRUE(got) << k.text;
        EXPECT_EQ(got->shape, k.shape) << k.text;
        EXPECT_EQ(got->lines, k.lines) << k.text;
        EXPECT_EQ(got->consumed, k.consumed) << k.text;
    }
    // In the last text the only "]" lies inside the quotes, so the label is never closed.
    for (const char* open : {"[never closed", "\"unterminated", "plain", "", "[\"]\""})
        EXPECT_FALSE(c::parse_shaped_label(open, 0)) << open;
}

TEST(MermaidCommon, StyleProps) {
    const auto s =
        c::parse_style_props("fill:#f9f, Stroke : red ,color:,border:blue,width:3px,background:#000");
    EXPECT_EQ(s.fill, "#000");  // a later piece overrides
    EXPECT_EQ(s.stroke, "blue");
    EXPECT_EQ(s.color, std::nullopt);  // empty values are skipped
    EXPECT_EQ(c::parse_style_props("nonsense"), m::model::NodeStyle{});
}

// A number and a unit are both required. Hours become a fraction of a day, 12 / 24 = 0.5, and
// weeks count seven days each.
TEST(MermaidCommon, DurationDays) {
    const std::pair<const char*, std::optional<float>> cases[] = {
        {"3d", 3.0f},       {"12h", 0.5f},         {"2W", 14.0f},
        {" 1.5 d ", 1.5f},  {"3m", std::nullopt},  {"d", std::nullopt},
        {"", std::nullopt}, {"x3d", std::nullopt}, {"3", std::nullopt},
    };
    for (const auto& [text, want] : cases)
        EXPECT_EQ(c::duration_days(text), want) << text;
}

TEST(MermaidCommon, DebugQuote) {
    EXPECT_EQ(c::debug_quote("XY"), "\"XY\"");
    EXPECT_EQ(c::debug_quote("a\"b\\c\n\x01"), "\"a\\\"b\\\\c\\n\\u{1}\"");
}
