// The emulator's client-side operations (reflowing resize, scrollback limit, per-line queries,
// ordered selection) against the cases the application relies on.

#include <gtest/gtest.h>

#include "test_util.hpp"

namespace quarn::emulator {
namespace {

using testing::line_text;
using testing::row_text;

std::string letters(std::size_t n) {
    std::string s;
    for (std::size_t i = 0; i < n; ++i)
        s.push_back(static_cast<char>('a' + i % 26));
    return s;
}

TEST(ClientAdditions, ReflowOfOneLogicalLine) {
    Terminal t(10, 80);
    t.process(letters(100));  // 80 + 20, the first row flagged
    ASSERT_TRUE(t.line_wrapped(0));
    t.resize(10, 120);
    EXPECT_EQ(row_text(t, 0), letters(100));
    EXPECT_FALSE(t.line_wrapped(0));
    t.resize(10, 30);
    for (std::size_t r = 0; r < 4; ++r) {
        EXPECT_EQ(row_text(t, r), letters(100).substr(r * 30, 30)) << r;
        EXPECT_EQ(t.line_wrapped(r), r < 3) << r;
    }
}

TEST(ClientAdditions, TrailingBlanksOfAnUnwrappedRow) {
    Terminal t(5, 20);
    t.process("ab   \r\ncd\x1b[41m   \x1b[0m\r\n");  // plain spaces, then spaces on red
    t.resize(5, 2);                                  // each logical line keeps only its occupied cells
    EXPECT_EQ(line_text(t, 0), "ab");
    EXPECT_EQ(line_text(t, 1), "cd");
    EXPECT_TRUE(t.line_wrapped(1));
    EXPECT_EQ(t.line_at(2)->at(0).bg.tag, ColorTag::Red);  // coloured blanks stay
    EXPECT_EQ(t.line_at(3)->at(0).bg.tag, ColorTag::Red);
}

TEST(ClientAdditions, WideCharacterAtTheNewMargin) {
    struct Case {
        std::size_t before;  // cells in front of the wide character
        bool survives;
    };
    for (const auto& c : {Case{38, true}, Case{39, false}}) {
        Terminal t(3, 80);
        t.process(std::string(c.before, 'x') + "中");
        t.resize(3, 40);
        const auto row = t.line_at(0);
        EXPECT_EQ(row->at(c.before).ch == U'中', c.survives) << c.before;
    }
}

TEST(ClientAdditions, ShrinkingKeepsTheCursorVisible) {
    Terminal near_top(24, 80);
    near_top.process("1\r\n2\r\n3\r\n4\r\n5\x1b[4;1H");  // cursor on row 3, blank below row 4
    near_top.resize(10, 80);
    EXPECT_EQ(near_top.scrollback_len(), 0u);
    EXPECT_EQ(near_top.cursor_row(), 3u);

    Terminal low(24, 80);
    for (int i = 0; i < 21; ++i)
        low.process("row" + std::to_string(i) + (i < 20 ? "\r\n" : ""));
    ASSERT_EQ(low.cursor_row(), 20u);
    low.resize(10, 80);
    EXPECT_EQ(low.cursor_row(), 9u);
    EXPECT_EQ(low.scrollback_len(), 11u);
    EXPECT_EQ(row_text(low, 9), "row20");
}

TEST(ClientAdditions, ScrollbackLimitDropsWholeLogicalLines) {
    Terminal t(2, 4);
    t.process(letters(10) + "\r\nab\r\ncd\r\nef\r\nlast");  // "abcdefghij" takes three rows
    ASSERT_EQ(t.scrollback_logical_lines(), 3u);
    t.set_scrollback_limit(2);
    EXPECT_EQ(t.scrollback_logical_lines(), 2u);
    EXPECT_EQ(line_text(t, 0), "ab");
    EXPECT_FALSE(t.line_wrapped(0));
}

TEST(ClientAdditions, QueriesPastTheLastLineAndOrderedSelection) {
    Terminal t(3, 10);
    t.process("x");
    EXPECT_FALSE(t.line_wrapped(3));
    EXPECT_EQ(t.line_revision(3), std::nullopt);
    EXPECT_TRUE(t.line_revision(2).has_value());

    EXPECT_EQ(t.selection_absolute(), std::nullopt);
    t.set_selection(std::pair{AbsolutePosition{1, 7}, AbsolutePosition{1, 2}});  // made right to left
    EXPECT_EQ(t.selection_absolute(), (std::pair{AbsolutePosition{1, 2}, AbsolutePosition{1, 7}}));
    t.set_selection(std::pair{AbsolutePosition{2, 0}, AbsolutePosition{0, 5}});  // bottom to top
    EXPECT_EQ(t.selection_absolute(), (std::pair{AbsolutePosition{0, 5}, AbsolutePosition{2, 0}}));
}

}  // namespace
}  // namespace quarn::emulator
