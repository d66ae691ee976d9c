// Cursor movement, margins, saved cursors and screen switches as xterm (the reference terminal) answers
// them: every expected value below was read from xterm 379 on a 24x80 screen (its CPR after the
// sequence), so each row is a case where a program written against xterm would see something else.

#include <gtest/gtest.h>

#include <optional>
#include <utility>
#include <vector>

#include "test_util.hpp"

namespace quarn::emulator {
namespace {

using testing::row_text;

struct Case {
    const char* name;
    std::string input;
    std::size_t row, col;                                        // zero-based cursor after the input
    std::vector<std::pair<std::size_t, std::string>> rows = {};  // rows of the shown screen
    std::optional<std::string> reply = std::nullopt;
};

std::string zeros(std::size_t n) {
    return std::string(n, '0');
}

TEST(XtermOracle, MatchesXterm) {
    const Case cases[] = {
        // A TAB in the wrap-pending position neither wraps nor forgets that the next character wraps.
        {"tab at the right edge", zeros(80) + "\t\x1b[6n", 0, 79, {{0, zeros(80)}, {1, ""}}, "\x1b[1;80R"},
        {"tab at the right edge then a line feed", zeros(80) + "\t\r\nx", 1, 1, {{0, zeros(80)}, {1, "x"}}},
        {"character after such a tab", zeros(80) + "\tX", 1, 1, {{0, zeros(80)}, {1, "X"}}},
        {"tab into the last column", zeros(79) + "\tX", 0, 79, {{0, zeros(79) + "X"}}},
        // Vertical moves stop at the margin on their way when origin mode is off.
        {"CUU inside the region", "\x1b[5;20r\x1b[10;1H\x1b[9A", 4, 0},
        {"CUU from below the region", "\x1b[5;10r\x1b[20;1H\x1b[99A", 4, 0},
        {"CUU from above the region", "\x1b[5;20r\x1b[2;1H\x1b[9A", 0, 0},
        {"CUD inside the region", "\x1b[5;20r\x1b[10;1H\x1b[99B", 19, 0},
        {"CUD from above the region", "\x1b[5;10r\x1b[2;1H\x1b[99B", 9, 0},
        {"CUD from below the region", "\x1b[5;20r\x1b[22;1H\x1b[99B", 23, 0},
        {"CNL inside the region", "\x1b[5;20r\x1b[10;5H\x1b[99E", 19, 0},
        {"CPL inside the region", "\x1b[5;20r\x1b[10;5H\x1b[99F", 4, 0},
        // In origin mode the cursor position report counts from the top margin.
        {"CPR in origin mode", "\x1b[3;10r\x1b[?6h\x1b[2;3H\x1b[6n", 3, 2, {}, "\x1b[2;3R"},
        // A region whose top is not above its bottom is ignored, cursor included.
        {"DECSTBM top below bottom", "\x1b[5;10r\x1b[4;4H\x1b[8;8r\x1b[99B", 9, 3},
        {"DECSTBM top after bottom", "\x1b[4;4H\x1b[2;1r", 3, 3},
        {"DECSTBM one row", "\x1b[5;5r\x1b[3;3H", 2, 2},
        // The saved cursor keeps origin mode; one never saved restores it off.
        {"DECSC keeps origin mode",
         "\x1b[5;20r\x1b[?6h\x1b"
         "7\x1b[?6l\x1b"
         "8\x1b[99B\x1b[6n",
         19,
         0,
         {},
         "\x1b[16;1R"},
        {"SCOSC keeps origin mode",
         "\x1b[5;20r\x1b[?6h\x1b[s\x1b[?6l\x1b[u\x1b[99B\x1b[6n",
         19,
         0,
         {},
         "\x1b[16;1R"},
        {"mode 1048 keeps origin mode",
         "\x1b[5;20r\x1b[?6h\x1b[?1048h\x1b[?6l\x1b[?1048l\x1b[99B\x1b[6n",
         19,
         0,
         {},
         "\x1b[16;1R"},
        {"restore of nothing saved",
         "\x1b[5;20r\x1b[?6h\x1b"
         "8\x1b[99B\x1b[6n",
         19,
         0,
         {},
         "\x1b[20;1R"},
        // DECALN fills the screen and homes the cursor.
        {"DECALN", "\x1b[5;5H\x1b#8", 0, 0, {{0, std::string(80, 'E')}, {23, std::string(80, 'E')}}},
        // Insert and delete line outside the region change nothing.
        {"IL below the region",
         "a\r\nb\x1b[3;10r\x1b[12;1Hc\x1b[12;5H\x1b[L",
         11,
         4,
         {{0, "a"}, {1, "b"}, {11, "c"}}},
        {"DL above the region",
         "a\r\nb\x1b[3;10r\x1b[3;1Hc\x1b[1;1H\x1b[M",
         0,
         0,
         {{0, "a"}, {1, "b"}, {2, "c"}}},
        // Without leave to change the column count DECCOLM changes nothing.
        {"DECCOLM", "abc\x1b[5;5H\x1b[?3l", 4, 4, {{0, "abc"}}},
        {"DECCOLM set", "abc\x1b[3;10r\x1b[5;5H\x1b[?3h\x1b[99B", 9, 4, {{0, "abc"}}},
        // Leaving the alternate screen by 1047 clears it; 47 leaves it as it was.
        {"1047 clears on leaving", "\x1b[?1047habc\x1b[?1047l\x1b[?1047h", 0, 3, {{0, ""}}},
        {"47 keeps it", "\x1b[?47habc\x1b[?47l\x1b[?47h", 0, 3, {{0, "abc"}}},
        // ESC [ 3 J clears the scrollback only.
        {"CSI 3 J", "abc\r\ndef\x1b[3J", 1, 3, {{0, "abc"}, {1, "def"}}},
    };
    for (const Case& c : cases) {
        Terminal t(24, 80);
        t.process(c.input);
        EXPECT_EQ(std::make_pair(t.cursor_row(), t.cursor_col()), std::make_pair(c.row, c.col)) << c.name;
        for (const auto& [row, text] : c.rows)
            EXPECT_EQ(row_text(t, row), text) << c.name << " row " << row;
        if (c.reply) EXPECT_EQ(t.take_replies(), *c.reply) << c.name;
    }
}

// What real programs wrote to a PTY (TERM=xterm-256color), replayed after a screen of text: each leaves
// the screen as xterm does.
TEST(XtermOracle, RealProgramsLeaveTheScreenAsXtermDoes) {
    struct Replay {
        const char* command;
        std::string output;  // as recorded from the command in a PTY
        std::size_t row, col;
        std::vector<std::pair<std::size_t, std::string>> rows;
    };
    const Replay replays[] = {
        {"printf '%080d\\t\\n' 0; echo next",
         zeros(80) + "\t\r\nnext\r\n",
         4,
         0,
         {{2, zeros(80)}, {3, "next"}, {4, ""}}},
        {"tput E3", "\x1b[3J", 2, 0, {{0, "one"}, {1, "two"}}},
        {"tput init", "\x1b[!p\x1b[?3;4l\x1b[4l\x1b>\x1b[?69l", 2, 0, {{0, "one"}, {1, "two"}}},
    };
    for (const Replay& r : replays) {
        Terminal t(24, 80);
        t.process("one\r\ntwo\r\n");
        t.process(r.output);
        EXPECT_EQ(std::make_pair(t.cursor_row(), t.cursor_col()), std::make_pair(r.row, r.col)) << r.command;
        for (const auto& [row, text] : r.rows)
            EXPECT_EQ(row_text(t, row), text) << r.command << " row " << row;
    }
}

TEST(XtermOracle, EraseScrollbackKeepsTheScreenOnBothScreens) {
    Terminal t(2, 4);
    t.process("a\r\nb\r\nc\r\nd");
    ASSERT_EQ(t.scrollback_len(), 2u);
    t.process("\x1b[3J");
    EXPECT_EQ(t.scrollback_len(), 0u);
    EXPECT_EQ(t.scrollback_logical_lines(), 0u);
    EXPECT_EQ(row_text(t, 0), "c");
    EXPECT_EQ(row_text(t, 1), "d");
    t.process("a\r\nb\r\nc\x1b[?1049h\x1b[Hx\x1b[3J");
    EXPECT_EQ(row_text(t, 0), "x");
    EXPECT_EQ(t.scrollback_len(), 2u);  // the alternate screen has none, and leaves the main one alone
}

}  // namespace
}  // namespace quarn::emulator
