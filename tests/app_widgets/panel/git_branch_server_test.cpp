// The branch pane's choices through a model connected to the real quarn-server, checked with git itself:
// checkouts of local and remote branches, a checkout git refuses and a name the server refuses.

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <string>

#include "app_widgets/panel/git_fixture.hpp"

namespace quarn::app::ui::git {
namespace {

using app_state::AppState;
using ::quarn::app::ui::testing::kPanelWindow;
using testing::git;

class BranchesOnServer : public testing::GitServerFixture {
protected:
    void SetUp() override {
        GitServerFixture::SetUp();
        if (HasFatalFailure()) return;
        // dev changes a.txt; feature lives only on the bare remote.
        // The bare remote sits inside .git, out of the work tree and of the server's home settings.
        const auto bare = repo / ".git" / "origin.git";
        ASSERT_EQ(git(repo, "init -q --bare '" + bare.string() + "' && echo ok"), "ok");
        const std::string remote = "file://" + bare.string();
        ASSERT_EQ(
            git(repo,
                "checkout -q -b dev && echo two > a.txt && git commit -qam dev && git checkout -q main "
                "&& git branch feature && git remote add origin '" +
                    remote + "' && git push -q origin main feature && git branch -D -q feature && echo ok"),
            "ok");
        ASSERT_EQ(git(repo, "branch -r --format='%(refname:short)'"), "origin/feature\norigin/main");
        load_branches();
    }
    // The tab learns the branches as the panel would.
    void load_branches() {
        const std::string current = git(repo, "branch --show-current");
        h.state()->request_git_branches(session);
        ASSERT_TRUE(h.run_until([&](AppState& s) {
            const auto* tab = s.windows.at(kPanelWindow)->active_tab_info();
            return tab && tab->git_current_branch == current && !tab->git_branches.empty();
        }));
    }
    bool until_status(const std::string& part) {
        return h.run_until([&](AppState&) {
            const auto texts = h.status_texts();
            return std::any_of(texts.begin(), texts.end(),
                               [&](const std::string& t) { return t.find(part) != std::string::npos; });
        });
    }
};

TEST_F(BranchesOnServer, LocalAndRemoteCheckoutsAndTheRefusedOnes) {
    // A click on another local branch checks it out.
    panel->branch_click("dev", false);
    ASSERT_TRUE(until_git("branch --show-current", "dev")) << ::testing::PrintToString(h.status_texts());

    // origin/feature through the dialog, create and track as proposed: a tracking branch.
    panel->show_checkout_dialog("origin/feature", false);
    ASSERT_EQ(panel->checkout_dialog()->name_input().value(), "feature");
    panel->checkout_dialog()->perform_confirm();
    ASSERT_TRUE(until_git("rev-parse --abbrev-ref feature@{upstream}", "origin/feature"))
        << ::testing::PrintToString(h.status_texts());
    EXPECT_EQ(git(repo, "branch --show-current"), "feature");
    load_branches();

    // Local changes that dev would overwrite: git's error is shown and the work tree stays.
    test::write_file(repo / "a.txt", "mine\n");
    panel->branch_click("dev", false);
    ASSERT_TRUE(until_status("would be overwritten")) << ::testing::PrintToString(h.status_texts());
    EXPECT_EQ(git(repo, "branch --show-current"), "feature");
    EXPECT_EQ(git(repo, "show :a.txt"), "one");
    std::ifstream kept(repo / "a.txt");
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(kept), {}), "mine\n");

    // A name that git would take for an option is the server's to refuse.
    panel->show_create_branch_dialog("main");
    panel->input_dialog()->input().set_value("-x");
    panel->input_dialog()->perform_confirm();
    ASSERT_TRUE(until_status("Invalid branch name: -x")) << ::testing::PrintToString(h.status_texts());
    EXPECT_EQ(git(repo, "branch --list -- -x"), "");
}

}  // namespace
}  // namespace quarn::app::ui::git
