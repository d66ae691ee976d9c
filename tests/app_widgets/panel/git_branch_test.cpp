// The branch list's rows, filter, toggle and menus as tables, the branch dialogs' proposals and the push
// dialog's choices and resolution, and the branch pane and its dialogs over a real AppState turning
// choices into requests.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "app/app_state/global.hpp"
// clang-format off
#include "app_widgets/panel/git_fixture.hpp"
#include "app/support/model.hpp"
#include "app/ui/git/git_panel.hpp"
// clang-format on
#include "app/ui/git/checkout_dialog.hpp"
#include "app/ui/git/push_dialog.hpp"
#include "app_widgets/support/installed_model.hpp"
#include "app_widgets/support/ui_root.hpp"
#include "core/protocol/messages.hpp"
#include "ui/draw_context.hpp"
#include "ui/text_measurer.hpp"

namespace quarn::app::ui::git {
namespace {

namespace um = app_state::ui_message;
namespace global = app_state::global;
namespace protocol = core::protocol;
using Names = std::vector<std::string>;
using ::quarn::ui::testing::mouse_at;

// The list tests install the model under this window id and hand the same id to the list; the two
// have to agree for the list to belong to that model's window.
constexpr WindowId kWindow{1};

TEST(GitBranchRules, NameProposals) {
    struct Case {
        const char* ref;
        const char* checkout;
        const char* new_branch;
    };
    // The checkout proposal drops an optional "remotes/" and the remote's name and keeps the rest,
    // slashes included; the new-branch proposal keeps what follows the last slash. So
    // "remotes/origin/feature/x" gives "feature/x" and "x". A ref without a slash, such as a hash
    // or "main", comes back whole from both.
    const Case cases[] = {
        {"remotes/origin/feature/x", "feature/x", "x"},
        {"origin/release/1.2", "release/1.2", "1.2"},
        {"3f2a9c1d0e", "3f2a9c1d0e", "3f2a9c1d0e"},
        {"main", "main", "main"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(checkout_branch_proposal(c.ref), c.checkout) << c.ref;
        EXPECT_EQ(new_branch_proposal(c.ref), c.new_branch) << c.ref;
    }
}

TEST(GitBranchRules, PushChoices) {
    // The input mixes the spellings that have to be cleaned: a "remotes/" prefix, surrounding
    // blanks, an empty entry, and a remote's HEAD both with its arrow and bare. HEAD is no branch
    // to push to, so five entries leave two names.
    const auto remotes = push_remote_names(
        {"origin/HEAD -> origin/main", "remotes/origin/main", " upstream/main ", "upstream/HEAD", ""});
    EXPECT_EQ(remotes, (Names{"origin/main", "upstream/main"}));
    // The target is looked up by the local branch's name: "dev" finds "upstream/dev" although
    // "upstream/main" stands first. When no remote branch has that name, the listed remote is
    // joined with it, so "feature" becomes "upstream/feature", a branch still to be made.
    EXPECT_EQ(default_push_target(remotes, "main"), "origin/main");
    EXPECT_EQ(default_push_target(Names{"upstream/main", "upstream/dev"}, "dev"), "upstream/dev");
    EXPECT_EQ(default_push_target(Names{"upstream/main"}, "feature"), "upstream/feature");
    // No remote branches at all: origin is offered and chosen.
    const auto none = push_remote_names({});
    EXPECT_EQ(none, Names{"origin"});
    // The fallback entry "origin" has no branch part and is taken as it is; "/main" is not
    // appended as it would be for a missing branch of a listed remote.
    EXPECT_EQ(default_push_target(none, "main"), "origin");

    // The branch to push is put in front when the list lacks it. The comparison ignores case, so
    // "DEV" counts as the listed "dev" and does not appear a second time.
    EXPECT_EQ(push_local_names({"main", "dev"}, "feature"), (Names{"feature", "main", "dev"}));
    EXPECT_EQ(push_local_names({"main", "dev"}, "DEV"), (Names{"main", "dev"}));
}

TEST(GitBranchRules, PushResolvesTheRemoteAndRefspec) {
    // "main" exists on both remotes and "topic" on upstream alone, which lets the bare-name rows
    // tell the preference for origin from the search through the other remotes.
    const Names remotes{"origin/main", "origin/dev", "upstream/main", "upstream/topic"};
    struct Case {
        const char* local;
        const char* field;
        bool all;
        const char* remote;
        const char* refspec;
        const char* remote_ref;
        bool confirm;
    };
    // Each row gives the local branch, the text of the remote field and the all option, then the
    // expected remote, refspec, remote ref and question. The refspec is the local name alone when
    // the target has the same name, else "local:target": "feature" to "origin/main" gives
    // "feature:main". Existing branches are matched without regard to case, but the refspec keeps
    // the typed spelling, as in "feature:MAIN".
    const Case cases[] = {
        // A bare branch name is origin's branch of that name, else any remote's.
        {"main", "main", false, "origin", "main", "origin/main", false},
        {"feature", "main", false, "origin", "feature:main", "origin/main", true},
        {"feature", "topic", false, "upstream", "feature:topic", "upstream/topic", true},
        // A known remote keeps the local branch's own name.
        {"feature", "upstream", false, "upstream", "feature", "upstream", false},
        {"feature", " UPSTREAM ", false, "UPSTREAM", "feature", "UPSTREAM", false},
        // An existing branch of another name asks first, never with all; case is not a difference.
        {"feature", "origin/main", false, "origin", "feature:main", "origin/main", true},
        {"feature", "origin/main", true, "origin", "feature:main", "origin/main", false},
        {"Main", "origin/main", false, "origin", "Main", "origin/main", false},
        {"feature", "ORIGIN/MAIN", false, "ORIGIN", "feature:MAIN", "ORIGIN/MAIN", true},
        // A new remote branch or an unknown name goes as typed.
        {"feature", "origin/feature", false, "origin", "feature", "origin/feature", false},
        {"feature", "fork/x", false, "fork", "feature:x", "fork/x", false},
        {"feature", "nowhere", false, "nowhere", "feature", "nowhere", false},
        {"feature", "", false, "", "feature", "", false},
    };
    for (const auto& c : cases) {
        const PushChoice got = resolve_push(c.local, c.field, remotes, c.all);
        EXPECT_EQ(got.remote, c.remote) << c.local << " -> " << c.field;
        EXPECT_EQ(got.refspec, c.refspec) << c.local << " -> " << c.field;
        EXPECT_EQ(got.remote_ref, c.remote_ref) << c.local << " -> " << c.field;
        EXPECT_EQ(got.needs_confirmation, c.confirm) << c.local << " -> " << c.field;
        // The local branch and the all option pass through unchanged, so the result carries what
        // the push needs without going back to the dialog's fields.
        EXPECT_EQ(got.local, c.local);
        EXPECT_EQ(got.all, c.all);
    }
    // The fallback "origin" of a repository without remote branches asks nothing.
    EXPECT_FALSE(resolve_push("feature", "origin", Names{"origin"}, false).needs_confirmation);
}

using GitBranchPanelTest = testing::GitPanelFixture;

TEST_F(GitBranchPanelTest, NewBranchFromACommitProposesItsHashAndSendsTheNameAsTyped) {
    // The callback is called as the history list would call it. It opens the name dialog and keeps
    // the hash as the pending source; the confirmation later joins that source with the typed
    // name.
    panel->history_list().on_new_branch("3f2a9c1d0e");
    auto* dialog = panel->input_dialog();
    ASSERT_NE(dialog, nullptr);
    EXPECT_EQ(dialog->input().value(), "3f2a9c1d0e");
    dialog->input().set_value("-x");
    dialog->perform_confirm();
    // sent() hands over the requests made since its last call. The later check for an empty result
    // therefore covers the second confirmation alone, not the branch creation already taken here.
    auto out = sent();
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].get<protocol::GitCreateBranch>(),
              (protocol::GitCreateBranch{session, "3f2a9c1d0e", "-x"}));
    // A late second confirm finds no pending source and sends nothing.
    dialog->on_confirm("again");
    EXPECT_TRUE(sent().empty());
}

// ---- the branch list ---------------------------------------------------------------------------------

std::vector<BranchItem> fixture_items() {
    // Five branches and two tags give six items, because the origin/HEAD alias is dropped. The
    // tests below use the positions: 0 main, 1 fix/login, 2 origin/main, 3 origin/feature/x, 4
    // v1.0, 5 hotfix-1.
    return branch_items({{"main", true, false, std::nullopt},
                         {"fix/login", false, false, "/work/repo-worktrees/login"},
                         {"remotes/origin/HEAD -> origin/main", false, true, std::nullopt},
                         {"remotes/origin/main", false, true, std::nullopt},
                         {"remotes/origin/feature/x", false, true, std::nullopt}},
                        {"v1.0", "hotfix-1"});
}

std::vector<std::string> names(const BranchList& list) {
    std::vector<std::string> out;
    // A visible item holds an index into items(), not the item itself, so the name has to be
    // looked up. The result follows the order on screen and leaves out what the filter or the tag
    // toggle hides.
    for (const auto& v : list.visible_items())
        out.push_back(list.items()[v.index].name);
    return out;
}

// Paints the component into a recording context instead of a window and picks the strings out of
// the recorded text commands. This shows what the user would read, which can differ from the
// item's name. The context is given up when the recording is finished, so every call begins a new
// one.
std::vector<std::string> texts(UIComponent& c) {
    auto ctx = DrawContext::begin_recording(1.0f);
    c.paint(*ctx);
    std::vector<std::string> out;
    for (const auto& cmd : std::move(*ctx).finish_recording())
        if (const auto* t = std::get_if<fw::cmd::DrawTextEx>(&cmd)) out.push_back(t->text);
    return out;
}

class BranchListTest : public ::testing::Test {
protected:
    void SetUp() override {
        model.install(kWindow);
        list.propagate_window_id(kWindow);
        list.register_children();
        list.set_items(fixture_items());
        // At 24 px a row, the two headers and four rows take 144 of the 400 px, so the tests start
        // without scrolling and a pointer's y divided by 24 gives the row.
        list.arrange(Rect{0, 0, 240, 400});
    }
    // Runs before the members are destroyed, so the model is uninstalled while both it and the
    // list still exist.
    void TearDown() override { model.uninstall(); }
    test::InstalledModel model;
    BranchList list;
};

TEST_F(BranchListTest, ItemsFilterAndTheRemoteToggle) {
    const auto& items = list.items();
    ASSERT_EQ(items.size(), 6u);
    // The flags tell the kinds apart. The worktree path sets the last one; a tag, as in items[5],
    // has its own flag set along with the one that marks remote branches, which is why tags share
    // the remote section.
    EXPECT_EQ(items[1], (BranchItem{"fix/login", "/work/repo-worktrees/login", false, false, false, true}));
    EXPECT_EQ(items[2], (BranchItem{"origin/main", std::nullopt, true, false, false, false}));
    EXPECT_EQ(items[5], (BranchItem{"hotfix-1", std::nullopt, true, false, true, false}));

    // Tags are hidden at first: the remote section shows either its branches or its tags, and v1.0
    // and hotfix-1 stay out although they are among the items.
    EXPECT_EQ(names(list), (Names{"main", "fix/login", "origin/main", "origin/feature/x"}));
    // Two headers and four rows; the remote branch is shown without its remote.
    EXPECT_EQ(list.content_height(), 6 * 24);
    const auto painted = texts(list);
    EXPECT_NE(std::find(painted.begin(), painted.end(), "feature/x"), painted.end());
    EXPECT_EQ(std::find(painted.begin(), painted.end(), "origin/feature/x"), painted.end());

    // Only a tag matches "fix" among the remote items: the remote header stays, without rows.
    list.set_filter("  fix ");
    // The filter is stored without its surrounding blanks and matches anywhere in a name, so "fix"
    // finds both "fix/login" and the tag "hotfix-1".
    EXPECT_EQ(list.filter(), "fix");
    EXPECT_EQ(names(list), Names{"fix/login"});
    EXPECT_TRUE(list.has_remote_content());
    EXPECT_EQ(list.content_height(), 3 * 24);
    ASSERT_TRUE(list.toggle_rect());
    // The remote header is now the third row, from y 48 to 72. The toggle sits in it with 2 px
    // above and below and 6 px to the right edge: x 208 to 234, y 50 to 70. The header has to stay
    // when no row matches, or there would be no way to reach the matching tag.
    EXPECT_EQ(*list.toggle_rect(), (Rect{240 - 32, 48 + 2, 26, 20}));

    // The toggle shows the tags; it is no row and reports the switch.
    std::vector<bool> switched;
    list.on_show_tags_changed = [&](bool tags) { switched.push_back(tags); };
    bool clicked = false;
    list.on_branch_click = [&](const std::string&, bool) { clicked = true; };
    (void)list.on_mouse_down(mouse_at(240 - 20, 55));
    // The press at (220, 55) lies inside the toggle. It swaps the remote section's content under
    // the same filter, so hotfix-1 appears without the filter being set again.
    EXPECT_EQ(switched, std::vector<bool>{true});
    EXPECT_FALSE(clicked);
    EXPECT_EQ(names(list), (Names{"fix/login", "hotfix-1"}));

    // Rows under the pointer: headers and the space below are none.
    EXPECT_FALSE(list.hit_item(50, 10));
    // The result counts visible items, not rows and not positions in items(). At y 80 the pointer
    // is in the fourth row, after two headers and fix/login, so the answer is 1, while that tag is
    // items()[5].
    EXPECT_EQ(list.hit_item(50, 30), 0u);
    EXPECT_EQ(list.hit_item(50, 80), 1u);
    EXPECT_FALSE(list.hit_item(50, 200));
}

TEST_F(BranchListTest, ClicksTheWorktreeButtonAndScrolling) {
    std::vector<std::pair<std::string, bool>> clicks;
    std::vector<std::string> worktrees;
    list.on_branch_click = [&](const std::string& n, bool remote) { clicks.emplace_back(n, remote); };
    list.on_new_worktree = [&](const std::string& n) { worktrees.push_back(n); };
    (void)list.on_mouse_down(mouse_at(50, 30));
    (void)list.on_mouse_down(mouse_at(50, 24 * 4 + 5));
    // The new-worktree button of the hovered row, 35 px from the right edge.
    (void)list.on_mouse_down(mouse_at(240 - 30, 24 * 2 + 10));
    // The presses land in rows 1, 4 and 2, counted from 0 with the headers. The third falls on the
    // button of fix/login and is reported as a worktree request alone; it must not check the
    // branch out as well.
    EXPECT_EQ(clicks, (std::vector<std::pair<std::string, bool>>{{"main", false}, {"origin/main", true}}));
    EXPECT_EQ(worktrees, Names{"fix/login"});

    // A short frame scrolls: dragging the thumb to the bottom reaches the end, the wheel stays inside.
    list.arrange(Rect{0, 0, 240, 60});
    ASSERT_TRUE(list.is_scrollbar_visible());
    // The content is 144 px and the frame 60, which leaves 84 px to scroll. This is the bound that
    // both the drag and the wheel are held to.
    const auto max = list.max_scroll_offset();
    EXPECT_EQ(max, 6 * 24 - 60);
    // With the scrollbar shown, its strip at the right edge belongs to no row, so a press there
    // drags the thumb and does not choose a branch.
    EXPECT_FALSE(list.hit_item(235, 30));
    (void)list.on_mouse_down(mouse_at(235, 5));
    (void)list.on_mouse_move(mouse_at(235, 500));
    EXPECT_EQ(list.scroll_offset(), max);
    (void)list.on_mouse_up(mouse_at(235, 500));
    // A negative delta scrolls down. The list is already at its end, so the offset has to stay at
    // 84.
    WheelEvent down;
    down.delta_y = -50;
    (void)list.on_mouse_wheel(down);
    EXPECT_EQ(list.scroll_offset(), max);
    WheelEvent up;
    // A positive delta scrolls up; this single event takes the offset from 84 to 0 and not below.
    up.delta_y = 50;
    (void)list.on_mouse_wheel(up);
    EXPECT_EQ(list.scroll_offset(), 0);
}

TEST(BranchMenus, EntriesPerKindOfItem) {
    // Positions used by the table: 0 the current branch, 1 a plain local branch, 2 one with a
    // worktree, 3 a remote branch, 4 a tag.
    const auto items = branch_items({{"main", true, false, std::nullopt},
                                     {"dev", false, false, std::nullopt},
                                     {"wt", false, false, "/w/wt"},
                                     {"remotes/origin/main", false, true, std::nullopt}},
                                    {"v1"});
    struct Case {
        std::size_t item;
        bool local_server;
        Names ids;
    };
    // The current branch can be pushed but not checked out, merged, rebased onto or deleted. A
    // worktree adds open_terminal, and reveal too when the server is local, as the folder is then
    // on this machine. A remote branch has no delete entry, and a tag has neither merge nor
    // new_worktree. A "-" is a separator.
    const Case cases[] = {
        {0, true, {"push", "-", "view_history", "new_branch", "new_worktree", "copy_name"}},
        {1,
         true,
         {"checkout", "merge", "rebase", "view_history", "new_branch", "new_worktree", "copy_name", "-",
          "delete_branch"}},
        {2,
         true,
         {"checkout", "merge", "rebase", "view_history", "new_branch", "new_worktree", "copy_name", "reveal",
          "open_terminal", "-", "delete_branch"}},
        {2,
         false,
         {"checkout", "merge", "rebase", "view_history", "new_branch", "new_worktree", "copy_name",
          "open_terminal", "-", "delete_branch"}},
        {3, true, {"checkout", "merge", "rebase", "view_history", "new_branch", "new_worktree", "copy_name"}},
        {4, true, {"checkout", "rebase", "view_history", "new_branch", "copy_name"}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(branch_menu_ids(items[c.item], c.local_server), c.ids) << items[c.item].name;
}

TEST_F(BranchListTest, MenuActionsReachTheirCallbacks) {
    std::vector<std::string> calls;
    list.on_checkout_ref = [&](const std::string& n, bool tag) {
        calls.push_back("ref " + n + (tag ? " tag" : ""));
    };
    list.on_branch_click = [&](const std::string& n, bool) { calls.push_back("click " + n); };
    list.on_delete_branch = [&](const std::string& n, bool wt) {
        calls.push_back("delete " + n + (wt ? " wt" : ""));
    };
    list.on_push = [&](const std::string& n) { calls.push_back("push " + n); };
    // An action carries no item of its own: it applies to the item whose menu was opened last, so
    // the menu has to be shown before the action runs.
    const auto run = [&](std::size_t item, const char* id) {
        list.show_branch_context_menu(list.items()[item], 10, 10);
        list.run_menu_action(id);
    };
    // Checkout takes two ways. A local branch goes through the same callback as a click on its
    // row; a remote branch or a tag goes to on_checkout_ref, with the flag telling which. Deleting
    // reports whether the branch has a worktree, as fix/login does.
    run(0, "push");
    run(1, "checkout");
    run(3, "checkout");
    run(4, "checkout");
    run(1, "delete_branch");
    EXPECT_EQ(calls, (Names{"push main", "click fix/login", "ref origin/feature/x", "ref v1.0 tag",
                            "delete fix/login wt"}));
}

// ---- the branch pane and its dialogs over the model --------------------------------------------------

class BranchPaneTest : public testing::GitPanelFixture {
protected:
    void SetUp() override {
        // The base fixture has to come first, since the tab and the panel used below are its own.
        // The branches are written straight into the tab, so the panel is told of them by the
        // event, and what that posts is taken out before the test begins.
        GitPanelFixture::SetUp();
        tab().git_repo_root = "/repo";
        tab().git_current_branch = "main";
        tab().git_branches = {{"main", true, false, std::nullopt},
                              {"dev", false, false, std::nullopt},
                              {"remotes/origin/feature", false, true, std::nullopt}};
        tab().git_tags = {"v1.0"};
        app_state::handle_model_event(*panel, model_event::GitBranchesChanged{});
        (void)model.posted();
    }
    void open_pane() {
        // This is a toggle: called while the pane is open it would close it, and the assertion
        // would fail. A test that opens the pane again thereby also checks that the last choice
        // closed it.
        panel->toggle_branch_pane();
        ASSERT_TRUE(panel->branch_pane_visible());
    }
};

TEST_F(BranchPaneTest, ClicksCheckOutOrShowHistoryAndThePaneCloses) {
    open_pane();
    // The pane takes the place of the history list, so exactly one of the two is visible; closing
    // it brings the history back.
    EXPECT_FALSE(panel->history_list().visible());
    EXPECT_TRUE(panel->history_header().branch_selector().active());
    auto& pane = panel->branch_pane();
    EXPECT_EQ(pane.list().items().size(), 4u);

    // Another local branch is checked out and nothing else.
    pane.list().on_branch_click("dev", false);
    EXPECT_FALSE(panel->branch_pane_visible());
    EXPECT_TRUE(panel->history_list().visible());
    auto out = sent();
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].get<protocol::GitCheckout>(), (protocol::GitCheckout{session, "dev"}));

    // The current branch and a remote one show their history; the remote's under its own name.
    open_pane();
    // No checkout is sent for the branch that is already current, nor for a remote one, which
    // would first need a local name. Both ask for a log instead.
    pane.list().on_branch_click("main", false);
    open_pane();
    pane.list().on_branch_click("origin/feature", true);
    out = sent();
    ASSERT_EQ(out.size(), 2u);
    EXPECT_EQ(out[0].get<protocol::GitLog>(),
              (protocol::GitLog{session, std::nullopt, std::nullopt, "main"}));
    EXPECT_EQ(out[1].get<protocol::GitLog>(),
              (protocol::GitLog{session, std::nullopt, std::nullopt, "origin/feature"}));
    // The selector shows the name without its remote, while the request above carries the full
    // "origin/feature"; a bare "feature" could mean a local branch.
    EXPECT_EQ(panel->history_header().branch_selector().name(), "feature");

    // Switching to the tags keeps the pane; Escape in the filter closes it.
    open_pane();
    pane.list().on_show_tags_changed(true);
    EXPECT_TRUE(panel->branch_pane_visible());
    fw::KeyEvent esc;
    esc.key.key = fw::Key::Escape;
    // The key goes straight to the input's filter, so the test needs no focus; the filter has to
    // be set before it can be called.
    ASSERT_TRUE(pane.filter_input().key_down_filter);
    (void)pane.filter_input().key_down_filter(esc);
    EXPECT_FALSE(panel->branch_pane_visible());
}

TEST_F(BranchPaneTest, CheckoutDialogProposesTheNameAndABlankOneStaysOpen) {
    panel->show_checkout_dialog("remotes/origin/feature/x", false);
    auto* dialog = panel->checkout_dialog();
    ASSERT_NE(dialog, nullptr);
    // Both options start checked for a remote ref, so confirming at once makes a tracking branch
    // under the proposed name.
    EXPECT_EQ(dialog->name_input().value(), "feature/x");
    EXPECT_TRUE(dialog->create_box().checked);
    EXPECT_TRUE(dialog->track_box().checked);
    EXPECT_EQ(dialog->height(), 280);

    // Create with a blank name: nothing is sent and the dialog stays; without create it is accepted.
    dialog->name_input().set_value("   ");
    dialog->perform_confirm();
    EXPECT_TRUE(dialog->is_open());
    EXPECT_TRUE(sent().empty());
    // The blanks around the name are trimmed before it is sent. The same trimming turns the blank
    // name above into an empty one, which create does not accept.
    dialog->name_input().set_value(" topic ");
    dialog->force_box().checked = true;
    dialog->perform_confirm();
    EXPECT_FALSE(dialog->is_open());
    auto out = sent();
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].get<protocol::GitCheckout>(),
              (protocol::GitCheckout{session, "remotes/origin/feature/x", true, "topic", true, true, false}));

    // A tag: no track option, never reported, and 24 px shorter; without create an empty name goes.
    panel->show_checkout_dialog("v1.0", true);
    // The pointer from the first opening is still used: the panel keeps one checkout dialog and
    // fills it anew, so the name and the track option follow the new ref.
    EXPECT_EQ(dialog->name_input().value(), "v1.0");
    EXPECT_FALSE(dialog->track_box().visible());
    EXPECT_EQ(dialog->height(), 256);
    // Sets the hidden option on purpose: the request must still say false, since a tag has no
    // upstream branch to track. The force chosen in the first round is not carried over into it
    // either.
    dialog->track_box().checked = true;
    dialog->create_box().checked = false;
    dialog->name_input().set_value("");
    dialog->perform_confirm();
    out = sent();
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].get<protocol::GitCheckout>(),
              (protocol::GitCheckout{session, "v1.0", false, "", false, false, false}));
    // A late second confirm finds no pending ref.
    dialog->on_confirm(CheckoutChoice{"v1.0", "", true});
    EXPECT_TRUE(sent().empty());
}

TEST_F(BranchPaneTest, WorktreeAndDeleteQuestionsSendOnce) {
    panel->show_new_worktree_dialog("dev");
    auto* input = panel->input_dialog();
    ASSERT_NE(input, nullptr);
    input->input().set_value("review");
    input->perform_confirm();
    // Calls the callback directly, past the closed dialog. The first confirmation used up the
    // pending source "dev", so this one has nothing to create a worktree from.
    input->on_confirm("again");
    auto out = sent();
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].get<protocol::GitCreateWorktree>(),
              (protocol::GitCreateWorktree{session, "dev", "review"}));

    // Confirming a deletion twice sends one request; a cancelled one sends none.
    panel->show_delete_confirm("review", true);
    auto* confirm = panel->confirm_dialog();
    ASSERT_NE(confirm, nullptr);
    // The first result takes the pending deletion with it and the second finds none. Without that,
    // a double click would ask the server to delete the same branch twice.
    confirm->on_result(true);
    confirm->on_result(true);
    panel->show_delete_confirm("dev", false);
    confirm->on_result(false);
    // Cancelling drops the pending deletion too, so a late yes cannot bring "dev" back. The one
    // request counted below is the one for "review".
    confirm->on_result(true);
    out = sent();
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].get<protocol::GitDeleteBranch>(), (protocol::GitDeleteBranch{session, "review", true}));
}

TEST_F(BranchPaneTest, PushDialogOffersTheBranchesAndSendsThePush) {
    // The hint is wrapped by measuring its text, so the measurer has to be in place before the
    // dialog opens. A fixed advance makes the line breaks independent of installed fonts.
    fw::set_text_measurer(std::make_shared<fw::FixedAdvanceTextMeasurer>());
    // These are added to the tab without an event: the dialog reads the tab's branches when it is
    // opened, not a copy the pane took earlier.
    tab().git_branches.push_back({"remotes/origin/HEAD -> origin/main", false, true, std::nullopt});
    tab().git_branches.push_back({"remotes/origin/main", false, true, std::nullopt});
    tab().git_branches.push_back({"remotes/upstream/main", false, true, std::nullopt});
    panel->branch_pane().on_push("main");
    auto* dialog = panel->push_dialog();
    ASSERT_NE(dialog, nullptr);
    EXPECT_TRUE(dialog->is_open());
    EXPECT_EQ(panel->push_local_branch(), "main");
    EXPECT_EQ(dialog->local_dropdown().options(), (Names{"main", "dev"}));
    EXPECT_EQ(dialog->local_dropdown().value(), "main");
    EXPECT_EQ(dialog->remote_dropdown().options(), (Names{"origin/feature", "origin/main", "upstream/main"}));
    EXPECT_EQ(dialog->remote_dropdown().value(), "origin/main");
    // The hint: lines no wider than 320 px at 11 pt, 16 px each and 16 more; the dialog 320 px more.
    ASSERT_FALSE(dialog->hint_lines().empty());
    auto ctx = DrawContext::new_measuring();
    ctx.set_font(std::nullopt, 11.0f, false);
    for (const auto& line : dialog->hint_lines())
        EXPECT_LE(ctx.measure_text(line).width, 320.0f) << line;
    // Three lines, for example, would give 3 * 16 + 16 = 64 px for the hint and 384 for the
    // dialog.
    EXPECT_EQ(dialog->hint_height(), 16 * static_cast<std::int32_t>(dialog->hint_lines().size()) + 16);
    EXPECT_EQ(dialog->height(), 320 + dialog->hint_height());

    // Force and force-with-lease exclude each other; all disables both branch fields.
    const auto click = [](widgets::Checkbox& box) {
        const Rect f = box.frame();
        (void)box.on_mouse_down(mouse_at(f.x + 6, f.y + 12));
        (void)box.on_mouse_up(mouse_at(f.x + 6, f.y + 12));
    };
    click(dialog->force_with_lease_box());
    click(dialog->force_box());
    EXPECT_TRUE(dialog->force_box().checked);
    EXPECT_FALSE(dialog->force_with_lease_box().checked);
    // Leaves force-with-lease on. Together with the upstream option set below it accounts for the
    // two true flags in the expected push; the two clicks on the all option cancel out.
    click(dialog->force_with_lease_box());
    EXPECT_FALSE(dialog->force_box().checked);
    click(dialog->all_box());
    EXPECT_FALSE(dialog->local_dropdown().enabled());
    EXPECT_FALSE(dialog->remote_dropdown().enabled());
    click(dialog->all_box());
    EXPECT_TRUE(dialog->remote_dropdown().enabled());

    // main onto origin/main goes at once, with the options chosen; closing forgets the branch.
    dialog->upstream_box().checked = true;
    dialog->perform_confirm();
    EXPECT_FALSE(dialog->is_open());
    EXPECT_FALSE(panel->push_local_branch());
    auto out = sent();
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].get<protocol::GitPush>(),
              (protocol::GitPush{session, false, false, true, true, false, false, "origin", "main"}));
    // The measurer is set for the whole program and not for this dialog, so it is taken off again
    // for the tests that follow.
    fw::set_text_measurer(nullptr);
}

TEST_F(BranchPaneTest, PushOntoABranchOfAnotherNameAsksFirst) {
    // The question is asked for a target that exists, so origin/main has to be among the branches;
    // the fixture has origin/feature alone on that remote.
    tab().git_branches.push_back({"remotes/origin/main", false, true, std::nullopt});
    panel->branch_pane().on_push("dev");
    auto* dialog = panel->push_dialog();
    ASSERT_NE(dialog, nullptr);
    EXPECT_EQ(dialog->remote_dropdown().value(), "origin/dev");  // a new branch of the same name
    dialog->remote_dropdown().text_input().set_value("origin/main");

    // Cancelled: nothing goes.
    dialog->perform_confirm();
    // The push dialog's confirmation opens a second question instead of sending. The resolved push
    // waits in the panel until that question is answered.
    auto* confirm = panel->confirm_dialog();
    ASSERT_NE(confirm, nullptr);
    EXPECT_TRUE(confirm->danger());
    EXPECT_TRUE(sent().empty());
    // A no discards the waiting push, so the yes after it has nothing to send.
    confirm->on_result(false);
    confirm->on_result(true);
    EXPECT_TRUE(sent().empty());

    // Confirmed twice: one push of dev onto main.
    panel->branch_pane().on_push("dev");
    // The bare name is resolved to origin's existing main, so it leads to the same question as
    // "origin/main" typed in full, and to the refspec "dev:main".
    dialog->remote_dropdown().text_input().set_value("main");
    dialog->perform_confirm();
    confirm->on_result(true);
    confirm->on_result(true);
    auto out = sent();
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].get<protocol::GitPush>(),
              (protocol::GitPush{session, false, false, false, false, false, false, "origin", "dev:main"}));

    // All branches never ask.
    panel->branch_pane().on_push("dev");
    dialog->remote_dropdown().text_input().set_value("origin/main");
    // Dev onto origin/main would ask, as above, but with all branches chosen the single target no
    // longer decides what is pushed, so the request goes out without a question.
    dialog->all_box().checked = true;
    dialog->perform_confirm();
    out = sent();
    ASSERT_EQ(out.size(), 1u);
    EXPECT_TRUE(out[0].get<protocol::GitPush>().push_all);
}

// The model records the branch the pane asked for, so its pages and a refresh follow it.
TEST_F(BranchPaneTest, TheHistoryShownIsTheBranchAskedFor) {
    // The call posts the choice, and the tab has it once the posted messages are applied. The
    // event then refreshes the header, which has to read the recorded branch: falling back to the
    // current one would show "main" over the history of origin/feature.
    panel->view_branch_history("origin/feature");
    apply_posted();
    EXPECT_EQ(tab().git_history_branch, "origin/feature");
    app_state::handle_model_event(*panel, model_event::GitBranchesChanged{});
    EXPECT_EQ(panel->history_header().branch_selector().name(), "feature");
}

}  // namespace
}  // namespace quarn::app::ui::git
