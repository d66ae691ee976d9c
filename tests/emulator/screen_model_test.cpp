#include <gtest/gtest.h>

#include "emulator/wide_cells.hpp"
#include "test_util.hpp"

namespace quarn::emulator {
namespace {

using testing::line_text;
using testing::row_text;

std::vector<Cell> text_row(std::string_view text, std::size_t cols) {
    std::vector<Cell> row(cols);
    for (std::size_t i = 0; i < text.size() && i < cols; ++i)
        row[i].ch = static_cast<unsigned char>(text[i]);
    return row;
}

TEST(ScreenModel, InitialRevisionsCountMainThenAlternateRows) {
    Terminal t(24, 80);
    EXPECT_EQ(t.main_row_revision(0), 1u);
    EXPECT_EQ(t.main_row_revision(23), 24u);
    EXPECT_EQ(t.alt_row_revision(0), 25u);
    EXPECT_EQ(t.alt_row_revision(23), 48u);
    EXPECT_EQ(t.next_revision(), 49u);
    EXPECT_EQ(t.tab_stop(0) + t.tab_stop(8) + t.tab_stop(16), 3);
    EXPECT_FALSE(t.tab_stop(7));
}

TEST(ScreenModel, ZeroSizeIsClampedToOneCell) {
    Terminal t(0, 0);
    EXPECT_EQ(t.rows(), 1);
    EXPECT_EQ(t.cols(), 1);
    t.process("abc\r\n\x1b[5;5H");
    t.resize(0, 0);
    EXPECT_EQ(t.size(), (TerminalSize{1, 1}));
}

TEST(ScreenModel, ScrollbackKeepsLogicalLineLimit) {
    Terminal t(2, 10);
    t.set_scrollback_limit(2);
    for (const char* s : {"one", "two", "three"})
        t.push_scrollback_row_with_revision(text_row(s, 10), false, 7);
    ASSERT_EQ(t.scrollback_len(), 2u);
    EXPECT_EQ(t.scrollback_logical_lines(), 2u);
    EXPECT_EQ(line_text(t, 0), "two");
    EXPECT_EQ(line_text(t, 1), "three");
    EXPECT_EQ(t.line_revision(0), 7u);
}

TEST(ScreenModel, WrappedRowsLeaveTheScrollbackTogether) {
    Terminal t(2, 10);
    t.set_scrollback_limit(1);
    t.push_scrollback_row_with_revision(text_row("a1", 10), true, 1);
    t.push_scrollback_row_with_revision(text_row("a2", 10), true, 2);
    t.push_scrollback_row_with_revision(text_row("a3", 10), false, 3);
    EXPECT_EQ(t.scrollback_len(), 3u);
    // A newest row marked wrapped counts as one more logical line: the whole first line goes.
    t.push_scrollback_row_with_revision(text_row("b1", 10), true, 4);
    ASSERT_EQ(t.scrollback_len(), 1u);
    EXPECT_EQ(line_text(t, 0), "b1");
    EXPECT_EQ(t.scrollback_logical_lines(), 0u);
}

TEST(ScreenModel, RowCapDropsOldestRowsOfOneLongLine) {
    Terminal t(2, 10);
    t.set_scrollback_limit(2);
    for (int i = 0; i < 10; ++i)
        t.push_scrollback_row_with_revision(text_row(std::to_string(i), 10), true, 1);
    t.push_scrollback_row_with_revision(text_row("end", 10), false, 1);
    ASSERT_EQ(t.scrollback_len(), 8u);
    EXPECT_EQ(line_text(t, 0), "3");
    EXPECT_FALSE(t.line_wrapped(0));  // the new oldest row lost its mark
    EXPECT_EQ(t.scrollback_logical_lines(), 2u);
}

TEST(ScreenModel, ScrollUpInRegionPushesTopOfRegion) {
    Terminal t(12, 10);
    for (int r = 0; r < 12; ++r)
        t.process("\x1b[" + std::to_string(r + 1) + ";1Hrow" + std::to_string(r));
    t.process("\x1b[6;11r");  // rows 5..10
    t.scroll_up(1);
    ASSERT_EQ(t.scrollback_len(), 1u);
    EXPECT_EQ(line_text(t, 0), "row5");
    EXPECT_EQ(row_text(t, 5), "row6");
    EXPECT_EQ(row_text(t, 10), "");
    EXPECT_EQ(row_text(t, 11), "row11");
}

TEST(ScreenModel, ScrollDownMovesWrappedMarksWithRows) {
    Terminal t(6, 4);
    t.process("abcdefgh");  // row 0 wraps into row 1
    ASSERT_TRUE(t.main_row_wrapped(0));
    t.scroll_down(2);
    EXPECT_FALSE(t.main_row_wrapped(0));
    EXPECT_FALSE(t.main_row_wrapped(1));
    EXPECT_TRUE(t.main_row_wrapped(2));
    EXPECT_EQ(row_text(t, 2), "abcd");
    EXPECT_EQ(t.scrollback_len(), 0u);
}

TEST(ScreenModel, WideCellWrites) {
    std::vector<Cell> row(4);
    Cell wide;
    wide.ch = U'中';
    write_cell(row, 3, wide);  // does not fit: a default blank
    EXPECT_TRUE(row[3].is_default_blank());

    write_cell(row, 1, wide);
    EXPECT_EQ(row[1].ch, U'中');
    EXPECT_TRUE(row[2].is_continuation());
    Cell x;
    x.ch = U'x';
    write_cell(row, 2, x);  // over the second half: the first half goes too
    EXPECT_TRUE(row[1].is_default_blank());
    EXPECT_EQ(row[2].ch, U'x');

    write_cell(row, 0, wide);
    insert_blank_cells_with(row, 1, 1, Cell{});  // splits the pair: both halves repaired
    EXPECT_TRUE(row[0].is_default_blank());
    EXPECT_TRUE(row[2].is_default_blank());
}

TEST(ScreenModel, MoveCursorClampsAndHonoursOriginMode) {
    Terminal t(24, 80);
    t.move_cursor_to(100, 100);
    EXPECT_EQ(t.cursor_row(), 23u);
    EXPECT_EQ(t.cursor_col(), 79u);
    t.process("\x1b[6;11r\x1b[?6h");
    t.move_cursor_to(100, 0);
    EXPECT_EQ(t.cursor_row(), 10u);
}

TEST(ScreenModel, AlternateBufferKeepsOrClearsContent) {
    Terminal t(3, 5);
    t.enter_alt_buffer(false);
    t.process("alt");
    t.exit_alt_buffer(false);
    t.enter_alt_buffer(false);
    EXPECT_EQ(row_text(t, 0), "alt");
    t.exit_alt_buffer(false);
    t.enter_alt_buffer(true);
    EXPECT_EQ(row_text(t, 0), "");
}

TEST(ScreenModel, KeyboardFlagsBelongToTheirScreen) {
    Terminal t(3, 5);
    t.process("\x1b[=1u\x1b[?1049h\x1b[=5u");
    EXPECT_EQ(t.kitty_flags(), 5);
    t.process("\x1b[?1049l");
    EXPECT_EQ(t.kitty_flags(), 1);
    t.process("\x1b[?1049h");
    EXPECT_EQ(t.kitty_flags(), 5);
}

TEST(ScreenModel, RestoredCursorStaysInsideShrunkScreen) {
    Terminal t(24, 80);
    t.process(
        "\x1b[20;70H\x1b"
        "7");
    t.resize(10, 40);
    t.process(
        "\x1b"
        "8");
    EXPECT_LT(t.cursor_row(), 10u);
    EXPECT_LT(t.cursor_col(), 40u);
}

TEST(ScreenModel, LineAccessPastTheEnd) {
    Terminal t(2, 4);
    EXPECT_FALSE(t.line_at(2).has_value());
    EXPECT_FALSE(t.line_wrapped(99));
    EXPECT_FALSE(t.line_revision(99).has_value());
    t.process("\x1b[?1049h");
    EXPECT_EQ(t.line_count(), 2u);
}

TEST(ScreenModel, CompactScrollbackRoundTripsEveryAttribute) {
    Terminal t(1, 12);
    // Colours, flags, a link, wide characters and a trailing coloured blank survive the packing.
    t.process(
        "\x1b]8;;http://x\x1b\\L\x1b]8;;\x1b\\\x1b[1;38;2;1;2;3;48;5;200ma\x1b[0m中é\x1b[41m \x1b[0m\r\n");
    ASSERT_EQ(t.scrollback_len(), 1u);
    std::vector<Cell> expected;
    Terminal u(1, 12);
    u.process("\x1b]8;;http://x\x1b\\L\x1b]8;;\x1b\\\x1b[1;38;2;1;2;3;48;5;200ma\x1b[0m中é\x1b[41m \x1b[0m");
    auto row = t.line_at(0);
    ASSERT_TRUE(row);
    auto shown = u.screen_row(0);
    ASSERT_EQ(row->size(), shown.size());
    for (std::size_t i = 0; i < shown.size(); ++i)
        EXPECT_EQ((*row)[i], shown[i]) << "column " << i;
}

// The text of a scrollback row read from its packed form is the text of its cells, padded or not, for
// rows of ASCII, Latin-1, colours, wide characters, clusters, links, and rows rewrapped by a resize.
TEST(ScreenModel, ScrollbackTextMatchesTheTextOfItsCells) {
    Terminal t(2, 10);
    t.process("plain\r\n");
    t.process("caf\xc3\xa9 \xc3\xbf\r\n");
    t.process("\x1b[31mred\x1b[0m \x1b[44m  \x1b[0m\r\n");
    t.process("\xe4\xb8\xad\xe6\x96\x87 ok\r\n");
    t.process("e\xcc\x81 \xf0\x9f\x91\x8d\r\n");
    t.process("\x1b]8;;http://x\x1b\\link\x1b]8;;\x1b\\\r\n");
    t.process("0123456789abcdef\r\n");  // wraps: a full row, then the rest
    t.process("\r\n");
    t.process("0123456789\r\n");
    t.resize(2, 6);  // the rewrapped rows as well
    t.process("\r\n\r\n");
    ASSERT_GE(t.scrollback_len(), 9u);
    std::vector<Cell> cells, scratch;
    for (std::size_t i = 0; i < t.scrollback_len(); ++i) {
        ASSERT_TRUE(t.read_line(i, cells));
        std::string expected;
        t.append_text(expected, cells);
        std::string padded = "x", unpadded = "x";
        t.append_scrollback_text(padded, i, scratch, true);
        t.append_scrollback_text(unpadded, i, scratch, false);
        EXPECT_EQ(padded, "x" + expected) << "row " << i;
        auto trimmed = expected;
        while (!trimmed.empty() && trimmed.back() == ' ')
            trimmed.pop_back();
        while (!unpadded.empty() && unpadded.back() == ' ')
            unpadded.pop_back();
        EXPECT_EQ(unpadded, "x" + trimmed) << "row " << i;
    }
}

}  // namespace
}  // namespace quarn::emulator

namespace quarn::emulator {
namespace {

// Random edits interleaved with scrolling. Every row that reaches the scrollback by the packed fast
// path is checked against its cells (the check aborts), and feeding the same bytes one at a time
// gives the same screen and history as feeding them in chunks.
TEST(ScreenModel, RandomEditsAgreeAcrossChunkingAndPacking) {
    const std::vector<std::string> fragments = {"hello",
                                                "  ",
                                                "x",
                                                "\r\n",
                                                "\n",
                                                "\r",
                                                "\x1b[31m",
                                                "\x1b[0m",
                                                "\x1b[44m",
                                                "\x1b[K",
                                                "\x1b[1K",
                                                "\x1b[2@",
                                                "\x1b[3P",
                                                "\x1b[2X",
                                                "中文",
                                                "é",
                                                "\x1b[5G",
                                                "\x1b[2;3H",
                                                "\x1b[L",
                                                "\x1b[M",
                                                "\x1b[2;5r",
                                                "\x1b[r",
                                                "\x1b]8;;u\x07",
                                                "\x1b]8;;\x07",
                                                "\x1b[4h",
                                                "\x1b[4l",
                                                "\x1b#8",
                                                "\x1b[S",
                                                "\t",
                                                "\b",
                                                "\x1b[?7l",
                                                "\x1b[?7h"};
    std::uint32_t seed = 12345;
    auto next = [&] { return seed = seed * 1664525u + 1013904223u; };
    Terminal chunked(6, 20);
    Terminal bytewise(6, 20);
    for (int i = 0; i < 5000; ++i) {
        std::string chunk;
        for (int k = 0; k < 4; ++k)
            chunk += fragments[(next() >> 8) % fragments.size()];
        chunked.process(chunk);
        for (char c : chunk)
            bytewise.process(std::string_view(&c, 1));
    }
    ASSERT_GT(chunked.scrollback_len(), 100u);
    ASSERT_EQ(chunked.line_count(), bytewise.line_count());
    for (std::size_t i = 0; i < chunked.line_count(); ++i) {
        EXPECT_EQ(chunked.line_at(i), bytewise.line_at(i)) << i;
        EXPECT_EQ(chunked.line_wrapped(i), bytewise.line_wrapped(i)) << i;
    }
    EXPECT_EQ(chunked.cursor_row(), bytewise.cursor_row());
    EXPECT_EQ(chunked.cursor_col(), bytewise.cursor_col());
}

}  // namespace
}  // namespace quarn::emulator

namespace quarn::emulator {
namespace {

// Lines of narrow, wide and zero-width characters of every length, in one parse on a short screen:
// each row's slot comes back blanked lazily after holding a longer or shorter line, and rows of
// every length go through the packing. Each line in the history and on screen must read back as it
// shows on a screen of its own.
TEST(ScreenModel, UnicodeLinesSurviveSlotReuseAndPacking) {
    const char* const glyphs[] = {"a", "é", "中", "가", "😀", "\xCC\x81" /* combining acute */, "─"};
    std::vector<std::string> lines;
    std::uint32_t seed = 99;
    auto next = [&] { return seed = seed * 1664525u + 1013904223u; };
    for (int len = 1; len <= 40; ++len) {
        for (int style = 0; style < 2; ++style) {
            std::string line = style ? "\x1b[32m" : "";
            for (int k = 0; k < len; ++k)
                line += glyphs[(next() >> 8) % std::size(glyphs)];
            lines.push_back(line + "\x1b[0m");
        }
    }
    // Long lines and short ones alternate, so a slot is reused by a line of another length.
    std::string all;
    for (std::size_t i = 0; i < lines.size(); ++i)
        all += lines[i % 2 ? i : lines.size() - 1 - i] + "\r\n";
    Terminal t(3, 90);
    t.process(all);
    ASSERT_EQ(t.line_count(), lines.size() + 1);  // the last line feed leaves an empty row
    for (std::size_t i = 0; i < lines.size(); ++i) {
        Terminal alone(1, 90);
        alone.process(lines[i % 2 ? i : lines.size() - 1 - i]);
        auto got = t.line_at(i);
        ASSERT_TRUE(got) << i;
        auto shown = alone.screen_row(0);
        ASSERT_EQ(got->size(), shown.size()) << i;
        // Clusters are numbered per Terminal: cells compare by their text and their attributes.
        for (std::size_t c = 0; c < shown.size(); ++c) {
            std::string got_text, shown_text;
            t.append_char(got_text, (*got)[c].ch);
            alone.append_char(shown_text, shown[c].ch);
            ASSERT_EQ(got_text, shown_text) << "line " << i << " column " << c;
            Cell got_style = (*got)[c], shown_style = shown[c];
            got_style.ch = shown_style.ch = U' ';
            ASSERT_EQ(got_style, shown_style) << "line " << i << " column " << c;
        }
    }
}

}  // namespace
}  // namespace quarn::emulator
