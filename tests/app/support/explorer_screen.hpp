#pragma once
// The explorer of the application under Xvfb on a git repository made by the test: the list's rows on
// screen, the entries of a row's menu, the listing requests the program logged, and choosing from the
// menu the way a user does.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/support/preview_screen.hpp"

namespace quarn::app::test {

// Window points of the explorer's rows: "..", ".git", the hostile folder, "src", "main.c".
inline constexpr int kRowX = kX + 60;

using Menu = std::vector<std::string>;

// The menu of a file or folder of a local session in a repository, entry by entry ("|" a separator).
inline const Menu kItemMenu = {"open_terminal",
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
inline Menu with_paste(Menu menu) {
    menu.insert(std::find(menu.begin(), menu.end(), "copy") + 1, "paste");
    return menu;
}

// The middle of an entry below the menu's top edge, 28 points an item and 9 a separator; for ""
// the menu's height.
inline int menu_offset(const Menu& menu, std::string_view id) {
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

inline constexpr std::string_view kHostile = "a'b $(touch pwned)";

// The list's slots on screen, from the window's left edge, where no row paints, across the names.
inline constexpr int kSlots = 10;

// The screen span [x0, x1) of the active terminal tab: the run of another colour on the title bar's
// row that holds its underline.
inline std::optional<std::pair<int, int>> active_terminal_tab() {
    const auto row = grab(kX, kY + 35, kWidth, 1);
    if (!row) return std::nullopt;
    int first = -1, last = -1;
    for (int x = 0; x < kWidth; ++x) {
        if (same_pixel(*row, x, 0, row->at(0, 0))) continue;
        if (first < 0) first = x;
        last = x;
    }
    if (first < 0) return std::nullopt;
    return std::pair{kX + first - 1, kX + last + 2};
}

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
    // Whether the window stands at its place and size; if not, it is put there again.
    bool window_in_place() {
        const auto g = window_geometry(main_window);
        if (g && g->x == kX && g->y == kY && g->w == kWidth && g->h == kHeight) return true;
        xdotool({"windowmove", main_window, std::to_string(kX), std::to_string(kY)});
        xdotool({"windowsize", main_window, std::to_string(kWidth), std::to_string(kHeight)});
        return false;
    }
    // Whether the sidebar's Explorer tab is the one shown: its button's background (off its icon's
    // strokes) differs from the tab row's.
    static bool explorer_tab_shown() {
        const auto button = grab(kExplorerTabX - 9, kExplorerTabY - 9, 1, 1);
        const auto row = grab(kX + 150, kExplorerTabY, 1, 1);
        return button && row && !same_pixel(*button, 0, 0, row->at(0, 0));
    }
    // Waits until the Explorer tab shows and its list `count` rows and nothing below them, in two
    // frames alike. A frame the program drew for its first size lies 200 pixels lower, with the title
    // bar where rows belong; the Recent tab's placeholder can ink the first two rows' places.
    void wait_for_rows(int count) {
        std::optional<xt::Image> last;
        ASSERT_TRUE(wait_for([&] {
            if (!window_in_place()) return false;
            auto now = grab(kX, list_top, 200, 28 * kSlots);
            if (!now) return false;
            bool ok = explorer_tab_shown();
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
    // Waits for the window at its place and the shell's prompt ("# " or "$ ") with the cursor after it
    // on the terminal's first row: ink past the first cell, where a cursor alone stays.
    void wait_for_prompt() {
        ASSERT_TRUE(wait_for([&] {
            if (!window_in_place()) return false;
            const auto row = grab(kX + 230, kY + 46, 60, 22);
            if (!row) return false;
            const std::uint8_t* bg = row->at(row->width - 1, 0);
            for (int x = 16; x < row->width; ++x)
                for (int y = 0; y < row->height; ++y)
                    if (!same_pixel(*row, x, y, bg)) return true;
            return false;
        })) << (snap("prompt"), "the terminal shows no prompt");
    }
    void click_at(int x, int y) {
        xdotool({"mousemove", std::to_string(x), std::to_string(y), "click", "1"});
        park_pointer();
    }
    // Starts `cat` (with `options`) in the terminal writing to a file of the home: the file, once the
    // shell has made it. Keys sent before the window is in place and the shell has written its prompt
    // could miss the terminal.
    std::filesystem::path cat_into_file(const std::string& options = "") {
        const auto typed = app.home() / "typed.txt";
        wait_for_prompt();
        if (HasFatalFailure()) return typed;
        click_at(kX + 700, kY + 300);
        xdotool({"type", "cat " + options + (options.empty() ? "" : " ") + "> " + typed.string()});
        keys("Return");
        EXPECT_TRUE(wait_for([&] { return std::filesystem::exists(typed); })) << "cat did not start";
        return typed;
    }
    // "+" of the title bar's launcher: the screen spans of the first terminal tab and of the new one.
    void open_second_terminal_tab(std::pair<int, int>& first, std::pair<int, int>& second) {
        std::optional<std::pair<int, int>> was, now;
        ASSERT_TRUE(wait_for([&] { return (was = active_terminal_tab()).has_value(); })) << "no terminal tab";
        click_at(kX + kWidth - 108 - 98 - 40 + 8, kY + 20);
        ASSERT_TRUE(wait_for([&] { return (now = active_terminal_tab()) && now->first > was->first; }))
            << (snap("plus"), "no second terminal tab");
        first = *was;
        second = *now;
    }
    // A click on a terminal tab, and whether it became the active one.
    bool show_terminal_tab(const std::pair<int, int>& tab) {
        // (Over the tab bar's empty middle first: a tab button's hover can outlast the pointer
        // leaving the window.)
        xdotool({"mousemove", std::to_string(kX + 160), std::to_string(kExplorerTabY)});
        click_at((tab.first + tab.second) / 2 - 10, kY + 20);
        return wait_for([&] {
            const auto active = active_terminal_tab();
            return active && active->first == tab.first;
        });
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
    // A new window as above once it holds the keyboard focus: the program maps a dialog before it
    // gives it the focus, and keys typed in between would reach the window that had it.
    std::optional<std::pair<std::string, Geometry>> new_dialog(const std::vector<std::string>& before) {
        auto found = new_window(before);
        if (found && focused_window() != found->first) return std::nullopt;
        return found;
    }
    bool shown(const std::string& id) {
        const auto ids = visible_windows(pid);
        return std::find(ids.begin(), ids.end(), id) != ids.end();
    }
    // Control and a click on a row: the row joins the selection, or leaves it.
    void ctrl_click(int row) {
        xdotool({"mousemove", std::to_string(kRowX), std::to_string(row_y(row)), "keydown", "ctrl", "click",
                 "1", "keyup", "ctrl"});
    }
    // The program's log lines of a listing request for `path` sent to the server.
    int listings_of(const std::filesystem::path& path) {
        const std::string tail = " path=" + path.string();
        const auto lines = log_lines("quarn", "[explorer] sending ListPathContent ");
        return static_cast<int>(std::count_if(lines.begin(), lines.end(),
                                              [&](const std::string& line) { return line.ends_with(tail); }));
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
    // A grab against reference `name`: the settled grab when the references are being written,
    // else grabbed until it matches (a later answer may still change what shows). The grab compared,
    // none when there was none.
    template <class Grab>
    std::optional<xt::Image> expect_grab_reference(Grab&& take, const std::string& name) {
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
        EXPECT_TRUE(shot) << "nothing to grab for " << name;
        if (shot) widgets::testing::expect_reference(*shot, QUARN_APP_REFERENCE_DIR, name);
        return shot;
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

}  // namespace quarn::app::test
