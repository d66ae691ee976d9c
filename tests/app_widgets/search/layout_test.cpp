// The find-in-files panel's arithmetic without a window: highlighting of result lines, the search
// box's height, the visible groups over the prefix sums, full paths on Unix and Windows sessions,
// path truncation, the badge's minimum, folder names, and the AI hero's sizes.

#include <gtest/gtest.h>

#include "app/ui/ai_search/ai_hero_button.hpp"
#include "app/ui/search/search_box.hpp"
#include "app/ui/search/search_folder_bar.hpp"
#include "app/ui/search/search_result_list.hpp"
#include "ui/draw_context.hpp"

namespace quarn::app::ui::search {
namespace {

using Segments = std::vector<HighlightSegment>;

// These two build the expected segments. The flag is the highlight, so a list of plain and hit
// calls reads as the line from left to right.
HighlightSegment plain(std::string t) {
    return {std::move(t), false};
}
HighlightSegment hit(std::string t) {
    return {std::move(t), true};
}

// The conditions are filled by position: the query, then case sensitive, whole word and regex.
// Flags left out are false, so {"foo"} is a caseless literal search anywhere in the line.
struct HighlightCase {
    const char* name;
    std::string line;
    SearchConditions conditions;
    Segments expected;
};

// Zero-length matches give no segment and must not stall the scan: "x*" over "xaxx" takes "x",
// matches nothing before "a", then takes "xx", while "^" leaves the whole line plain. An invalid
// pattern or a blank query also gives the line back as one plain segment. The byte \xff sits in a
// literal of its own because a hex escape would swallow the following "f" of "foo".
TEST(SearchHighlight, SplitsLinesAtTheQuerysMatches) {
    const std::vector<HighlightCase> cases = {
        {"literal dot", "a.b axb", {"a.b"}, {hit("a.b"), plain(" axb")}},
        {"regex dot", "a.b axb", {"a.b", false, false, true}, {hit("a.b"), plain(" "), hit("axb")}},
        {"whole word alternation",
         "foo food bar barn",
         {"foo|bar", false, true, true},
         {hit("foo"), plain(" food "), hit("bar"), plain(" barn")}},
        {"invalid pattern", "f(x) (", {"(", false, false, true}, {plain("f(x) (")}},
        {"markers removed", "x <search>foo</search> y", {"foo"}, {plain("x "), hit("foo"), plain(" y")}},
        {"caseless", "Foo fOO", {"foo"}, {hit("Foo"), plain(" "), hit("fOO")}},
        {"case sensitive", "Foo foo", {"foo", true}, {plain("Foo "), hit("foo")}},
        {"unicode whole word", "über alles", {"über", false, true}, {hit("über"), plain(" alles")}},
        {"no word inside a word", "drüber", {"über", false, true}, {plain("drüber")}},
        {"blank query", "foo", {"  "}, {plain("foo")}},
        {"surrounding blanks trimmed", "a foo b", {" foo "}, {plain("a "), hit("foo"), plain(" b")}},
        {"empty matches end", "xaxx", {"x*", false, false, true}, {hit("x"), plain("a"), hit("xx")}},
        {"anchor only", "abc", {"^", false, false, true}, {plain("abc")}},
        {"invalid utf-8 kept in its row",
         std::string("a\xff"
                     "foo"),
         {"foo"},
         {plain("a\xEF\xBF\xBD"), hit("foo")}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(highlight_segments(c.line, c.conditions), c.expected) << c.name;
}

TEST(SearchHighlight, BacktrackingStopsAtTheMatchLimitUnhighlighted) {
    // A line of "a" ending in a character the pattern cannot take: every split of the run is tried.
    const std::string line = std::string(3000, 'a') + "!";
    // The nested + lets a run of n letters be split in exponentially many ways, so without a limit
    // a backtracking engine would practically never return. Giving up has the same result as
    // finding nothing: one plain segment.
    const auto segments = highlight_segments(line, {"(a+)+$", false, false, true});
    ASSERT_EQ(segments.size(), 1u);
    EXPECT_FALSE(segments[0].highlighted);
}

TEST(SearchHighlight, LongLinesAreCutAtACharacterBoundary) {
    std::string line;
    while (line.size() < 1 << 20)
        line += "é";
    // Each "é" is two bytes in UTF-8, and the leading "x" moves them all to odd offsets. An even
    // byte limit then falls inside a character, which it would not do without the "x".
    const std::string shown = shown_line_text("x" + line);
    EXPECT_LE(shown.size(), kMaxShownLineBytes);
    // Backing out of a split two-byte character costs one byte, so a result much shorter than the
    // limit means that too much was cut.
    EXPECT_GE(shown.size(), kMaxShownLineBytes - 2);
    EXPECT_EQ(shown.back(), "é"[1]);  // a whole last character
}

TEST(SearchBoxLayout, ContentHeightGrowsByTheRowsShown) {
    struct Case {
        // The height is h + 4 + 28, plus rh + 4 with the replace row and 56 with the filters. The
        // last case gives 40 + (4 + 60) + (28 + 56) = 188. Without the replace row, rh adds
        // nothing.
        std::int32_t h, rh;
        bool replace, filters;
        std::int32_t expected;
    };
    for (const auto& c : std::vector<Case>{
             {24, 24, false, false, 24 + 4 + 28},
             {24, 24, true, false, 24 + 32 + 28},  // the replace row adds rh + 4
             {24, 24, false, true, 24 + 4 + 84},   // the filter row adds 56
             {40, 56, true, true, 40 + 64 + 84},
         })
        EXPECT_EQ(search_box_content_height(c.h, c.rh, c.replace, c.filters), c.expected)
            << c.h << " " << c.rh << " " << c.replace << " " << c.filters;
}

// Group i covers offsets[i] up to but not including offsets[i + 1], and the last entry is the
// total height, so four groups need five entries. The result is half-open too: the band 21 to 23
// touches groups 0 and 1 and gives {0, 2}, while a band starting at 88 leaves out group 1, which
// ends there.
TEST(SearchResultsLayout, VisibleGroupsOverThePrefixSums) {
    // Groups of 22, 66, 22 and 110 pixels.
    const std::vector<std::int32_t> offsets = {0, 22, 88, 110, 220};
    struct Case {
        // Measured from the top of the first group, so it is negative while the summary row above
        // the groups is in view.
        std::int32_t top, height;
        std::pair<std::size_t, std::size_t> expected;
    };
    for (const auto& c : std::vector<Case>{
             {-22, 50, {0, 2}},  // the summary row and the first two groups
             {0, 22, {0, 1}},
             {21, 2, {0, 2}},  // a band over a boundary
             {88, 10, {2, 3}},
             {100, 500, {2, 4}},
             {220, 100, {4, 4}},   // below the last group
             {-200, 100, {0, 0}},  // above the first
         })
        EXPECT_EQ(visible_group_range(offsets, c.top, c.height), c.expected) << c.top << "+" << c.height;
    // With no groups the sums still hold their leading 0, and the range is empty.
    EXPECT_EQ(visible_group_range({0}, 0, 100), (std::pair<std::size_t, std::size_t>{0, 0}));
}

// The arguments are the pointer, the track's top, the visible height and the content height. In
// the worked case below, 4 is the inset at either end of the track, 9 is half the thumb, so that
// its middle follows the pointer, 74 is the thumb's travel (92 − 18) and 900 the hidden content
// (1000 − 100). The quotient 522.97 is truncated.
TEST(SearchResultsLayout, ScrollbarPointerGivesAClampedOffset) {
    EXPECT_EQ(scroll_offset_for_pointer(50, 0, 100, 80), 0);          // content fits
    EXPECT_EQ(scroll_offset_for_pointer(0, 0, 100, 1000), 0);         // above the track
    EXPECT_EQ(scroll_offset_for_pointer(10'000, 0, 100, 1000), 900);  // below it
    // thumb = max(100·92/1000, 18) = 18; (56 − 9 − 4)·900 / 74 = 522.
    EXPECT_EQ(scroll_offset_for_pointer(56, 0, 100, 1000), 522);
}

// An absolute path comes back untouched, even "d:/x/y.txt" with its forward slashes; only a
// relative path joined to a Windows base has its slashes turned. A separator at the end of the
// base is not doubled, and a blank base leaves the path as it is.
TEST(SearchResultPaths, FullPathsOnUnixAndWindowsSessions) {
    struct Case {
        const char* path;
        const char* base;
        bool windows;
        const char* expected;
    };
    for (const auto& c : std::vector<Case>{
             {"src/a.c", "/home/u/proj/", false, "/home/u/proj/src/a.c"},
             {"src/a.c", "/", false, "/src/a.c"},
             {"/etc/hosts", "/home/u", false, "/etc/hosts"},
             {"a.c", "", false, "a.c"},
             {"a.c", "   ", false, "a.c"},
             {"src/main.rs", "C:\\proj", true, "C:\\proj\\src\\main.rs"},
             {"src/main.rs", "C:\\proj\\", true, "C:\\proj\\src\\main.rs"},
             {"d:/x/y.txt", "C:\\proj", true, "d:/x/y.txt"},
             {"\\\\host\\share\\f", "C:\\proj", true, "\\\\host\\share\\f"},
         })
        EXPECT_EQ(resolve_full_path(c.path, c.base, c.windows), c.expected) << c.path << " in " << c.base;
}

TEST(SearchResultPaths, TruncationKeepsTheEndAndWholeCharacters) {
    // Six pixels a character, as the fixed measurer gives at 12 points; "…" is 6 wide.
    auto widths_of = [](std::string_view path) {
        // Each prefix entry pairs a byte offset where a character starts with the width of the
        // text before it.
        PathWidths w;
        w.ellipsis = 6;
        std::int32_t sum = 0;
        for (std::size_t at = 0; at < path.size();) {
            std::size_t next = at + 1;
            // Bytes of the form 10xxxxxx continue a UTF-8 character, so "ü" advances two bytes but
            // adds one width.
            while (next < path.size() && (static_cast<unsigned char>(path[next]) & 0xC0) == 0x80)
                ++next;
            sum += 6;
            at = next;
            // The end of the path is left out, as a cut there would leave an empty tail; its width
            // goes into whole instead.
            if (at < path.size()) w.prefix.emplace_back(at, sum);
        }
        w.whole = sum;
        return w;
    };
    const std::string path = "src/ü/main.rs";  // 13 characters, 78 px
    const auto w = widths_of(path);
    EXPECT_EQ(truncate_path(path, w, 78), path);
    // The ellipsis leaves 42 of the 48 pixels, room for seven characters. The cut is at the prefix
    // entry (7, 36), since 78 − 36 = 42.
    EXPECT_EQ(truncate_path(path, w, 48), "…main.rs");  // the shortest tail that fits after "…"
    EXPECT_EQ(truncate_path(path, w, 66), "…/ü/main.rs");
    EXPECT_EQ(truncate_path(path, w, 54), "…/main.rs");  // the tail starts after "ü", never inside it
    EXPECT_EQ(truncate_path(path, w, 6), "…");
    // Not even the ellipsis fits, so nothing is shown.
    EXPECT_EQ(truncate_path(path, w, 5), "");
}

// The width is the text's plus 8, but at least 16, so 8 is the widest text that still gets the
// minimum.
TEST(SearchResultBadge, HasASixteenPixelMinimum) {
    EXPECT_EQ(badge_width_for(5), 16);  // "1" at 10 points
    EXPECT_EQ(badge_width_for(8), 16);
    EXPECT_EQ(badge_width_for(9), 17);
    EXPECT_EQ(badge_width_for(25), 33);
}

TEST(SearchResultBadge, TheCountIsCentredInIt) {
    SearchResultFile group(WindowId{});
    // Two matches make the badge read "2". The values 10, 20 and "x" keep the rows from drawing
    // that same text, which the search below relies on.
    group.update(SearchFileResult{"a.txt", "src/a.txt", {{10, "x"}, {20, "x"}}}, SearchConditions{}, nullptr);
    group.arrange(Rect{0, 0, 300, group.content_height()});
    // Recording needs no window, and at scale 1 the recorded rectangles can be compared directly
    // with the layout's numbers.
    auto ctx = *DrawContext::begin_recording(1.0f);
    group.paint(ctx);
    std::optional<quarn::ui::cmd::DrawTextEx> count;
    for (const auto& c : std::move(ctx).finish_recording())
        if (const auto* t = std::get_if<quarn::ui::cmd::DrawTextEx>(&c); t && t->text == "2") count = *t;
    ASSERT_TRUE(count);
    EXPECT_EQ(count->align, 1);
    // The text's rectangle is the badge itself, 8 pixels from the right edge, so centring in one
    // is centring in the other.
    EXPECT_EQ(count->rect, (Rect{300 - group.badge_width() - 8, 3, group.badge_width(), 16}));
}

TEST(SearchFolderBar, NameAndParentOfAFolder) {
    using P = std::pair<std::string, std::string>;
    // A separator at the end is ignored. A root is its own name with no parent, and as a parent it
    // keeps its separator: "/" or "C:\".
    EXPECT_EQ(folder_name_and_parent("/home/u/proj"), (P{"proj", "/home/u"}));
    EXPECT_EQ(folder_name_and_parent("/home/u/proj/"), (P{"proj", "/home/u"}));
    EXPECT_EQ(folder_name_and_parent("/usr"), (P{"usr", "/"}));
    EXPECT_EQ(folder_name_and_parent("/"), (P{"/", ""}));
    EXPECT_EQ(folder_name_and_parent("C:\\"), (P{"C:\\", ""}));
    EXPECT_EQ(folder_name_and_parent("C:\\proj"), (P{"proj", "C:\\"}));
    // A parent that can't be shown is left empty without losing the folder's name.
    EXPECT_EQ(folder_name_and_parent(std::string("/x\xff/y")), (P{"y", ""}));  // parent not UTF-8
}

// The first flag gives 53 whatever the other two are here. Without it, the second alone grows the
// 56 to 59, and the third takes that growth back.
TEST(AiHeroButton, SizesUnderThePointerWhileRecordingAndPressed) {
    EXPECT_EQ(hero_visual_size(false, false, false), 56);
    EXPECT_EQ(hero_visual_size(false, true, false), 59);
    EXPECT_EQ(hero_visual_size(false, true, true), 56);
    EXPECT_EQ(hero_visual_size(true, true, false), 53);
    EXPECT_EQ(hero_visual_size(true, false, true), 53);
}

}  // namespace
}  // namespace quarn::app::ui::search
