// The file explorer in the application with its local quarn-server under Xvfb, on a git repository
// made by the test: its menu copies the full path, and the relative one, to the clipboard, "cd here" moves
// the session's shell into a folder whose name holds quotes and a command substitution without running it,
// and New Folder creates a folder on Enter and nothing on Escape.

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
int row_y(int row) {
    return kY + 111 + 28 * row;
}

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

// The list's slots on screen: from the window's left edge, where no row paints, across the names.
constexpr int kListTop = kY + 97, kSlots = 8;

class ExplorerScreenTest : public PreviewScreenTest {
protected:
    // The repository's folder listed in the explorer: the window at its place and size, and the
    // listing's rows drawn and settled.
    void show_explorer() {
        std::filesystem::create_directories(project / kHostile);
        std::filesystem::create_directories(project / "src");
        std::ofstream(project / "main.c") << "int main(void) { return 0; }\n";
        ASSERT_EQ(quarn::test::run_process({"git", "-C", project.string(), "init", "-q"}).exit_code, 0);
        start(look_json({}));
        if (HasFatalFailure()) return;
        wait_for_rows(5);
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
            auto now = grab(kX, kListTop, 200, 28 * kSlots);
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
        })) << "the explorer did not list "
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
    static bool row_lit(int row) {
        const auto strip = grab(kX, row_y(row), 9, 1);
        return strip && !same_pixel(*strip, 8, 0, strip->at(0, 0));
    }
    // A window of the program taller than a tooltip that was not among `before`.
    std::optional<Geometry> new_window(const std::vector<std::string>& before) {
        for (const auto& id : visible_windows(pid)) {
            if (id == main_window || std::find(before.begin(), before.end(), id) != before.end()) continue;
            if (const auto g = window_geometry(id); g && g->h > 100) return g;
        }
        return std::nullopt;
    }
    bool menu_open() {
        for (const auto& id : visible_windows(pid)) {
            if (id == main_window) continue;
            if (const auto g = window_geometry(id); g && g->h > 100) return true;
        }
        return false;
    }
    // Right-clicks a row once the list's hit test has it (the row lights up under the pointer) and
    // takes an entry of its menu.
    void choose(int row, std::string_view id, const Menu& entries = kItemMenu) {
        std::optional<Geometry> menu;
        ASSERT_TRUE(wait_for([&] {
            const auto before = visible_windows(pid);
            xdotool({"mousemove", std::to_string(kRowX), std::to_string(row_y(row))});
            if (!wait_for([&] { return row_lit(row); }, 10s)) return false;
            xdotool({"click", "3"});
            return wait_for([&] { return (menu = new_window(before)).has_value(); }, 10s);
        })) << "no menu of row "
            << row;
        // (The "open in" row of the session's apps comes second once their list is known.)
        const int extra = menu->h - menu_offset(entries, "");
        ASSERT_TRUE(extra == 0 || extra == 28) << "a menu of " << menu->h << " points on row " << row;
        xdotool({"mousemove", std::to_string(menu->x + 60),
                 std::to_string(menu->y + menu_offset(entries, id) + (id == "open_terminal" ? 0 : extra)),
                 "click", "1"});
        ASSERT_TRUE(wait_for([&] { return !menu_open(); })) << "the menu stayed open";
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

}  // namespace
}  // namespace quarn::app::test
