// The git panel's branches under Xvfb: the real application with its local server on a repository that
// git makes, with a bare remote of its own, driven with the pointer and the keys and checked with git:
// checkouts from the branch pane (a local branch, a remote one with tracking, one that local changes
// refuse, its error shown), a branch name the server refuses with its message shown, a worktree made,
// opened as a terminal and deleted, the fetch, pull and push buttons with a push the remote rejects and
// its error shown, local feature pushed to origin/main after a confirmation, and a commit
// on a detached HEAD moved to a branch or to the new one the dialog proposes.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "app/support/git_screen.hpp"

namespace quarn::app::test {
namespace {

using namespace std::chrono_literals;

// The branch pane's first row (its "local branches" header) below the pane's filter field.
inline constexpr int kPaneListY = kHeaderY + 63;
// The header's fetch, pull and push buttons, shown while the pointer is over the header.
inline constexpr int kFetchX = kX + 220 - 82 + 11, kPullX = kFetchX + 24, kPushX = kFetchX + 48;
// The menus of the branch pane's rows, entry by entry ("|" a separator).
const Menu kOtherBranchMenu = {"checkout",     "merge",     "rebase", "view_history", "new_branch",
                               "new_worktree", "copy_name", "|",      "delete_branch"};
const Menu kWorktreeMenu = {"checkout",     "merge",     "rebase", "view_history",  "new_branch",
                            "new_worktree", "copy_name", "reveal", "open_terminal", "|",
                            "delete_branch"};
const Menu kCurrentBranchMenu = {"push", "|", "view_history", "new_branch", "new_worktree", "copy_name"};
const Menu kRemoteBranchMenu = {"checkout",   "merge",        "rebase",   "view_history",
                                "new_branch", "new_worktree", "copy_name"};

class GitBranchesScreen : public GitScreenTest {
protected:
    // The bare remote lies inside .git, out of the work tree.
    std::filesystem::path bare() const { return project / ".git" / "origin.git"; }
    // main, tracking origin/main, and dev with a change of a.txt; feature only on the remote. The
    // server's commits are Ann's too.
    void make_repository_with_remote() {
        make_repository(R"(git init -q -b main
git config user.name Ann; git config user.email ann@example.com
echo one > a.txt; git add a.txt; git commit -qm 'Initial commit'
git checkout -qb dev; echo two > a.txt; git commit -qam 'Dev change'; git checkout -q main
git init -q --bare .git/origin.git
git remote add origin "file://$PWD/.git/origin.git"
git branch feature
git push -q -u origin main feature
git branch -q -D feature
)");
    }
    // git in a clone of the remote beside the project: a commit pushed there by somebody else.
    std::string push_from_elsewhere(const std::string& message) {
        const auto other = app.home() / "other";
        make_repository("git clone -q -b main \"file://" + bare().string() + "\" '" + other.string() +
                        "'\ncd '" + other.string() + "'\necho '" + message + "' >> a.txt\ngit commit -qam '" +
                        message + "'\ngit push -q origin main\n");
        return git({"rev-parse", "main"}, bare());
    }

    void show_git_tab() {
        start(look_json(look));
        if (HasFatalFailure()) return;
        ASSERT_TRUE(settled_history()) << (snap("history"), "the git tab showed no history");
    }
    // The screen y of the branch pane's list row `row`, headers counted.
    static int pane_row_y(int row) { return kPaneListY + 24 * row + 12; }
    // Opens the branch pane with a click on the header's branch name, until its filter field shows, then
    // waits for its list to reach row `row` (the server sends the branches after the pane opens).
    void open_branch_pane(int row = 1) {
        ASSERT_TRUE(wait_for([&] {
            click_at(kSideX + 40, kHeaderY + 14);
            return wait_for([&] { return pane_shown(); }, 5s);
        })) << (snap("pane"), "the branch pane did not open");
        ASSERT_TRUE(wait_for([&] { return pane_row_inked(row); }))
            << (snap("pane-rows"), "the branch pane shows no row ") << row;
    }
    // Whether the pane's list row holds a name.
    static bool pane_row_inked(int row) {
        const auto strip = grab(kSideX + 8, pane_row_y(row) - 8, kSideW - 40, 16);
        return strip && !ink_bands(*strip).empty();
    }
    // Whether the pane's row `row` holds the current branch: its check mark in the accent colour.
    bool pane_row_current(int row) {
        const auto accent = look.colors().accent;
        const std::uint8_t rgb[3] = {accent.r(), accent.g(), accent.b()};
        const auto strip = grab(kSideX, pane_row_y(row) - 6, 40, 12);
        return strip && holds_pixel(*strip, rgb);
    }
    // Whether the pane's filter field shows: its border's row differs from the panel's background.
    static bool pane_shown() {
        const auto strip = grab(kSideX + 20, kHeaderY + 28 + 6, 1, 1);
        const auto bg = grab(kSideX + 2, kHeaderY + 28 + 6, 1, 1);
        return strip && bg && !same_pixel(*strip, 0, 0, bg->at(0, 0));
    }
    // Right-clicks the pane's row `row` and takes entry `id` of its menu.
    void choose_in_pane(int row, std::string_view id, const Menu& entries) {
        std::optional<std::pair<std::string, Geometry>> menu;
        ASSERT_TRUE(wait_for([&] {
            const auto before = visible_windows(pid);
            xdotool({"mousemove", std::to_string(kSideX + 60), std::to_string(pane_row_y(row) + 1),
                     "mousemove", std::to_string(kSideX + 60), std::to_string(pane_row_y(row)), "click",
                     "3"});
            return wait_for([&] { return (menu = new_window(before)).has_value(); }, 5s);
        })) << (snap("menu"), "no menu on pane row ")
            << row;
        const auto& [menu_id, g] = *menu;
        EXPECT_EQ(g.h, menu_offset(entries, "")) << "another menu than expected on row " << row;
        xdotool({"mousemove", std::to_string(g.x + 60), std::to_string(g.y + menu_offset(entries, id)),
                 "click", "1"});
        ASSERT_TRUE(wait_for([&] { return !shown(menu_id); })) << "the menu stayed open";
    }
    // The dialog window that `act` opens: its id and geometry.
    template <class Act>
    std::pair<std::string, Geometry> dialog_from(Act&& act) {
        const auto before = visible_windows(pid);
        act();
        std::optional<std::pair<std::string, Geometry>> found;
        EXPECT_TRUE(wait_for([&] { return (found = new_dialog(before)).has_value(); }))
            << (snap("dialog"), "no dialog with the keyboard focus");
        return found.value_or(std::pair<std::string, Geometry>{});
    }
    // Hovers the history header until its buttons show, then clicks the one at `x`.
    void click_header_button(int x) {
        xdotool({"mousemove", std::to_string(kSideX + 100), std::to_string(kHeaderY + 14), "mousemove",
                 std::to_string(x), std::to_string(kHeaderY + 14), "click", "1"});
    }
    // The content area below the terminal's first rows, where the status messages show (a long one
    // grows upwards from the bottom).
    static std::optional<xt::Image> status_area() { return grab(kX + 226, kY + 150, 672, kHeight - 152); }
    // Whether an error message shows: its icon's stroke in the error colour. The bubble is centred on
    // the whole window below the title bar, so a long message reaches over the sidebar.
    bool error_showing() {
        const auto error = look.colors().error;
        const std::uint8_t rgb[3] = {error.r(), error.g(), error.b()};
        const auto now = grab(kX, kY + 41, kWidth, kHeight - 41);
        return now && holds_pixel(*now, rgb);
    }
    bool error_shown() {
        return wait_for([&] { return error_showing(); });
    }
    // Waits until no error message shows (each shows for three seconds).
    void wait_for_no_error() {
        ASSERT_TRUE(wait_for([&] { return !error_showing(); })) << (snap("error"), "an error stayed");
    }
    // The error message against reference `name`.
    void expect_error(const std::string& name) {
        EXPECT_TRUE(error_shown()) << (snap(name), "no error message");
        expect_grab_reference(status_area, look.file_name(name));
    }
};

TEST_F(GitBranchesScreen, CheckoutsFromThePaneAndTheRefusedOnes) {
    make_repository_with_remote();
    if (HasFatalFailure()) return;
    show_git_tab();
    if (HasFatalFailure()) return;
    // Rows: "local branches", dev, main, "remote branches", origin/feature, origin/main.
    open_branch_pane();
    if (HasFatalFailure()) return;
    click_at(kSideX + 60, pane_row_y(1));
    ASSERT_TRUE(until_git({"branch", "--show-current"}, "dev")) << (snap("dev"), "dev was not checked out");

    // origin/feature through the checkout dialog, with create and track as proposed.
    open_branch_pane();
    if (HasFatalFailure()) return;
    dialog_from([&] { choose_in_pane(4, "checkout", kRemoteBranchMenu); });
    keys("Return");
    ASSERT_TRUE(until_git({"rev-parse", "--abbrev-ref", "feature@{upstream}"}, "origin/feature"))
        << (snap("track"), "no tracking branch");
    EXPECT_EQ(git({"branch", "--show-current"}), "feature");

    // Local changes that dev would overwrite: git refuses and the work tree stays as it was.
    std::ofstream(project / "a.txt") << "mine\n";
    open_branch_pane();
    if (HasFatalFailure()) return;
    // A click on the branch the panel takes for the current one shows its history: the panel has to
    // know feature is checked out (rows: "local branches", dev, feature, main) before dev is clicked.
    ASSERT_TRUE(wait_for([&] { return pane_row_current(2); }))
        << (snap("current"), "the pane does not mark feature as the current branch");
    click_at(kSideX + 60, pane_row_y(1));
    EXPECT_TRUE(error_shown()) << (snap("refused"), "no word of the refused checkout");
    EXPECT_EQ(git({"branch", "--show-current"}), "feature");
    EXPECT_EQ(read_file(project / "a.txt"), "mine\n");
    wait_for_no_error();
    if (HasFatalFailure()) return;

    // A name git would take for an option: the server refuses it and says so.
    open_branch_pane();
    if (HasFatalFailure()) return;
    dialog_from([&] { choose_in_pane(1, "new_branch", kOtherBranchMenu); });
    keys("ctrl+a");
    xdotool({"type", "--", "-x"});
    keys("Return");
    expect_error("git-branch-refused");
    EXPECT_EQ(git({"branch", "--list", "--", "-x"}), "");
    quit();
}

// A click on the current branch's row shows its history and closes the pane on the press: the
// release lands on the history rows below and changes nothing there (no commit opened or selected).
TEST_F(GitBranchesScreen, APaneClickChangesNothingUnderIt) {
    make_repository(R"(git init -q -b main
for n in 1 2 3 4 5 6; do echo $n > f$n.txt; git add f$n.txt; git commit -qm "Commit $n"; done
git branch other
)");
    if (HasFatalFailure()) return;
    show_git_tab();
    if (HasFatalFailure()) return;
    const auto list = [] { return grab(kSideX + 26, kHeaderY + 28, kSideW - 42, 6 * 28); };
    std::optional<xt::Image> before, last;
    ASSERT_TRUE(wait_for([&] {
        last = std::move(before);
        before = list();
        return last && before && last->rgba == before->rgba && ink_bands(*before).size() == 6;
    })) << (snap("history"), "the history did not show six commits");
    // Rows: "local branches", main (the current one, over the third commit), other.
    open_branch_pane(2);
    if (HasFatalFailure()) return;
    ASSERT_TRUE(wait_for([&] { return pane_row_current(1); }))
        << (snap("current"), "main is not marked current");
    click_at(kSideX + 60, pane_row_y(1));
    park_pointer();
    ASSERT_TRUE(wait_for([&] { return !pane_shown(); })) << (snap("pane"), "the pane stayed open");
    // Once the history has settled again it is as it was.
    std::optional<xt::Image> after;
    last.reset();
    wait_for([&] {
        last = std::move(after);
        after = list();
        return last && after && last->rgba == after->rgba;
    });
    ASSERT_TRUE(after);
    EXPECT_EQ(ink_bands(*after).size(), 6u) << (snap("after"), "a commit opened under the pane");
    EXPECT_TRUE(after->rgba == before->rgba) << (snap("after"), "the history changed under the pane");
    quit();
}

TEST_F(GitBranchesScreen, ANewWorktreeOpensItsTerminalAndIsDeletedOnConfirmation) {
    make_repository_with_remote();
    if (HasFatalFailure()) return;
    show_git_tab();
    if (HasFatalFailure()) return;
    // The title bar right of the first terminal tab, where a second one shows.
    const auto second_tab = [] {
        const auto bar = grab(kX + 245, kY + 10, 300, 20);
        return bar && !ink_bands(*bar).empty();
    };
    ASSERT_FALSE(second_tab()) << (snap("tabs"), "a second tab before the worktree");

    // The worktree button of dev's row, shown while the pointer is on the row.
    open_branch_pane();
    if (HasFatalFailure()) return;
    const int button_x = kSideX + kSideW - 25;
    dialog_from([&] {
        xdotool({"mousemove", std::to_string(kSideX + 60), std::to_string(pane_row_y(1)), "mousemove",
                 std::to_string(button_x), std::to_string(pane_row_y(1)), "click", "1"});
    });
    xdotool({"type", "wt1"});
    keys("Return");
    const auto folder = std::filesystem::canonical(app.home()) / "proj-worktrees" / "wt1";
    ASSERT_TRUE(wait_for([&] {
        return git({"worktree", "list", "--porcelain"}).find("worktree " + folder.string()) !=
               std::string::npos;
    })) << (snap("worktree"), git({"worktree", "list"}));
    // (The server makes the worktree detached, then puts its branch in.)
    EXPECT_TRUE(until_git({"branch", "--show-current"}, "wt1", folder)) << git({"status"}, folder);
    // Its terminal opens as a session tab of its own.
    EXPECT_TRUE(wait_for(second_tab)) << (snap("tab"), "no terminal tab for the worktree");

    // Rows: "local branches", dev, main, wt1. Its deletion, confirmed with Return, removes it.
    open_branch_pane(3);
    if (HasFatalFailure()) return;
    dialog_from([&] { choose_in_pane(3, "delete_branch", kWorktreeMenu); });
    keys("Return");
    EXPECT_TRUE(wait_for([&] {
        return !std::filesystem::exists(folder) && git({"branch", "--list", "wt1"}).empty();
    })) << (snap("deleted"), git({"worktree", "list"}));
    quit();
}

TEST_F(GitBranchesScreen, FetchPullAndPushButtonsAndARejectedPush) {
    make_repository_with_remote();
    if (HasFatalFailure()) return;
    const std::string base = git({"rev-parse", "main"});
    const std::string theirs = push_from_elsewhere("Their change");
    if (HasFatalFailure()) return;
    show_git_tab();
    if (HasFatalFailure()) return;

    // main lags behind the remote: git rejects the push, says so, and the remote keeps its commit.
    click_header_button(kPushX);
    EXPECT_TRUE(error_shown()) << (snap("rejected"), "no word of the rejected push");
    EXPECT_EQ(git({"rev-parse", "main"}, bare()), theirs);

    click_header_button(kFetchX);
    ASSERT_TRUE(until_git({"rev-parse", "origin/main"}, theirs)) << (snap("fetch"), "nothing fetched");
    EXPECT_EQ(git({"rev-parse", "main"}), base);
    click_header_button(kPullX);
    ASSERT_TRUE(until_git({"rev-parse", "main"}, theirs)) << (snap("pull"), "nothing pulled");

    make_repository("echo mine >> a.txt; git commit -qam 'My change'\n");
    const std::string mine = git({"rev-parse", "main"});
    click_header_button(kPushX);
    EXPECT_TRUE(until_git({"rev-parse", "main"}, mine, bare())) << (snap("push"), "nothing pushed");
    quit();
}

// Local feature pushed to origin/main through the push dialog asks first: cancelled, the remote keeps its
// main; confirmed, main there is feature's commit.
TEST_F(GitBranchesScreen, PushingFeatureToAnotherRemoteBranchAsksFirst) {
    make_repository_with_remote();
    if (HasFatalFailure()) return;
    make_repository(
        "git checkout -q -b feature --track origin/feature\n"
        "echo f > f.txt; git add f.txt; git commit -qm 'Feature change'\n");
    if (HasFatalFailure()) return;
    const std::string theirs = git({"rev-parse", "main"}, bare());
    const std::string mine = git({"rev-parse", "feature"});
    show_git_tab();
    if (HasFatalFailure()) return;

    // Rows: "local branches", dev, feature (the current one), main. The push dialog offers feature's
    // remote branch; its remote field takes origin/main, and Push asks for confirmation.
    const auto ask = [&] {
        open_branch_pane(3);
        if (HasFatalFailure()) return std::pair<std::string, Geometry>{};
        const auto [id, d] = dialog_from([&] { choose_in_pane(2, "push", kCurrentBranchMenu); });
        if (HasFatalFailure() || id.empty()) return std::pair<std::string, Geometry>{};
        click_at(d.x + 196 + 80, d.y + 50 + 36);
        keys("ctrl+a");
        xdotool({"type", "origin/main"});
        return dialog_from([&] { click_at(d.x + d.w - 48, d.y + d.h - 32); });
    };
    const auto [first, c1] = ask();
    if (HasFatalFailure() || first.empty()) return;
    // Cancel, left of the confirmation's Push button.
    click_at(c1.x + c1.w - 130, c1.y + c1.h - 28);
    ASSERT_TRUE(wait_for([&] { return !shown(first); })) << (snap("cancel"), "the confirmation stayed");
    EXPECT_EQ(git({"rev-parse", "main"}, bare()), theirs);

    const auto [second, c2] = ask();
    if (HasFatalFailure() || second.empty()) return;
    click_at(c2.x + c2.w - 48, c2.y + c2.h - 28);
    EXPECT_TRUE(until_git({"rev-parse", "main"}, mine, bare())) << (snap("pushed"), "main was not pushed");
    EXPECT_EQ(git({"rev-parse", "feature"}, bare()), theirs) << "feature moved on the remote";
    quit();
}

// A commit on a detached HEAD, moved to main or to a new branch proposed by the dialog.
struct DetachedCase {
    const char* name;
    int option;  // of the dialog's list: "— select a branch —", dev, main, "+ Create new branch…"
    const char* branch;  // where the commit ends; empty: "detached-" and the HEAD's short hash
};

class DetachedCommitScreen : public GitBranchesScreen, public ::testing::WithParamInterface<DetachedCase> {};

TEST_P(DetachedCommitScreen, TheCommitEndsOnTheBranchWithHeadAttached) {
    const DetachedCase& c = GetParam();
    make_repository_with_remote();
    if (HasFatalFailure()) return;
    make_repository("git checkout -q --detach main\necho staged >> a.txt; git add a.txt\n");
    if (HasFatalFailure()) return;
    const std::string head = git({"rev-parse", "HEAD"});
    const std::string branch = *c.branch ? c.branch : "detached-" + head.substr(0, 8);
    show_git_tab();
    if (HasFatalFailure()) return;

    const auto [id, g] = dialog_from([&] {
        click_at(kX + 80, kY + 118);
        xdotool({"type", "On a detached head"});
        keys("ctrl+Return");
    });
    if (HasFatalFailure()) return;
    // The list opens below the field in a window of its own (a click before it shows would land on the
    // dialog); the option chosen closes it.
    std::optional<std::pair<std::string, Geometry>> list;
    const auto before = visible_windows(pid);
    click_at(g.x + 190, g.y + 111);
    ASSERT_TRUE(wait_for([&] { return (list = new_window(before)).has_value(); }))
        << (snap("list"), "the branch list did not open");
    click_at(g.x + 190, g.y + 125 + 1 + 28 * c.option + 14);
    EXPECT_TRUE(wait_for([&] { return !shown(list->first); })) << "the branch list stayed open";
    // Move.
    if (*c.branch) {
        click_at(g.x + 360 - 32, g.y + 146 + 12);
    } else {
        dialog_from([&] { click_at(g.x + 360 - 32, g.y + 146 + 12); });
        keys("Return");  // the proposed name
    }
    EXPECT_TRUE(until_git({"log", "-1", "--format=%s", branch}, "On a detached head"))
        << (snap("moved"), git({"status"}));
    // The server moves the branch before it attaches HEAD to it.
    EXPECT_TRUE(until_git({"symbolic-ref", "--short", "HEAD"}, branch)) << git({"status"});
    EXPECT_EQ(git({"rev-parse", branch + "^"}), head);
    quit();
}

INSTANTIATE_TEST_SUITE_P(Targets, DetachedCommitScreen,
                         ::testing::Values(DetachedCase{"ToMain", 2, "main"},
                                           DetachedCase{"ToANewBranch", 3, ""}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace quarn::app::test
