/*
 * Checks how Terminal lays its text out again when its size changes, and how it gives that text
 * back as strings and as a replayable snapshot. The resize cases feed bytes through process, call
 * resize, then read rows, wrap marks, scrollback and cursor. On the main screen, wrapped rows
 * count as one long line that is cut anew at the new width, and cursors keep their offset in that
 * line; the alternate screen is only cut. row_text and line_text strip trailing spaces, so padding
 * shows only through grid_to_string and current_line_text.
 */
#include <gtest/gtest.h>

#include "test_util.hpp"

namespace quarn::emulator {
namespace {

using testing::line_text;
using testing::row_text;

// The letters start over after z, so a character tells its offset in the line: offset 24 is y,
// offset 26 is a again.
std::string alphabet(std::size_t n) {
    std::string s;
    for (std::size_t i = 0; i < n; ++i)
        s.push_back(static_cast<char>('a' + i % 26));
    return s;
}

TEST(Resize, WidenJoinsWrappedRows) {
    Terminal t(5, 10);
    t.process(alphabet(25));
    // The text fills rows of 10, 10 and 5, so the cursor sits at offset 2 * 10 + 5 = 25, which
    // fits in one row of 30.
    t.resize(5, 30);
    EXPECT_EQ(row_text(t, 0), alphabet(25));
    EXPECT_FALSE(t.main_row_wrapped(0));
    EXPECT_EQ(row_text(t, 1), "");
    EXPECT_EQ(t.cursor_row(), 0u);
    EXPECT_EQ(t.cursor_col(), 25u);
}

TEST(Resize, NarrowSplitsIntoMoreRows) {
    Terminal t(3, 10);
    t.process(alphabet(25));
    t.resize(3, 5);
    // Five rows marked wrapped, wrapped, wrapped, wrapped, not wrapped; two went to the scrollback.
    ASSERT_EQ(t.scrollback_len(), 2u);
    EXPECT_EQ(line_text(t, 0), "abcde");
    EXPECT_EQ(row_text(t, 2), "uvwxy");
    for (std::size_t i = 0; i < 4; ++i)
        EXPECT_TRUE(t.line_wrapped(i)) << i;
    EXPECT_FALSE(t.line_wrapped(4));
    // Both scrollback rows carry the wrap mark and their line ends on the screen, so no logical
    // line is complete in the scrollback.
    EXPECT_EQ(t.scrollback_logical_lines(), 0u);
    EXPECT_EQ(t.cursor_row(), 2u);
    EXPECT_EQ(t.cursor_col(), 0u);  // offset 25 lands at column 25 mod 5 of the last row
}

TEST(Resize, RewrapRoundTripKeepsScrollbackText) {
    Terminal t(4, 20);
    for (int i = 0; i < 30; ++i)
        t.process("line " + std::to_string(i) + " " + alphabet(static_cast<std::size_t>(i)) + "\r\n");
    std::string before;
    for (std::size_t i = 0; i < t.line_count(); ++i)
        before += line_text(t, i) + (t.line_wrapped(i) ? "" : "\n");
    t.resize(4, 7);
    t.resize(4, 20);
    std::string after;
    for (std::size_t i = 0; i < t.line_count(); ++i)
        after += line_text(t, i) + (t.line_wrapped(i) ? "" : "\n");
    EXPECT_EQ(after, before);
}

TEST(Resize, WideCharacterSplitByNewMarginIsLost) {
    Terminal t(2, 10);
    t.process("abc中d");  // 中 at columns 3-4
    t.resize(2, 4);
    EXPECT_EQ(row_text(t, 0), "abc");
    EXPECT_EQ(row_text(t, 1), " d");  // both halves became blanks
    Terminal u(2, 10);
    u.process("ab中d");  // 中 at columns 2-3 survives a width of 4
    u.resize(2, 4);
    EXPECT_EQ(row_text(u, 0), "ab中");
    EXPECT_EQ(row_text(u, 1), "d");
}

TEST(Resize, PromptCursorStaysAfterText) {
    Terminal t(3, 20);
    t.process("$ ");
    t.resize(3, 30);
    EXPECT_EQ(t.cursor_col(), 1u);  // the trailing blank is not part of the line
}

TEST(Resize, ShrinkingHeight) {
    Terminal top(24, 80);
    top.process("one\r\ntwo\r\nthree\x1b[3;1H");
    top.resize(10, 80);
    // The rows below the cursor are blank and give up the 14 lost rows, so no text has to scroll
    // out.
    EXPECT_EQ(top.scrollback_len(), 0u);
    EXPECT_EQ(top.cursor_row(), 2u);
    EXPECT_EQ(row_text(top, 0), "one");

    Terminal full(5, 10);
    for (int i = 0; i < 5; ++i)
        full.process("r" + std::to_string(i) + (i < 4 ? "\r\n" : ""));
    full.resize(3, 10);
    EXPECT_EQ(full.scrollback_len(), 2u);
    EXPECT_EQ(row_text(full, 0), "r2");
    EXPECT_EQ(full.cursor_row(), 2u);
}

TEST(Resize, SameSizeChangesNothing) {
    Terminal t(3, 10);
    t.process("x");
    // Printing marks the terminal dirty; clearing the flag here means that a later true can only
    // come from resize.
    t.set_dirty(false);
    auto rev = t.line_revision(0);
    t.resize(3, 10);
    EXPECT_EQ(t.line_revision(0), rev);
    EXPECT_FALSE(t.dirty());
    t.resize(3, 11);
    EXPECT_NE(t.line_revision(0), rev);
    EXPECT_TRUE(t.dirty());
}

TEST(Resize, AlternateScreenIsCutNotRewrapped) {
    Terminal t(3, 10);
    t.process("\x1b[?1049h" + alphabet(10) + "中");
    t.resize(3, 5);
    EXPECT_EQ(row_text(t, 0), "abcde");
    EXPECT_EQ(row_text(t, 1), "中");
    // Columns cut at width 5 are gone, so widening does not bring "fghij" back.
    t.resize(3, 12);
    EXPECT_EQ(row_text(t, 0), "abcde");
}

TEST(Resize, MainCursorFollowsTextWhileAlternateScreenIsShown) {
    Terminal t(4, 10);
    t.process(alphabet(15));  // cursor at row 1, column 5
    t.process("\x1b[?1049h\x1b[3;3Hvim");
    t.resize(4, 20);
    EXPECT_EQ(t.cursor_row(), 2u);  // the alternate screen's cursor is only clamped
    EXPECT_EQ(t.main_saved_cursor().row, 0u);
    EXPECT_EQ(t.main_saved_cursor().col, 15u);
    t.process("\x1b[?1049l");
    EXPECT_EQ(t.cursor_row(), 0u);
    EXPECT_EQ(t.cursor_col(), 15u);
    t.process("X");
    EXPECT_EQ(row_text(t, 0), alphabet(15) + "X");
}

TEST(Resize, SavedCursorFollowsText) {
    Terminal t(4, 10);
    // The escape is split because a hex escape takes every hex digit after it, and 7 is one. ESC 7
    // saves offset 15, then the line break moves the live cursor away from it.
    t.process(alphabet(15) +
              "\x1b"
              "7\r\n");
    t.resize(4, 20);
    t.process(
        "\x1b"
        "8X");
    EXPECT_EQ(row_text(t, 0), alphabet(15) + "X");
}

TEST(Resize, TopMarginBelowNewBottomIsReset) {
    Terminal t(10, 10);
    // The region is rows 7 to 9, counted from zero; with five rows left, its top lies below the
    // last row, 4.
    t.process("\x1b[8;10r");
    t.resize(5, 10);
    EXPECT_EQ(t.scroll_top(), 0u);
    EXPECT_EQ(t.scroll_bottom(), 4u);
    t.process("\x1b[5;1H\n\n");
    EXPECT_EQ(t.scrollback_len(), 2u);
}

TEST(Resize, ScrollbackLimitAppliesAfterReflow) {
    Terminal t(2, 10);
    t.set_scrollback_limit(3);
    for (int i = 0; i < 6; ++i)
        t.process(alphabet(10) + "\r\n");
    t.resize(2, 4);
    EXPECT_LE(t.scrollback_logical_lines(), 3u);
    // At width 4 each ten-letter line takes three rows; the bound of 12 allows four rows for each
    // of the three lines.
    EXPECT_LE(t.scrollback_len(), 12u);
}

TEST(Text, GridToStringAndCurrentLine) {
    Terminal t(2, 3);
    t.process("ab");
    EXPECT_EQ(t.grid_to_string(), "ab \n   \n");

    Terminal w(3, 4);
    w.process("abcdef");
    // The text starts at the first row of the wrapped line and runs through the cursor's row,
    // padding included; from row 0 the continuation below is left out.
    EXPECT_EQ(w.current_line_text(), "abcdef  ");
    w.process("\x1b[1;1H");
    EXPECT_EQ(w.current_line_text(), "abcd");
    Terminal wide(1, 4);
    wide.process("中x");
    EXPECT_EQ(wide.grid_to_string(), "中x \n");
}

TEST(Snapshot, RowsRenditionAndCursor) {
    Terminal t(4, 10);
    t.process("\x1b[3;1H\x1b[41mx\x1b[0m\x1b[4;1Hab");
    std::string s = t.screen_snapshot();
    const std::string reset =
        "\x1b[0m\x1b[?6l\x1b[?7h\x1b[4l\x1b[r\x1b>\x1b[?1l\x1b[?9l\x1b[?1000l\x1b[?1002l\x1b[?1003l\x1b[?"
        "1005l"
        "\x1b[?1006l\x1b[?2004l";
    ASSERT_EQ(reset.size(), 81u);
    // Blank rows 1 and 2 get no output, and trailing blanks are not written. The cursor position
    // comes after the cells, since writing them moves the cursor.
    EXPECT_EQ(
        s, reset + "\x1b[2J\x1b[H\x1b[3;1H\x1b[0;39;41mx\x1b[4;1H\x1b[0;39;49mab\x1b[0m\x1b[4;3H\x1b[?25h");
}

TEST(Snapshot, ModesLinksAndAlternateScreen) {
    Terminal t(3, 10);
    t.process(
        "\x1b[?1049h\x1b[2;3r\x1b[?2004;1000;1006;1h\x1b=\x1b[?25l\x1b]8;;http://"
        "a\x07L\x1b[1;31;48;2;1;2;3mZ");
    std::string s = t.screen_snapshot();
    // The margins follow the cells and precede the final cursor position, because setting margins
    // homes the cursor.
    EXPECT_NE(
        s.find(
            "\x1b[?1049h\x1b[2J\x1b[H\x1b[1;1H\x1b]8;;http://a\x1b\\\x1b[0;39;49mL\x1b[0;1;31;48;2;1;2;3mZ"
            "\x1b]8;;\x1b\\\x1b[0m\x1b[2;3r\x1b[?1000h\x1b[?1006h\x1b[?2004h\x1b[?1h\x1b=\x1b[1;3H\x1b[?25l"),
        std::string::npos)
        << ::testing::PrintToString(s);

    Terminal replay(3, 10);
    replay.process(s);
    EXPECT_TRUE(replay.alt_screen());
    EXPECT_EQ(replay.grid_to_string(), t.grid_to_string());
    EXPECT_EQ(replay.interactive_modes(), t.interactive_modes());
    EXPECT_EQ(replay.cursor_col(), t.cursor_col());
    EXPECT_EQ(*replay.link_uri(replay.screen_row(0)[0].link), "http://a");
}

TEST(Snapshot, EncodedInSessionEncoding) {
    Terminal t(1, 10, std::nullopt, "koi8r");
    t.process("\xE1\xC2");  // А б in KOI8-R
    Terminal u(1, 10, std::nullopt, "koi8r");
    u.process(t.screen_snapshot());
    EXPECT_EQ(u.grid_to_string(), t.grid_to_string());
    EXPECT_NE(t.screen_snapshot().find("\xE1\xC2"), std::string::npos);

    Terminal utf(1, 10);
    utf.process("\xE4\xB8\xAD");
    Terminal koi(1, 10, std::nullopt, "koi8r");
    EXPECT_EQ(encode_text("a\xE4\xB8\xAD", lookup_encoding("koi8r")), "a?");
    EXPECT_EQ(encode_text("\xE2\x94\x82", lookup_encoding("cp437")), "\xB3");
    // The length is given because the string starts with a zero byte. U+1F600 lies beyond 16 bits
    // and becomes the surrogate pair D83D DE00.
    EXPECT_EQ(encode_text("A\xF0\x9F\x98\x80", lookup_encoding("utf16be")),
              std::string("\0A\xD8\x3D\xDE\x00", 6));
}

}  // namespace
}  // namespace quarn::emulator
