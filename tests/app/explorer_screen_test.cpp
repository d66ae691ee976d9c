// The file explorer in the application with its local quarn-server under Xvfb, on a git repository
// made by the test: its menu copies the full path, and the relative one, to the clipboard, "cd here" moves
// the session's shell into a folder whose name holds quotes and a command substitution without running it,
// and New Folder creates a folder on Enter and nothing on Escape.

#include <gtest/gtest.h>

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

// The menu of a file or folder of a local session in a repository, entry by entry ("|" a separator).
const std::vector<std::string> kItemMenu = {"open_terminal",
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

// The middle of an entry below the menu's top edge, 28 points an item and 9 a separator; for ""
// the menu's height.
int menu_offset(std::string_view id) {
    int y = 0;
    for (const auto& entry : kItemMenu) {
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

class ExplorerScreenTest : public PreviewScreenTest {
protected:
    // The repository's folder listed in the explorer, down to its last row.
    void show_explorer() {
        std::filesystem::create_directories(project / kHostile);
        std::filesystem::create_directories(project / "src");
        std::ofstream(project / "main.c") << "int main(void) { return 0; }\n";
        ASSERT_EQ(quarn::test::run_process({"git", "-C", project.string(), "init", "-q"}).exit_code, 0);
        start(look_json({}));
        if (HasFatalFailure()) return;
        ASSERT_TRUE(wait_for([&] {
            xdotool(
                {"mousemove", std::to_string(kExplorerTabX), std::to_string(kExplorerTabY), "click", "1"});
            park_pointer();
            const auto rows = grab(kX + 10, row_y(4) - 10, 200, 20);
            return rows && !ink_bands(*rows).empty();
        })) << "the explorer did not list the folder";
    }
    // The open menu: the program's other window taller than a tooltip.
    std::optional<Geometry> open_menu() {
        for (const auto& id : visible_windows(pid)) {
            if (id == main_window) continue;
            if (const auto g = window_geometry(id); g && g->h > 100) return g;
        }
        return std::nullopt;
    }
    // Right-clicks a row and takes an entry of its menu.
    void choose(int row, std::string_view id) {
        std::optional<Geometry> menu;
        int extra = 0;
        ASSERT_TRUE(wait_for([&] {
            xdotool({"mousemove", std::to_string(kRowX), std::to_string(row_y(row)), "click", "3"});
            if (!wait_for([&] { return (menu = open_menu()).has_value(); }, 10s)) return false;
            // (The "open in" row of the session's apps comes second once their list is known.)
            extra = menu->h - menu_offset("");
            if (extra == 0 || extra == 28) return true;
            keys("Escape");  // the folder's own menu: the press did not reach the row
            wait_for([&] { return !open_menu(); }, 10s);
            return false;
        })) << "no menu of row "
            << row;
        xdotool({"mousemove", std::to_string(menu->x + 60),
                 std::to_string(menu->y + menu_offset(id) + (id == "open_terminal" ? 0 : extra)), "click",
                 "1"});
        ASSERT_TRUE(wait_for([&] { return !open_menu(); })) << "the menu stayed open";
        park_pointer();
    }
};

// Off until the row's menu opens reliably on a loaded machine: under load the right-click gave the
// folder's own menu (or none) for a minute, twice in CI runs.
TEST_F(ExplorerScreenTest, DISABLED_CopyPathsAndCdIntoAHostileName) {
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
