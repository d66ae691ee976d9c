// The branch pane's choices through a model connected to the real quarn-server, checked with git itself:
// checkouts of local and remote branches, a checkout git refuses, a name the server refuses, and a new
// worktree with its terminal, then deleted.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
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
    // The sessions the model knows, for failure messages.
    std::string sessions_text() {
        std::string out;
        for (const auto& i : h.state()->sessions)
            out += "\n" + i.id.to_string() + " " + i.session_name.value_or("-") + " in " +
                   i.current_working_path.value_or("-");
        return out;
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
    ASSERT_TRUE(until_status(R"(CreateBranch: Invalid branch name "-x": it begins with "-")"))
        << ::testing::PrintToString(h.status_texts());
    EXPECT_EQ(git(repo, "branch --list -- -x"), "");
}

TEST_F(BranchesOnServer, ANewWorktreeOpensItsTerminalAndIsDeletedOnConfirmation) {
    // Worktrees go beside the repository, outside the test's home: removed whatever the outcome.
    const auto base =
        std::filesystem::canonical(repo.parent_path()) / (repo.filename().string() + "-worktrees");
    const std::unique_ptr<const void, std::function<void(const void*)>> cleanup(&base, [](const void* p) {
        std::filesystem::remove_all(*static_cast<const std::filesystem::path*>(p));
    });
    const auto folder = base / "wt1";

    panel->show_new_worktree_dialog("dev");
    panel->input_dialog()->input().set_value("wt1");
    panel->input_dialog()->perform_confirm();
    // The worktree's terminal becomes a tab of the window.
    ASSERT_TRUE(h.run_until([&](AppState& s) {
        for (const auto& tab : s.windows.at(kPanelWindow)->tabs)
            for (const auto& member : tab.sessions)
                if (const auto* info = s.session_info(member.id); info && info->session_name == "wt1")
                    return info->current_working_path == folder.string();
        return false;
    })) << ::testing::PrintToString(h.status_texts())
        << sessions_text();
    EXPECT_NE(git(repo, "worktree list --porcelain").find("worktree " + folder.string()), std::string::npos);
    EXPECT_EQ(git(folder, "branch --show-current"), "wt1");
    EXPECT_EQ(git(folder, "rev-parse HEAD"), git(repo, "rev-parse dev"));

    // Deleting it, confirmed twice, removes the worktree and its branch.
    load_branches();
    panel->show_delete_confirm("wt1", true);
    panel->confirm_dialog()->perform_confirm();
    panel->confirm_dialog()->perform_confirm();
    ASSERT_TRUE(h.run_until([&](AppState&) {
        return !std::filesystem::exists(folder) && git(repo, "branch --list wt1").empty();
    })) << ::testing::PrintToString(h.status_texts());
    EXPECT_EQ(git(repo, "worktree list --porcelain").find("wt1"), std::string::npos);
}
}  // namespace
}  // namespace quarn::app::ui::git
