// The file explorer in the application with its local quarn-server under Xvfb, on a git repository
// made by the test: copying paths, "cd here" into a folder whose name holds quotes and a command
// substitution, New Folder on Enter and Escape, rename with blanks around the name, delete of three
// selected entries, copy and cut with paste, changes on disk reaching the list, the pinned tree asking
// for a folder's listing once per expand, names that could break or re-order a row, the five points a
// press must move to start a drag, and reference images of the git marks and the menu.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "app/support/preview_screen.hpp"

namespace quarn::app::test {
namespace {

// Window points of the explorer's rows: "..", ".git", the hostile folder, "src", "main.c".
constexpr int kRowX = kX + 60;

using Menu = std::vector<std::string>;

// The menu of a file or folder of a local session in a repository, entry by entry ("|" a separator).
const Menu kItemMenu = {"open_terminal",
                        "cd_here",
                        "|",
                        "open_vscode",
                        "reveal",
                        "search",
                        "view_file_history",
                        "copy_full_path",
                        "copy_relative_path",
                        "|",
                        "cut",
                        "copy",
                        "|",
                        "new_folder",
                        "new_file",
                        "rename",
                        "|",
                        "host_http",
                        "delete"};

// The same menu once the path clipboard holds entries of this server.
Menu with_paste(Menu menu) {
    menu.insert(std::find(menu.begin(), menu.end(), "copy") + 1, "paste");
    return menu;
}

// The middle of an entry below the menu's top edge, 28 points an item and 9 a separator; for ""
// the menu's height.
int menu_offset(const Menu& menu, std::string_view id) {
    int y = 0;
    for (const auto& entry : menu) {
        if (entry == "|") {
            y += 9;
        } else if (entry == id) {
            return y + 14;
        } else {
            y += 28;
        }
    }
    if (!id.empty()) ADD_FAILURE() << "no menu entry " << id;
    return y;  // the menu's height
}

constexpr std::string_view kHostile = "a'b $(touch pwned)";

// The list's slots on screen, from the window's left edge, where no row paints, across the names.
constexpr int kSlots = 10;

class ExplorerScreenTest : public PreviewScreenTest {
protected:
    // The list's top on screen: below the breadcrumb, and below the filter field while pinned.
    int list_top = kY + 97;
    widgets::testing::Look look{};
    // Whether the folder's files are committed before the program starts.
    bool commit_all = false;
    int row_y(int row) const { return list_top + 14 + 28 * row; }
    // The repository's folder listed in the explorer: the window at its place and size, and the
    // listing's rows drawn and settled.
    void show_explorer(int rows = 5) {
        std::filesystem::create_directories(project / kHostile);
        std::filesystem::create_directories(project / "src");
        std::ofstream(project / "main.c") << "int main(void) { return 0; }\n";
        ASSERT_EQ(quarn::test::run_process({"git", "-C", project.string(), "init", "-q"}).exit_code, 0);
        if (commit_all) {
            for (const std::vector<std::string>& git :
                 {std::vector<std::string>{"add", "-A"},
                  std::vector<std::string>{"-c", "user.name=t", "-c", "user.email=t@example.com", "commit",
                                           "-qm", "files"}}) {
                std::vector<std::string> argv = {"git", "-C", project.string()};
                argv.insert(argv.end(), git.begin(), git.end());
                ASSERT_EQ(quarn::test::run_process(argv).exit_code, 0);
            }
        }
        start(look_json(look));
        if (HasFatalFailure()) return;
        wait_for_rows(rows);
    }
    // Waits until the list shows `count` rows and nothing below them, in two frames alike. A frame the
    // program drew for its first size lies 200 pixels lower, with the title bar where rows belong.
    void wait_for_rows(int count) {
        std::optional<xt::Image> last;
        ASSERT_TRUE(wait_for([&] {
            const auto g = window_geometry(main_window);
            if (!g || g->x != kX || g->y != kY || g->w != kWidth || g->h != kHeight) {
                xdotool({"windowmove", main_window, std::to_string(kX), std::to_string(kY)});
                xdotool({"windowsize", main_window, std::to_string(kWidth), std::to_string(kHeight)});
                return false;
            }
            auto now = grab(kX, list_top, 200, 28 * kSlots);
            if (!now) return false;
            bool ok = true;
            for (int slot = 0; slot < kSlots && ok; ++slot)
                ok = slot_inked(*now, slot) == (slot < count);
            if (!ok) {  // (the sidebar opens on its recent folders)
                xdotool({"mousemove", std::to_string(kExplorerTabX), std::to_string(kExplorerTabY), "click",
                         "1"});
                park_pointer();
            }
            const bool settled = ok && last && last->rgba == now->rgba;
            last = std::move(now);
            return settled;
        })) << (snap("rows"), "the explorer did not list ")
            << count << " rows";
    }
    // Whether a slot of a list grab holds a name or an icon.
    static bool slot_inked(const xt::Image& list, int slot) {
        const int y0 = slot * 28;
        const std::uint8_t* bg = list.at(0, y0 + 14);
        for (int y = y0 + 4; y < y0 + 24; ++y)
            for (int x = 10; x < list.width; ++x)
                if (!same_pixel(list, x, y, bg)) return true;
        return false;
    }
    // Whether the row is hovered or selected: its background differs from the list's left edge.
    bool row_lit(int row) const {
        const auto strip = grab(kX, row_y(row), 9, 1);
        return strip && !same_pixel(*strip, 8, 0, strip->at(0, 0));
    }
    // A window of the program taller than a tooltip that was not among `before`.
    std::optional<std::pair<std::string, Geometry>> new_window(const std::vector<std::string>& before) {
        for (const auto& id : visible_windows(pid)) {
            if (id == main_window || std::find(before.begin(), before.end(), id) != before.end()) continue;
            if (const auto g = window_geometry(id); g && g->h > 100) return std::pair{id, *g};
        }
        return std::nullopt;
    }
    bool shown(const std::string& id) {
        const auto ids = visible_windows(pid);
        return std::find(ids.begin(), ids.end(), id) != ids.end();
    }
    // The window beside the build's other failure pictures.
    void snap(const std::string& name) {
        if (auto w = grab(kX, kY, kWidth, kHeight))
            xt::write_png(std::string(QUARN_BINARY_DIR) + "/actual-explorer-" + name + ".png", *w);
    }
    // Control and a click on a row: the row joins the selection, or leaves it.
    void ctrl_click(int row) {
        xdotool({"mousemove", std::to_string(kRowX), std::to_string(row_y(row)), "keydown", "ctrl", "click",
                 "1", "keyup", "ctrl"});
    }
    // The program's log lines of a listing request for `path` sent to the server.
    int listings_of(const std::filesystem::path& path) {
        int count = 0;
        const std::string needle = "[explorer] sending ListPathContent ";
        const std::string tail = " path=" + path.string();
        std::error_code ec;
        for (const auto& entry :
             std::filesystem::directory_iterator(app.home() / ".ostrelterminal" / "logs" / "quarn", ec)) {
            std::ifstream in(entry.path());
            for (std::string line; std::getline(in, line);)
                if (line.find(needle) != std::string::npos && line.ends_with(tail)) ++count;
        }
        return count;
    }
    // Right-clicks a row once the list's hit test has it (the row lights up under the pointer): the
    // menu's window and its extra height (the "open in" row of the session's apps comes second once
    // their list is known).
    std::optional<std::pair<std::string, Geometry>> open_row_menu(int row, const Menu& entries) {
        std::optional<std::pair<std::string, Geometry>> found;
        EXPECT_TRUE(wait_for([&] {
            const auto before = visible_windows(pid);
            // (Two moves: a pointer already there would send no motion for the hover.)
            xdotool({"mousemove", std::to_string(kRowX + 2), std::to_string(row_y(row)), "mousemove",
                     std::to_string(kRowX), std::to_string(row_y(row))});
            if (!wait_for([&] { return row_lit(row); }, 10s)) return false;
            xdotool({"click", "3"});
            return wait_for([&] { return (found = new_window(before)).has_value(); }, 10s);
        })) << (snap("menu"), "no menu of row ")
            << row;
        if (!found) return std::nullopt;
        const int extra = found->second.h - menu_offset(entries, "");
        if (extra == 0 || extra == 28) return found;
        ADD_FAILURE() << "a menu of " << found->second.h << " points on row " << row;
        return std::nullopt;
    }
    // Takes an entry of a row's menu.
    void choose(int row, std::string_view id, const Menu& entries = kItemMenu) {
        const auto found = open_row_menu(row, entries);
        if (!found) FAIL() << "no usable menu of row " << row;
        const auto& [menu_id, menu] = *found;
        const int extra = menu.h - menu_offset(entries, "");
        xdotool({"mousemove", std::to_string(menu.x + 60),
                 std::to_string(menu.y + menu_offset(entries, id) + (id == "open_terminal" ? 0 : extra)),
                 "click", "1"});
        ASSERT_TRUE(wait_for([&] { return !shown(menu_id); })) << "the menu stayed open";
        park_pointer();
    }
};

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

// The modified dot, the dimmed ignored rows and the open menu, light and dark.
class ExplorerReference : public ExplorerScreenTest,
                          public ::testing::WithParamInterface<widgets::testing::Look> {
protected:
    // A grab against reference `name`: the settled grab when the references are being written,
    // else grabbed until it matches (the git marks come with a second listing).
    template <class Grab>
    void expect_grab_reference(Grab&& take, const std::string& name) {
        std::optional<xt::Image> shot;
        if (widgets::testing::updating_references()) {
            std::optional<xt::Image> last;
            wait_for([&] {
                last = std::move(shot);
                shot = take();
                return last && shot && last->rgba == shot->rgba;
            });
        } else {
            const auto expected = xt::read_png(std::string(QUARN_APP_REFERENCE_DIR) + "/" + name);
            wait_for([&] {
                shot = take();
                return shot && expected && widgets::testing::matches_reference(*shot, *expected);
            });
        }
        ASSERT_TRUE(shot);
        widgets::testing::expect_reference(*shot, QUARN_APP_REFERENCE_DIR, name);
    }
};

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
