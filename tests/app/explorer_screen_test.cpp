// The file explorer in the application with its local quarn-server under Xvfb, on a git repository
// made by the test: copying paths, "cd here" into a folder whose name holds quotes and a command
// substitution, New Folder on Enter and Escape, rename with blanks around the name, delete of three
// selected entries, copy and cut with paste, changes on disk reaching the list, the pinned tree asking
// for a folder's listing once per expand, names that could break or re-order a row, the five points a
// press must move to start a drag and the drag's way to the terminal, clicks on a folder and a
// breadcrumb, a double click opening a file (and two clicks on neighbouring rows opening nothing), and
// reference images of the git marks and the menu.

#include "app/support/explorer_screen.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

namespace quarn::app::test {
namespace {

TEST_F(ExplorerScreenTest, CopyPathsAndCdIntoAHostileName) {
    show_explorer();
    if (HasFatalFailure()) return;
    choose(4, "copy_full_path");
    if (HasFatalFailure()) return;
    const std::string full = (project / "main.c").string();
    EXPECT_TRUE(wait_for([&] { return clipboard() == full; })) << clipboard();
    // Without the repository's root in the tab (the git tab has not been shown) the relative path is
    // the path unchanged.
    choose(4, "copy_relative_path");
    if (HasFatalFailure()) return;
    EXPECT_TRUE(wait_for([&] { return clipboard() == full; })) << clipboard();

    // The shell moves into the folder named as it is; its command substitution never runs.
    choose(2, "cd_here");
    if (HasFatalFailure()) return;
    const auto out = app.home() / "pwd.txt";
    xdotool({"mousemove", std::to_string(kX + 700), std::to_string(kY + 300), "click", "1"});
    xdotool({"type", "pwd > " + out.string()});
    keys("Return");
    const std::string expected = (project / kHostile).string() + "\n";
    EXPECT_TRUE(wait_for([&] { return read_file(out) == expected; })) << read_file(out);
    for (const auto& dir : {app.home(), project, project / kHostile})
        EXPECT_FALSE(std::filesystem::exists(dir / "pwned")) << dir;
    quit();
}

TEST_F(ExplorerScreenTest, NewFolderIsMadeOnEnterAndNotOnEscape) {
    show_explorer();
    if (HasFatalFailure()) return;
    choose(4, "new_folder");
    if (HasFatalFailure()) return;
    xdotool({"type", "dropped"});
    keys("Escape");
    choose(4, "new_folder");
    if (HasFatalFailure()) return;
    xdotool({"type", "made"});
    keys("Return");
    EXPECT_TRUE(wait_for([&] { return std::filesystem::is_directory(project / "made"); }));
    EXPECT_FALSE(std::filesystem::exists(project / "dropped"));
    quit();
}

TEST_F(ExplorerScreenTest, RenameTrimsBlanksAndDeleteRemovesThreeSelected) {
    show_explorer();
    if (HasFatalFailure()) return;
    choose(4, "rename");
    if (HasFatalFailure()) return;
    keys("ctrl+a");
    xdotool({"type", "  renamed.c  "});
    keys("Return");
    EXPECT_TRUE(wait_for([&] {
        return std::filesystem::exists(project / "renamed.c") && !std::filesystem::exists(project / "main.c");
    }));
    wait_for_rows(5);
    if (HasFatalFailure()) return;

    // The hostile folder to the renamed file (a range: two clicks on neighbouring rows would make a
    // double click); the menu of one of them keeps all three.
    ctrl_click(2);
    xdotool({"mousemove", std::to_string(kRowX), std::to_string(row_y(4)), "keydown", "shift", "click", "1",
             "keyup", "shift"});
    const auto before = visible_windows(pid);
    choose(4, "delete");
    if (HasFatalFailure()) return;
    std::optional<std::pair<std::string, Geometry>> dialog;
    ASSERT_TRUE(wait_for([&] { return (dialog = new_window(before)).has_value(); })) << "no confirmation";
    const Geometry& d = dialog->second;  // its Delete button in the bottom right corner
    xdotool({"mousemove", std::to_string(d.x + d.w - 48), std::to_string(d.y + d.h - 28), "click", "1"});
    EXPECT_TRUE(wait_for([&] {
        for (const auto& name : {std::string(kHostile), std::string("src"), std::string("renamed.c")})
            if (std::filesystem::exists(project / name)) return false;
        return true;
    })) << "the three entries are still there";
    wait_for_rows(2);
    quit();
}

TEST_F(ExplorerScreenTest, CopyPastesBesideTheOriginalAndCutPasteMoves) {
    show_explorer();
    if (HasFatalFailure()) return;
    choose(4, "copy");
    if (HasFatalFailure()) return;
    choose(4, "paste", with_paste(kItemMenu));
    if (HasFatalFailure()) return;
    EXPECT_TRUE(
        wait_for([&] { return read_file(project / "main copy.c") == read_file(project / "main.c"); }));
    // "main copy.c" sorts before "main.c".
    wait_for_rows(6);
    if (HasFatalFailure()) return;
    choose(4, "cut", with_paste(kItemMenu));
    if (HasFatalFailure()) return;
    choose(3, "paste", with_paste(kItemMenu));  // into the "src" folder
    if (HasFatalFailure()) return;
    EXPECT_TRUE(wait_for([&] {
        return std::filesystem::exists(project / "src" / "main copy.c") &&
               !std::filesystem::exists(project / "main copy.c");
    }));
    EXPECT_TRUE(std::filesystem::exists(project / "main.c"));
    quit();
}

TEST_F(ExplorerScreenTest, ChangesOnDiskAppearAndMarksKeepTheSelectionAndScroll) {
    for (int i = 0; i < 30; ++i)
        std::ofstream(project / ("f" + std::to_string(10 + i) + ".txt")) << i;
    commit_all = true;
    show_explorer(kSlots);
    if (HasFatalFailure()) return;
    const auto rows = [&] { return grab(kX, list_top, 200, 28 * kSlots); };
    const auto before = rows();
    ASSERT_TRUE(before);
    xdotool({"mousemove", std::to_string(kRowX), std::to_string(row_y(5)), "click", "--repeat", "2", "5"});
    ASSERT_TRUE(wait_for([&] {
        const auto now = rows();
        return now && now->rgba != before->rgba;
    })) << "the list did not scroll";
    ctrl_click(3);
    ASSERT_TRUE(wait_for([&] { return row_lit(3); }));
    park_pointer();
    std::optional<xt::Image> kept;
    ASSERT_TRUE(wait_for([&] {
        auto now = rows();
        const bool same = now && kept && now->rgba == kept->rgba;
        kept = std::move(now);
        return same;
    }));

    // Edited files get their modified dots at the rows' right end; the names, the scroll and the
    // selection stay as they were.
    for (int i = 0; i < 30; ++i)
        std::ofstream(project / ("f" + std::to_string(10 + i) + ".txt")) << "edited " << i;
    const auto names_part = [](const xt::Image& img, bool names) {
        std::vector<std::uint8_t> out;
        for (int y = 0; y < img.height; ++y)
            for (int x = names ? 0 : 180; x < (names ? 180 : img.width); ++x)
                out.insert(out.end(), img.at(x, y), img.at(x, y) + 3);
        return out;
    };
    std::optional<xt::Image> marked;
    EXPECT_TRUE(wait_for([&] {
        marked = rows();
        return marked && names_part(*marked, false) != names_part(*kept, false);
    })) << (snap("dots"), "no modified dots");
    ASSERT_TRUE(marked);
    EXPECT_TRUE(names_part(*marked, true) == names_part(*kept, true))
        << "the rows moved or lost their selection";

    // A new file reaches the list: its scrollbar's thumb shows the longer listing.
    const auto thumb = [&] { return grab(kX + 206, list_top, 14, 500); };
    const auto old_thumb = thumb();
    ASSERT_TRUE(old_thumb);
    std::ofstream(project / "zz.txt") << "late\n";
    EXPECT_TRUE(wait_for([&] {
        const auto now = thumb();
        return now && now->rgba != old_thumb->rgba;
    })) << "the new file did not reach the list";
    quit();
}

TEST_F(ExplorerScreenTest, ThePinnedTreeListsAFolderOncePerExpand) {
    std::filesystem::create_directories(project / "src");
    std::ofstream(project / "src" / "lib.c") << "\n";
    show_explorer();
    if (HasFatalFailure()) return;
    // The pin at the breadcrumb's right end: the tree has no ".." row.
    xdotool({"mousemove", std::to_string(kX + 206), std::to_string(kY + 84), "click", "1"});
    park_pointer();
    list_top += 36;  // the filter field
    wait_for_rows(4);
    if (HasFatalFailure()) return;
    const auto src = project / "src";
    const int listed = listings_of(src);
    const auto click_src = [&] {
        xdotool({"mousemove", std::to_string(kRowX), std::to_string(row_y(2)), "click", "1"});
        park_pointer();
    };
    click_src();
    wait_for_rows(5);  // "lib.c" under "src"
    EXPECT_TRUE(wait_for([&] { return listings_of(src) == listed + 1; })) << listings_of(src) - listed;
    click_src();
    wait_for_rows(4);
    click_src();
    wait_for_rows(5);
    // The second expand's request comes after the collapse: had the collapse asked, it would show here.
    EXPECT_TRUE(wait_for([&] { return listings_of(src) >= listed + 2; }));
    EXPECT_EQ(listings_of(src), listed + 2);
    quit();
}

TEST_F(ExplorerScreenTest, HostileNamesStayOnTheirOwnRow) {
    // A newline, a right-to-left override and the longest name the disk allows.
    for (const std::string& name :
         {std::string("new\nline.txt"), std::string("\u202Etxt.exe"), std::string(250, 'x')})
        std::ofstream(project / name) << "\n";
    show_explorer(8);
    if (HasFatalFailure()) return;
    const auto list = grab(kX, list_top, 220, 28 * 8);
    ASSERT_TRUE(list);
    for (int slot = 0; slot < 8; ++slot) {
        const std::uint8_t* bg = list->at(0, slot * 28 + 14);
        int top = 28, bottom = 0, right = 0;
        for (int y = 0; y < 28; ++y) {
            for (int x = 10; x < 200; ++x) {
                if (same_pixel(*list, x, slot * 28 + y, bg)) continue;
                top = std::min(top, y);
                bottom = std::max(bottom, y);
                right = std::max(right, x);
            }
        }
        // Nothing between the rows, and no name past its box (the modified dot sits beyond it).
        EXPECT_GE(top, 3) << "slot " << slot;
        EXPECT_LT(bottom, 25) << "slot " << slot;
        EXPECT_LT(right, 196) << "slot " << slot;
    }
    quit();
}

TEST_F(ExplorerScreenTest, FivePointsMakeADragAndFourAClick) {
    std::filesystem::create_directories(project / "src");
    std::ofstream(project / "src" / "a.c") << "\n";
    std::ofstream(project / "src" / "b.c") << "\n";
    show_explorer();
    if (HasFatalFailure()) return;
    const auto press_move_release = [&](int row, int dy) {
        xdotool({"mousemove", std::to_string(kRowX), std::to_string(row_y(row) - 6), "mousedown", "1",
                 "mousemove", std::to_string(kRowX), std::to_string(row_y(row) - 6 + dy), "mouseup", "1"});
        park_pointer();
    };
    // A drag of "src" goes nowhere; a click on the hostile folder lists it (only ".."). Had the drag
    // been a click, "src" would be listed (three rows) and the second press would land on a file.
    press_move_release(3, 5);
    press_move_release(2, 4);
    wait_for_rows(1);
    quit();
}

// The editor's header shows above the terminal's area once a file is open.
bool editor_shown() {
    const auto top = grab(kX + 260, kY + 76, 280, 40);
    return top && !ink_bands(*top).empty();
}

// The window point of the breadcrumb segment left of the last one: the last label is drawn in the
// primary text colour, the others, the bars between them and the pin in the muted one, so the
// strongest ink starts the last label, and the item before it ends where that label begins.
std::optional<int> crumb_before_last_x() {
    constexpr int kCrumbW = 220 - 26;  // (the pin at the right end is left out)
    const auto strip = grab(kX, kY + 73, kCrumbW, 24);
    if (!strip) return std::nullopt;
    const std::uint8_t* bg = strip->at(2, 12);
    std::vector<int> contrast(kCrumbW, 0);
    for (int x = 0; x < kCrumbW; ++x)
        for (int y = 2; y < 22; ++y) {
            const std::uint8_t* p = strip->at(x, y);
            contrast[x] = std::max(contrast[x],
                                   std::abs(p[0] - bg[0]) + std::abs(p[1] - bg[1]) + std::abs(p[2] - bg[2]));
        }
    const int strongest = *std::max_element(contrast.begin(), contrast.end());
    if (strongest < 60) return std::nullopt;
    for (int x = 0; x < kCrumbW; ++x)
        if (contrast[x] * 100 >= strongest * 85) return x >= 24 ? std::optional(kX + x - 10) : std::nullopt;
    return std::nullopt;
}

TEST_F(ExplorerScreenTest, ClicksListAFolderAndItsParentAndADoubleClickOpensOneFile) {
    std::filesystem::create_directories(project / "src");
    std::ofstream(project / "src" / "a.c") << "int a;\n";
    std::ofstream(project / "src" / "b.c") << "int b;\n";
    show_explorer();
    if (HasFatalFailure()) return;
    const auto click = [&](int x, int y) {
        xdotool({"mousemove", std::to_string(x), std::to_string(y), "click", "1"});
    };
    // A click on "src" lists it: "..", "a.c", "b.c".
    click(kRowX, row_y(3));
    wait_for_rows(3);
    if (HasFatalFailure()) return;
    // Two quick clicks on neighbouring files are two clicks: nothing opens.
    xdotool({"mousemove", std::to_string(kRowX), std::to_string(row_y(1)), "click", "1", "mousemove",
             std::to_string(kRowX), std::to_string(row_y(2)), "click", "1"});
    park_pointer();
    // The breadcrumb's "proj" lists the project again; by then the editor would show had a file opened.
    std::optional<int> crumb;
    ASSERT_TRUE(wait_for([&] { return (crumb = crumb_before_last_x()).has_value(); }))
        << (snap("crumbs"), "no breadcrumb segments");
    click(*crumb, kY + 85);
    park_pointer();
    wait_for_rows(5);
    if (HasFatalFailure()) return;
    EXPECT_FALSE(editor_shown()) << (snap("neighbours"), "two clicks on neighbouring rows opened a file");
    // A double click on "main.c" opens it.
    xdotool({"mousemove", std::to_string(kRowX), std::to_string(row_y(4)), "click", "--repeat", "2",
             "--delay", "60", "1"});
    park_pointer();
    EXPECT_TRUE(wait_for(editor_shown)) << (snap("opened"), "the double click opened nothing");
    quit();
}

// A "cd" typed in the shell moves the list to that folder: "..", "b1.txt", "b2.txt" in place of the
// project's five rows.
TEST_F(ExplorerScreenTest, TheListFollowsACdInTheShell) {
    const auto elsewhere = app.home() / "elsewhere";
    std::filesystem::create_directories(elsewhere);
    std::ofstream(elsewhere / "b1.txt") << "1\n";
    std::ofstream(elsewhere / "b2.txt") << "2\n";
    shell = "/bin/bash";  // its prompt tells the server the folder
    show_explorer();
    if (HasFatalFailure()) return;
    wait_for_prompt();
    if (HasFatalFailure()) return;
    click_at(kX + 700, kY + 300);
    xdotool({"type", "cd " + elsewhere.string()});
    keys("Return");
    wait_for_rows(3);
    quit();
}

// A press on "main.c" moved five points starts the window's own drag, which carries the file to the
// terminal: its path is typed there, quoted for the shell.
TEST_F(ExplorerScreenTest, AFileDraggedOntoTheTerminalTypesItsPath) {
    show_explorer();
    if (HasFatalFailure()) return;
    const auto typed = app.home() / "typed.txt";
    wait_for_prompt();
    if (HasFatalFailure()) return;
    xdotool({"mousemove", std::to_string(kX + 700), std::to_string(kY + 300), "click", "1"});
    xdotool({"type", "cat > " + typed.string()});
    keys("Return");
    ASSERT_TRUE(wait_for([&] { return std::filesystem::exists(typed); }));
    // Whether the terminal's second row, where cat reads, shows text past the cursor's cell.
    const auto echoed = [&] {
        const auto row = grab(kX + 230, kY + 68, 300, 14);
        if (!row) return false;
        const std::uint8_t* bg = row->at(row->width - 1, 0);
        for (int x = 40; x < row->width; ++x)
            for (int y = 0; y < row->height; ++y)
                if (!same_pixel(*row, x, y, bg)) return true;
        return false;
    };
    const int y = row_y(4);
    const auto move = [&](int px, int py) { xdotool({"mousemove", std::to_string(px), std::to_string(py)}); };
    // One step at a time rather than in one burst. On a loaded machine a drag now and then comes to
    // nothing (the file stays selected, nothing is typed), so the gesture is tried again until its
    // text shows; only then do the keys that end cat follow, so they cannot overtake it.
    ASSERT_TRUE(wait_for([&] {
        move(kRowX, y);
        xdotool({"mousedown", "1"});
        move(kRowX, y + 5);
        move(kX + 400, kY + 300);
        move(kX + 700, kY + 300);
        move(kX + 702, kY + 302);
        xdotool({"mouseup", "1"});
        park_pointer();
        return wait_for(echoed, 15s);
    })) << (snap("typed"), "the drag typed nothing");
    keys("Return");
    keys("ctrl+d");
    const std::string expected = "'" + (project / "main.c").string() + "'\n";
    EXPECT_TRUE(wait_for([&] { return read_file(typed) == expected; })) << read_file(typed);
    quit();
}

// The modified dot, the dimmed ignored rows and the open menu, light and dark.
class ExplorerReference : public ExplorerScreenTest,
                          public ::testing::WithParamInterface<widgets::testing::Look> {};

TEST_P(ExplorerReference, MarksAndTheMenu) {
    look = GetParam();
    std::filesystem::create_directories(project / "build");
    std::ofstream(project / ".gitignore") << "build/\n";
    // "..", ".git", the hostile folder, "build", "src", ".gitignore", "main.c".
    show_explorer(7);
    if (HasFatalFailure()) return;
    expect_grab_reference([&] { return grab(kX, list_top, 220, 28 * 7); }, look.file_name("explorer-rows"));
    const auto menu = open_row_menu(6, kItemMenu);
    if (!menu) return;
    park_pointer();
    const Geometry m = menu->second;
    expect_grab_reference([&] { return grab(m.x, m.y, m.w, m.h); }, look.file_name("explorer-menu"));
    keys("Escape");
    quit();
}

INSTANTIATE_TEST_SUITE_P(Looks, ExplorerReference,
                         widgets::testing::looks(widgets::WindowThemeConfig::Cosmos),
                         widgets::testing::look_test_name);

}  // namespace
}  // namespace quarn::app::test
