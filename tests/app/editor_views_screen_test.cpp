// The code editor's selections, encodings and translations as a user sees them, on a private Xvfb with
// the real programs: an Option+drag selects a block past a short line, copies it padded (read back with
// xclip) and Backspace removes only the characters that exist; a GBK file reads right once GBK is chosen
// and saves as the UTF-8 iconv makes of it, while a Latin-1 file opened as UTF-8 asks before its lossy
// save and Cancel leaves it byte for byte; "Translate" on a selection asks the server's model for the
// line and shows the tip and a badge in the gutter; and the find bar over a modified file, a stream and
// a block selection and the encoding list match their references, light and dark.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "app/support/fake_model.hpp"
#include "app/support/preview_screen.hpp"

namespace quarn::app::test {
namespace {

// The code editor's row height at the default font size.
constexpr int kRowH = 20;
// The header's row on screen, and its encoding button while it shows "UTF-8".
constexpr int kHeaderY = kBodyY - 16;
constexpr int kEncodingX = kX + 479;

std::string read_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

std::string iconv(const std::string& from, const std::string& to, const std::string& bytes) {
    return quarn::test::run_process({"sh", "-c", "printf %s \"$0\" | iconv -f " + from + " -t " + to, bytes})
        .out;
}

class EditorViewsScreenTest : public PreviewScreenTest {
protected:
    // Middle of text row `row` of the body, on screen.
    static int row_y(int row) { return kBodyY + kRowH * row + kRowH / 2; }
    // The screen x where the text begins and the width of one character, from the gutter's border (the
    // only ink of a row below the text) and the ink of a row that holds `chars` characters.
    std::optional<std::pair<int, double>> text_columns(int row, int chars) {
        std::optional<std::pair<int, double>> found;
        wait_for([&] {
            const auto below = grab(kBodyX, kBodyY + 400, kBodyW, 1);
            const auto text = grab(kBodyX, kBodyY + kRowH * row, kBodyW, kRowH);
            if (!below || !text) return false;
            int border = 0;
            while (border < kBodyW && same_pixel(*below, border, 0, below->at(0, 0)))
                ++border;
            if (border == kBodyW) return false;
            const std::uint8_t* line = below->at(border, 0);
            while (border < kBodyW && same_pixel(*below, border, 0, line))
                ++border;
            const int origin = border + 8;
            const std::uint8_t* bg = text->at(kBodyW - 20, kRowH / 2);
            int last = -1;
            for (int x = origin; x < kBodyW - 16; ++x)
                for (int y = 3; y < kRowH - 3; ++y)
                    if (!same_pixel(*text, x, y, bg)) last = x;
            if (last < 0) return false;
            found = std::pair{kBodyX + origin, double(last + 1 - origin) / chars};
            return true;
        });
        return found;
    }
    // A window of the program besides the main one that is taller than a tooltip: a dialog, a list.
    std::optional<Geometry> card() {
        for (const auto& id : visible_windows(pid)) {
            if (id == main_window) continue;
            if (const auto g = window_geometry(id); g && g->h > 100) return g;
        }
        return std::nullopt;
    }
    // The encoding list opened from the header's button: its window, once shown.
    std::optional<Geometry> open_encodings() {
        std::optional<Geometry> list;
        EXPECT_TRUE(wait_for([&] {
            xdotool({"mousemove", std::to_string(kEncodingX), std::to_string(kHeaderY), "click", "1"});
            return wait_for([&] { return (list = card()).has_value(); }, 5s);
        })) << "the encoding list did not open";
        return list;
    }
    // A click right of the first row's end: the caret goes there and the editor takes the keyboard.
    void click_text() {
        xdotool({"mousemove", std::to_string(kX + 500), std::to_string(row_y(0)), "click", "1"});
    }
    // Row `index` of the encoding list, chosen with the list at the top.
    void choose_encoding(int index) {
        const auto list = open_encodings();
        if (!list) return;
        xdotool({"mousemove", std::to_string(list->x + 100), std::to_string(list->y + 36 + 26 * index + 13),
                 "click", "1"});
        EXPECT_TRUE(wait_for([&] { return !card(); })) << "the list stayed open";
    }
};

TEST_F(EditorViewsScreenTest, OptionDragSelectsABlockPastAShortLine) {
    std::ofstream(project / "a.txt", std::ios::binary) << "abcdef\nab\nabcdef\nxyz\n";
    start(look_json({}));
    if (HasFatalFailure()) return;
    open_first_file();
    if (HasFatalFailure()) return;
    const auto columns = text_columns(0, 6);
    ASSERT_TRUE(columns) << "no text on the first row";
    const auto [left, cw] = *columns;
    auto column_x = [&](int col) { return std::to_string(left + static_cast<int>((col + 0.25) * cw)); };

    // From column 1 of the first row to column 4 of the third, over "ab".
    xdotool({"mousemove", column_x(1), std::to_string(row_y(0)), "keydown", "alt", "mousedown", "1",
             "mousemove", column_x(3), std::to_string(row_y(1)), "mousemove", column_x(4),
             std::to_string(row_y(2)), "mouseup", "1", "keyup", "alt"});
    keys("ctrl+c");
    EXPECT_TRUE(wait_for([&] { return clipboard() == "bcd\nb  \nbcd"; }))
        << "the clipboard holds \"" << clipboard() << "\"";
    keys("BackSpace");
    keys("ctrl+s");
    EXPECT_TRUE(wait_for([&] { return read_file(project / "a.txt") == "aef\na\naef\nxyz\n"; }))
        << read_file(project / "a.txt");
    quit();
}

// A file changed since its last commit opens with a mark beside its changed line only: the rows of the
// explorer are "..", ".git" and the file.
TEST_F(EditorViewsScreenTest, AChangedFileOpensWithItsModifiedLineMarks) {
    for (const std::vector<std::string>& git :
         {std::vector<std::string>{"init", "-q"}, std::vector<std::string>{"add", "-A"},
          std::vector<std::string>{"-c", "user.name=t", "-c", "user.email=t@example.com", "commit", "-qm",
                                   "one"}}) {
        if (git.front() == "add") std::ofstream(project / "a.c") << "int one;\nint two;\nint three;\n";
        std::vector<std::string> argv = {"git", "-C", project.string()};
        argv.insert(argv.end(), git.begin(), git.end());
        ASSERT_EQ(quarn::test::run_process(argv).exit_code, 0);
    }
    std::ofstream(project / "a.c", std::ios::trunc) << "int one;\nint TWO;\nint three;\n";
    start(look_json({}));
    if (HasFatalFailure()) return;
    ASSERT_TRUE(wait_for(
        [&] {
            xdotool(
                {"mousemove", std::to_string(kExplorerTabX), std::to_string(kExplorerTabY), "click", "1"});
            xdotool({"mousemove", std::to_string(kFileRowX), std::to_string(kFileRowY + 28), "click",
                     "--repeat", "2", "--delay", "60", "1"});
            return wait_for(
                [&] {
                    const auto top = grab(kX + 260, kY + 76, 280, 40);
                    return top && !ink_bands(*top).empty();
                },
                5s);
        },
        90s))
        << "the editor did not show the file";
    park_pointer();
    // Green-dominant ink at the row's left edge, where the gutter draws a changed line's bar (left of
    // the line numbers and of the caret, which is green in this theme).
    const auto marked = [](int row) {
        const auto edge = grab(kBodyX, row_y(row) - 6, 8, 12);
        if (!edge) return false;
        for (int y = 0; y < edge->height; ++y)
            for (int x = 0; x < edge->width; ++x) {
                const std::uint8_t* p = edge->at(x, y);
                if (p[1] > p[0] + 40 && p[1] > p[2] + 40) return true;
            }
        return false;
    };
    EXPECT_TRUE(wait_for([&] { return marked(1); })) << (snap("marks"), "no mark beside the changed line");
    EXPECT_FALSE(marked(0)) << (snap("marks-0"), "a mark beside an unchanged line");
    EXPECT_FALSE(marked(2));
    quit();
}

TEST_F(EditorViewsScreenTest, GbkReadsRightOnceChosenAndSavesAsIconvsUtf8) {
    const std::string gbk = iconv("UTF-8", "GBK", "你好，世界\n第二行\n");
    ASSERT_FALSE(gbk.empty()) << "no iconv";
    std::ofstream(project / "gbk.txt", std::ios::binary) << gbk;
    start(look_json({}));
    if (HasFatalFailure()) return;
    open_first_file();
    if (HasFatalFailure()) return;
    // GBK chosen from the list: the keys typed next reach the text, which saves without a question.
    choose_encoding(3);
    if (HasFailure()) return;
    xdotool({"type", "Z"});
    keys("ctrl+s");
    EXPECT_TRUE(wait_for([&] { return read_file(project / "gbk.txt") == "Z你好，世界\n第二行\n"; }))
        << read_file(project / "gbk.txt");
    quit();
}

TEST_F(EditorViewsScreenTest, ALatin1FileReadAsUtf8AsksBeforeItsSaveAndCancelWritesNothing) {
    const std::string latin1 = iconv("UTF-8", "LATIN1", "café\nnaïve\n");
    ASSERT_FALSE(latin1.empty()) << "no iconv";
    std::ofstream(project / "latin1.txt", std::ios::binary) << latin1;
    start(look_json({}));
    if (HasFatalFailure()) return;
    open_first_file();
    if (HasFatalFailure()) return;
    click_text();
    xdotool({"type", "X"});
    keys("ctrl+s");
    // (Escape goes to the question once it holds the keyboard.)
    std::optional<Geometry> lossy;
    ASSERT_TRUE(wait_for([&] { return (lossy = other_window(pid, main_window, true)).has_value(); }))
        << "no question before the lossy save";
    keys("Escape");
    EXPECT_TRUE(wait_for([&] { return !card(); })) << "the question stayed";
    EXPECT_EQ(read_file(project / "latin1.txt"), latin1);

    // Closing the file: "Save" on the close question asks the lossy question next (its card is taller).
    xdotool({"mousemove", std::to_string(kX + 544), std::to_string(kHeaderY), "click", "1"});
    std::optional<Geometry> close;
    ASSERT_TRUE(wait_for([&] { return (close = other_window(pid, main_window, true)).has_value(); }))
        << "no close question";
    ASSERT_NE(close->h, lossy->h);
    keys("Return");
    EXPECT_TRUE(wait_for([&] {
        const auto now = other_window(pid, main_window, true);
        return now && now->h == lossy->h;
    })) << "Save did not ask before the lossy save";
    keys("Escape");
    EXPECT_TRUE(wait_for([&] { return !card(); })) << "the question stayed";
    EXPECT_EQ(read_file(project / "latin1.txt"), latin1);
    quit();
}

// The file, its caret and its top line come back after the program quits and starts again on the
// server's session: the text from the caret to the end of the top row, selected with Shift and a
// click and copied, is the same before and after.
TEST_F(EditorViewsScreenTest, FileCaretAndTopLineComeBackAfterARestart) {
    std::string text;
    for (int n = 1; n <= 300; ++n)
        text += "line " + std::to_string(n) + "\n";
    std::ofstream(project / "a.txt", std::ios::binary) << text;
    start(look_json({}));
    if (HasFatalFailure()) return;
    open_first_file();
    if (HasFatalFailure()) return;
    click_text();
    keys("ctrl+g");
    xdotool({"type", "150"});
    keys("Return");
    keys("Escape");
    const auto click_row_end = [](int row, bool shift) {
        std::vector<std::string> args = {"mousemove", std::to_string(kX + 500), std::to_string(row_y(row))};
        if (shift) args.insert(args.end(), {"keydown", "shift"});
        args.insert(args.end(), {"click", "1"});
        if (shift) args.insert(args.end(), {"keyup", "shift"});
        xdotool(args);
    };
    const auto copy_to_top_row = [&] {
        set_clipboard("");
        click_row_end(0, true);
        keys("ctrl+c");
        std::string copied;
        wait_for([&] { return !(copied = clipboard()).empty(); });
        return copied;
    };
    // The caret at the end of the sixth row.
    click_row_end(5, false);
    const std::string before = copy_to_top_row();
    ASSERT_EQ(std::count(before.begin(), before.end(), '\n'), 5) << before;
    ASSERT_EQ(before.find("\nline 2\n"), std::string::npos) << "the go-to did not scroll: " << before;
    // (The selection's end again, without the selection.)
    click_row_end(5, false);
    quit();
    if (HasFailure()) return;

    start(look_json({}), false);
    if (HasFatalFailure()) return;
    EXPECT_TRUE(wait_for([&] {
        const auto g = window_geometry(main_window);
        const auto top = grab(kX + 260, kY + 76, 280, 40);
        return g && g->x == kX && g->y == kY && g->w == kWidth && top && !ink_bands(*top).empty();
    })) << "the file did not come back";
    EXPECT_EQ(copy_to_top_row(), before) << "the caret or the top line moved";
    quit();
}

// The gutter's pixels of a text row that differ from the gutter's left edge, between x0 and x1 (screen).
int gutter_ink(int x0, int x1, int row) {
    const auto strip = grab(kBodyX, kBodyY + kRowH * row, x1 - kBodyX, kRowH);
    if (!strip) return 0;
    const std::uint8_t* bg = strip->at(1, 1);
    int n = 0;
    for (int y = 0; y < strip->height; ++y)
        for (int x = x0 - kBodyX; x < strip->width; ++x)
            n += !same_pixel(*strip, x, y, bg);
    return n;
}

TEST_F(EditorViewsScreenTest, TranslateShowsTheTipAndABadgeInTheGutter) {
    FakeModel model("Hallo Welt");
    if (HasFailure()) return;
    server_sections = ", " + model.llm_section("translation", R"("output_language": "de", )");
    std::ofstream(project / "a.txt", std::ios::binary) << "first\nhello world\nthird\n";
    start(look_json({}));
    if (HasFatalFailure()) return;
    open_first_file();
    if (HasFatalFailure()) return;
    const auto columns = text_columns(0, 5);
    ASSERT_TRUE(columns) << "no text on the first row";
    const int left = columns->first;
    // The gutter's number column, left of the text's 8-pixel inset.
    const int badge_x0 = left - 8 - 18, badge_x1 = left - 8 - 4;
    const int number_ink = gutter_ink(badge_x0, badge_x1, 1);

    // The second line selected, the menu's first entry (Translate) taken.
    xdotool({"mousemove", std::to_string(left + 1), std::to_string(row_y(1)), "click", "1"});
    keys("shift+End");
    xdotool({"click", "3"});
    std::optional<Geometry> menu;
    ASSERT_TRUE(wait_for([&] { return (menu = other_window(pid, main_window)).has_value(); })) << "no menu";
    xdotool({"mousemove", std::to_string(menu->x + 40), std::to_string(menu->y + 16), "click", "1"});

    // The tip opens with the answer, the model was asked for the line, and its number gave way to a
    // filled badge.
    EXPECT_TRUE(wait_for([&] {
        const auto tip = other_window(pid, main_window);
        return tip && !(tip->x == menu->x && tip->y == menu->y);
    })) << "no tip";
    EXPECT_TRUE(wait_for([&] { return model.requests().find("hello world") != std::string::npos; }))
        << model.requests();
    EXPECT_TRUE(wait_for([&] { return gutter_ink(badge_x0, badge_x1, 1) > std::max(120, 2 * number_ink); }))
        << "no badge: " << gutter_ink(badge_x0, badge_x1, 1) << " pixels of ink against " << number_ink;
    EXPECT_LE(gutter_ink(badge_x0, badge_x1, 0), number_ink + 40) << "a badge on the first line";
    quit();
}

class EditorReference : public EditorViewsScreenTest,
                        public ::testing::WithParamInterface<widgets::testing::Look> {};

// A modified file with the find bar over its matches, a stream selection, a block selection and the
// encoding list, each against its reference.
TEST_P(EditorReference, SelectionsFindBarModifiedHeaderAndEncodings) {
    const auto look = GetParam();
    std::ofstream(project / "notes.txt", std::ios::binary)
        << "int ab = 1;\n    if (ab) {\n\treturn cab;\n\n    }\nshort\nthe last line of the file\n";
    start(look_json(look));
    if (HasFatalFailure()) return;
    open_first_file();
    if (HasFatalFailure()) return;
    const auto columns = text_columns(0, 11);
    ASSERT_TRUE(columns) << "no text on the first row";
    const auto [left, cw] = *columns;
    auto column_x = [&](int col) { return std::to_string(left + static_cast<int>((col + 0.25) * cw)); };

    // "Z" typed at the start marks the header; "ab" is found three times.
    xdotool({"mousemove", column_x(0), std::to_string(row_y(0)), "click", "1"});
    xdotool({"type", "Z"});
    keys("ctrl+f");
    xdotool({"type", "ab"});
    park_pointer();
    expect_area_reference(kBodyX, kBodyY - 32, kBodyW, 32 + kReferenceH, look.file_name("editor-find"));
    keys("Escape");

    // A stream selection from the second row's fifth column over the empty line into the sixth row.
    xdotool({"mousemove", column_x(4), std::to_string(row_y(1)), "click", "1"});
    xdotool({"key", "shift+Down", "shift+Down", "shift+Down", "shift+Down", "shift+Right"});
    park_pointer();
    expect_body_reference(look.file_name("editor-selection"));

    // A block from the first row's second column to the seventh row's ninth, past the short lines.
    xdotool({"mousemove", column_x(1), std::to_string(row_y(0)), "keydown", "alt", "mousedown", "1",
             "mousemove", column_x(5), std::to_string(row_y(3)), "mousemove", column_x(9),
             std::to_string(row_y(6)), "mouseup", "1", "keyup", "alt"});
    park_pointer();
    expect_body_reference(look.file_name("editor-block"));

    const auto list = open_encodings();
    ASSERT_TRUE(list);
    park_pointer();
    expect_area_reference(list->x, list->y, list->w, list->h, look.file_name("editor-encodings"));
    keys("Escape");
    quit();
}

INSTANTIATE_TEST_SUITE_P(Looks, EditorReference, widgets::testing::looks(WindowThemeConfig::Cosmos),
                         widgets::testing::look_test_name);

}  // namespace
}  // namespace quarn::app::test
