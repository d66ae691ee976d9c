// The editor and a file another program writes meanwhile, on a private Xvfb with the real programs: a
// clean editor shows the other program's line and a save keeps it; with unsaved edits, Control+S asks
// before writing over it, Cancel leaves the file as the other program wrote it, and Reload shows that
// in place of the edits, after which a save asks nothing.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include "app/support/preview_screen.hpp"

namespace quarn::app::test {
namespace {

// The end of the editor's first text row, and a strip where its third row's text stands.
constexpr int kLineEndX = kX + 500, kFirstRowY = kY + 84;

bool third_row_inked() {
    const auto strip = grab(kX + 260, kFirstRowY + 30, 280, 16);
    return strip && !ink_bands(*strip).empty();
}

using EditorDiskChange = PreviewScreenTest;

TEST_F(EditorDiskChange, TheEditorFollowsItsFileAndAsksBeforeWritingOverAnotherProgramsWrite) {
    const auto file = project / "a.txt";
    std::ofstream(file, std::ios::binary) << "first\nsecond\n";
    start(R"({"theme_mode": "light", "window_theme": "Amber"})");
    if (HasFatalFailure()) return;
    open_first_file();
    if (HasFatalFailure()) return;

    // Without edits the editor shows what another program adds, and a save keeps it.
    std::ofstream(file, std::ios::binary | std::ios::app) << "third\n";
    ASSERT_TRUE(wait_for(third_row_inked)) << (snap("followed"), "the editor did not show the new line");
    xdotool({"mousemove", std::to_string(kLineEndX), std::to_string(kFirstRowY), "click", "1"});
    keys("End");
    xdotool({"type", "A"});
    keys("ctrl+s");
    EXPECT_TRUE(wait_for([&] { return read_file(file) == "firstA\nsecond\nthird\n"; })) << read_file(file);

    // With an edit, another program's write makes the save ask: Cancel writes nothing.
    xdotool({"type", "B"});
    const std::string theirs = "firstA\nsecond\nthird\nfourth\n";
    std::ofstream(file, std::ios::binary | std::ios::trunc) << theirs;
    const auto question = [&] {
        std::optional<Geometry> g;
        wait_for([&] { return (g = other_window(pid, main_window)).has_value(); });
        return g;
    };
    keys("ctrl+s");
    auto asked = question();
    ASSERT_TRUE(asked) << (snap("asked"), "the save did not ask");
    EXPECT_EQ(read_file(file), theirs);
    // The answers from the right: Overwrite, Reload, Cancel.
    const auto answer = [&](const Geometry& g, int from_right) {
        xdotool({"mousemove", std::to_string(g.x + g.w - from_right), std::to_string(g.y + g.h - 28), "click",
                 "1"});
    };
    answer(*asked, 208);
    ASSERT_TRUE(wait_for([&] { return visible_windows(pid).size() == 1; })) << "the question stayed";
    EXPECT_EQ(read_file(file), theirs);

    // Reload shows the file as the other program wrote it; typed and saved then, nothing asks.
    keys("ctrl+s");
    asked = question();
    ASSERT_TRUE(asked) << (snap("asked-again"), "the second save did not ask");
    answer(*asked, 136);
    ASSERT_TRUE(wait_for([&] { return visible_windows(pid).size() == 1; })) << "the question stayed";
    xdotool({"mousemove", std::to_string(kLineEndX), std::to_string(kFirstRowY), "click", "1"});
    keys("End");
    xdotool({"type", "C"});
    keys("ctrl+s");
    EXPECT_TRUE(wait_for([&] { return read_file(file) == "firstAC\nsecond\nthird\nfourth\n"; }))
        << read_file(file);
    quit();
}

}  // namespace
}  // namespace quarn::app::test
