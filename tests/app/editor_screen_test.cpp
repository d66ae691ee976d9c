// The code editor as a user drives it, on a private Xvfb with the real programs: a file opened from
// the explorer is edited with the keyboard (Enter after "{", Tab, undo), found in, jumped in, saved
// with Control+S and closed with and without saving, and the bytes on disk are compared each time. A
// save whose file cannot be read first (its folder replaced by a plain file) asks, and leaves the
// editor modified.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "app/support/app_program.hpp"
#include "app/support/servers.hpp"
#include "common/test_process.hpp"
#include "ui/platform/support/x_display.hpp"

// Last: its macros would clash with the headers above.
#include <X11/Xutil.h>

#include "common/test_deadline.hpp"

namespace quarn::app::test {
namespace {

constexpr int kX = 100, kY = 100, kWidth = 900, kHeight = 600;  // where the window is put
// The sidebar's Explorer tab, the explorer's first file row (below "..", under the 32-pixel tab bar),
// the editor's first text row and its close button.
constexpr int kExplorerTabX = kX + 42, kExplorerTabY = kY + 56;
constexpr int kFileRowX = kX + 42, kFileRowY = kY + 139;
constexpr int kTextX = kX + 500, kTextY = kY + 84;
constexpr int kCloseX = kX + 544, kCloseY = kY + 57;

std::string read_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

std::string joined(const std::vector<std::string>& lines) {
    std::string out;
    for (const auto& line : lines)
        out += line + "\n";
    return out;
}

// Whether the screen row `y` between x0 and x1 holds more than one colour (text is drawn there).
bool row_has_ink(int x0, int x1, int y) {
    Display* display = XOpenDisplay(nullptr);
    if (display == nullptr) return false;
    XImage* image =
        XGetImage(display, DefaultRootWindow(display), x0, y - 6, x1 - x0, 12, AllPlanes, ZPixmap);
    bool ink = false;
    if (image != nullptr) {
        const unsigned long first = XGetPixel(image, 0, 0);
        for (int row = 0; row < 12 && !ink; ++row)
            for (int x = 0; x < x1 - x0 && !ink; ++x)
                ink = XGetPixel(image, x, row) != first;
        XDestroyImage(image);
    }
    XCloseDisplay(display);
    return ink;
}

class EditorScreenTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (auto error = quarn::ui::platform::testing::ensure_xvfb()) GTEST_SKIP() << *error;
        project = app.home() / "proj";
        std::filesystem::create_directories(project);
    }
    // The application opened on the project folder, its window placed at (kX, kY).
    void start() {
        const auto home = app.home();
        write_server_json(home, port, secret);
        const std::vector<std::string> env = {"HOME=" + home.string(),
                                              "DISPLAY=" + std::string(std::getenv("DISPLAY")),
                                              "PATH=" + std::string(std::getenv("PATH")),
                                              "PORT=" + std::to_string(port),
                                              "CONFIG_PORT=" + std::to_string(quarn::test::free_port()),
                                              "SHELL=/bin/sh",
                                              "HISTFILE=",
                                              "LIBGL_ALWAYS_SOFTWARE=1"};
        pid = spawn_with(env, {app.program().string(), project.string()});
        std::vector<std::string> windows;
        ASSERT_TRUE(wait_for([&] { return (windows = visible_windows(pid)).size() == 1; }, 90s))
            << "no window; log folder " << (home / ".ostrelterminal/logs/quarn").string();
        main_window = windows[0];
        xdotool({"windowmove", main_window, std::to_string(kX), std::to_string(kY)});
        xdotool({"windowsize", main_window, std::to_string(kWidth), std::to_string(kHeight)});
    }
    // The Explorer tab (a new sidebar shows Recent), then a double click on the explorer's first file
    // until the editor shows its first line, then a click at that line's end to give the editor the
    // keyboard.
    void open_first_file() {
        ASSERT_TRUE(wait_for(
            [&] {
                xdotool({"mousemove", std::to_string(kExplorerTabX), std::to_string(kExplorerTabY), "click",
                         "1"});
                xdotool({"mousemove", std::to_string(kFileRowX), std::to_string(kFileRowY), "click",
                         "--repeat", "2", "--delay", "60", "1"});
                return wait_for([&] { return row_has_ink(kX + 260, kX + 540, kTextY); }, 5s);
            },
            90s))
            << "the editor did not show the file";
        xdotool({"mousemove", std::to_string(kTextX), std::to_string(kTextY), "click", "1"});
    }
    void keys(std::vector<std::string> names) {
        names.insert(names.begin(), "key");
        xdotool(names);
    }
    void type(const std::string& text) { xdotool({"type", text}); }
    // The close confirmation: the program's second window, once it shows with the keyboard focus.
    std::optional<Geometry> close_dialog() {
        std::optional<Geometry> dialog;
        wait_for([&] { return (dialog = other_window(pid, main_window, true)).has_value(); });
        return dialog;
    }
    bool dialog_gone() {
        return wait_for([&] { return visible_windows(pid).size() == 1; });
    }

    AppHome app;
    std::filesystem::path project;
    const std::uint16_t port = quarn::test::free_port();
    const std::string secret = "correct-horse-42";
    pid_t pid = -1;
    std::string main_window;
};

// The 1-based number of the first line holding `c`; 0 when none does.
std::size_t line_holding(const std::string& text, char c) {
    const auto at = text.find(c);
    return at == std::string::npos ? 0 : 1 + std::count(text.begin(), text.begin() + at, '\n');
}

// `text` without the character `c`.
std::string without(std::string text, char c) {
    text.erase(std::remove(text.begin(), text.end(), c), text.end());
    return text;
}

TEST_F(EditorScreenTest, KeysFindGoToAndSaveLeaveTheExpectedBytesOnDisk) {
    std::vector<std::string> lines = {"int main() {", "}"};
    for (int n = 3; n <= 200; ++n)
        lines.push_back("line " + std::to_string(n));
    lines[59] = "xab";
    lines[119] = "ab";
    lines[179] = "cab";
    const auto file = project / "a.c";
    std::ofstream(file, std::ios::binary) << joined(lines);
    start();
    if (HasFatalFailure()) return;
    open_first_file();
    if (HasFatalFailure()) return;

    // Enter after "{" indents the new line; Tab inserts an indent unit; Control+Z takes back only the
    // last character typed.
    keys({"End", "Return"});
    type("return 0;");
    keys({"Tab"});
    type("y");
    keys({"ctrl+z", "ctrl+s"});
    lines.insert(lines.begin() + 1, "    return 0;    ");
    EXPECT_TRUE(wait_for([&] { return read_file(file) == joined(lines); })) << read_file(file);

    // Find and go-to scroll without moving the caret: a click on the top row after each shows where the
    // view went. "ab" reveals its first match (line 61), Enter the second (line 121).
    keys({"ctrl+f"});
    type("ab");
    keys({"Return", "Escape"});
    xdotool({"mousemove", std::to_string(kX + 270), std::to_string(kTextY), "click", "1"});
    type("Z");
    keys({"ctrl+s"});
    std::size_t top = 0;
    EXPECT_TRUE(wait_for([&] { return (top = line_holding(read_file(file), 'Z')) != 0; }));
    EXPECT_GT(top, 121u - 30u) << "the find did not step to the second match";
    EXPECT_LE(top, 121u);

    // Go-to puts the caret at the start of the line and closes its bar: the next keys type there.
    keys({"ctrl+g"});
    type("42");
    keys({"Return"});
    type("Q");
    keys({"ctrl+s"});
    EXPECT_TRUE(wait_for([&] { return line_holding(read_file(file), 'Q') != 0; }));
    EXPECT_EQ(line_holding(read_file(file), 'Q'), 42u) << read_file(file);
    // Nothing else changed.
    EXPECT_EQ(without(without(read_file(file), 'Q'), 'Z'), joined(lines));
    const std::string saved_with_q = read_file(file);

    // A typed word is one undo step; Control+Y and Control+Shift+Z redo it.
    const auto has_word = [&] { return read_file(file).find("Qword") != std::string::npos; };
    type("word");
    keys({"ctrl+z", "ctrl+s"});
    EXPECT_TRUE(wait_for([&] { return read_file(file) == saved_with_q; })) << read_file(file);
    keys({"ctrl+y", "ctrl+s"});
    EXPECT_TRUE(wait_for(has_word)) << read_file(file);
    keys({"ctrl+z", "ctrl+s"});
    EXPECT_TRUE(wait_for([&] { return read_file(file) == saved_with_q; })) << read_file(file);
    keys({"ctrl+shift+z", "ctrl+s"});
    EXPECT_TRUE(wait_for(has_word)) << read_file(file);

    xdotool({"mousemove", std::to_string(kX + kWidth - 18), std::to_string(kY + 20), "click", "1"});
    EXPECT_TRUE(wait_exit(pid).has_value());
}

TEST_F(EditorScreenTest, ClosingAModifiedFileAndSavingIntoARemovedFolder) {
    const std::string original = "first\nsecond\n";
    const auto file = project / "a.txt";
    std::ofstream(file, std::ios::binary) << original;
    start();
    if (HasFatalFailure()) return;

    // Don't Save: the editor closes and the file keeps its bytes.
    open_first_file();
    if (HasFatalFailure()) return;
    type("W");
    xdotool({"mousemove", std::to_string(kCloseX), std::to_string(kCloseY), "click", "1"});
    auto dialog = close_dialog();
    ASSERT_TRUE(dialog) << "no close confirmation";
    xdotool({"mousemove", std::to_string(dialog->x + dialog->w - 170),
             std::to_string(dialog->y + dialog->h - 30), "click", "1"});
    EXPECT_TRUE(dialog_gone()) << "the confirmation stayed";
    EXPECT_TRUE(wait_for([] { return !row_has_ink(kX + 260, kX + 540, kTextY); })) << "the editor stayed";
    EXPECT_EQ(read_file(file), original);

    // Save (Enter): the edit is written and the editor closes.
    open_first_file();
    if (HasFatalFailure()) return;
    keys({"End"});
    type("V");
    xdotool({"mousemove", std::to_string(kCloseX), std::to_string(kCloseY), "click", "1"});
    ASSERT_TRUE(close_dialog()) << "no close confirmation";
    keys({"Return"});
    EXPECT_TRUE(dialog_gone()) << "the confirmation stayed";
    EXPECT_TRUE(wait_for([&] { return read_file(file) == "firstV\nsecond\n"; })) << read_file(file);
    EXPECT_TRUE(wait_for([] { return !row_has_ink(kX + 260, kX + 540, kTextY); })) << "the editor stayed";

    // The folder removed under an open, modified file: the save cannot read it first and asks, Escape
    // writes nothing and the editor stays modified, so closing it asks again.
    open_first_file();
    if (HasFatalFailure()) return;
    type("R");
    // (The server makes missing folders on a save: a plain file in the folder's place stops it.)
    std::filesystem::remove_all(project);
    std::ofstream(project) << "in the way";
    keys({"ctrl+s"});
    EXPECT_TRUE(close_dialog()) << "the save did not ask about the file it could not read";
    keys({"Escape"});
    EXPECT_TRUE(dialog_gone());
    xdotool({"mousemove", std::to_string(kCloseX), std::to_string(kCloseY), "click", "1"});
    EXPECT_TRUE(close_dialog()) << "the editor was not modified after the failed save";
    EXPECT_EQ(read_file(project), "in the way");
    keys({"Escape"});
    EXPECT_TRUE(dialog_gone());

    xdotool({"mousemove", std::to_string(kX + kWidth - 18), std::to_string(kY + 20), "click", "1"});
    EXPECT_TRUE(wait_exit(pid).has_value());
}

}  // namespace
}  // namespace quarn::app::test
