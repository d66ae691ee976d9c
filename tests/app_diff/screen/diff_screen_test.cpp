// The diff view as a user drives it, on a private Xvfb with the real programs: a click on a modified
// file in the git panel opens its diff with syntax colours, light and dark, compared with reference
// images; text typed into the new side and Control+S writes the file through the server, and git
// then sees exactly that edit. Go-to line, find and the change buttons bring their row to the middle
// of the view, where a click and typing edit it; a GBK file re-decoded from the encoding button saves
// as UTF-8; a save the server refuses leaves the edit in the view and shows the error; a Markdown
// file's header button shows its new side rendered.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "app/support/fake_model.hpp"
#include "app/support/preview_screen.hpp"
#include "common/test_process.hpp"

namespace quarn::app::test {
namespace {

// The sidebar's Git tab, and the first changed file of its list.
constexpr int kGitTabX = kX + 68, kGitTabY = kY + 56;
constexpr int kChangedRowX = kX + 50, kChangedRowY = kY + 175;
// The diff header's previous and next change buttons and its encoding button.
constexpr int kHeaderY = kY + 57, kPrevChangeX = kX + 374, kNextChangeX = kX + 400, kEncodingX = kX + 478;
constexpr int kAiButtonX = kX + 426;
// In the encoding list that opens below the button, a point on the GBK row (the fourth).
constexpr int kGbkRowX = kEncodingX + 60, kGbkRowY = kY + 203;
// Lines are 20 pixels; a row the view moves to stands half the text area's 526 pixels down.
constexpr int kRowH = 20, kMiddleRowY = 263 + kRowH / 2;

constexpr std::string_view kOld =
    "#include <stdio.h>\n\nint main(void) {\n    printf(\"hello\\n\");\n    return 0;\n}\n";
constexpr std::string_view kNew =
    "#include <stdio.h>\n\nint main(void) {\n    printf(\"hello, world\\n\");\n    return 0;\n}\n";

class DiffScreenTest : public PreviewScreenTest {
protected:
    std::string git(std::vector<std::string> args) {
        std::vector<std::string> argv = {"git",
                                         "-C",
                                         project.string(),
                                         "-c",
                                         "user.name=Test",
                                         "-c",
                                         "user.email=test@example.invalid",
                                         "-c",
                                         "commit.gpgsign=false"};
        argv.insert(argv.end(), args.begin(), args.end());
        return quarn::test::run_process(argv).out;
    }
    // A repository whose `name` (main.c) is modified in the working tree.
    void make_repo(const std::string& name = "main.c", std::string_view old_text = kOld,
                   std::string_view new_text = kNew) {
        git({"init", "-q", "-b", "main"});
        std::ofstream(project / name, std::ios::binary) << old_text;
        git({"add", "-A"});
        git({"commit", "-q", "-m", "first"});
        std::ofstream(project / name, std::ios::binary | std::ios::trunc) << new_text;
    }
    // A click at the end of the text of the row at `y` of the body, then `text` typed there.
    void append_at(int x, int y, const std::string& text) {
        at(x, y);
        xdotool({"click", "1"});
        xdotool({"key", "End"});
        xdotool({"type", text});
    }
    // The first row's text right of the gutter (where neither the terminal's prompt nor the empty
    // tab's placeholder reach).
    static std::optional<xt::Image> first_row() { return grab(kBodyX + 104, kBodyY + 2, 150, 16); }
    // The Git tab, then the changed file until `shown` (the first row) holds ink.
    void open_changed_file(std::function<std::optional<xt::Image>()> shown = first_row) {
        ASSERT_TRUE(wait_for(
            [&] {
                xdotool({"mousemove", std::to_string(kGitTabX), std::to_string(kGitTabY), "click", "1"});
                xdotool(
                    {"mousemove", std::to_string(kChangedRowX), std::to_string(kChangedRowY), "click", "1"});
                return wait_for(
                    [&] {
                        const auto area = shown();
                        return area && !ink_bands(*area).empty();
                    },
                    5s);
            },
            90s))
            << "the diff did not show";
        park_pointer();
    }
};

class DiffReference : public DiffScreenTest, public ::testing::WithParamInterface<widgets::testing::Look> {};

TEST_P(DiffReference, ModifiedFileWithSyntaxColours) {
    const auto& look = GetParam();
    with_grammars = true;
    make_repo();
    start(look_json(look));
    if (HasFatalFailure()) return;
    open_changed_file();
    if (HasFatalFailure()) return;
    expect_body_reference(look.file_name("diff-view"));
    quit();
}

INSTANTIATE_TEST_SUITE_P(Looks, DiffReference, widgets::testing::looks(WindowThemeConfig::Cosmos),
                         widgets::testing::look_test_name);

TEST_F(DiffScreenTest, TypingAndControlSWriteTheFile) {
    make_repo();
    start(R"({"theme_mode": "light", "window_theme": "Amber"})");
    if (HasFatalFailure()) return;
    open_changed_file();
    if (HasFatalFailure()) return;
    // The end of the first row ("#include <stdio.h>"), then a comment typed there.
    at(kBodyW - 40, 10);
    xdotool({"click", "1"});
    xdotool({"key", "End"});
    xdotool({"type", " // io"});
    keys("ctrl+s");
    const std::string expected = "#include <stdio.h> // io" + std::string(kNew.substr(kNew.find('\n')));
    EXPECT_TRUE(wait_for([&] { return read_file(project / "main.c") == expected; }))
        << read_file(project / "main.c");
    const std::string numstat = git({"diff", "--numstat", "--", "main.c"});
    EXPECT_EQ(numstat, "2\t2\tmain.c\n");
    quit();
}

// A typed word, a paste and a replace-all (Control+A, then a paste over everything) undo as three
// steps and redo again, with a save after each key: each save leaves the history as it was.
TEST_F(DiffScreenTest, TypingPastingAndReplacingAllUndoAsThreeSteps) {
    make_repo();
    start(R"({"theme_mode": "light", "window_theme": "Amber"})");
    if (HasFatalFailure()) return;
    open_changed_file();
    if (HasFatalFailure()) return;
    const std::string rest(kNew.substr(kNew.find('\n')));
    const std::vector<std::string> states = {std::string(kNew), "#include <stdio.h> word" + rest,
                                             "#include <stdio.h> word/* a\nb */" + rest, "all new\n"};
    const auto saved = [&](std::size_t i) {
        keys("ctrl+s");
        return wait_for([&] { return read_file(project / "main.c") == states[i]; });
    };
    append_at(kBodyW - 40, 10, " word");
    set_clipboard("/* a\nb */");
    keys("ctrl+v");
    set_clipboard("all new");
    keys("ctrl+a");
    keys("ctrl+v");
    EXPECT_TRUE(saved(3)) << read_file(project / "main.c");
    for (std::size_t i = 3; i-- > 0;) {
        keys("ctrl+z");
        EXPECT_TRUE(saved(i)) << "after undo " << 3 - i << ": " << read_file(project / "main.c");
    }
    for (const auto& [chord, i] : std::vector<std::pair<std::string, std::size_t>>{
             {"ctrl+y", 1}, {"ctrl+shift+z", 2}, {"ctrl+y", 3}}) {
        keys(chord);
        EXPECT_TRUE(saved(i)) << chord << ": " << read_file(project / "main.c");
    }
    quit();
}

// Lines "line 1" to "line 120"; the new side changes lines 40 and 90 and both hold "needle 70".
std::string numbered(bool changed) {
    std::string out;
    for (int n = 1; n <= 120; ++n) {
        if (n == 70)
            out += "needle 70\n";
        else if (changed && (n == 40 || n == 90))
            out += "changed " + std::to_string(n) + "\n";
        else
            out += "line " + std::to_string(n) + "\n";
    }
    return out;
}

TEST_F(DiffScreenTest, GoToFindAndChangeButtonsBringTheirRowsToTheMiddle) {
    make_repo("list.txt", numbered(false), numbered(true));
    start(R"({"theme_mode": "light", "window_theme": "Amber"})");
    if (HasFatalFailure()) return;
    open_changed_file();
    if (HasFatalFailure()) return;
    // Each change starts with its removed row; the added row below it is the editable one. Clicks
    // alternate their x so that no two make a double click.
    xdotool({"mousemove", std::to_string(kNextChangeX), std::to_string(kHeaderY), "click", "1"});
    append_at(kBodyW - 40, kMiddleRowY + kRowH, " next");
    xdotool({"mousemove", std::to_string(kNextChangeX), std::to_string(kHeaderY), "click", "1"});
    append_at(kBodyW - 80, kMiddleRowY + kRowH, " next");
    xdotool({"mousemove", std::to_string(kPrevChangeX), std::to_string(kHeaderY), "click", "1"});
    append_at(kBodyW - 40, kMiddleRowY + kRowH, " prev");
    keys("ctrl+g");
    xdotool({"type", "60"});
    keys("Return");
    keys("Escape");
    append_at(kBodyW - 80, kMiddleRowY, " goto");
    keys("ctrl+f");
    xdotool({"type", "needle"});
    keys("Return");
    keys("Escape");
    append_at(kBodyW - 40, kMiddleRowY, " find");
    keys("ctrl+s");

    std::string expected = numbered(true);
    auto edit = [&](const std::string& line, const std::string& with) {
        expected.replace(expected.find(line + "\n"), line.size(), with);
    };
    edit("changed 40", "changed 40 next prev");
    edit("changed 90", "changed 90 next");
    edit("line 60", "line 60 goto");
    edit("needle 70", "needle 70 find");
    EXPECT_TRUE(wait_for([&] { return read_file(project / "list.txt") == expected; }))
        << read_file(project / "list.txt");
    quit();
}

TEST_F(DiffScreenTest, GbkFileReDecodedFromTheEncodingButtonSavesAsUtf8) {
    auto gbk = [](const std::string& utf8) {
        return quarn::test::run_process({"sh", "-c", "printf %s \"$0\" | iconv -f UTF-8 -t GBK", utf8}).out;
    };
    const std::string old_text = gbk("你好\n第二行\n"), new_text = gbk("你好，世界\n第二行\n");
    ASSERT_FALSE(new_text.empty()) << "no iconv";
    make_repo("gbk.txt", old_text, new_text);
    start(R"({"theme_mode": "light", "window_theme": "Amber"})");
    if (HasFatalFailure()) return;
    open_changed_file();
    if (HasFatalFailure()) return;
    // The list opens over the view; its GBK row is chosen once it shows.
    const auto under = grab(kGbkRowX, kGbkRowY, 1, 1);
    const auto undecoded = first_row();
    ASSERT_TRUE(under && undecoded);
    ASSERT_TRUE(wait_for([&] {
        xdotool({"mousemove", std::to_string(kEncodingX), std::to_string(kHeaderY), "click", "1"});
        return wait_for(
            [&] {
                const auto now = grab(kGbkRowX, kGbkRowY, 1, 1);
                return now && now->rgba != under->rgba;
            },
            5s);
    })) << "the encoding list did not open";
    xdotool({"mousemove", std::to_string(kGbkRowX), std::to_string(kGbkRowY), "click", "1"});
    // Typing waits for the list to close and the first row to show the text decoded anew.
    ASSERT_TRUE(wait_for([&] {
        const auto row = first_row();
        const auto list = grab(kGbkRowX, kGbkRowY, 1, 1);
        return row && list && list->rgba == under->rgba && row->rgba != undecoded->rgba;
    })) << "the file was not shown decoded from GBK";
    // The new side's first row, edited: saved as UTF-8 (a lossy decoding would ask first instead).
    const std::string utf8 =
        quarn::test::run_process({"iconv", "-f", "GBK", "-t", "UTF-8", (project / "gbk.txt").string()}).out;
    ASSERT_EQ(utf8, "你好，世界\n第二行\n");
    append_at(kBodyW - 40, 30, " ok");
    keys("ctrl+s");
    const std::string expected = "你好，世界 ok\n第二行\n";
    EXPECT_TRUE(wait_for([&] { return read_file(project / "gbk.txt") == expected; }))
        << read_file(project / "gbk.txt");
    quit();
}

TEST_F(DiffScreenTest, AnotherEncodingForAnEditedDiffAsksFirstAndCancelKeepsTheEdit) {
    make_repo();
    start(R"({"theme_mode": "light", "window_theme": "Amber"})");
    if (HasFatalFailure()) return;
    open_changed_file();
    if (HasFatalFailure()) return;
    append_at(kBodyW - 40, 10, " // io");
    const auto under = grab(kGbkRowX, kGbkRowY, 1, 1);
    ASSERT_TRUE(under);
    ASSERT_TRUE(wait_for([&] {
        xdotool({"mousemove", std::to_string(kEncodingX), std::to_string(kHeaderY), "click", "1"});
        return wait_for(
            [&] {
                const auto now = grab(kGbkRowX, kGbkRowY, 1, 1);
                return now && now->rgba != under->rgba;
            },
            5s);
    })) << "the encoding list did not open";
    // GBK for the edited diff: the question comes before anything is decoded again.
    const auto before = visible_windows(pid).size();
    xdotool({"mousemove", std::to_string(kGbkRowX), std::to_string(kGbkRowY), "click", "1"});
    std::optional<Geometry> asked;
    ASSERT_TRUE(wait_for([&] { return (asked = other_window(pid, main_window)).has_value(); }))
        << (snap("asked"), "no question before the edit was dropped; windows before: ") << before;
    // Its Cancel: the edit stays, and Control+S writes it.
    xdotool({"mousemove", std::to_string(asked->x + asked->w - 125), std::to_string(asked->y + asked->h - 28),
             "click", "1"});
    ASSERT_TRUE(wait_for([&] { return visible_windows(pid).size() == 1; })) << "the question stayed";
    append_at(kBodyW - 40, 10, "");
    keys("ctrl+s");
    const std::string expected = "#include <stdio.h> // io" + std::string(kNew.substr(kNew.find('\n')));
    EXPECT_TRUE(wait_for([&] { return read_file(project / "main.c") == expected; }))
        << read_file(project / "main.c");
    quit();
}

// The file and its folder closed to writing: immutable for root, whom modes do not stop.
class WriteLock {
public:
    WriteLock(std::filesystem::path file) : file_(std::move(file)) { set(true); }
    ~WriteLock() { release(); }
    void release() {
        if (locked_) set(false);
    }

private:
    void set(bool lock) {
        locked_ = lock;
        const auto folder = file_.parent_path();
        if (::geteuid() == 0) {
            quarn::test::run_process({"chattr", lock ? "+i" : "-i", file_.string(), folder.string()});
        } else {
            ::chmod(file_.c_str(), lock ? 0444 : 0644);
            ::chmod(folder.c_str(), lock ? 0555 : 0755);
        }
    }
    std::filesystem::path file_;
    bool locked_ = false;
};

// A red pixel in the band along the window's bottom where the status toasts show (the error's icon).
bool error_toast_shown() {
    const auto band = grab(kX + 226, kY + 556, 440, 40);
    if (!band) return false;
    for (int y = 0; y < band->height; ++y)
        for (int x = 0; x < band->width; ++x) {
            const std::uint8_t* p = band->at(x, y);
            if (p[0] > 160 && p[1] < 110 && p[2] < 110) return true;
        }
    return false;
}

TEST_F(DiffScreenTest, RefusedSaveKeepsTheEditAndShowsTheError) {
    make_repo();
    start(R"({"theme_mode": "light", "window_theme": "Amber"})");
    if (HasFatalFailure()) return;
    open_changed_file();
    if (HasFatalFailure()) return;
    append_at(kBodyW - 40, 10, " // io");
    ASSERT_FALSE(error_toast_shown());
    WriteLock lock(project / "main.c");
    keys("ctrl+s");
    EXPECT_TRUE(wait_for(error_toast_shown)) << "no error shown";
    EXPECT_EQ(read_file(project / "main.c"), kNew);
    // The view still holds the edit, unsaved: once the file may be written, Control+S writes it.
    lock.release();
    keys("ctrl+s");
    const std::string expected = "#include <stdio.h> // io" + std::string(kNew.substr(kNew.find('\n')));
    EXPECT_TRUE(wait_for([&] { return read_file(project / "main.c") == expected; }))
        << read_file(project / "main.c");
    quit();
}

// The question a save asks when its file changed on disk, once it shows: its answers stand from its
// right edge as Overwrite, Reload and Cancel.
struct DiskQuestion {
    Geometry g;
    void answer(int from_right) const {
        xdotool({"mousemove", std::to_string(g.x + g.w - from_right), std::to_string(g.y + g.h - 28), "click",
                 "1"});
    }
    void overwrite() const { answer(56); }
    void reload() const { answer(136); }
    void cancel() const { answer(208); }
};

// What another program appends to main.c.
constexpr std::string_view kElsewhere = "// added by another program\n";

TEST_F(DiffScreenTest, AWriteByAnotherProgramShowsInTheDiffAndSurvivesTheSave) {
    make_repo();
    start(R"({"theme_mode": "light", "window_theme": "Amber"})");
    if (HasFatalFailure()) return;
    open_changed_file();
    if (HasFatalFailure()) return;
    // The diff's eighth row (below its last one until then): the view, without edits, follows its file.
    const auto eighth_row = [] { return grab(kBodyX + 104, kBodyY + 7 * kRowH + 2, 150, 16); };
    std::ofstream(project / "main.c", std::ios::binary | std::ios::app) << kElsewhere;
    ASSERT_TRUE(wait_for([&] {
        const auto row = eighth_row();
        return row && !ink_bands(*row).empty();
    })) << (snap("followed"), "the diff did not show the other program's line");
    append_at(kBodyW - 40, 10, " // io");
    keys("ctrl+s");
    const std::string expected =
        "#include <stdio.h> // io" + std::string(kNew.substr(kNew.find('\n'))) + std::string(kElsewhere);
    EXPECT_TRUE(wait_for([&] { return read_file(project / "main.c") == expected; }))
        << read_file(project / "main.c");
    quit();
}

TEST_F(DiffScreenTest, ASaveOverAnotherProgramsWriteAsksFirst) {
    make_repo();
    start(R"({"theme_mode": "light", "window_theme": "Amber"})");
    if (HasFatalFailure()) return;
    open_changed_file();
    if (HasFatalFailure()) return;
    append_at(kBodyW - 40, 10, " // io");
    const std::string theirs = std::string(kNew) + std::string(kElsewhere);
    std::ofstream(project / "main.c", std::ios::binary | std::ios::trunc) << theirs;
    const auto question = [&]() -> std::optional<DiskQuestion> {
        std::optional<Geometry> g;
        if (!wait_for([&] { return (g = other_window(pid, main_window)).has_value(); })) return std::nullopt;
        return DiskQuestion{*g};
    };
    // Cancel: nothing is written, and the view keeps its edit, so that a second Control+S asks again.
    keys("ctrl+s");
    auto asked = question();
    ASSERT_TRUE(asked) << (snap("asked"), "the save did not ask");
    EXPECT_EQ(read_file(project / "main.c"), theirs);
    asked->cancel();
    ASSERT_TRUE(wait_for([&] { return visible_windows(pid).size() == 1; })) << "the question stayed";
    EXPECT_EQ(read_file(project / "main.c"), theirs);
    keys("ctrl+s");
    asked = question();
    ASSERT_TRUE(asked) << (snap("asked-again"), "the second save did not ask");
    EXPECT_EQ(read_file(project / "main.c"), theirs);
    // Overwrite writes the view's text: the user's word.
    asked->overwrite();
    const std::string mine = "#include <stdio.h> // io" + std::string(kNew.substr(kNew.find('\n')));
    EXPECT_TRUE(wait_for([&] { return read_file(project / "main.c") == mine; }))
        << read_file(project / "main.c");
    quit();
}

TEST_F(DiffScreenTest, ReloadShowsTheOtherProgramsWriteInPlaceOfTheEdit) {
    make_repo();
    start(R"({"theme_mode": "light", "window_theme": "Amber"})");
    if (HasFatalFailure()) return;
    open_changed_file();
    if (HasFatalFailure()) return;
    append_at(kBodyW - 40, 10, " // io");
    const std::string theirs = std::string(kNew) + std::string(kElsewhere);
    std::ofstream(project / "main.c", std::ios::binary | std::ios::trunc) << theirs;
    keys("ctrl+s");
    std::optional<Geometry> g;
    ASSERT_TRUE(wait_for([&] { return (g = other_window(pid, main_window)).has_value(); }))
        << (snap("asked"), "the save did not ask");
    DiskQuestion{*g}.reload();
    const auto eighth_row = [] { return grab(kBodyX + 104, kBodyY + 7 * kRowH + 2, 150, 16); };
    ASSERT_TRUE(wait_for([&] {
        const auto row = eighth_row();
        return row && !ink_bands(*row).empty() && visible_windows(pid).size() == 1;
    })) << (snap("reloaded"), "the diff did not show the file as the other program wrote it");
    // Typed and saved again, nothing asks: the file is what the view read.
    append_at(kBodyW - 80, 10, " // ok");
    keys("ctrl+s");
    const std::string expected = "#include <stdio.h> // ok" + theirs.substr(theirs.find('\n'));
    EXPECT_TRUE(wait_for([&] { return read_file(project / "main.c") == expected; }))
        << read_file(project / "main.c");
    quit();
}

TEST_F(DiffScreenTest, MarkdownFileOpensInPreviewAndItsButtonShowsTheRows) {
    make_repo("notes.md", "# Notes\n\nOld text.\n",
              "# Notes\n\nSome **bold** and `code`.\n\n- first\n- second\n\n> quoted\n");
    start(R"({"theme_mode": "light", "window_theme": "Amber"})");
    if (HasFatalFailure()) return;
    // The heading, below where the first row's text would be.
    open_changed_file([] { return grab(kBodyX + 10, kBodyY + 28, 150, 20); });
    if (HasFatalFailure()) return;
    expect_body_reference("diff-view-markdown-light-amber.png");
    xdotool({"mousemove", std::to_string(kPreviewButtonX), std::to_string(kPreviewButtonY), "click", "1"});
    park_pointer();
    EXPECT_TRUE(wait_for([&] {
        const auto row = first_row();
        return row && !ink_bands(*row).empty();
    })) << "the rows did not show";
    quit();
}

TEST_F(DiffScreenTest, AiButtonMarksTheChangeAndItsGutterShowsTheExplanation) {
    FakeModel model("Greets the whole world instead of saying hello alone.");
    if (HasFailure()) return;
    server_sections = ", " + model.llm_section("code_analysis");
    make_repo();
    start(R"({"theme_mode": "light", "window_theme": "Amber"})");
    if (HasFatalFailure()) return;
    open_changed_file();
    if (HasFatalFailure()) return;
    // The added row's gutter edge (rows are 20 pixels from the body's top) turns to the accent.
    const auto edge = [] { return grab(kBodyX, kBodyY + 3 * kRowH + 10, 1, 1); };
    const auto before = edge();
    ASSERT_TRUE(before);
    xdotool({"mousemove", std::to_string(kAiButtonX), std::to_string(kHeaderY), "click", "1"});
    ASSERT_TRUE(wait_for([&] {
        const auto now = edge();
        return now && now->rgba != before->rgba;
    })) << "no gutter mark\n"
        << model.requests();
    EXPECT_NE(model.requests().find("hello, world"), std::string::npos);
    at(40, 4 * kRowH + 10);
    xdotool({"click", "1"});
    park_pointer();
    expect_body_reference("diff-view-analysis-light-amber.png");
    quit();
}

TEST_F(DiffScreenTest, TranslatedSelectionShowsItsBadgeAndTip) {
    FakeModel model("Bindet **stdio** ein");
    if (HasFailure()) return;
    server_sections = ", " + model.llm_section("translation", R"("output_language": "de", )");
    make_repo();
    start(R"({"theme_mode": "light", "window_theme": "Amber"})");
    if (HasFatalFailure()) return;
    open_changed_file();
    if (HasFatalFailure()) return;
    // Where the first row's new line number stands, until the badge takes its place.
    const auto badge = [] { return grab(kBodyX + 74 + 7, kBodyY + 10, 1, 1); };
    const auto before = badge();
    ASSERT_TRUE(before);
    // The first row's text selected, the menu's first entry (Translate) taken.
    at(kBodyW - 40, 10);
    xdotool({"click", "1"});
    keys("End");
    keys("shift+Home");
    xdotool({"click", "3"});
    std::optional<Geometry> menu;
    ASSERT_TRUE(wait_for([&] { return (menu = other_window(pid, main_window)).has_value(); })) << "no menu";
    xdotool({"mousemove", std::to_string(menu->x + 40), std::to_string(menu->y + 16), "click", "1"});
    EXPECT_TRUE(wait_for([&] {
        const auto now = badge();
        return now && now->rgba != before->rgba;
    })) << "no badge";
    // The tip, once the answer has come and two grabs agree, against its reference.
    const auto expected =
        widgets::testing::updating_references()
            ? std::nullopt
            : xt::read_png(std::string(QUARN_APP_REFERENCE_DIR) + "/diff-translation-tip.png");
    std::optional<xt::Image> last, shot;
    EXPECT_TRUE(wait_for([&] {
        const auto tip = other_window(pid, main_window);
        if (!tip || (tip->x == menu->x && tip->y == menu->y)) return false;
        last = std::move(shot);
        shot = grab(tip->x, tip->y, tip->w, tip->h);
        if (!shot || !last || last->rgba != shot->rgba) return false;
        return expected ? widgets::testing::matches_reference(*shot, *expected) : !ink_bands(*shot).empty();
    })) << "no tip with the translation";
    EXPECT_NE(model.requests().find("#include <stdio.h>"), std::string::npos);
    if (shot) widgets::testing::expect_reference(*shot, QUARN_APP_REFERENCE_DIR, "diff-translation-tip.png");
    quit();
}

}  // namespace
}  // namespace quarn::app::test
