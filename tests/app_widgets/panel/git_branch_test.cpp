// The branch dialogs' proposals and the push dialog's choices as tables, and the new-branch question of
// the history list over a real AppState.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "app/app_state/global.hpp"
// clang-format off
#include "app/support/model.hpp"
#include "app/ui/git/git_panel.hpp"
// clang-format on
#include "app/ui/git/checkout_dialog.hpp"
#include "app/ui/git/push_dialog.hpp"
#include "app_widgets/support/installed_model.hpp"
#include "core/protocol/messages.hpp"

namespace quarn::app::ui::git {
namespace {

namespace um = app_state::ui_message;
namespace global = app_state::global;
namespace protocol = core::protocol;
using Names = std::vector<std::string>;

constexpr WindowId kWindow{1};

TEST(GitBranchRules, NameProposals) {
    struct Case {
        const char* ref;
        const char* checkout;
        const char* new_branch;
    };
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
    const auto remotes = push_remote_names(
        {"origin/HEAD -> origin/main", "remotes/origin/main", " upstream/main ", "upstream/HEAD", ""});
    EXPECT_EQ(remotes, (Names{"origin/main", "upstream/main"}));
    EXPECT_EQ(default_push_target(remotes, "main"), "origin/main");
    EXPECT_EQ(default_push_target(Names{"upstream/main", "upstream/dev"}, "dev"), "upstream/dev");
    EXPECT_EQ(default_push_target(Names{"upstream/main"}, "feature"), "upstream/feature");
    // No remote branches at all: origin is offered and chosen.
    const auto none = push_remote_names({});
    EXPECT_EQ(none, Names{"origin"});
    EXPECT_EQ(default_push_target(none, "main"), "origin");

    EXPECT_EQ(push_local_names({"main", "dev"}, "feature"), (Names{"feature", "main", "dev"}));
    EXPECT_EQ(push_local_names({"main", "dev"}, "DEV"), (Names{"main", "dev"}));

    // Local feature onto the existing origin/main asks first, never with --all; a new or same name not.
    EXPECT_TRUE(push_needs_confirmation("feature", "origin/main", remotes, false));
    EXPECT_FALSE(push_needs_confirmation("feature", "origin/main", remotes, true));
    EXPECT_FALSE(push_needs_confirmation("main", "origin/main", remotes, false));
    EXPECT_FALSE(push_needs_confirmation("feature", "origin/feature", remotes, false));
}

class GitBranchPanelTest : public ::testing::Test {
protected:
    void SetUp() override {
        model.install(kWindow);
        session = core::SessionId::new_random();
        {
            auto s = global::instance_mut();
            auto& w = *s->windows.at(kWindow);
            w.tabs.clear();
            w.tabs.push_back(test::tab_of({session}));
            w.active_tab_id = w.tabs.back().tab_id;
            auto record = test::session(session);
            record.current_working_path = "/repo";
            s->sessions.push_back(record);
        }
        panel = std::make_unique<GitPanel>();
        panel->propagate_window_id(kWindow);
        panel->register_children();
        panel->arrange(Rect{0, 0, 300, 600});
        (void)model.posted();
    }
    void TearDown() override {
        panel.reset();
        model.uninstall();
    }
    std::vector<protocol::Message> sent() {
        std::vector<protocol::Message> out;
        for (auto& m : model.posted())
            if (auto* x = std::get_if<um::GitPanelIntent>(&m))
                if (auto* s = std::get_if<um::GitPanelSend>(&x->what)) out.push_back(std::move(s->message));
        return out;
    }
    test::InstalledModel model;
    core::SessionId session;
    std::unique_ptr<GitPanel> panel;
};

TEST_F(GitBranchPanelTest, NewBranchFromACommitProposesItsHashAndSendsTheNameAsTyped) {
    panel->history_list().on_new_branch("3f2a9c1d0e");
    auto* dialog = panel->input_dialog();
    ASSERT_NE(dialog, nullptr);
    EXPECT_EQ(dialog->input().value(), "3f2a9c1d0e");
    dialog->input().set_value("-x");
    dialog->perform_confirm();
    auto out = sent();
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].get<protocol::GitCreateBranch>(),
              (protocol::GitCreateBranch{session, "3f2a9c1d0e", "-x"}));
    // A late second confirm finds no pending source and sends nothing.
    dialog->on_confirm("again");
    EXPECT_TRUE(sent().empty());
}

}  // namespace
}  // namespace quarn::app::ui::git
