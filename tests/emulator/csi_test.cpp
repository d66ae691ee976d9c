#include <gtest/gtest.h>

#include "test_util.hpp"

namespace quarn::emulator {
namespace {

using testing::line_text;
using testing::row_text;

TEST(Csi, RepliesToQueries) {
    struct Case {
        std::string input;
        std::string reply;
    };
    const Case cases[] = {
        {"\x1b[5n", "\x1b[0n"},
        {"\x1b[4;8H\x1b[6n", "\x1b[4;8R"},
        {"\x1b[3;10r\x1b[?6h\x1b[2;3H\x1b[6n", "\x1b[2;3R"},  // origin mode counts from the top margin
        {"\x1b[14t", "\x1b[4;480;800t"},
        {"\x1b[15t", "\x1b[5;480;800t"},
        {"\x1b[16t", "\x1b[6;20;10t"},
        {"\x1b[18t\x1b[19t", "\x1b[8;24;80t\x1b[9;24;80t"},
        {"\x1b[11t\x1b[13t\x1b[12t\x1b[t", "\x1b[1t\x1b[3;0;0t"},
        {"\x1b[c\x1b[0c", "\x1b[?1;2c\x1b[?1;2c"},
        {"\x1b[>c\x1b[>0q\x1b[ q", "\x1b[>0;1;0c"},
        {"\x1b[=5;2u\x1b[?u", "\x1b[?5u"},
        {"\x1b[7n\x1b[x", ""},
    };
    for (const Case& c : cases) {
        Terminal t(24, 80);
        t.process(c.input);
        EXPECT_EQ(t.take_replies(), c.reply) << ::testing::PrintToString(c.input);
        EXPECT_EQ(t.replies(), "");
    }
}

TEST(Csi, CursorMovement) {
    struct Case {
        std::string input;
        std::size_t row, col;
    };
    const Case cases[] = {
        {"\x1b[5;5H\x1b[0A", 3, 4},  // 0 counts as the default
        {"\x1b[5;5H\x1b[2B\x1b[3C", 6, 7},
        {"\x1b[5;5H\x1b[9D", 4, 0},
        {"\x1b[5;5H\x1b[2E", 6, 0},
        {"\x1b[5;5H\x1b[2F", 2, 0},
        {"\x1b[5;5H\x1b[30G", 4, 29},
        {"\x1b[5;5H\x1b[7d", 6, 4},
        {"\x1b[99;999H", 23, 79},
        {"\x1b[5;20r\x1b[?6h\x1b[9A", 4, 0},  // origin mode: not above the top margin
        {"\x1b[5;20r\x1b[?6h\x1b[99B", 19, 0},
        {"\x1b[1;3H\x1b[2I", 0, 16},
        {"\x1b[1;20H\x1b[2Z", 0, 8},
        {"\x1b[1;2H\x1b[Z", 0, 0},
    };
    for (const Case& c : cases) {
        Terminal t(24, 80);
        t.process(c.input);
        EXPECT_EQ(t.cursor_row(), c.row) << ::testing::PrintToString(c.input);
        EXPECT_EQ(t.cursor_col(), c.col) << ::testing::PrintToString(c.input);
    }
}

TEST(Csi, GraphicRendition) {
    struct Case {
        std::string sgr;
        Color fg, bg;
        std::uint16_t flags;
    };
    const Color def{};
    const Case cases[] = {
        {"\x1b[38;5;196m", Color::indexed(196), def, 0},
        {"\x1b[38:5:196m", def, def, 0},  // colon forms are not read
        {"\x1b[38;2;10;20;30m", Color::rgb(10, 20, 30), def, 0},
        {"\x1b[38;2;10m", Color::rgb(10, 0, 0), def, 0},
        {"\x1b[48;5;300m", def, Color::indexed(44), 0},  // truncated to 8 bits
        {"\x1b[38;1m", def, def, cell_flags::bold},      // the peeked parameter is its own code
        {"\x1b[31;42m", ansi_color_to_color(1, false), ansi_color_to_color(2, false), 0},
        {"\x1b[91;102m", ansi_color_to_color(1, true), ansi_color_to_color(2, true), 0},
        {"\x1b[31;39;41;49m", def, def, 0},
        {"\x1b[1;2m\x1b[22m", def, def, 0},
        {"\x1b[1;3;4;5;7;8;9m\x1b[23;25;28m", def, def,
         cell_flags::bold | cell_flags::underline | cell_flags::inverse | cell_flags::strikethrough},
        {"\x1b[4:3m", def, def, cell_flags::underline},
        {"\x1b[1;31m\x1b[m", def, def, 0},
        {"\x1b[1;31m\x1b[;32m", ansi_color_to_color(2, false), def, 0},
    };
    for (const Case& c : cases) {
        Terminal t(1, 10);
        t.process(c.sgr + "x");
        const Cell& cell = t.screen_row(0)[0];
        EXPECT_EQ(cell.fg, c.fg) << ::testing::PrintToString(c.sgr);
        EXPECT_EQ(cell.bg, c.bg) << ::testing::PrintToString(c.sgr);
        EXPECT_EQ(cell.flags, c.flags) << ::testing::PrintToString(c.sgr);
    }
}

TEST(Csi, EraseUsesBackgroundOnlyForPartialRows) {
    Terminal t(3, 4);
    t.process("abcd\r\nefgh\r\nijkl\x1b[2;2H\x1b[41m\x1b[K");
    EXPECT_EQ(row_text(t, 1), "e");
    EXPECT_EQ(t.screen_row(1)[3].bg, ansi_color_to_color(1, false));
    t.process("\x1b[2K");
    EXPECT_EQ(t.screen_row(1)[0].bg, ansi_color_to_color(1, false));
    t.process("\x1b[1J");
    EXPECT_EQ(row_text(t, 0), "");
    EXPECT_TRUE(t.screen_row(0)[0].is_default_blank());
    EXPECT_EQ(row_text(t, 2), "ijkl");
    t.process("\x1b[2J");
    EXPECT_TRUE(t.screen_row(1)[0].is_default_blank());  // whole rows: default background
    EXPECT_EQ(row_text(t, 2), "");
}

TEST(Csi, EraseInLineWithPendingWrapErasesNothing) {
    Terminal t(2, 4);
    t.process("abcd\x1b[K");
    EXPECT_EQ(row_text(t, 0), "abcd");
    t.process("\x1b[1K");
    EXPECT_EQ(row_text(t, 0), "");
}

TEST(Csi, EraseDisplayModeThreeClearsScrollback) {
    Terminal t(2, 4);
    t.process("a\r\nb\r\nc\r\nd");
    ASSERT_EQ(t.scrollback_len(), 2u);
    t.process("\x1b[?1049h\x1b[3J");
    EXPECT_EQ(t.scrollback_len(), 2u);
    t.process("\x1b[?1049l\x1b[3J");
    EXPECT_EQ(t.scrollback_len(), 0u);
    EXPECT_EQ(t.scrollback_logical_lines(), 0u);
    EXPECT_EQ(row_text(t, 0), "c");  // the screen stays
}

TEST(Csi, InsertAndDeleteLines) {
    Terminal t(4, 4);
    t.process("a\r\nb\r\nc\r\nd\x1b[2;1H\x1b[L");
    EXPECT_EQ(t.scrollback_len(), 1u);  // the bottom row of a full-height region is kept in history
    EXPECT_EQ(line_text(t, 0), "d");
    EXPECT_EQ(row_text(t, 1), "");
    EXPECT_EQ(row_text(t, 2), "b");
    EXPECT_EQ(row_text(t, 3), "c");
    t.process("\x1b[M\x1b[M");
    EXPECT_EQ(row_text(t, 1), "c");
    EXPECT_EQ(row_text(t, 3), "");
    EXPECT_EQ(t.scrollback_len(), 1u);
    t.process("\x1b[1;3r\x1b[1;1H\x1b[99L");  // inside a region nothing goes to history
    EXPECT_EQ(t.scrollback_len(), 1u);
    EXPECT_EQ(row_text(t, 0), "");
    EXPECT_EQ(row_text(t, 2), "");
}

TEST(Csi, CharacterEditing) {
    Terminal t(1, 8);
    t.process("abcdef\x1b[1;2H\x1b[2@");
    EXPECT_EQ(row_text(t, 0), "a  bcdef");
    t.process("\x1b[3P");
    EXPECT_EQ(row_text(t, 0), "acdef");
    t.process("\x1b[2X");
    EXPECT_EQ(row_text(t, 0), "a  ef");
    t.process("\x1b[4h\x1b[1;1HZ\x1b[4l");
    EXPECT_EQ(row_text(t, 0), "Za  ef");
    t.process("\x1b[1;7H\x1b[b");
    EXPECT_EQ(row_text(t, 0), "Za  efZ");
}

TEST(Csi, RepeatLastCharacter) {
    Terminal t(1, 10);
    t.process("x\x1b[3b");
    EXPECT_EQ(row_text(t, 0), "xxxx");
}

TEST(Csi, AlternateScreenRoundTrip) {
    Terminal t(3, 10);
    t.process("main\r\nline\x1b[?1049h\x1b[2;3Halt text");
    EXPECT_TRUE(t.alt_screen());
    EXPECT_EQ(row_text(t, 0), "");
    t.process("\x1b[?1049l");
    EXPECT_FALSE(t.alt_screen());
    EXPECT_EQ(row_text(t, 0), "main");
    EXPECT_EQ(row_text(t, 1), "line");
    EXPECT_EQ(t.cursor_row(), 1u);
    EXPECT_EQ(t.cursor_col(), 4u);
}

TEST(Csi, KeyboardFlagStack) {
    Terminal t(1, 1);
    t.process("\x1b[=5u");
    for (int i = 0; i < 33; ++i)
        t.process("\x1b[>1u");
    t.process("\x1b[<33u");
    EXPECT_EQ(t.kitty_flags(), 0);  // the 5 saved by the first push fell off the full stack

    Terminal u(1, 1);
    u.process("\x1b[=2u\x1b[=5;2u");
    EXPECT_EQ(u.kitty_flags(), 7);
    u.process("\x1b[=4;3u\x1b[?u");
    EXPECT_EQ(u.kitty_flags(), 3);
    EXPECT_EQ(u.take_replies(), "\x1b[?3u");
    u.process("\x1b[<u\x1b[<5u");
    EXPECT_EQ(u.kitty_flags(), 0);
}

TEST(Csi, AnsiTypeIgnoresPrivateModes) {
    Terminal t(2, 2, "ansi");
    t.process("\x1b[?25l\x1b[?u\x1b[?1049h");
    EXPECT_TRUE(t.cursor_visible());
    EXPECT_FALSE(t.alt_screen());
    EXPECT_EQ(t.take_replies(), "");
}

TEST(Csi, PrivateModes) {
    Terminal t(5, 5);
    t.process("\x1b[?1;2004;1000;1006h\x1b=");
    auto m = t.interactive_modes();
    EXPECT_EQ(m, (InteractiveModes{1, 1, 1, 2, 2}));
    t.process("\x1b[?1002h\x1b[?1003l\x1b[?1006;1;2004l\x1b>");
    EXPECT_EQ(t.interactive_modes(), InteractiveModes{});  // resetting any mouse mode turns it off
    t.process("\x1b[?25;7l");
    EXPECT_FALSE(t.cursor_visible());
    EXPECT_FALSE(t.autowrap());
    t.process("abc\x1b[2;4r\x1b[3;3H\x1b[?3h");  // no column switch: nothing changes
    EXPECT_EQ(row_text(t, 0), "abc");
    EXPECT_EQ(t.scroll_top(), 1u);
    EXPECT_EQ(t.scroll_bottom(), 3u);
    EXPECT_EQ(t.cursor_row(), 2u);
}

TEST(Csi, ARegionOfLessThanTwoRowsIsIgnored) {
    Terminal t(4, 4);
    t.process("\x1b[2;1r\x1b[4;1Hx\n\ny");
    EXPECT_EQ(t.scroll_top(), 0u);
    EXPECT_EQ(t.scroll_bottom(), 3u);
    EXPECT_EQ(t.cursor_row(), 3u);
    EXPECT_EQ(row_text(t, 1), "x");
    EXPECT_EQ(row_text(t, 3), " y");
    EXPECT_EQ(t.scrollback_len(), 2u);
}

TEST(Csi, OverlongParameterListIsIgnored) {
    Terminal t(1, 10);
    std::string many = "\x1b[";
    for (int i = 0; i < 33; ++i)
        many += "1;";
    many += "31mx";
    t.process(many);
    EXPECT_EQ(t.screen_row(0)[0].flags, 0);
    std::vector<std::string> tags;
    t.set_sequence_callback({"csi"}, [&](std::string_view, std::string_view tag, std::string_view payload) {
        tags.emplace_back(tag);
        EXPECT_EQ(payload, std::string("\x02\x00", 2));
    });
    t.process("\x1b[2J");
    EXPECT_EQ(tags, std::vector<std::string>{"J"});
}

}  // namespace
}  // namespace quarn::emulator

namespace quarn::emulator {
namespace {

TEST(Csi, ParameterNumbersOfEveryLength) {
    std::vector<std::uint16_t> seen;
    Terminal t(1, 1);
    t.set_sequence_callback({"csi"}, [&](std::string_view, std::string_view, std::string_view payload) {
        for (std::size_t i = 0; i + 1 < payload.size(); i += 2)
            seen.push_back(static_cast<std::uint16_t>(static_cast<unsigned char>(payload[i]) |
                                                      (static_cast<unsigned char>(payload[i + 1]) << 8)));
    });
    t.process("\x1b[7;42;255;1234;65535;99999;007x\x1b[3");
    t.process("1;4");
    t.process("5:6x\xC3\xA9");
    EXPECT_EQ(seen, (std::vector<std::uint16_t>{7, 42, 255, 1234, 65535, 65535, 7, 31, 45, 6}));
}

}  // namespace
}  // namespace quarn::emulator

namespace quarn::emulator {
namespace {

// Plain parameter lists take a one-pass parser and a table-driven SGR; lists with subparameters,
// and sequences split across calls, take the general paths. All must agree.
TEST(Csi, GraphicRenditionAgreesAcrossParsePaths) {
    std::vector<std::string> lists;
    for (int v = 0; v <= 130; ++v)
        lists.push_back(std::to_string(v));
    for (const char* l :
         {"255", "256", "999", "65535", "38;5;200", "48;5;7", "38;2;1;2;3", "48;2;1", "38", "38;7", "48;9;4",
          "1;38;5", "0;38;2;1;2;3;48;5;9", "38;2;10;20;30;48;2;40;50;60", "", ";", "1;;4", "07;040"})
        lists.emplace_back(l);
    auto pen = [](const std::string& start, const std::string& sgr, bool bytewise) {
        Terminal t(1, 4);
        t.process(start);
        if (bytewise) {
            for (char c : sgr)
                t.process(std::string(1, c));
        } else {
            t.process(sgr + "x....");
        }
        t.process("\rx");
        const Cell& c = t.screen_row(0)[0];
        return std::tuple(c.fg, c.bg, c.flags);
    };
    for (const std::string start : {"", "\x1b[1;2;3;4;5;7;8;9;31;42m"}) {
        for (const std::string& list : lists) {
            // A trailing "4:3" (underline) makes the list one with subparameters.
            const auto general = pen(start, "\x1b[" + list + ";4:3m", false);
            EXPECT_EQ(pen(start, "\x1b[" + list + ";4m", false), general) << list;
            EXPECT_EQ(pen(start, "\x1b[" + list + ";4m", true), general) << list;
        }
    }
}

}  // namespace
}  // namespace quarn::emulator
