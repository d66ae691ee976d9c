// The sidebar in the application with its local quarn-server under Xvfb: a new window opens on
// Recent, the Explorer tab lists the session's folder with one request and a click on the active tab
// asks for nothing, Home pins the tree at the folder the shell moved to, "Search in Folder" opens
// the Search tab, the Debug tab asks for the launch list and runs the launch chosen there on the
// server, the pinned tree's filter keeps its keys from the terminal, files dropped from the desktop
// open their folder or the file (a missing one says so), each terminal tab gets its sidebar tab back,
// also after the program starts again, the recent folders filter and open as a pinned tree, and a
// tab's hover goes with the pointer.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "app/support/explorer_screen.hpp"
#include "ui/platform/support/xdnd_source.hpp"

namespace quarn::app::test {
namespace {

// Left edges of the tab bar's buttons on screen (24 points square, their middle at kExplorerTabY).
constexpr int kRecentTab = kX + 4, kExplorerTab = kX + 30, kSearchTab = kX + 82, kDebugTab = kX + 108,
              kHomeButton = kX + 220 - 32;
// The recent list's top, without and with its filter field, and the filter's button.
constexpr int kListTop = kY + 96, kFilteredTop = kListTop + 36, kRecentFilterX = kX + 197;
// The Debug tab's launch bar: the launch field and the run button, and a row of its list.
constexpr int kLaunchFieldX = kX + 60, kRunButtonX = kX + 209, kOptionH = 28;

class SidebarScreenTest : public ExplorerScreenTest {
protected:
    // Whether the button at `left` is filled as the active tab: its left edge differs from the bar's
    // background between Debug and Home.
    static bool tab_lit(int left) {
        const auto bar = grab(kX, kExplorerTabY, 220, 1);
        return bar && !same_pixel(*bar, left - kX + 2, 0, bar->at(160, 0));
    }
    // The only lit tab is the one at `left`.
    static bool only_lit(int left) {
        for (int tab : {kRecentTab, kExplorerTab, kX + 56, kSearchTab, kDebugTab})
            if (tab_lit(tab) != (tab == left)) return false;
        return true;
    }
    void click_tab(int left) { click_at(left + 12, kExplorerTabY); }
    // Rows of the recent list from `top`, 28 points each: a folder row starts with the folder icon in
    // the accent colour, the placeholder with grey text.
    static bool folder_icon(int top, int row) {
        const auto icon = grab(kX + 12, top + 28 * row + 7, 14, 14);
        if (!icon) return false;
        for (int y = 0; y < icon->height; ++y)
            for (int x = 0; x < icon->width; ++x) {
                const std::uint8_t* p = icon->at(x, y);
                if (p[1] > p[0] + 40 && p[1] > p[2] + 20) return true;
            }
        return false;
    }
    static int folders(int top) {
        int rows = 0;
        while (rows < 6 && folder_icon(top, rows))
            ++rows;
        return rows;
    }
    // Recent folders of Pi Agent's trust store, where the server's scanner finds them.
    void trust_folders(const std::vector<std::filesystem::path>& folders) {
        std::filesystem::create_directories(app.home() / ".pi" / "agent");
        std::string json = "{";
        for (const auto& folder : folders) {
            std::string name;
            for (char c : folder.string())
                name += c == '\n' ? std::string("\\n") : std::string(1, c);
            json += (json.size() > 1 ? ", \"" : "\"") + name + "\": true";
        }
        std::ofstream(app.home() / ".pi" / "agent" / "trust.json") << json << "}";
    }
    // The program on a folder of one file, its sidebar on Explorer listing "..", "main.c".
    void start_on_explorer() {
        std::ofstream(project / "main.c") << "\n";
        start(look_json({}));
        if (HasFatalFailure()) return;
        click_tab(kExplorerTab);
        wait_for_rows(2);
    }
    // The Debug tab's launch bar (with QUARN_TEST_DEBUGGER_LAYOUT=1) below the screens bar when the
    // server offers its screens: the run button's icon is green to start, red while the launch runs.
    // Its state, and the icon's middle on screen.
    enum class Run { Unseen, Idle, Running };
    static std::pair<Run, int> run_button() {
        const int top = kY + 72;
        const auto strip = grab(kRunButtonX - 8, top, 16, 100);
        if (!strip) return {Run::Unseen, 0};
        int green = 0, red = 0, first = -1, last = -1;
        for (int y = 0; y < strip->height; ++y)
            for (int x = 0; x < strip->width; ++x) {
                const std::uint8_t* p = strip->at(x, y);
                const bool g = p[1] > p[0] + 40, r = p[0] > p[1] + 40;
                green += g;
                red += r;
                if (!g && !r) continue;
                if (first < 0) first = y;
                last = y;
            }
        const Run run = green > 10 && red == 0   ? Run::Idle
                        : red > 10 && green == 0 ? Run::Running
                                                 : Run::Unseen;
        return {run, top + (first + last) / 2};
    }
    // A window of the program that was not among `before`: a popup of any size.
    std::optional<std::pair<std::string, Geometry>> popup_window(const std::vector<std::string>& before) {
        for (const auto& id : visible_windows(pid)) {
            if (id == main_window || std::find(before.begin(), before.end(), id) != before.end()) continue;
            if (const auto g = window_geometry(id)) return std::pair{id, *g};
        }
        return std::nullopt;
    }
    // "+" of the title bar's launcher, and the new terminal tab made to show Explorer.
    void open_second_terminal_tab_on_explorer(std::pair<int, int>& first, std::pair<int, int>& second) {
        open_second_terminal_tab(first, second);
        if (HasFatalFailure()) return;
        ASSERT_TRUE(wait_for([&] {
            if (!only_lit(kExplorerTab)) click_tab(kExplorerTab);
            return only_lit(kExplorerTab);
        })) << (snap("second-explorer"), "Explorer is not active");
    }
};

TEST_F(SidebarScreenTest, TabsAskForTheirDataOnceAndHomeFollowsTheShell) {
    std::filesystem::create_directories(project / "src");
    std::filesystem::create_directories(project / "sub" / "deep");
    std::ofstream(project / "sub" / "notes.txt") << "\n";
    std::ofstream(project / "main.c") << "int main(void) { return 0; }\n";
    ASSERT_EQ(quarn::test::run_process({"git", "-C", project.string(), "init", "-q"}).exit_code, 0);
    shell = "/bin/bash";  // its prompt tells the server the working folder
    start(look_json({}));
    if (HasFatalFailure()) return;

    // A new sidebar opens on Recent.
    park_pointer();
    ASSERT_TRUE(wait_for([&] {
        const auto g = window_geometry(main_window);
        return g && g->x == kX && g->y == kY && g->w == kWidth && g->h == kHeight && only_lit(kRecentTab);
    })) << (snap("recent"), "the sidebar did not open on Recent");

    // Explorer lists the folder ("..", ".git", "src", "sub", "main.c").
    click_tab(kExplorerTab);
    wait_for_rows(5);
    if (HasFatalFailure()) return;
    EXPECT_TRUE(only_lit(kExplorerTab));
    // One request: none went out at start-up while Recent showed.
    ASSERT_TRUE(wait_for([&] { return listings_of(project) >= 1; }));
    EXPECT_EQ(listings_of(project), 1);
    // Coming back to Explorer asks once; a click on the active tab before asks for nothing, else its
    // request would be counted here too.
    click_tab(kRecentTab);
    ASSERT_TRUE(wait_for([&] { return only_lit(kRecentTab); }));
    const int listed = listings_of(project);
    click_tab(kExplorerTab);
    wait_for_rows(5);
    click_tab(kExplorerTab);
    click_tab(kRecentTab);
    ASSERT_TRUE(wait_for([&] { return only_lit(kRecentTab); }));
    click_tab(kExplorerTab);
    wait_for_rows(5);
    EXPECT_TRUE(wait_for([&] { return listings_of(project) >= listed + 2; }));
    EXPECT_EQ(listings_of(project), listed + 2);

    // Home pins the tree where the shell went: "deep" and "notes.txt", below the filter field.
    click_at(kX + 700, kY + 300);
    xdotool({"type", "cd sub"});
    keys("Return");
    const std::string home_line = "cwd=" + (project / "sub").string();
    ASSERT_TRUE(wait_for([&] {
        click_at(kHomeButton + 12, kExplorerTabY);
        return wait_for([&] { return !log_lines("quarn", home_line).empty(); }, 3s);
    })) << "Home did not follow the shell's cd";
    list_top += 36;
    wait_for_rows(2);
    if (HasFatalFailure()) return;
    EXPECT_TRUE(only_lit(kExplorerTab));

    // "Search in Folder" on "deep" shows the Search tab in place of the tree.
    const auto tree = grab(kX, list_top, 220, 100);
    choose(0, "search");
    if (HasFatalFailure()) return;
    EXPECT_TRUE(wait_for([&] { return only_lit(kSearchTab); })) << (snap("search"), "Search is not active");
    EXPECT_TRUE(wait_for([&] {
        const auto now = grab(kX, list_top, 220, 100);
        return tree && now && now->rgba != tree->rgba;
    }));
    quit();
}

// Each terminal tab keeps its sidebar tab: switching terminal tabs saves the one left and restores
// the one shown.
TEST_F(SidebarScreenTest, EachTerminalTabGetsItsSidebarTabBack) {
    start_on_explorer();
    if (HasFatalFailure()) return;
    // A second terminal tab, made to show Explorer.
    std::pair<int, int> first, second;
    open_second_terminal_tab_on_explorer(first, second);
    if (HasFatalFailure()) return;
    // The first is made to show Search; the second gets its Explorer back, the first its Search.
    ASSERT_TRUE(show_terminal_tab(first)) << (snap("first"), "the first tab did not come back");
    click_tab(kSearchTab);
    ASSERT_TRUE(wait_for([&] { return only_lit(kSearchTab); })) << (snap("search"), "Search is not active");
    ASSERT_TRUE(show_terminal_tab(second)) << (snap("second"), "the second tab did not come back");
    EXPECT_TRUE(wait_for([&] { return only_lit(kExplorerTab); }))
        << (snap("explorer"), "Explorer did not come back");
    ASSERT_TRUE(show_terminal_tab(first)) << (snap("first-again"), "the first tab did not come back");
    EXPECT_TRUE(wait_for([&] { return only_lit(kSearchTab); }))
        << (snap("search-again"), "Search did not come back");
    quit();
}

// The recent folders the server found in an AI tool's history (Pi Agent's trust store): the panel's
// filter matches " SRC " to "src-tools", shows "No matching directories" for a name nobody has, and a
// click on a folder opens it in the Explorer as a pinned tree.
TEST_F(SidebarScreenTest, RecentFoldersFilterAndOpenAsAPinnedTree) {
    std::filesystem::create_directories(project / "src-tools");
    std::filesystem::create_directories(project / "docs");
    std::ofstream(project / "src-tools" / "a.txt") << "\n";
    trust_folders({project / "src-tools", project / "docs"});
    start(look_json({}));
    if (HasFatalFailure()) return;
    ASSERT_TRUE(wait_for([&] { return window_in_place() && only_lit(kRecentTab) && folders(kListTop) == 2; }))
        << (snap("recent"), "no two recent folders");

    // The filter's button, then " SRC " typed into its field: "src-tools" alone.
    click_at(kRecentFilterX, kY + 84);
    xdotool({"type", " SRC "});
    ASSERT_TRUE(wait_for([&] { return folders(kFilteredTop) == 1; }))
        << (snap("src"), "the filter kept ") << folders(kFilteredTop) << " folders";
    // A name nobody has: no folder, the placeholder's grey text in their place.
    keys("ctrl+a");
    xdotool({"type", "zzz"});
    EXPECT_TRUE(wait_for([&] {
        const auto row = grab(kX, kFilteredTop, 220, 28);
        return folders(kFilteredTop) == 0 && row && !ink_bands(*row).empty();
    })) << (snap("none"), "no placeholder");

    // "src-tools" clicked: the Explorer shows it pinned, below the tree's filter field: "..", "a.txt".
    keys("ctrl+a");
    xdotool({"type", "src"});
    ASSERT_TRUE(wait_for([&] { return folders(kFilteredTop) == 1; })) << (snap("src-again"), "no folder");
    click_at(kX + 80, kFilteredTop + 14);
    EXPECT_TRUE(wait_for([&] { return only_lit(kExplorerTab); }))
        << (snap("opened"), "Explorer is not active");
    list_top += 36;
    wait_for_rows(1);  // "a.txt": a pinned tree has no ".."
    quit();
}

// Recent folders named with a line break and with "$(...)": each stays one row, and "cd here" of its
// menu takes the shell into the folder by its whole name, running nothing of it.
TEST_F(SidebarScreenTest, HostileRecentFolderNamesStayOneRowAndRunNothing) {
    const auto broken = project / "line\nbreak", dollar = project / "a$(touch pwned)";
    std::filesystem::create_directories(broken);
    std::filesystem::create_directories(dollar);
    trust_folders({broken, dollar});
    shell = "/bin/bash";
    start(look_json({}));
    if (HasFatalFailure()) return;
    wait_for_prompt();
    if (HasFatalFailure()) return;
    ASSERT_TRUE(wait_for([&] {
        const auto below = grab(kX, kListTop + 56, 220, 28);
        return window_in_place() && only_lit(kRecentTab) && folders(kListTop) == 2 && below &&
               ink_bands(*below).empty();
    })) << (snap("recent"), "no two recent folders of one row each");

    // The recent panel's menu of a local session's folder (its apps second once their list is known).
    const Menu menu = {"open_terminal",      "cd_here", "|", "open_vscode", "reveal", "copy_full_path",
                       "copy_relative_path", "search",  "|", "host_http"};
    click_at(kRecentFilterX, kY + 84);
    int n = 0;
    for (const auto& folder : {broken, dollar}) {
        // The folder alone in the list, then "cd here" of its row's menu.
        click_at(kX + 80, kListTop + 18);
        keys("ctrl+a");
        xdotool({"type", folder == broken ? "break" : "pwned"});
        ASSERT_TRUE(wait_for([&] { return folders(kFilteredTop) == 1; })) << (snap("filtered"), folder);
        std::optional<std::pair<std::string, Geometry>> found;
        ASSERT_TRUE(wait_for([&] {
            const auto before = visible_windows(pid);
            xdotool({"mousemove", std::to_string(kX + 80), std::to_string(kFilteredTop + 14), "click", "3"});
            return wait_for([&] { return (found = new_window(before)).has_value(); }, 10s);
        })) << (snap("menu"), "no menu of the folder");
        const auto& [menu_id, at] = *found;
        const int extra = at.h - menu_offset(menu, "");
        ASSERT_TRUE(extra == 0 || extra == 28) << "a menu of " << at.h << " points";
        xdotool({"mousemove", std::to_string(at.x + 60),
                 std::to_string(at.y + extra + menu_offset(menu, "cd_here")), "click", "1"});
        ASSERT_TRUE(wait_for([&] { return !shown(menu_id); })) << "the menu stayed open";
        // The shell's working folder is the folder.
        const auto cwd = app.home() / ("cwd" + std::to_string(++n) + ".txt");
        click_at(kX + 700, kY + 300);
        xdotool({"type", "pwd > " + cwd.string()});
        keys("Return");
        EXPECT_TRUE(wait_for([&] { return read_file(cwd) == folder.string() + "\n"; }))
            << (snap("cd"), "the shell is in \"") << read_file(cwd) << "\"";
    }
    EXPECT_FALSE(std::filesystem::exists(project / "pwned"));
    EXPECT_FALSE(std::filesystem::exists(app.home() / "pwned"));
    EXPECT_FALSE(std::filesystem::exists(broken / "pwned"));
    quit();
}

// Each session's sidebar tab is saved when its terminal tab is left and comes back after the program
// starts again on the server's sessions: the first shows Search, the second Explorer.
TEST_F(SidebarScreenTest, EachSessionsSidebarTabComesBackAfterARestart) {
    start_on_explorer();
    if (HasFatalFailure()) return;
    click_tab(kSearchTab);
    ASSERT_TRUE(wait_for([&] { return only_lit(kSearchTab); })) << (snap("search"), "Search is not active");
    // "+" leaves the first terminal tab (saving its Search) for a second one, made to show Explorer.
    std::pair<int, int> first, second;
    open_second_terminal_tab_on_explorer(first, second);
    if (HasFatalFailure()) return;
    // Back to the first, which saves the second's Explorer.
    show_terminal_tab(first);
    ASSERT_TRUE(wait_for([&] { return only_lit(kSearchTab); }))
        << (snap("first"), "Search did not come back");
    quit();
    if (HasFailure()) return;

    // Started again on no folder: the server's two sessions, each with its sidebar tab (a new sidebar
    // would show Recent).
    start(look_json({}), false);
    if (HasFatalFailure()) return;
    std::optional<std::pair<int, int>> shown;
    ASSERT_TRUE(wait_for([&] { return window_in_place() && (shown = active_terminal_tab()).has_value(); }))
        << (snap("again"), "no terminal tab");
    const bool first_shown = shown->first == first.first;
    EXPECT_TRUE(wait_for([&] { return only_lit(first_shown ? kSearchTab : kExplorerTab); }))
        << (snap("restored"), "the shown session's tab did not come back");
    show_terminal_tab(first_shown ? second : first);
    EXPECT_TRUE(wait_for([&] { return only_lit(first_shown ? kExplorerTab : kSearchTab); }))
        << (snap("other"), "the other session's tab did not come back");
    quit();
}

TEST_F(SidebarScreenTest, TheFilterFindsReadmeAndEscapeKeepsItsKeysFromTheTerminal) {
    std::filesystem::create_directories(project / "src");
    std::ofstream(project / "README.md") << "# read me\n";
    std::ofstream(project / "main.c") << "\n";
    start(look_json({}));
    if (HasFatalFailure()) return;
    // The terminal shows each byte it gets on a line of `typed`, once cat ends.
    const auto typed = cat_into_file("-v");
    if (HasFailure()) return;

    click_tab(kExplorerTab);
    wait_for_rows(4);  // "..", "src", "README.md", "main.c"
    if (HasFatalFailure()) return;
    // The pin at the breadcrumb's right end, then the filter field above the tree.
    click_at(kX + 206, kY + 84);
    list_top += 36;
    wait_for_rows(3);
    if (HasFatalFailure()) return;
    click_at(kX + 60, kY + 118);
    xdotool({"type", "read"});
    wait_for_rows(1);
    if (HasFatalFailure()) return;
    keys("Escape");
    wait_for_rows(3);
    if (HasFatalFailure()) return;

    // Only what is typed into the terminal reaches it.
    click_at(kX + 700, kY + 300);
    xdotool({"type", "x"});
    keys("Return");
    keys("ctrl+d");
    EXPECT_TRUE(wait_for([&] { return read_file(typed) == "x\n"; })) << read_file(typed);
    quit();
}

TEST_F(SidebarScreenTest, DroppedFilesOpenTheirFolderOrTheFile) {
    std::filesystem::create_directories(project / "src");
    std::ofstream(project / "src" / "lib.c") << "int lib;\n";
    std::ofstream(project / "main.c") << "int main(void) { return 0; }\n";
    start(look_json({}));
    if (HasFatalFailure()) return;
    click_tab(kExplorerTab);
    wait_for_rows(3);  // "..", "src", "main.c"
    if (HasFatalFailure()) return;
    const auto drop = [&](const std::string& uris) {
        namespace xt = ::quarn::ui::platform::testing;
        xt::XdndSource source(std::stoul(main_window), uris);
        source.enter();
        source.position(kX + 100, kY + 400);
        source.drop();
        ASSERT_TRUE(wait_for([&] { return source.finished(); })) << "the drop was not finished";
    };
    using ::quarn::ui::platform::testing::file_uri;
    // A path gone since the drag began opens nothing and says so in a toast at the foot of the window.
    const auto foot = [] { return grab(kX + 240, kY + 480, 640, 110); };
    ASSERT_TRUE(wait_for([&] {
        const auto now = foot();
        return now && ink_bands(*now).empty();
    })) << (snap("foot"), "the foot of the window is not empty");
    drop(file_uri((project / "gone.txt").string()) + "\r\n");
    EXPECT_TRUE(wait_for([&] {
        const auto now = foot();
        return now && !ink_bands(*now).empty();
    })) << (snap("gone"), "no word of the missing path");
    wait_for_rows(3);
    if (HasFatalFailure()) return;
    // A folder is listed: "..", "lib.c".
    drop(file_uri((project / "src").string()) + "\r\n");
    wait_for_rows(2);
    if (HasFatalFailure()) return;
    // A file opens in the editor, its folder in the explorer; of 10,000 paths the first counts.
    std::string many = file_uri((project / "main.c").string()) + "\r\n";
    for (int i = 0; i < 10000; ++i)
        many += file_uri((project / ("gone-" + std::to_string(i))).string()) + "\r\n";
    drop(many);
    wait_for_rows(3);
    if (HasFatalFailure()) return;
    EXPECT_TRUE(wait_for([&] {
        const auto top = grab(kX + 260, kY + 76, 280, 40);
        return top && !ink_bands(*top).empty();
    })) << (snap("dropped-file"), "the editor did not show the dropped file");
    quit();
}

// The Debug tab asks the server for the folder's launch list each time it is shown, not again while it
// shows; listing runs none of the launch's tasks.
TEST_F(SidebarScreenTest, TheDebugTabAsksForTheLaunchList) {
    std::filesystem::create_directories(project / ".quarn");
    std::ofstream(project / ".quarn" / "launch.json")
        << R"({"launch": [{"name": "Make started", "preTasks": ["touch started"]}]})";
    server_log = true;
    start(look_json({}));
    if (HasFatalFailure()) return;
    ASSERT_TRUE(wait_for([&] { return window_in_place() && only_lit(kRecentTab); }))
        << (snap("recent"), "the sidebar did not open on Recent");
    const auto listed = [&] { return server_lines("[debug] launch_list loaded").size(); };
    const auto before = listed();

    click_tab(kDebugTab);
    ASSERT_TRUE(wait_for([&] { return only_lit(kDebugTab); })) << (snap("debug"), "Debug is not active");
    ASSERT_TRUE(wait_for([&] { return listed() == before + 1; })) << "no launch list was asked for";
    EXPECT_EQ(server_lines("launches=[\"Make started\"]").size(), 1u);
    // A click on the active tab asks for nothing; shown again, it asks again.
    click_tab(kDebugTab);
    click_tab(kRecentTab);
    ASSERT_TRUE(wait_for([&] { return only_lit(kRecentTab); }));
    click_tab(kDebugTab);
    ASSERT_TRUE(wait_for([&] { return only_lit(kDebugTab) && listed() >= before + 2; }));
    EXPECT_EQ(listed(), before + 2);
    EXPECT_FALSE(std::filesystem::exists(project / "started"));
    quit();
}

// A launch chosen from the Debug tab's list and started with its run button runs on the server: its
// pre-task makes "started", the other launch runs nothing, and the button shows the run until its
// program ends.
TEST_F(SidebarScreenTest, ALaunchChosenInTheDebugTabRunsOnTheServer) {
    std::filesystem::create_directories(project / ".quarn");
    std::ofstream(project / ".quarn" / "launch.json") << R"({"launch": [
        {"name": "Other", "preTasks": ["touch other"]},
        {"name": "Make started", "preTasks": ["touch started"], "command": "sh",
         "args": ["-c", "while [ ! -e release ]; do sleep 0.1; done"]}]})";
    extra_env = {"QUARN_TEST_DEBUGGER_LAYOUT=1"};
    start(look_json({}));
    if (HasFatalFailure()) return;
    ASSERT_TRUE(wait_for([&] { return window_in_place() && only_lit(kRecentTab); }))
        << (snap("recent"), "the sidebar did not open on Recent");
    // The session runs (its shell's prompt shows), so the tab's request has a session to name.
    wait_for_prompt();
    if (HasFatalFailure()) return;
    click_tab(kDebugTab);
    ASSERT_TRUE(wait_for([&] { return only_lit(kDebugTab); })) << (snap("debug"), "Debug is not active");
    int bar_y = 0;
    ASSERT_TRUE(wait_for([&] {
        const auto [run, y] = run_button();
        bar_y = y;
        return run == Run::Idle;
    })) << (snap("bar"), "no run button");

    // The list opens with both launches once the server's answer is in (before, it holds only
    // "No launch configs"); the second row is taken.
    std::optional<std::pair<std::string, Geometry>> list;
    ASSERT_TRUE(wait_for([&] {
        const auto before = visible_windows(pid);
        click_at(kLaunchFieldX, bar_y);
        if (!wait_for([&] { return (list = popup_window(before)).has_value(); }, 10s)) return false;
        if (list->second.h >= 2 * kOptionH) return true;
        click_at(kX + 700, kY + 300);  // a press outside closes it
        wait_for([&] { return !shown(list->first); }, 10s);
        return false;
    })) << (snap("list"), "the launch list did not come");
    click_at(list->second.x + 40, list->second.y + kOptionH + kOptionH / 2);
    ASSERT_TRUE(wait_for([&] { return !shown(list->first); })) << (snap("chosen"), "the list stayed open");

    // Run: the pre-task makes its file and the button turns to Stop while the program waits.
    click_at(kRunButtonX, bar_y);
    EXPECT_TRUE(wait_for([&] { return std::filesystem::exists(project / "started"); }))
        << (snap("started"), "the launch did not run");
    EXPECT_TRUE(wait_for([&] { return run_button().first == Run::Running; }))
        << (snap("running"), "the button does not show the run");
    // Its program ends: the button offers Run again.
    std::ofstream(project / "release") << "";
    EXPECT_TRUE(wait_for([&] { return run_button().first == Run::Idle; }))
        << (snap("ended"), "the run did not end");
    EXPECT_FALSE(std::filesystem::exists(project / "other"));
    quit();
}

// A tab's hover tint goes with the pointer, into the terminal or out over the title bar.
TEST_F(SidebarScreenTest, ATabsHoverTintLeavesWithThePointer) {
    start(look_json({}));
    if (HasFatalFailure()) return;
    ASSERT_TRUE(wait_for([&] { return window_in_place() && only_lit(kRecentTab); }))
        << (snap("recent"), "the sidebar did not open on Recent");
    const auto move = [&](int x, int y) { xdotool({"mousemove", std::to_string(x), std::to_string(y)}); };
    for (const auto& [x, y] : {std::pair{kX + 700, kY + 300}, std::pair{kX + 400, kY + 20}}) {
        ASSERT_TRUE(wait_for([&] {
            move(kSearchTab + 12, kExplorerTabY);
            return wait_for([&] { return tab_lit(kSearchTab); }, 3s);
        })) << (snap("hover"), "no hover tint");
        move(x, y);
        EXPECT_TRUE(wait_for([&] { return !tab_lit(kSearchTab); }))
            << (snap("left"), "the tint stayed after the pointer left for ") << x << "," << y;
    }
    EXPECT_TRUE(only_lit(kRecentTab));
    quit();
}

// "+" opens a second terminal tab, which keeps the sidebar's tab; Recent, where a new sidebar starts,
// does not light on the way.
TEST_F(SidebarScreenTest, PlusKeepsTheSidebarsTabWithoutLightingRecent) {
    start_on_explorer();
    if (HasFatalFailure()) return;
    std::optional<std::pair<int, int>> was, now;
    ASSERT_TRUE(wait_for([&] { return (was = active_terminal_tab()).has_value(); })) << "no terminal tab";
    click_at(kX + kWidth - 108 - 98 - 40 + 8, kY + 20);
    // Watched from the click until the new tab is active and the bar has shown Explorer in 20 grabs.
    int recent_grabs = 0, explorer_grabs = 0;
    ASSERT_TRUE(wait_for([&] {
        if (tab_lit(kRecentTab)) ++recent_grabs;
        if (!now || now->first <= was->first) {
            now = active_terminal_tab();
            return false;
        }
        explorer_grabs = only_lit(kExplorerTab) ? explorer_grabs + 1 : 0;
        return explorer_grabs >= 20;
    })) << (snap("plus"), "no second terminal tab on Explorer");
    EXPECT_EQ(recent_grabs, 0) << "Recent lit in " << recent_grabs << " grabs";
    quit();
}

}  // namespace
}  // namespace quarn::app::test
