// The rebase view in the content panel over a real model: the todo list edited with the pointer, the
// requests its buttons send, the phases the server's answers move it through.

#include "app_widgets/panel/support.hpp"
#include "core/protocol/git_messages.hpp"
#include "core/protocol/messages.hpp"

namespace quarn::app::ui::testing {
namespace {

using core::SessionId;
namespace ev = app_state::model_event;
namespace protocol = core::protocol;
using git::rebase::Phase;
using git::rebase::RebaseAction;

class RebaseViewTest : public PanelTest {
protected:
    void SetUp() override {
        PanelTest::SetUp();
        a = SessionId::new_random();
        add_tab({a});
        panel->arrange(Rect{0, 40, 1226, 701});
        tab().git_current_branch = "feature";
        send(app_state::RebaseViewRequest{true, "main"});
        apply_posted();
        protocol::GitRebaseStartResult start{a, std::nullopt, "feature", {}};
        for (const char* h : {"aaaaaaa1", "bbbbbbb2", "ccccccc3", "ddddddd4"})
            start.commits.push_back(
                core::GitRebaseTodoCommit{h, std::string("subject ") + h[0], "Ann", "today", "pick"});
        send(ev::GitRebaseUpdate{start});
        paint();
    }
    bool send(const app_state::ModelEvent& what) { return app_state::handle_model_event(*panel, what); }
    git::RebaseView& view() { return panel->rebase_view(); }
    git::rebase::RebaseFlow& flow() { return *view().flow(); }
    std::string order() {
        std::string out;
        for (const auto& c : flow().commits)
            out += c.hash[0];
        return out;
    }
    // Drags card `from` to height y; the queue holds the pointer while it drags.
    void drag_card(std::size_t from, std::int32_t y) {
        auto& queue = view().commit_queue();
        const Rect r = queue.card_rect(from);
        const std::int32_t x = r.x + 40;
        view().on_mouse_down(press_at(x, r.y + 10));
        queue.on_mouse_move(press_at(x, y, MouseButton::none()));
        queue.on_mouse_up(press_at(x, y));
    }
    static void click(widgets::Button& b) {
        const Rect f = b.frame();
        b.on_mouse_down(press_at(f.x + 2, f.y + 2));
        b.on_mouse_up(press_at(f.x + 2, f.y + 2));
    }
    protocol::GitRebaseApplyResult stop(std::vector<std::string> files, bool empty = false) {
        core::GitRebaseState state;
        state.step = 1;
        state.total = 3;
        state.commit_message = "subject b";
        state.conflict_files = std::move(files);
        state.empty = empty;
        return {a, std::nullopt, state};
    }
    SessionId a;
};

TEST_F(RebaseViewTest, DragReordersAndStartSendsTheEditedTodo) {
    ASSERT_EQ(flow().phase, Phase::Edit);
    ASSERT_EQ(view().commit_queue().buttons().size(), 4u);
    // Card 0 onto card 2: [B, C, A, D].
    drag_card(0, view().commit_queue().card_rect(2).y + 19);
    EXPECT_EQ(order(), "bcad");
    // Released in the gap below the last card, inside the list: nothing moves.
    const Rect cards = view().commit_queue().cards_rect();
    drag_card(0, view().commit_queue().card_rect(3).y + 60);
    EXPECT_EQ(order(), "bcad");
    // Released below the list: to the end.
    drag_card(0, cards.y + cards.h + 5);
    EXPECT_EQ(order(), "cadb");
    // A press without movement changes nothing.
    drag_card(1, view().commit_queue().card_rect(1).y + 12);
    EXPECT_EQ(order(), "cadb");

    view().commit_queue().sync_buttons(1);
    view().commit_queue().show_action_menu("drop");
    EXPECT_EQ(flow().commits[1].action, RebaseAction::Drop);
    paint();
    EXPECT_EQ(view().commit_queue().buttons()[1]->label(), "Drop");

    EXPECT_EQ(view().primary_button().label(), "Start Rebase");
    click(view().primary_button());
    apply_posted();
    EXPECT_EQ(flow().phase, Phase::Applying);
    const auto applied = client->sent_of<protocol::GitRebaseApply>();
    ASSERT_EQ(applied.size(), 1u);
    EXPECT_EQ(applied[0].session_id, a);
    ASSERT_EQ(applied[0].commits.size(), 4u);
    EXPECT_EQ(applied[0].commits[0].hash, "ccccccc3");
    EXPECT_EQ(applied[0].commits[1].action, "drop");
    EXPECT_EQ(flow().steps_total, 3u);
}

TEST_F(RebaseViewTest, ConflictStopGatesContinueAndEmptyCommitSkips) {
    flow().start_apply();
    send(ev::GitRebaseUpdate{stop({"a.txt"})});
    paint();
    EXPECT_EQ(flow().phase, Phase::Conflict);
    EXPECT_TRUE(view().abort_button().visible());
    EXPECT_TRUE(view().skip_button().visible());
    EXPECT_FALSE(view().cancel_button().visible());
    EXPECT_FALSE(view().primary_button().enabled());
    apply_posted();
    EXPECT_EQ(client->sent_of<protocol::GitRebaseConflictContent>().size(), 1u);

    send(ev::GitRebaseUpdate{stop({}, true)});
    paint();
    EXPECT_EQ(view().primary_button().label(), "Skip empty");
    EXPECT_TRUE(view().primary_button().enabled());
    click(view().primary_button());
    apply_posted();
    EXPECT_EQ(client->sent_of<protocol::GitRebaseSkip>().size(), 1u);
    EXPECT_TRUE(client->sent_of<protocol::GitRebaseContinue>().empty());

    core::GitRebaseState done;
    done.done = true;
    done.total = 3;
    send(ev::GitRebaseUpdate{protocol::GitRebaseSkipResult{a, std::nullopt, done}});
    paint();
    EXPECT_EQ(flow().phase, Phase::Done);
    EXPECT_TRUE(view().push_button().visible());
    EXPECT_FALSE(view().push_button().frame().is_empty());
    click(view().push_button());
    apply_posted();
    const auto pushes = client->sent_of<protocol::GitPush>();
    ASSERT_EQ(pushes.size(), 1u);
    EXPECT_TRUE(pushes[0].force_with_lease);
    EXPECT_FALSE(pushes[0].force);
    EXPECT_FALSE(view().visible());
    EXPECT_TRUE(client->sent_of<protocol::GitRebaseAbort>().empty());
}

TEST_F(RebaseViewTest, CancelInEditSendsNoAbortAbortInConflictSendsOne) {
    click(view().cancel_button());
    apply_posted();
    EXPECT_FALSE(view().visible());
    EXPECT_TRUE(client->sent_of<protocol::GitRebaseAbort>().empty());

    send(app_state::RebaseViewRequest{true, "main"});
    apply_posted();
    flow().commits = {git::rebase::CommitItem{"h", "m", "a", "d", RebaseAction::Pick}};
    flow().start_apply();
    send(ev::GitRebaseUpdate{stop({"a.txt"})});
    paint();
    click(view().abort_button());
    apply_posted();
    EXPECT_EQ(client->sent_of<protocol::GitRebaseAbort>().size(), 1u);
    EXPECT_FALSE(view().visible());
}

TEST_F(RebaseViewTest, AbortAnswerWithAnErrorIsShownAndCloses) {
    flow().start_apply();
    EXPECT_TRUE(send(ev::GitRebaseUpdate{protocol::GitRebaseAbortResult{a, "index.lock exists"}}));
    apply_posted();
    EXPECT_FALSE(view().visible());
    EXPECT_TRUE(client->sent_of<protocol::GitRebaseAbort>().empty());
    ASSERT_FALSE(panel->status_bar().queue().empty());
    EXPECT_EQ(panel->status_bar().queue().back().text, "Abort: index.lock exists");
}

}  // namespace
}  // namespace quarn::app::ui::testing
