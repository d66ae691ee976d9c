// The commit box on a detached HEAD, through a model connected to the real quarn-server, checked with
// git itself: the detached dialog's answers move a branch to the commit, create one for it, or leave
// the commit on the detached HEAD; a HEAD that moved since the message was written is refused.

#include <gtest/gtest.h>

#include <string>

#include "app_widgets/panel/git_fixture.hpp"

namespace quarn::app::ui::git {
namespace {

using app_state::AppState;
using ::quarn::app::ui::testing::kPanelWindow;
using testing::git;

class DetachedCommitOnServer : public testing::GitServerFixture {
protected:
    // Detaches HEAD at the branch's tip with `file` staged; the tab knows the HEAD and the branches.
    std::string detach_with(const std::string& file) {
        EXPECT_EQ(git(repo, "checkout -q --detach && echo ok"), "ok");
        ::quarn::app::test::write_file(repo / file, file + "\n");
        EXPECT_EQ(git(repo, "add '" + file + "' && echo ok"), "ok");
        const std::string head = git(repo, "rev-parse HEAD");
        auto s = h.state();
        auto& tab = *s->windows.at(kPanelWindow)->active_tab_info();
        tab.git_detached_head = head;
        tab.git_branches = {{"main", false, false, {}}};
        return head;
    }
    void commit(const std::string& message) {
        panel->commit_input().set_value(message);
        panel->commit();
        ASSERT_NE(panel->detached_dialog(), nullptr);
        ASSERT_TRUE(panel->detached_dialog()->is_open());
    }
};

TEST_F(DetachedCommitOnServer, MoveCreateAndSkipEndWhereTheDialogSaid) {
    // Move to main, an ancestor of the detached HEAD: main gets the commit and HEAD is attached to it.
    detach_with("moved.txt");
    commit("Moved onto main");
    panel->detached_dialog()->dropdown().set_selected_index(1);
    panel->detached_dialog()->perform_move();
    // Attaching HEAD is the server's last step: wait for it, then look at the branch.
    ASSERT_TRUE(until_git("symbolic-ref --short HEAD", "main")) << ::testing::PrintToString(h.status_texts());
    EXPECT_EQ(git(repo, "log -1 --format=%B main"), "Moved onto main");

    // A new branch, named in the input dialog.
    const std::string before = detach_with("created.txt");
    commit("On a new branch");
    panel->detached_dialog()->dropdown().set_selected_index(2);
    panel->detached_dialog()->perform_move();
    ASSERT_NE(panel->input_dialog(), nullptr);
    panel->input_dialog()->input().set_value("topic");
    panel->input_dialog()->perform_confirm();
    // Here the branch comes first and the commit last.
    ASSERT_TRUE(until_git("log -1 --format=%B topic", "On a new branch"))
        << ::testing::PrintToString(h.status_texts());
    EXPECT_EQ(git(repo, "symbolic-ref --short HEAD"), "topic");
    EXPECT_EQ(git(repo, "rev-parse topic~1"), before);

    // Skip: the commit stays on the detached HEAD, no branch moves.
    const std::string main_tip = git(repo, "rev-parse main");
    detach_with("skipped.txt");
    commit("Left detached");
    panel->detached_dialog()->perform_action({DetachedAction::Kind::Skip, {}});
    ASSERT_TRUE(until_git("log -1 --format=%B HEAD", "Left detached"))
        << ::testing::PrintToString(h.status_texts());
    EXPECT_EQ(git(repo, "symbolic-ref -q HEAD || echo detached"), "detached");
    EXPECT_EQ(git(repo, "rev-parse main"), main_tip);
}

TEST_F(DetachedCommitOnServer, AHeadThatMovedSinceTheMessageIsRefused) {
    const std::string seen = detach_with("late.txt");
    // HEAD moves behind the panel's back: the tab still holds the hash the message was written for.
    ASSERT_EQ(git(repo, "commit -q -m elsewhere && echo ok"), "ok");
    const std::string moved = git(repo, "rev-parse HEAD");
    ASSERT_NE(moved, seen);
    ::quarn::app::test::write_file(repo / "late2.txt", "x\n");
    ASSERT_EQ(git(repo, "add late2.txt && echo ok"), "ok");
    commit("Written for the old head");
    panel->detached_dialog()->perform_action({DetachedAction::Kind::Skip, {}});
    ASSERT_TRUE(h.run_until([&](AppState&) {
        for (const auto& t : h.status_texts())
            if (t.find("detached HEAD changed") != std::string::npos) return true;
        return false;
    })) << ::testing::PrintToString(h.status_texts());
    EXPECT_EQ(git(repo, "rev-parse HEAD"), moved)
        << "a commit was made on a HEAD the message was not written for";
}

}  // namespace
}  // namespace quarn::app::ui::git
