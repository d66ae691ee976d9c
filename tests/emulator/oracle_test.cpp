// Compares the emulator with tmux on recorded output of real programs (vim, less, top, git log --graph,
// ls --color, Unicode text). oracle/regenerate.sh records the bytes in a tmux pane of 24x80 and saves
// tmux's rendering (capture-pane -e) and cursor; this test replays the bytes and compares the screen
// text, the cursor and the basic attributes (colours, bold, dim, italic, underline, inverse).

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <sstream>

#include "test_util.hpp"

namespace quarn::emulator {
namespace {

std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    EXPECT_TRUE(in.good()) << path;
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

std::vector<std::string> split_lines(const std::string& s) {
    std::vector<std::string> lines;
    std::string line;
    std::istringstream in(s);
    while (std::getline(in, line))
        lines.push_back(line);
    return lines;
}

// Text of a captured line: escape sequences removed, trailing spaces cut.
std::string plain_text(const std::string& captured) {
    std::string out;
    for (std::size_t i = 0; i < captured.size();) {
        if (captured[i] == '\x1b') {
            std::size_t j = i + 2;
            while (j < captured.size() && !(captured[j] >= 0x40 && captured[j] <= 0x7E))
                ++j;
            i = j + 1;
            continue;
        }
        out.push_back(captured[i++]);
    }
    while (!out.empty() && out.back() == ' ')
        out.pop_back();
    return out;
}

constexpr std::uint16_t compared_flags =
    cell_flags::bold | cell_flags::dim | cell_flags::italic | cell_flags::underline | cell_flags::inverse;

class Oracle : public ::testing::TestWithParam<const char*> {};

TEST_P(Oracle, MatchesTmux) {
    const std::string dir = std::string(QUARN_SOURCE_DIR) + "/tests/emulator/oracle/";
    const std::string name = GetParam();
    const std::string raw = read_file(dir + name + ".raw");
    const std::vector<std::string> captured = split_lines(read_file(dir + name + ".screen"));
    std::istringstream cursor_in(read_file(dir + name + ".cursor"));
    std::size_t cursor_row = 0, cursor_col = 0;
    cursor_in >> cursor_row >> cursor_col;
    ASSERT_FALSE(raw.empty());

    Terminal ours(24, 80);
    ours.process(raw);
    // tmux's attributes, read by feeding its capture (plain SGR sequences) row by row.
    Terminal theirs(24, 80);
    for (std::size_t r = 0; r < captured.size() && r < 24; ++r)
        theirs.process("\x1b[" + std::to_string(r + 1) + ";1H" + captured[r]);

    for (std::size_t r = 0; r < 24; ++r) {
        const std::string expected = r < captured.size() ? plain_text(captured[r]) : std::string();
        EXPECT_EQ(testing::row_text(ours, r), expected) << name << " row " << r;
        auto a = ours.screen_row(r);
        auto b = theirs.screen_row(r);
        std::size_t len = occupied_len(b);
        for (std::size_t c = 0; c < len; ++c) {
            if (a[c].ch == U' ' && b[c].ch == U' ' && a[c].bg == b[c].bg)
                continue;  // blank: only the background shows
            EXPECT_EQ(a[c].fg, b[c].fg) << name << " row " << r << " col " << c;
            EXPECT_EQ(a[c].bg, b[c].bg) << name << " row " << r << " col " << c;
            EXPECT_EQ(a[c].flags & compared_flags, b[c].flags & compared_flags)
                << name << " row " << r << " col " << c;
        }
    }
    EXPECT_EQ(ours.cursor_row(), cursor_row) << name;
    EXPECT_EQ(ours.cursor_col(), cursor_col) << name;
}

INSTANTIATE_TEST_SUITE_P(Programs, Oracle,
                         ::testing::Values("ls_color", "git_graph", "top_batch", "vim_code", "less_page",
                                           "unicode"));

}  // namespace
}  // namespace quarn::emulator
