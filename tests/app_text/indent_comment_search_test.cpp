// The Enter indentation rule, comment styles and toggling, and case-insensitive find.

#include <gtest/gtest.h>

#include "app/text/auto_indent.hpp"
#include "app/text/comment_toggle.hpp"
#include "app/text/text_search.hpp"

namespace quarn::app::text {
namespace {

// The first string is the new line's indentation. The second is set for a split between an opener
// and its closer: "    foo()" at 8 gives eight spaces for the new line and four for the closer.
// Indentation made of tabs alone grows by a tab, while a mix of tab and spaces comes back as
// spaces.
TEST(EnterIndent, Heuristic) {
    struct Case {
        std::string_view line;
        std::size_t split;
        std::size_t tab_width;
        EnterIndent want;
    };
    const Case cases[] = {
        {"    if x {", 10, 4, {"        ", std::nullopt}},
        {"    foo()", 8, 4, {"        ", "    "}},
        {"\t\tx = [", 7, 4, {"\t\t\t", std::nullopt}},
        {"\t  x = [", 8, 4, {"      ", std::nullopt}},
        {"    }", 5, 4, {"    ", std::nullopt}},
        {"    x", 0, 4, {"    ", std::nullopt}},
        {"<div>", 5, 4, {"    ", std::nullopt}},
        {"<br/>", 5, 4, {"", std::nullopt}},
        {"<!-- x -->", 10, 4, {"", std::nullopt}},
        {"        }", 8, 4, {"    ", std::nullopt}},  // before a closer: one level less
        {"s = \"{\"", 7, 4, {"    ", std::nullopt}},  // the text rule counts brackets in strings
    };
    for (const Case& c : cases)
        EXPECT_EQ(enter_indent_heuristic(c.line, c.split, c.tab_width), c.want) << c.line << " @" << c.split;
}

// The extension is matched without regard to case and the directory is ignored, with a backslash
// as separator too. Dockerfile is matched as a whole name, so Dockerfile.dev has no style, and an
// unknown name gives nullopt rather than a default.
TEST(CommentStyle, ByFileName) {
    EXPECT_EQ(comment_style_for_file("src/Main.RS"), CommentStyle::line("//"));
    EXPECT_EQ(comment_style_for_file("Dockerfile"), CommentStyle::line("#"));
    EXPECT_EQ(comment_style_for_file("C:\\x\\GNUmakefile"), CommentStyle::line("#"));
    EXPECT_EQ(comment_style_for_file("Dockerfile.dev"), std::nullopt);
    EXPECT_EQ(comment_style_for_file("README"), std::nullopt);
    EXPECT_EQ(comment_style_for_file("a.sql"), CommentStyle::line("--"));
    EXPECT_EQ(comment_style_for_file("a.svg"), CommentStyle::block("<!--", "-->"));
}

TEST(CommentToggle, RoundTripsAndMixedGroups) {
    const auto hash = CommentStyle::line("#");
    // The empty line gets no marker and does not count as uncommented; otherwise the second toggle
    // would add markers instead of restoring the lines.
    const std::vector<std::string> lines{"  a", "", "  b"};
    const auto commented = toggle_line_comments(lines, hash);
    EXPECT_EQ(commented, (std::vector<std::string>{"#   a", "", "#   b"}));
    EXPECT_EQ(toggle_line_comments(commented, hash), lines);
    // One uncommented line makes the whole group uncommented, so "# a" gains a second marker that
    // the next toggle can take off again.
    EXPECT_EQ(toggle_line_comments({"# a", "b"}, hash), (std::vector<std::string>{"# # a", "# b"}));
    // Indentation before the marker does not count as commented.
    EXPECT_EQ(toggle_line_comments({"  # a"}, hash), (std::vector<std::string>{"#   # a"}));

    const auto css = CommentStyle::block("/*", "*/");
    const auto c = toggle_line_comments({"a {}"}, css);
    EXPECT_EQ(c, (std::vector<std::string>{"/* a {} */"}));
    EXPECT_EQ(toggle_line_comments(c, css), (std::vector<std::string>{"a {}"}));
}

// Matches are half-open byte ranges in the original line and do not overlap: after {0, 2} in "aaa"
// the search goes on at 2, where a single "a" is left. An empty query matches nothing.
TEST(CaseInsensitiveFind, MatchesOnOriginalCharacterBoundaries) {
    using Matches = std::vector<std::pair<std::size_t, std::size_t>>;
    struct Case {
        std::string_view query;
        std::string_view line;
        Matches want;
    };
    // In the first Turkish case the two-byte letter stands for the query's "i" as a whole, so the
    // match ends at 2 + 7 = 9.
    const Case cases[] = {
        {"Ab", "ab AB aB", {{0, 2}, {3, 5}, {6, 8}}},
        {"aa", "aaa", {{0, 2}}},
        // "İ" is two bytes, its lower case "i̇" three: offsets stay the original's.
        {"istanbul", "\xC4\xB0stanbul \xC4\xB0STANBUL", {{0, 9}, {10, 19}}},
        {"x", "\xC4\xB0x", {{2, 3}}},
        // The Kelvin sign (three bytes) folds to "k"; the Ohm sign to omega.
        {"k",
         "\xE2\x84\xAA"
         "k",
         {{0, 3}, {3, 4}}},
        {"\xCF\x89", "\xE2\x84\xA6", {{0, 3}}},
        {"\xC3\xA9t\xC3\xA9", "\xC3\x89T\xC3\x89 \xC3\xA9t\xC3\xA9", {{0, 5}, {6, 11}}},
        {"", "abc", {}},
        {"abcd", "abc", {}},
    };
    for (const Case& c : cases)
        EXPECT_EQ(CaseInsensitiveQuery(c.query).find_all(c.line), c.want) << c.query << " in " << c.line;
}

}  // namespace
}  // namespace quarn::app::text
