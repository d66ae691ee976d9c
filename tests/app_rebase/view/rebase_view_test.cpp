// The rebase view in the content panel over a real model: the todo list edited with the pointer, the
// requests its buttons send, the phases the server's answers move it through.

#include "rebase_support.hpp"

namespace quarn::app::ui::testing {
namespace {

TEST_F(RebaseViewTest, DragReordersAndStartSendsTheEditedTodo) {
    ASSERT_EQ(flow().phase, Phase::Edit);
    ASSERT_EQ(view().commit_queue().buttons().size(), 4u);
    // Card 0 onto card 2: [B, C, A, D].
    drag_card(0, view().commit_queue().card_rect(2).y + 19);
    // The helper presses 10 px below a card's top and releases at the given height. Moving index 0
    // to index 2 takes a, b, c, d to b, c, a, d; the string holds the first letter of each hash.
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
    // The press lands at card top + 10 and the release at + 12, so the pointer stays on card 1 and
    // the order holds.
    EXPECT_EQ(order(), "cadb");

    view().commit_queue().sync_buttons(1);
    view().commit_queue().show_action_menu("drop");
    apply_posted();
    // The drags left c, a, d, b, so index 1 is commit aaaaaaa1. Dropping marks the row and keeps
    // it in the list.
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
    // The dropped commit is still sent, with its action, in the edited order. The size is asserted
    // first because the next lines index into the list.
    ASSERT_EQ(applied[0].commits.size(), 4u);
    EXPECT_EQ(applied[0].commits[0].hash, "ccccccc3");
    EXPECT_EQ(applied[0].commits[1].action, "drop");
    // Steps leave out the drop: 4 commits - 1 dropped = 3.
    EXPECT_EQ(flow().steps_total, 3u);
}

TEST_F(RebaseViewTest, ConflictStopGatesContinueAndEmptyCommitSkips) {
    // Enters the applying phase on the model directly, so the answers below drive the view without
    // a click on Start.
    flow().start_apply();
    answer(stop({"a.txt"}));
    paint();
    EXPECT_EQ(flow().phase, Phase::Conflict);
    EXPECT_TRUE(view().abort_button().visible());
    EXPECT_TRUE(view().skip_button().visible());
    EXPECT_FALSE(view().cancel_button().visible());
    // Continue stays blocked while a.txt is in conflict.
    EXPECT_FALSE(view().primary_button().enabled());
    apply_posted();
    // One conflict file leads to one content request, which is sent once the posted messages have
    // run.
    EXPECT_EQ(client->sent_of<protocol::GitRebaseConflictContent>().size(), 1u);

    // No conflict files but an empty commit: the same primary button now skips, and must not send
    // a continue.
    answer(stop({}, true));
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
    done.upstream = "origin/feature";
    answer(protocol::GitRebaseSkipResult{a, std::nullopt, done});
    paint();
    EXPECT_EQ(flow().phase, Phase::Done);
    EXPECT_EQ(flow().upstream, "origin/feature");
    // A branch without an upstream has nothing to force-push to: the push is not offered.
    flow().upstream.reset();
    // The flow was changed directly, so the view has to paint before its buttons reflect it.
    paint();
    EXPECT_FALSE(view().push_button().visible());
    flow().upstream = "origin/feature";
    paint();
    EXPECT_TRUE(view().push_button().visible());
    // The click helper aims 2 px inside the frame's corner, so the button needs a laid-out frame.
    EXPECT_FALSE(view().push_button().frame().is_empty());
    click(view().push_button());
    apply_posted();
    const auto pushes = client->sent_of<protocol::GitPush>();
    ASSERT_EQ(pushes.size(), 1u);
    // With a lease, git refuses the push if the remote branch is not where the local tracking ref
    // expects it.
    EXPECT_TRUE(pushes[0].force_with_lease);
    EXPECT_FALSE(pushes[0].force);
    EXPECT_FALSE(view().visible());
    // The rebase has finished, so closing after the push must not abort it.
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
    answer(stop({"a.txt"}));
    paint();
    click(view().abort_button());
    apply_posted();
    EXPECT_EQ(client->sent_of<protocol::GitRebaseAbort>().size(), 1u);
    // The view closes on the click itself, before any abort result arrives.
    EXPECT_FALSE(view().visible());
}

TEST_F(RebaseViewTest, AbortAnswerWithAnErrorIsShownAndCloses) {
    flow().start_apply();
    // This view sent no abort, yet the result for its session is handled: an error is reported and
    // does not keep the view open.
    EXPECT_TRUE(answer(protocol::GitRebaseAbortResult{a, "index.lock exists"}));
    apply_posted();
    EXPECT_FALSE(view().visible());
    EXPECT_TRUE(client->sent_of<protocol::GitRebaseAbort>().empty());
    ASSERT_FALSE(panel->status_bar().queue().empty());
    EXPECT_EQ(panel->status_bar().queue().back().text, "Abort: index.lock exists");
}

}  // namespace
}  // namespace quarn::app::ui::testing
