#include <gtest/gtest.h>

#include "test_util.hpp"

namespace quarn::emulator {
namespace {

using testing::row_text;
using testing::utf8;

TEST(Input, EncodedInputIsDecoded) {
    struct Case {
        const char* encoding;
        std::string bytes;
        char32_t expected;
    };
    const Case cases[] = {
        {"cp437", "\xB3", U'\u2502'},
        {"iso88593", "\xA5", U'\uFFFD'},  // undefined in the code page
        {" KOI8R ", "\xC1", U'\u0430'},   // names are trimmed and lower-cased
        {"windows1251", "\xC0", U'\u0410'},
        {"shiftjis", "\x82\xA0", U'\u3042'},
        {"utf16le", std::string("\xFF\xFE\x41\x00", 4), U'A'},  // the byte-order mark is dropped
    };
    for (const Case& c : cases) {
        Terminal t(1, 10, std::nullopt, c.encoding);
        t.process(c.bytes);
        EXPECT_EQ(t.screen_row(0)[0].ch, c.expected) << c.encoding;
    }
}

TEST(Input, MultiByteCharacterSplitAcrossCalls) {
    Terminal gbk(1, 10, std::nullopt, "gbk");
    gbk.process("\xD6");
    gbk.process("\xD0x");  // 中
    EXPECT_EQ(row_text(gbk, 0), "中x");

    Terminal u(1, 10);
    u.process("\xE4\xB8");
    u.process("\xAD");
    EXPECT_EQ(row_text(u, 0), "中");
}

TEST(Input, MalformedUtf8BecomesReplacement) {
    Terminal t(1, 10);
    t.process(
        "a\xFF"
        "b\xE4\xB8"
        "c\xC3");
    t.process("\x1b[1mX");  // an escape interrupts the unfinished sequence
    EXPECT_EQ(row_text(t, 0), "a\uFFFDb\uFFFDc\uFFFDX");
}

// Zero-width characters join the character before them, in whichever print path the text takes: a
// fresh row (written from blank), byte by byte, or over a row that was written before.
TEST(Input, ZeroWidthCharactersJoinTheCharacterBefore) {
    struct Case {
        std::string text;
        std::string shown;  // the row's text
        std::size_t cursor_col;
        std::uint64_t dropped;
    };
    const std::string acute = "\xCC\x81";
    const Case cases[] = {
        {"e" + acute + "f", "e" + acute + "f", 2, 0},
        {"\xE0\xA4\x95\xE0\xA5\x8D\xE0\xA4\xB7", "\xE0\xA4\x95\xE0\xA5\x8D\xE0\xA4\xB7", 2,
         0},                                                                 // ka virama ssa
        {"\xE4\xB8\xAD" + acute + "x", "\xE4\xB8\xAD" + acute + "x", 3, 0},  // after a wide character
        {"\xE2\x9D\xA4\xEF\xB8\x8F\xE2\x80\x8D!", "\xE2\x9D\xA4\xEF\xB8\x8F\xE2\x80\x8D!", 2,
         0},                                               // VS16, ZWJ
        {"ab\r" + acute, "ab", 0, 1},                      // nothing before the cursor
        {"ab\x1b[D" + acute, "a" + acute + "b", 1, 0},     // the cell before the cursor
        {"abcdefghi" + acute, "abcdefghi" + acute, 8, 0},  // the last column, wrap pending
        {"a" + acute + acute + acute + acute + acute + acute + acute + acute + acute,
         "a" + acute + acute + acute + acute + acute + acute + acute, 1, 2},  // a base and seven at most
    };
    for (const Case& c : cases) {
        Terminal fresh(1, 9), bytewise(1, 9), over(1, 9);
        fresh.process(c.text);
        for (const char b : c.text)
            bytewise.process(std::string_view(&b, 1));
        over.process("\x1b[H         \x1b[H" + c.text);  // written spaces: the row is not blank
        for (const Terminal* t : {&fresh, &bytewise, &over}) {
            EXPECT_EQ(row_text(*t, 0), c.shown) << c.text;
            EXPECT_EQ(t->cursor_col(), c.cursor_col) << c.text;
            EXPECT_EQ(t->dropped_zero_width(), c.dropped) << c.text;
        }
        EXPECT_EQ(fresh.screen_row(0)[0], bytewise.screen_row(0)[0]) << c.text;  // interned alike
    }
}

// The text of combined characters comes back whole from the screen, the history, the line at the
// cursor and a snapshot replayed elsewhere.
TEST(Input, CombinedCharactersReadBackEverywhere) {
    const std::string text = "e\xCC\x81 \xE0\xA4\x95\xE0\xA5\x8D\xE0\xA4\xB7 \xE4\xB8\xAD\xCC\x81";
    Terminal t(2, 20);
    t.process(text + "\r\n" + text);
    EXPECT_EQ(t.current_line_text().substr(0, text.size()), text);
    t.process("\r\n");
    ASSERT_EQ(t.scrollback_len(), 1u);
    EXPECT_EQ(testing::line_text(t, 0), text);
    EXPECT_EQ(row_text(t, 0), text);
    Terminal replay(2, 20);
    replay.process(t.screen_snapshot());
    EXPECT_EQ(replay.grid_to_string(), t.grid_to_string());
    const auto width = t.screen_row(0)[5].display_width();
    EXPECT_EQ(width, 2);  // the wide character keeps its width with a mark joined
}

// Once the cluster table is full, known clusters still join and new ones are dropped and counted;
// a full reset empties the table.
TEST(Input, AFullClusterTableDropsOnlyNewCombinations) {
    const std::string acute = "\xCC\x81";
    Terminal t(1, 4);
    for (std::size_t k = 0; k < Clusters::max_clusters; ++k)
        t.process("\r" + utf8(static_cast<char32_t>(0x4E00 + k)) + acute);
    EXPECT_EQ(t.dropped_zero_width(), 0u);
    t.process("\r" + utf8(U'\u4E00') + acute);  // known
    EXPECT_EQ(row_text(t, 0), utf8(U'\u4E00') + acute);
    t.process("\rx" + acute);  // new
    EXPECT_EQ(row_text(t, 0), "x");
    EXPECT_EQ(t.dropped_zero_width(), 1u);
    t.process("\x1b" "cx" + acute);
    EXPECT_EQ(row_text(t, 0), "x" + acute);
}

TEST(Input, AutowrapAtRightMargin) {
    Terminal t(3, 5);
    t.process("\x1b[1;5Habc");
    EXPECT_EQ(row_text(t, 0), "    a");
    EXPECT_EQ(row_text(t, 1), "bc");
    EXPECT_TRUE(t.main_row_wrapped(0));

    Terminal off(2, 5);
    off.process("\x1b[?7labcdefgh");
    EXPECT_EQ(row_text(off, 0), "abcdh");
    EXPECT_EQ(row_text(off, 1), "");
}

TEST(Input, WideCharacterAtRightMargin) {
    Terminal t(2, 5);
    t.process("\x1b[41m\x1b[1;5H中");
    EXPECT_EQ(t.screen_row(0)[4].ch, U' ');
    EXPECT_EQ(t.screen_row(0)[4].bg, ansi_color_to_color(1, false));
    EXPECT_EQ(row_text(t, 1), "中");
    EXPECT_TRUE(t.screen_row(1)[1].is_continuation());

    Terminal off(2, 5);
    off.process("\x1b[?7l\x1b[1;5H中");
    EXPECT_EQ(row_text(off, 0), "");
    EXPECT_EQ(row_text(off, 1), "");
}

TEST(Input, TabMovesWithoutWritingACell) {
    Terminal t(1, 80);
    t.process("ab\rX\t");
    EXPECT_EQ(t.cursor_col(), 8u);
    EXPECT_EQ(row_text(t, 0), "Xb");  // the passed cells keep their content
    t.process("\x1b[3g\r\t");
    EXPECT_EQ(t.cursor_col(), 79u);
}

TEST(Input, ZshEndOfLineMark) {
    const std::string mark = "\x1b[1m\x1b[7m%\x1b[27m\x1b[1m\x1b[0m";
    const std::string root = "\x1b[1m\x1b[7m#\x1b[27m\x1b[1m\x1b[0m";
    auto spaces = [](std::size_t n) { return std::string(n, ' '); };
    struct Case {
        const char* name;
        std::vector<std::string> chunks;
        int csi_events;  // 0 when the mark was swallowed, 5 when it reached the screen
    };
    const Case cases[] = {
        {"full line", {mark + spaces(10) + "\r \r$ "}, 0},
        {"split, root", {root.substr(0, 5), root.substr(5) + spaces(4), spaces(8) + "\r \r"}, 0},
        {"short of a line", {mark + spaces(9) + "\r \r"}, 5},
        {"not in column 0", {"x" + mark + spaces(10) + "\r \r"}, 5},
        {"broken off", {mark + spaces(10) + "x"}, 5},
        // Output before the mark in the same chunk passes; the mark is still caught.
        {"after output", {"\x1b[2mab\r\n" + mark + spaces(10) + "\r \r"}, 1},
        {"split after output",
         {"\x1b[2mab\r\n" + mark.substr(0, 3), mark.substr(3) + spaces(10) + "\r \r"},
         1},
        {"broken after output", {"\x1b[2mab\r\n" + mark + spaces(10) + "x"}, 6},
        {"after long output",
         {std::string(100, 'x') + "\r\n" + mark + spaces(10) + "\r \r" + std::string(60, 'y')},
         0},
        {"broken after long output",
         {std::string(100, 'x') + "\r\n" + mark + spaces(10) + std::string(60, 'y')},
         5},
    };
    for (const Case& c : cases) {
        Terminal t(2, 10);
        int events = 0;
        t.set_sequence_callback({"csi"},
                                [&](std::string_view, std::string_view, std::string_view) { ++events; });
        for (const auto& chunk : c.chunks)
            t.process(chunk);
        EXPECT_EQ(events, c.csi_events) << c.name;
    }
    Terminal t(2, 10);
    t.process(mark + spaces(10) + "\r \r$ ");
    EXPECT_EQ(row_text(t, 0), "$");
    EXPECT_EQ(row_text(t, 1), "");
}

TEST(Input, DecSpecialGraphicsAndTerminalTypes) {
    Terminal xterm(1, 10);
    xterm.process("\x1b(0q\x1b(Bq");
    EXPECT_EQ(row_text(xterm, 0), "\u2500q");

    Terminal ansi(1, 10, "ansi");
    ansi.process("\x1b(0q");
    EXPECT_EQ(row_text(ansi, 0), "q");

    Terminal so(1, 10);
    so.process(
        "\x1b)0a\x0e"
        "a\x0f"
        "a");
    EXPECT_EQ(row_text(so, 0), "a\u2592a");
}

TEST(Input, ScreenAlignmentDependsOnType) {
    Terminal xterm(2, 3);
    xterm.process("\x1b#8");
    EXPECT_EQ(row_text(xterm, 0), "EEE");
    EXPECT_EQ(row_text(xterm, 1), "EEE");

    Terminal ansi(2, 3, "ANSI");
    ansi.process(
        "\x1b[2;3H\x1b"
        "7\x1b[H\x1b#8");
    EXPECT_EQ(row_text(ansi, 0), "");
    EXPECT_EQ(ansi.cursor_row(), 1u);
    EXPECT_EQ(ansi.cursor_col(), 2u);
}

TEST(Input, FullResetKeepsEncodingObserverAndFreshRevisions) {
    std::vector<std::string> events;
    Terminal t(2, 10, std::nullopt, "koi8r");
    t.set_sequence_callback({"osc"}, [&](std::string_view k, std::string_view tag, std::string_view) {
        events.emplace_back(tag);
    });
    t.process("\x1b]2;title\x07hello\x1b[?2004h\x1b[5;5r");
    std::uint64_t before = t.next_revision();
    t.process(
        "\x1b"
        "c");
    EXPECT_EQ(t.title(), "");
    EXPECT_FALSE(t.bracketed_paste());
    EXPECT_EQ(t.scroll_bottom(), 1u);
    EXPECT_EQ(row_text(t, 0), "");
    EXPECT_GE(*t.line_revision(0), before);
    t.process("\xC1\x1b]7;file:///x\x07");
    EXPECT_EQ(row_text(t, 0), "\u0430");
    EXPECT_EQ(events, (std::vector<std::string>{"2", "7"}));
}

TEST(Input, ApcStringsReachTheObserver) {
    std::vector<std::string> payloads;
    Terminal t(1, 20);
    t.set_sequence_callback({"apc"}, [&](std::string_view kind, std::string_view, std::string_view payload) {
        EXPECT_EQ(kind, "apc");
        payloads.emplace_back(payload);
    });
    t.process("a\x1b_hel");
    t.process("lo\x1b\\b\xC2\x9Fx\x1b[y\xC2\x9C");
    t.process("\xF0\x9F\x98\x80");  // an emoji's 0x9F byte starts nothing
    EXPECT_EQ(payloads, (std::vector<std::string>{"hello", "x\x1b[y"}));
    EXPECT_EQ(row_text(t, 0).substr(0, 2), "ab");
}

TEST(Input, ControlCharacters) {
    Terminal t(3, 10);
    t.process(
        "abc\b\bX\x0b"
        "Y\rZ\x1b"
        "D\x1b"
        "EW\x1b[3;5H\x1bMq");
    // ESC E on the bottom row scrolled once.
    EXPECT_EQ(row_text(t, 0), "Z Y");
    EXPECT_EQ(row_text(t, 1), "    q");
    EXPECT_EQ(row_text(t, 2), "W");
    EXPECT_EQ(t.line_count(), 4u);
    t.process("\x1b[H\x1bM");  // reverse index at the top scrolls down
    EXPECT_EQ(row_text(t, 0), "");
    EXPECT_EQ(row_text(t, 1), "Z Y");
}

TEST(Input, NestedProcessFromCallbackParsesNothing) {
    Terminal t(1, 10);
    t.set_sequence_callback({"csi"},
                            [&](std::string_view, std::string_view, std::string_view) { t.process("zzz"); });
    t.process("a\x1b[mb");
    EXPECT_EQ(row_text(t, 0), "ab");
}

}  // namespace
}  // namespace quarn::emulator

namespace quarn::emulator {
namespace {

// A zero-width character after the last column was written must not hide that column from the
// scrollback packing.
TEST(Input, ZeroWidthAfterLastColumnKeepsTheRowWhole) {
    Terminal t(1, 4);
    t.process("\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xCC\x81\r\n");
    ASSERT_EQ(t.scrollback_len(), 1u);
    EXPECT_EQ(testing::line_text(t, 0), "\u00e9\u00e9\u00e9\u00e9\u0301");
}

}  // namespace
}  // namespace quarn::emulator

namespace quarn::emulator {
namespace {

// Long runs of mixed text (one- to four-byte characters, wide, zero-width, malformed bytes, colour
// changes, lines that wrap) give the same screen and history whichever way they arrive: in long
// chunks (bulk decoding, rows written from blank), one byte at a time (byte-wise decoding), or into
// rows that held text before (the general write path) on a screen tall enough that nothing scrolls
// (nothing packed into the scrollback).
TEST(Input, MixedTextAgreesAcrossDecodingAndWritePaths) {
    const std::vector<std::string> pieces = {"a",
                                             "Z",
                                             "~",
                                             " ",
                                             "é",
                                             "ж",
                                             "Ω",
                                             "─",
                                             "中",
                                             "한",
                                             "😀",
                                             "𝔸",
                                             "\xCC\x81",      // combining acute accent
                                             "\xE2\x80\x8B",  // zero-width space
                                             "\xFF",
                                             "\x80",
                                             "\xE4\xB8",
                                             "\xED\xA0\x80",
                                             "\xF4\x90\x80\x80",
                                             "\x1b[31m",
                                             "\x1b[1;44m",
                                             "\x1b[0m"};
    std::uint32_t seed = 99;
    auto next = [&] { return seed = seed * 1664525u + 1013904223u; };
    std::string text;
    for (int line = 0; line < 120; ++line) {
        const int n = static_cast<int>((next() >> 8) % 40);
        for (int k = 0; k < n; ++k)
            text += pieces[(next() >> 8) % pieces.size()];
        text += "\x1b[0m\r\n";
    }

    constexpr std::uint16_t cols = 30;
    Terminal chunked(6, cols), bytewise(6, cols), tall(400, cols);
    // Fill the tall screen, then erase it cell by cell: blank, but written before.
    tall.process("\x1b#8");
    for (int r = 1; r <= 400; ++r)
        tall.process("\x1b[" + std::to_string(r) + ";1H\x1b[" + std::to_string(cols) + "X");
    tall.process("\x1b[H");
    for (std::size_t off = 0; off < text.size(); off += 1000) {
        chunked.process(std::string_view(text).substr(off, 1000));
        tall.process(std::string_view(text).substr(off, 1000));
    }
    for (char c : text)
        bytewise.process(std::string_view(&c, 1));

    ASSERT_GT(chunked.scrollback_len(), 150u);
    ASSERT_EQ(chunked.line_count(), bytewise.line_count());
    ASSERT_LE(chunked.line_count(), tall.line_count());
    for (std::size_t i = 0; i < chunked.line_count(); ++i) {
        EXPECT_EQ(chunked.line_at(i), bytewise.line_at(i)) << i;
        EXPECT_EQ(chunked.line_wrapped(i), bytewise.line_wrapped(i)) << i;
        EXPECT_EQ(chunked.line_at(i), tall.line_at(i)) << i;
        EXPECT_EQ(chunked.line_wrapped(i), tall.line_wrapped(i)) << i;
    }
    EXPECT_EQ(chunked.cursor_col(), bytewise.cursor_col());
    EXPECT_EQ(chunked.last_char(), bytewise.last_char());
}

}  // namespace
}  // namespace quarn::emulator

namespace quarn::emulator {
namespace {

// Rows packed into the scrollback (runs of one style taken eight or four cells at a time, style
// changes anywhere in a group, wide and narrow rows) read back cell for cell as they were on screen.
TEST(Input, ScrollbackKeepsEveryCell) {
    const std::vector<std::string> pieces = {
        "a", "Z", "é", "中", "😀", "─", "  ", "\x1b[31m", "\x1b[1;44m", "\x1b[38;2;1;2;3m", "\x1b[0m"};
    std::uint32_t seed = 7;
    auto next = [&] { return seed = seed * 1664525u + 1013904223u; };
    std::string text;
    for (int line = 0; line < 150; ++line) {
        const int n = static_cast<int>((next() >> 8) % 70);
        for (int k = 0; k < n; ++k) {
            // Long stretches of one piece make whole groups of one style.
            const std::string& piece = pieces[(next() >> 8) % pieces.size()];
            const int repeat = (next() >> 8) % 4 == 0 ? static_cast<int>((next() >> 8) % 20) : 1;
            for (int r = 0; r < repeat; ++r)
                text += piece;
        }
        text += "\r\n";
    }
    constexpr std::uint16_t cols = 45;
    Terminal small(5, cols), tall(1000, cols);
    small.process(text);
    tall.process(text);
    ASSERT_GT(small.scrollback_len(), 150u);
    ASSERT_LE(small.line_count(), tall.line_count());
    std::vector<Cell> a, b;
    for (std::size_t i = 0; i < small.line_count(); ++i) {
        ASSERT_TRUE(small.read_line(i, a));
        ASSERT_TRUE(tall.read_line(i, b));
        EXPECT_EQ(a, b) << i;
    }
}

}  // namespace
}  // namespace quarn::emulator
