// Where the keys go, as a user finds out by typing, on a private Xvfb with the real programs: after a
// split from the terminal's menu the new pane's shell gets what is typed, a click into the other pane
// moves the keys there, and after a git-panel action and a click into the terminal the shell gets the
// keys again, not the commit box. Each step types a command that writes the name of the shell that ran it.
// And what a restart brings back: the window resized, the second tab chosen, the sidebar's Git tab
// shown and quit by the title bar's X, by the window manager's delete message (under openbox, Alt+F4)
// and by SIGTERM, the next start shows the second tab and the saved view state names that sidebar tab.

#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "app/support/git_screen.hpp"

namespace quarn::app::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The server's tabs, by the independent client: the sessions of each.
std::vector<std::vector<std::string>> server_tabs(std::uint16_t port, const std::string& secret) {
    const auto r = quarn::test::run_process(
        {QUARN_PYTHON3, std::string(QUARN_TEST_SOURCE_DIR) + "/app/support/server_sessions.py",
         std::to_string(port), secret, "tabs"});
    std::vector<std::vector<std::string>> out;
    for (std::size_t at = r.out.find("\"sessions\": ["); at != std::string::npos;
         at = r.out.find("\"sessions\": [", at + 1)) {
        const auto close = r.out.find(']', at);
        std::vector<std::string> ids;
        for (auto q = r.out.find('"', at + 13); q < close; q = r.out.find('"', r.out.find('"', q + 1) + 1))
            ids.push_back(r.out.substr(q + 1, r.out.find('"', q + 1) - q - 1));
        out.push_back(std::move(ids));
    }
    return out;
}

// The terminal's menu without clipboard text, entry by entry ("|" a separator), as a local shell has it.
// (The server's environment profiles, when it has any, add "envs" after the commands.)
const Menu kTerminalMenu = {"apps", "quick_commands", "envs",
                            "|",    "copy_all_text",  "copy_terminal_id",
                            "mcp",  "split",          "open_in_file_explorer",
                            "|",    "notifications",  "auto_confirm",
                            "|",    "close_terminal"};

class FocusScreenTest : public GitScreenTest {
protected:
    void SetUp() override {
        GitScreenTest::SetUp();
        shell = "/bin/bash";
    }
    fs::path answer() const { return app.home() / "who.txt"; }
    std::string read_answer() const {
        std::ifstream in(answer());
        std::string text((std::istreambuf_iterator<char>(in)), {});
        while (!text.empty() && text.back() == '\n')
            text.pop_back();
        return text;
    }
    // Types a command that writes which shell runs it (the value of PANE, "new" where it is unset) and
    // waits for its answer; retyped while nothing answers (a shell that was still starting), up to the
    // deadline. "" when no shell answered, which is also what a commit box that took the keys gives.
    std::string who_gets_keys(std::chrono::milliseconds limit = quarn::test::kDeadline) {
        std::error_code ignored;
        fs::remove(answer(), ignored);
        std::string got;
        wait_for(
            [&] {
                xdotool({"type", "echo \"${PANE:-new}\" > " + answer().string()});
                keys("Return");
                return wait_for([&] { return !(got = read_answer()).empty(); }, 8s);
            },
            limit);
        return got;
    }
    // Names the shell that gets the keys now as `name` (its later answers say so).
    void name_shell(const std::string& name) {
        std::error_code ignored;
        fs::remove(answer(), ignored);
        ASSERT_TRUE(wait_for([&] {
            xdotool({"type", "PANE=" + name + "; echo \"$PANE\" > " + answer().string()});
            keys("Return");
            return wait_for([&] { return read_answer() == name; }, 8s);
        })) << (snap("name"), "no shell answered");
    }
};

TEST_F(FocusScreenTest, KeysReachTheViewThatDrawsTheFocusAfterASplitAClickAndAGitAction) {
    make_repository("git init -q -b main\necho one > a.txt\ngit add a.txt\ngit commit -qm first\n");
    if (HasFatalFailure()) return;
    start(look_json(look));
    if (HasFatalFailure()) return;
    wait_for_prompt();
    if (HasFatalFailure()) return;
    const int left_x = kX + 400, right_x = kX + 800, mid_y = kY + 300;
    click_at(left_x, mid_y);
    name_shell("old");
    if (HasFatalFailure()) return;

    // Split -> Right from the terminal's menu: the new pane draws the focus and takes the keys.
    std::optional<std::pair<std::string, Geometry>> menu;
    ASSERT_TRUE(wait_for([&] {
        const auto before = visible_windows(pid);
        xdotool({"mousemove", std::to_string(left_x), std::to_string(mid_y), "click", "3"});
        return wait_for([&] { return (menu = new_window(before)).has_value(); }, 10s);
    })) << (snap("menu"), "no terminal menu");
    // Without environment profiles the menu is one row shorter above "split".
    const int missing = menu_offset(kTerminalMenu, "") - menu->second.h;
    ASSERT_TRUE(missing == 0 || missing == 28) << "another menu than a local shell's: " << menu->second.h;
    const int split_y = menu->second.y + menu_offset(kTerminalMenu, "split") - missing;
    xdotool({"mousemove", std::to_string(menu->second.x + 40), std::to_string(split_y), "mousemove",
             std::to_string(menu->second.x + 42), std::to_string(split_y)});
    std::optional<Geometry> submenu;
    ASSERT_TRUE(wait_for([&] {
        // (The menu opens under the pointer, whose first row's submenu may show for a moment too.)
        for (const auto& id : visible_windows(pid)) {
            if (id == main_window || id == menu->first) continue;
            if (const auto g = window_geometry(id);
                g && std::abs(g->y - (split_y - 14)) <= 2 && g->h >= 4 * 28)
                submenu = g;
        }
        return submenu.has_value();
    })) << (snap("submenu"), "no Split submenu");
    // (Left, Right, Top, Bottom: the pointer goes along the Split row into the submenu first.)
    xdotool({"mousemove", std::to_string(submenu->x + 20), std::to_string(split_y), "mousemove",
             std::to_string(submenu->x + 40), std::to_string(submenu->y + 28 + 14), "click", "1"});
    ASSERT_TRUE(wait_for([&] {
        const auto tabs = server_tabs(port, secret);
        return tabs.size() == 1 && tabs[0].size() == 2;
    })) << (snap("split"), "the tab was not split on the server");
    park_pointer();
    EXPECT_EQ(who_gets_keys(), "new") << (snap("after-split"), "the keys after the split");

    // A click into the left pane moves the keys there; one into the right pane back.
    click_at(left_x, mid_y);
    EXPECT_EQ(who_gets_keys(), "old") << (snap("left-click"), "the keys after a click on the left pane");
    click_at(right_x, mid_y);
    EXPECT_EQ(who_gets_keys(), "new") << (snap("right-click"), "the keys after a click on the right pane");

    // The commit box takes the keys with a click; a git-panel action (the Git tab's refresh of the
    // status through a stage of everything) leaves them there; a click into the terminal gives them to
    // the shell again.
    std::ofstream(project / "b.txt") << "two\n";
    click_at(kGitTabX, kGitTabY);
    ASSERT_TRUE(wait_for([&] {
        click_at(kGitTabX, kGitTabY);
        return until_git({"status", "--porcelain"}, "?? b.txt");
    }));
    click_at(kX + 100, kY + 118);  // the commit box
    EXPECT_EQ(who_gets_keys(6s), "") << (snap("box"), "a shell got the keys typed into the commit box");
    keys("ctrl+a");
    keys("BackSpace");
    // The changes header's "+" (stage all) shows under the pointer.
    xdotool({"mousemove", std::to_string(kX + 150), std::to_string(kY + 151), "mousemove",
             std::to_string(kX + 196), std::to_string(kY + 151), "click", "1"});
    EXPECT_TRUE(until_git({"status", "--porcelain"}, "A  b.txt")) << (snap("stage"), "nothing was staged");
    click_at(left_x, mid_y);
    EXPECT_EQ(who_gets_keys(), "old")
        << (snap("back"), "the keys after a git action and a click on the terminal");

    quit();
}

TEST_F(FocusScreenTest, TheGitPanelFollowsACdInANewTab) {
    make_repository("git init -q -b main\necho one > a.txt\ngit add a.txt\ngit commit -qm first\n");
    if (HasFatalFailure()) return;
    const fs::path other = app.home() / "other";
    make_repository("mkdir -p '" + other.string() + "' && cd '" + other.string() +
                    "' && git init -q -b main && echo x > untracked.txt\n");
    if (HasFatalFailure()) return;
    start(look_json(look));
    if (HasFatalFailure()) return;
    wait_for_prompt();
    if (HasFatalFailure()) return;
    std::pair<int, int> first, second;
    open_second_terminal_tab(first, second);
    if (HasFatalFailure()) return;
    ASSERT_TRUE(wait_for([&] {
        const auto bar = grab(kX, kGitTabY, 220, 1);
        if (bar && !same_pixel(*bar, 58, 0, bar->at(160, 0))) return true;
        click_at(kGitTabX, kGitTabY);
        return false;
    })) << (snap("git-tab"), "the Git tab did not show");
    const auto applied_to_other = [&] {
        const auto lines = log_lines("quarn", "client applied changed-files response");
        return std::count_if(lines.begin(), lines.end(), [&](const std::string& line) {
            return line.find("repo_root=" + other.string() + " ") != std::string::npos;
        });
    };
    const auto before = applied_to_other();
    click_at(kX + 600, kY + 300);
    EXPECT_TRUE(wait_for([&] {
        xdotool({"type", "cd '" + other.string() + "'"});
        keys("Return");
        return wait_for([&] { return applied_to_other() > before; }, 10s);
    })) << (snap("cd"), "the git panel did not follow the cd");
    quit();
}

// The settings dialog's place and size.
constexpr int kDialogW = 580, kDialogH = 380;

TEST_F(FocusScreenTest, PopUpsOpenAtTheMovedWindowAndADropDownOpensOverTheSettings) {
    start(look_json(look));
    if (HasFatalFailure()) return;
    wait_for_prompt();
    if (HasFatalFailure()) return;
    // The window moved away from where it opened.
    const int x = kX + 60, y = kY + 40;
    xdotool({"windowmove", main_window, std::to_string(x), std::to_string(y)});
    ASSERT_TRUE(wait_for([&] {
        const auto g = window_geometry(main_window);
        return g && g->x == x && g->y == y;
    }));
    // The server menu opens below its button, the settings dialog over the window's middle.
    std::optional<std::pair<std::string, Geometry>> menu;
    ASSERT_TRUE(wait_for([&] {
        const auto before = visible_windows(pid);
        click_at(x + 20, y + 20);
        return wait_for(
            [&] { return (menu = new_window(before)).has_value() || visible_windows(pid).size() > 1; }, 5s);
    })) << (snap("server-menu"), "no server menu");
    if (!menu) {
        for (const auto& id : visible_windows(pid))
            if (id != main_window) menu = std::pair{id, *window_geometry(id)};
    }
    ASSERT_TRUE(menu);
    EXPECT_EQ(menu->second.x, x + 4) << "the menu opened away from its button";
    EXPECT_EQ(menu->second.y, y + 34) << "the menu opened away from its button";
    click_at(menu->second.x + 40, menu->second.y + menu->second.h - 18);  // "Settings"
    std::optional<std::pair<std::string, Geometry>> dialog;
    ASSERT_TRUE(wait_for([&] {
        return (dialog = new_dialog({})).has_value() && dialog->second.w == kDialogW;
    })) << (snap("settings"), "no settings dialog");
    EXPECT_EQ(dialog->second.x, x + (kWidth - kDialogW) / 2);
    EXPECT_EQ(dialog->second.y, y + (kHeight - kDialogH) / 2);

    // The language drop-down opens over the dialog, which stays over the main window; Escape closes it.
    const int title_x = dialog->second.x + kDialogW / 2 - 60, title_y = dialog->second.y + 22;
    // (Once the dialog's first frame is up: two grabs alike with its title's letters.)
    std::optional<xt::Image> title_before;
    ASSERT_TRUE(wait_for([&] {
        const auto a = grab(title_x, title_y, 120, 1);
        std::this_thread::sleep_for(200ms);
        title_before = grab(title_x, title_y, 120, 1);
        return a && title_before && a->rgba == title_before->rgba && !ink_words(*a, {0, 1}, 1).empty();
    })) << (snap("dialog-frame"), "the dialog drew no title");
    click_at(dialog->second.x + 365, dialog->second.y + 95);
    ASSERT_TRUE(wait_for([&] { return visible_windows(pid).size() == 3; })) << (snap("list"), "no list");
    std::optional<xt::Image> title_now;
    EXPECT_TRUE(wait_for(
        [&] {
            return (title_now = grab(title_x, title_y, 120, 1)) && title_before &&
                   title_now->rgba == title_before->rgba;
        },
        5s))
        << (snap("hidden"), "the settings dialog was hidden behind the main window");
    keys("Escape");
    EXPECT_TRUE(wait_for([&] { return visible_windows(pid).size() == 2 && shown(dialog->first); }))
        << (snap("escape"), "Escape did not close the list alone");
    keys("Escape");
    EXPECT_TRUE(wait_for([&] { return visible_windows(pid).size() == 1; }))
        << "Escape did not close the dialog";
    ASSERT_TRUE(wait_for([&] { return window_in_place(); }));
    quit();
}

// The active terminal tab's left edge, once one is drawn.
std::optional<int> active_tab_left() {
    const auto tab = active_terminal_tab();
    return tab ? std::optional(tab->first) : std::nullopt;
}

enum class WayOut { CloseButton, DeleteMessage, AltF4UnderOpenbox, Terminate };

class RestartScreenTest : public FocusScreenTest, public ::testing::WithParamInterface<WayOut> {
protected:
    void TearDown() override {
        if (wm_pid > 0) {
            ::kill(wm_pid, SIGTERM);
            wait_exit(wm_pid, 10s);
        }
        FocusScreenTest::TearDown();
    }
    // The session view states saved under the home: file name to text.
    std::map<std::string, std::string> saved_states() const {
        std::map<std::string, std::string> out;
        std::error_code ec;
        for (const auto& entry :
             fs::recursive_directory_iterator(app.home() / ".ostrelterminal" / "sessions", ec)) {
            if (entry.path().extension() != ".json") continue;
            std::ifstream in(entry.path());
            out[entry.path().filename().string()] = std::string((std::istreambuf_iterator<char>(in)), {});
        }
        return out;
    }
    // openbox on the test's display, once it manages the windows (the application's window included).
    void start_openbox() {
        auto openbox = quarn::test::run_process({"sh", "-c", "command -v openbox"}).out;
        while (!openbox.empty() && openbox.back() == '\n')
            openbox.pop_back();
        if (openbox.empty()) GTEST_SKIP() << "openbox is not installed";
        wm_pid = spawn_with({"DISPLAY=" + std::string(std::getenv("DISPLAY")), "HOME=" + app.home().string(),
                             "PATH=" + std::string(std::getenv("PATH"))},
                            {openbox, "--sm-disable"});
        ASSERT_TRUE(wait_for([] {
            return quarn::test::run_process({"xprop", "-root", "_NET_SUPPORTING_WM_CHECK"})
                       .out.find("window id") != std::string::npos;
        })) << "openbox did not start";
    }
    pid_t wm_pid = -1;
};

TEST_P(RestartScreenTest, TheNextStartShowsTheTabAndTheSidebarTabLeft) {
    make_repository("git init -q -b main\necho one > a.txt\ngit add a.txt\ngit commit -qm first\n");
    if (HasFatalFailure()) return;
    start(look_json(look));
    if (HasFatalFailure()) return;
    wait_for_prompt();
    if (HasFatalFailure()) return;
    std::pair<int, int> first, second;
    open_second_terminal_tab(first, second);
    if (HasFatalFailure()) return;
    // The second tab stays chosen, the sidebar shows its Git tab.
    click_at(kGitTabX, kGitTabY);
    ASSERT_TRUE(wait_for([&] {
        const auto bar = grab(kX, kGitTabY, 220, 1);
        if (bar && !same_pixel(*bar, 58, 0, bar->at(160, 0))) return true;
        click_at(kGitTabX, kGitTabY);
        return false;
    })) << (snap("git-tab"), "the Git tab did not show");
    const auto before = saved_states();

    std::optional<int> ended;
    switch (GetParam()) {
        case WayOut::CloseButton:
            xdotool({"mousemove", std::to_string(kX + kWidth - 18), std::to_string(kY + 20), "click", "1"});
            break;
        case WayOut::DeleteMessage:
            close_window(main_window);
            break;
        case WayOut::AltF4UnderOpenbox:
            start_openbox();
            if (HasFatalFailure() || IsSkipped()) return;
            // (Pressed again while openbox is still taking the window over and has not bound its keys.)
            for (int press = 0; press < 10 && !(ended = wait_exit(pid, press == 0 ? 0ms : 3s)); ++press) {
                xdotool({"windowactivate", "--sync", main_window});
                keys("alt+F4");
            }
            break;
        case WayOut::Terminate:
            ::kill(pid, SIGTERM);
            break;
    }
    if (!ended) ended = wait_exit(pid);
    ASSERT_TRUE(ended.has_value()) << "the application did not end";
    if (wm_pid > 0) {  // the next start places its window without a window manager again
        ::kill(wm_pid, SIGTERM);
        wait_exit(wm_pid, 10s);
        wm_pid = -1;
    }
    // The way out saved the shown tab's view state, with the sidebar's Git tab.
    const auto after = saved_states();
    bool saved_git = false;
    for (const auto& [name, text] : after) {
        const auto was = before.find(name);
        if ((was == before.end() || was->second != text) &&
            text.find("\"left_panel.tab\": \"git\"") != std::string::npos)
            saved_git = true;
    }
    EXPECT_TRUE(saved_git) << "no view state with the Git tab was saved on the way out";

    // The next start (the server kept its sessions) shows the second tab again.
    start(look_json(look), false);
    if (HasFatalFailure()) return;
    std::optional<int> left;
    EXPECT_TRUE(wait_for([&] {
        window_in_place();
        left = active_tab_left();
        return left && *left == second.first;
    })) << (snap("restart"), "the active tab starts at ")
        << left.value_or(-1) << ", the second tab at " << second.first << " and the first at " << first.first;
    quit();
}

INSTANTIATE_TEST_SUITE_P(WaysOut, RestartScreenTest,
                         ::testing::Values(WayOut::CloseButton, WayOut::DeleteMessage,
                                           WayOut::AltF4UnderOpenbox, WayOut::Terminate),
                         [](const ::testing::TestParamInfo<WayOut>& info) {
                             switch (info.param) {
                                 case WayOut::CloseButton:
                                     return "CloseButton";
                                 case WayOut::DeleteMessage:
                                     return "DeleteMessage";
                                 case WayOut::AltF4UnderOpenbox:
                                     return "AltF4UnderOpenbox";
                                 case WayOut::Terminate:
                                     return "Sigterm";
                             }
                             return "";
                         });

}  // namespace
}  // namespace quarn::app::test
