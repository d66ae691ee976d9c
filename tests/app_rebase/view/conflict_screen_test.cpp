// The conflict screen of a rebase stop inside the content panel: the file lists and banner, the merge,
// split, raw and AI modes, Save and hunk navigation, driven with the pointer through the panel.

// The model's test support says `ui::` inside quarn::app: read it before quarn::app::ui exists.
#include "rebase_support.hpp"

// Then the views.
#include "app/ui/git/rebase/conflict_view.hpp"
#include "app/ui/git/rebase/file_list_shared.hpp"
#include "app/widgets/clipboard.hpp"

namespace quarn::app::ui::testing {
namespace {

using namespace git::rebase;
namespace fls = file_list_shared;

constexpr const char* kBase = "1\n2\n3\n4\n5\n6\n7\n8\n9\n10\n11\n12\n";
// Two conflicts, far apart: lines 2 and 10.
constexpr const char* kOurs = "1\n2 main\n3\n4\n5\n6\n7\n8\n9\n10 main\n11\n12\n";
// A changed line keeps its number and gains a suffix, so an expected text such as "10 feat" names
// both the hunk and the side it came from.
constexpr const char* kTheirs = "1\n2 feat\n3\n4\n5\n6\n7\n8\n9\n10 feat\n11\n12\n";

// Tests feed server answers into the model, press the pointer on the panel, then check three
// places: the flow's state, the texts painted, and the requests the client recorded. No server
// runs, so a write shows up only as a sent request.
class ConflictScreenTest : public RebaseViewTest {
protected:
    void SetUp() override {
        RebaseViewTest::SetUp();
        flow().start_apply();
        auto s = stop({"src/a.txt", "b.txt", "package-lock.json"});
        // Labels show the first seven characters of this hash: the incoming side reads "bbbbbbb
        // (incoming)" on the cards and in the raw markers.
        s.state->commit_hash = "bbbbbbb2";
        s.state->base_hash = "main000";
        answer(s);
        load("src/a.txt", kBase, kOurs, kTheirs);
        load("b.txt", "x\n", "x main\n", "x feat\n");
        // The lock file belongs to the stop but is left out of manual_files, so the counts speak
        // of three files while the rows to select are two.
        load("package-lock.json", "{}\n", "{1}\n", "{2}\n");
        paint();
    }
    // Plays the server's answer with one file's three versions. A second call for the same path
    // replaces the first, which the test with 20 conflicts relies on.
    void load(const std::string& path, const char* base, const char* ours, const char* theirs) {
        answer(protocol::GitRebaseConflictContentResult{a, path, base, ours, theirs, {}, {}, {}});
    }
    ConflictView& cv() { return view().conflict_view(); }
    MergeEditor& editor() { return cv().editor(); }
    // A press and release through the whole panel.
    void click_at(std::int32_t x, std::int32_t y) {
        panel->on_mouse_down(press_at(x, y));
        panel->on_mouse_up(press_at(x, y));
        // Whatever the handlers posted is applied before the repaint, so a test can check the flow
        // and the new buttons straight after a click.
        apply_posted();
        paint();
    }
    // Presses the middle of the component. An empty frame means it was not laid out or is hidden;
    // the fatal assertion then leaves only this helper, and the calling test goes on, already
    // marked as failed.
    void click(const UIComponent& c) {
        const Rect f = c.frame();
        ASSERT_FALSE(f.is_empty());
        click_at(f.x + f.w / 2, f.y + f.h / 2);
    }
    void select(const std::string& path) {
        const auto& files = flow().manual_files;
        // For an unknown path this is the list's size, so the press lands below the last file row
        // and the assertion at the end reports it.
        const auto i = std::find(files.begin(), files.end(), path) - files.begin();
        const Rect list = cv().active_list().frame();
        // Rows are 28 px high below a 20 px heading, and 14 px more reaches a row's middle: b.txt,
        // with index 1, is pressed at 20 + 28 + 14 = 62 px below the list's top.
        click_at(list.x + 40, list.y + 20 + 28 * static_cast<std::int32_t>(i) + 14);
        ASSERT_EQ(flow().selected_file, path);
    }
    // Switches through the toolbar instead of setting flow().mode, so what a mode change brings
    // with it happens too, such as the stop of a running AI request.
    void mode(MergeMode m) { click(editor().toolbar().toggle().button(m)); }
    // The values are positions in the session's chunk list, not 0 and 1 by count. The same number
    // is the key in resolutions and the idx in the AI messages.
    std::vector<std::size_t> hunks() { return flow().session("src/a.txt").conflict_indexes(); }
    std::vector<std::string> texts() {
        std::vector<std::string> out;
        // Each call paints anew, so a change made directly in the flow is seen without a click in
        // between.
        for (const auto& c : paint())
            if (const auto* t = std::get_if<fw::cmd::DrawTextEx>(&c)) out.push_back(t->text);
        return out;
    }
    bool shows(const std::string& text) {
        const auto all = texts();
        // The match is against a whole drawn text: "a.txt" is not found inside "src/a.txt", and a
        // label with one more word does not count.
        return std::find(all.begin(), all.end(), text) != all.end();
    }
    std::string written(const std::string& path) {
        // The last request for the path wins. The placeholder tells "nothing was sent" apart from
        // a write of an empty file.
        std::string out = "<none>";
        for (const auto& r : client->sent_of<protocol::GitRebaseResolve>())
            if (r.path == path) out = r.content;
        return out;
    }
};

TEST_F(ConflictScreenTest, ListsBannerAndBatchButtons) {
    EXPECT_TRUE(shows("Select a conflicting file to resolve"));
    EXPECT_FALSE(editor().toolbar().visible());
    EXPECT_EQ(flow().manual_files, (std::vector<std::string>{"src/a.txt", "b.txt"}));
    EXPECT_TRUE(shows("3 of 3 files need resolution"));
    ASSERT_TRUE(cv().all_ours_button().visible());
    // Only the lock file is written by this button: the two files for the editor stay open, so the
    // count goes from 3 to 2 and the batch buttons have nothing left to do.
    click(cv().all_theirs_button());
    EXPECT_EQ(written("package-lock.json"), "{2}\n");
    EXPECT_FALSE(cv().all_ours_button().visible());
    EXPECT_TRUE(shows("2 of 3 files need resolution"));
    // A row press selects the file; the toolbar shows it.
    select("src/a.txt");
    EXPECT_TRUE(editor().toolbar().visible());
    EXPECT_TRUE(shows("a.txt"));
}

TEST_F(ConflictScreenTest, MergeModeTakesSidesAndSaveWritesTheFileAndMovesOn) {
    select("src/a.txt");
    const auto h = hunks();
    ASSERT_EQ(h.size(), 2u);
    // The pair is the button's label and whether it can be pressed; the label counts the hunks
    // still open.
    EXPECT_EQ(editor().toolbar().save_state(), (std::pair<std::string, bool>{"2 left", false}));
    EXPECT_EQ(editor().toolbar().counter_state()->first, "1/2");
    // Save does nothing while a hunk is open.
    click(editor().toolbar().save_button());
    EXPECT_EQ(written("src/a.txt"), "<none>");

    MergeModeView& merge = editor().merge_view();
    // The lookup gives null when the card does not hold that button, hence the check before the
    // pointer is used. Tests look a button up again after each click, because taking a side
    // removes it.
    ASSERT_NE(merge.button_for(h[0], CardAction::TakeOurs), nullptr);
    EXPECT_EQ(merge.button_for(h[0], CardAction::TakeOurs)->label(), "Use main (target)");
    click(*merge.button_for(h[0], CardAction::TakeOurs));
    EXPECT_EQ(flow().session("src/a.txt").resolutions.at(h[0]).lines, Lines{"2 main"});
    EXPECT_EQ(merge.button_for(h[0], CardAction::TakeOurs), nullptr);
    EXPECT_EQ(editor().toolbar().save_state().first, "1 left");
    // Edit the second hunk's result by hand.
    click(*merge.button_for(h[1], CardAction::Edit));
    ASSERT_TRUE(merge.result_editor().visible());
    // With no resolution yet, the editor starts from our side of the hunk.
    EXPECT_EQ(merge.result_editor().text(), "10 main");
    merge.result_editor().set_value("ten\nTEN");
    click(*merge.button_for(h[1], CardAction::Done));
    EXPECT_FALSE(merge.result_editor().visible());
    EXPECT_EQ(flow().session("src/a.txt").resolutions.at(h[1]).source, ResolutionSource::Manual);
    EXPECT_TRUE(shows("took manual edit"));
    // Once no hunk is open the counter stops giving a position and shows this word.
    EXPECT_EQ(editor().toolbar().counter_state()->first, "resolved");

    ASSERT_TRUE(editor().toolbar().save_state().second);
    click(editor().toolbar().save_button());
    EXPECT_EQ(written("src/a.txt"), "1\n2 main\n3\n4\n5\n6\n7\n8\n9\nten\nTEN\n11\n12\n");
    EXPECT_TRUE(flow().resolved_files.contains("src/a.txt"));
    // Save selects the next file still open in manual_files.
    EXPECT_EQ(flow().selected_file, "b.txt");
}

TEST_F(ConflictScreenTest, ResetLinkBringsTheButtonsBack) {
    select("b.txt");
    MergeModeView& merge = editor().merge_view();
    const auto k = flow().session("b.txt").conflict_indexes().at(0);
    click(*merge.button_for(k, CardAction::TakeBoth));
    // Taking both puts our lines first and theirs after them.
    EXPECT_EQ(flow().session("b.txt").resolutions.at(k).lines, (Lines{"x main", "x feat"}));
    EXPECT_EQ(merge.button_for(k, CardAction::TakeOurs), nullptr);
    const HunkCardRect card = merge.hunk_cards().at(0);
    // The link is painted text without a component to ask for a frame, so its place is worked out
    // from its measured width: it ends 10 px before the header's right edge, and half its width
    // further left is its middle. The font size must match the painted one.
    const std::int32_t reset_w = widgets::measure_text_width("reset", 11.0f);
    click_at(card.header.x + card.header.w - 10 - reset_w / 2, card.header.y + card.header.h / 2);
    // A reset removes the entry altogether. An entry with no lines would mean a hunk resolved to
    // nothing.
    EXPECT_FALSE(flow().session("b.txt").resolutions.contains(k));
    EXPECT_NE(merge.button_for(k, CardAction::TakeOurs), nullptr);
}

TEST_F(ConflictScreenTest, SplitModeSharesResolutionsWithMergeMode) {
    select("src/a.txt");
    mode(MergeMode::Split);
    EXPECT_EQ(flow().mode, MergeMode::Split);
    SplitModeView& split = editor().split_view();
    const auto h = hunks();
    ASSERT_EQ(split.hunk_cards().size(), 2u);
    click(*split.button_for(h[1], ResolutionAction::TakeTheirs));
    EXPECT_EQ(flow().session("src/a.txt").resolutions.at(h[1]).lines, Lines{"10 feat"});
    EXPECT_TRUE(shows("✓ Resolved — took bbbbbbb (incoming)"));
    ASSERT_NE(split.button_for(h[1], ResolutionAction::Reset), nullptr);
    // Resolved in merge mode by hand: split names it a manual edit.
    flow().session("src/a.txt").resolutions[h[0]] = Resolution{{"two"}, {}, {}, ResolutionSource::Raw};
    // The split view reads the same session, so the entry put in above shows after the repaint
    // inside shows(). Source Raw gets the same wording as Manual.
    EXPECT_TRUE(shows("✓ Resolved — took manual edit"));
    // Only the second hunk is opened again; the first keeps its entry.
    click(*split.button_for(h[1], ResolutionAction::Reset));
    EXPECT_NE(split.button_for(h[1], ResolutionAction::TakeOurs), nullptr);
    EXPECT_NE(split.button_for(h[1], ResolutionAction::TakeBoth), nullptr);
}

TEST_F(ConflictScreenTest, OnlyCardsOnScreenHoldButtons) {
    // 20 conflicts, one every third line: far more than the view shows.
    std::string base, ours, theirs;
    // The lines changed are those with n % 3 == 1, that is 1, 4, 7 up to 58, which makes 20. Two
    // equal lines between them keep the conflicts apart.
    for (int n = 0; n < 60; ++n) {
        const std::string line = std::to_string(n);
        base += line + "\n";
        ours += line + (n % 3 == 1 ? " main" : "") + "\n";
        theirs += line + (n % 3 == 1 ? " feat" : "") + "\n";
    }
    load("b.txt", base.c_str(), ours.c_str(), theirs.c_str());
    select("b.txt");
    MergeModeView& merge = editor().merge_view();
    const auto h = flow().session("b.txt").conflict_indexes();
    ASSERT_EQ(h.size(), 20u);
    EXPECT_NE(merge.button_for(h.front(), CardAction::TakeOurs), nullptr);
    // Here null means that the card is out of view, not that the hunk is resolved. A caller must
    // scroll to a card before it asks for its buttons.
    EXPECT_EQ(merge.button_for(h.back(), CardAction::TakeOurs), nullptr);
    merge.set_scroll_y(merge.max_scroll());
    // The buttons follow the cards in view, so a paint has to come after the scroll and before the
    // lookups.
    paint();
    EXPECT_EQ(merge.button_for(h.front(), CardAction::TakeOurs), nullptr);
    ASSERT_NE(merge.button_for(h.back(), CardAction::TakeOurs), nullptr);
    // Every card still counts for the toolbar's navigation.
    EXPECT_EQ(merge.hunk_cards().size(), h.size());
    click(*merge.button_for(h.back(), CardAction::TakeTheirs));
    EXPECT_EQ(flow().session("b.txt").resolutions.at(h.back()).lines, Lines{"58 feat"});
}

TEST_F(ConflictScreenTest, NavigationStartsFromTheEndBackwardsAndWraps) {
    select("src/a.txt");
    const auto h = hunks();
    // Nothing is focused yet, although the counter starts at 1/2, so the first step back goes to
    // the last hunk. Next then wraps from the last to the first, and Previous wraps back again.
    click(editor().toolbar().prev_button());
    EXPECT_EQ(editor().hunk_view("src/a.txt").focused_hunk, h[1]);
    EXPECT_EQ(editor().toolbar().counter_state()->first, "2/2");
    click(editor().toolbar().next_button());
    EXPECT_EQ(editor().hunk_view("src/a.txt").focused_hunk, h[0]);
    click(editor().toolbar().prev_button());
    EXPECT_EQ(editor().hunk_view("src/a.txt").focused_hunk, h[1]);
}

TEST_F(ConflictScreenTest, RawModeRefusesMarkersThenSavesTheWholeText) {
    select("src/a.txt");
    const auto h = hunks();
    // The last argument picks the side: 1 is theirs and 2 is both. Storing the result directly
    // leaves one hunk resolved and one open for the raw text.
    flow().session("src/a.txt").resolutions[h[0]] = *take_side(flow().session("src/a.txt"), h[0], 1);
    mode(MergeMode::Raw);
    RawModeView& raw = editor().raw_view();
    const std::string text = raw.editor().text();
    // A resolved hunk appears as plain lines, while an open one is written with its markers and
    // side names.
    EXPECT_NE(text.find("2 feat\n3"), std::string::npos);
    EXPECT_NE(text.find("<<<<<<< main (target)\n10 main\n=======\n10 feat\n>>>>>>> bbbbbbb (incoming)"),
              std::string::npos);
    // In raw mode Save can be pressed with a hunk open, since the text is what counts there; the
    // markers are looked for when it is pressed.
    EXPECT_TRUE(editor().toolbar().save_state().second);
    click(editor().toolbar().save_button());
    ASSERT_TRUE(raw.notice());
    // The one open hunk brings three marker lines: the start, the divider and the end.
    EXPECT_TRUE(raw.notice()->starts_with("3 conflict markers left")) << *raw.notice();
    EXPECT_EQ(written("src/a.txt"), "<none>");

    // "|||||||" is no marker the save looks for.
    raw.editor().set_value("one\n|||||||\n======= x");
    click(editor().toolbar().save_button());
    // A divider followed by more text still counts as a marker, so one is left. Only the number is
    // compared here, not the wording after it.
    EXPECT_EQ(raw.notice()->substr(0, 1), "1");
    raw.editor().set_value("one\n|||||||\ntwo");
    click(editor().toolbar().save_button());
    EXPECT_FALSE(raw.notice());
    // The text typed has no final line break, but the content sent has one, as the loaded versions
    // do.
    EXPECT_EQ(written("src/a.txt"), "one\n|||||||\ntwo\n");
    const MergeSession& s = flow().session("src/a.txt");
    ASSERT_TRUE(s.whole_file);
    EXPECT_EQ(s.whole_file->source, ResolutionSource::Raw);
    // A whole-file result replaces the hunk results, so the side stored for h[0] at the start of
    // the test is gone.
    EXPECT_TRUE(s.resolutions.empty());

    // Back in merge mode the whole-file banner shows; re-resolve brings the hunks back, all open.
    select("src/a.txt");
    mode(MergeMode::Merge);
    EXPECT_TRUE(shows("Resolved via raw edit — the whole file content is final."));
    EXPECT_TRUE(editor().merge_view().hunk_cards().empty());
    const Rect f = editor().merge_view().frame();
    // This link is painted text too: its right end lies 22 px inside the view and its middle 16 px
    // below the top.
    const std::int32_t w = widgets::measure_text_width("Re-resolve hunks", 11.0f);
    click_at(f.x + f.w - 22 - w / 2, f.y + 8 + 8);
    EXPECT_FALSE(flow().session("src/a.txt").whole_file);
    EXPECT_EQ(editor().merge_view().hunk_cards().size(), 2u);
}

TEST_F(ConflictScreenTest, AiModeRunsPausesAndStopsOnModeChange) {
    select("src/a.txt");
    mode(MergeMode::Ai);
    AiModeView& ai = editor().ai_view();
    EXPECT_FALSE(editor().toolbar().save_button().visible());
    ASSERT_EQ(ai.cards().size(), 2u);
    EXPECT_EQ(ai.run_button().label(), "Resolve this file");
    ai.instruction_input().set_value("something");
    // A preset replaces the text.
    const Rect pill = ai.preset_pills().at(1).first;
    // Pills are painted areas given as a rectangle and its data, so the press goes a few pixels
    // inside the rectangle.
    click_at(pill.x + 4, pill.y + 4);
    EXPECT_EQ(ai.instruction_input().text(), "Prefer ours");
    click(ai.run_button());
    const auto runs = client->sent_of<protocol::GitRebaseAiResolve>();
    ASSERT_EQ(runs.size(), 1u);
    EXPECT_EQ(runs[0].instruction, "Prefer ours");
    ASSERT_EQ(runs[0].targets.size(), 1u);
    // A run asks for the hunks still open, and at this point that is both of them.
    EXPECT_EQ(runs[0].targets[0].hunks.size(), 2u);
    EXPECT_EQ(ai.run_button().label(), "Pause");
    EXPECT_FALSE(ai.instruction_input().enabled());

    // One hunk comes back: the card shows it done, the button offers to continue once paused.
    core::GitRebaseAiHunkEvent done{"src/a.txt", static_cast<std::uint32_t>(hunks()[0]),
                                    "done",      std::vector<std::string>{"2 merged"},
                                    {},          "kept both",
                                    0.895f,      {}};
    // The final false says that the run has more to come; the card of the finished hunk is updated
    // meanwhile.
    answer(protocol::GitRebaseAiResolveResult{a, runs[0].run_id, done, {}, false});
    EXPECT_TRUE(shows("90%"));
    click(ai.run_button());
    // Pause only sends a cancel request. The button turns to "Continue" after the server's closing
    // answer, which carries no hunk.
    EXPECT_EQ(client->sent_of<protocol::GitRebaseAiResolveCancel>().size(), 1u);
    answer(protocol::GitRebaseAiResolveResult{a, runs[0].run_id, {}, {}, true});
    paint();
    EXPECT_EQ(ai.run_button().label(), "Continue");

    click(ai.run_button());
    ASSERT_EQ(client->sent_of<protocol::GitRebaseAiResolve>().size(), 2u);
    // The hunk already answered is not asked for again, so the second request holds one hunk
    // instead of two.
    EXPECT_EQ(client->sent_of<protocol::GitRebaseAiResolve>()[1].targets[0].hunks.size(), 1u);
    mode(MergeMode::Merge);
    EXPECT_FALSE(flow().ai_running);
}

TEST_F(ConflictScreenTest, MergeModeAiButtonRunsOneHunkAndOnlyStopStaysLive) {
    select("src/a.txt");
    const auto h = hunks();
    MergeModeView& merge = editor().merge_view();
    click(*merge.button_for(h[0], CardAction::Ai));
    const auto runs = client->sent_of<protocol::GitRebaseAiResolve>();
    ASSERT_EQ(runs.size(), 1u);
    EXPECT_EQ(runs[0].targets.at(0).hunks.at(0).idx, h[0]);
    ASSERT_NE(merge.button_for(h[0], CardAction::Ai), nullptr);
    // The button keeps its action and place while its label changes, so the same lookup finds the
    // way to stop the run.
    EXPECT_EQ(merge.button_for(h[0], CardAction::Ai)->label(), "✕ Stop");
    EXPECT_TRUE(merge.button_for(h[0], CardAction::Ai)->enabled());
    EXPECT_FALSE(merge.button_for(h[0], CardAction::TakeOurs)->enabled());
    EXPECT_TRUE(shows("AI is resolving this hunk…"));
    // A manual resolution is replaced by the AI's answer.
    flow().session("src/a.txt").resolutions[h[0]] = Resolution{{"mine"}, {}, {}, ResolutionSource::Manual};
    core::GitRebaseAiHunkEvent done{
        "src/a.txt", static_cast<std::uint32_t>(h[0]), "done", std::vector<std::string>{"ai"}, {}, {}, {},
        {}};
    answer(protocol::GitRebaseAiResolveResult{a, runs[0].run_id, done, {}, true});
    paint();
    // This reference into the map serves only up to the undo below, after which the entry is
    // looked up afresh.
    const Resolution& r = flow().session("src/a.txt").resolutions.at(h[0]);
    EXPECT_EQ(r.lines, Lines{"ai"});
    // The answer came without a confidence, and the flow stores 0.5 for it, painted as 50%.
    EXPECT_EQ(r.confidence, 0.5f);
    EXPECT_TRUE(shows("50%"));
    // Control+Z in the merge view brings the hand-made version back.
    const fw::KeyEvent undo{"", fw::KeyCode::character('z'), fw::Modifiers{fw::Modifiers::kCtrl}};
    EXPECT_EQ(merge.on_key_down(undo), EventResult::Consume);
    apply_posted();
    EXPECT_EQ(flow().session("src/a.txt").resolutions.at(h[0]).lines, Lines{"mine"});
    EXPECT_TRUE(shows("took manual edit"));
    // The only step recorded was the AI's replacement; the hand-made entry was put straight into
    // the map. With nothing left to undo, the key goes on to the parent.
    EXPECT_EQ(merge.on_key_down(undo), EventResult::Bubble);
}

TEST_F(ConflictScreenTest, ResolveAllWithAiShowsTheSummaryAndReviewSelects) {
    click(cv().ai_all_button());
    const auto runs = client->sent_of<protocol::GitRebaseAiResolve>();
    ASSERT_EQ(runs.size(), 1u);
    // One request covers both files, with a target for each, so all the answers below carry the
    // same run id.
    EXPECT_EQ(runs[0].targets.size(), 2u);
    EXPECT_TRUE(cv().ai_cancel_button().visible());
    EXPECT_FALSE(cv().ai_all_button().visible());
    const auto ai_answer = [&](const std::string& path, std::size_t idx, bool end) {
        core::GitRebaseAiHunkEvent e{path,   static_cast<std::uint32_t>(idx),
                                     "done", std::vector<std::string>{"ai"},
                                     {},     "merged it",
                                     0.95f,  {}};
        answer(protocol::GitRebaseAiResolveResult{a, runs[0].run_id, e, {}, end});
    };
    // Both hunks of a.txt are answered first and the run ends with the one of b.txt, which gives
    // the 3 hunks in the summary.
    for (std::size_t k : hunks())
        ai_answer("src/a.txt", k, false);
    ai_answer("b.txt", flow().session("b.txt").conflict_indexes()[0], true);
    apply_posted();
    paint();
    // The file is written without a press on Save once its last hunk has an answer.
    EXPECT_EQ(written("b.txt"), "ai\n");
    ASSERT_TRUE(flow().ai_all.summaries);
    EXPECT_FALSE(cv().editor().visible());
    EXPECT_TRUE(shows("2 files · 3 hunks resolved"));
    EXPECT_TRUE(shows("✦ AI summary"));
    ASSERT_EQ(cv().summary_links().size(), 2u);
    click_at(cv().summary_links()[1].first.x + 2, cv().summary_links()[1].first.y + 4);
    EXPECT_EQ(flow().selected_file, "b.txt");
    EXPECT_TRUE(cv().editor().visible());
}

TEST_F(ConflictScreenTest, CommandCCopiesTheSelectionAcrossRowsAndCardSides) {
    std::optional<std::string> clip;
    // Both functions refer to the local variable, so the test sees exactly what the view copies
    // and leaves the system clipboard alone.
    widgets::set_clipboard_backend(
        {[&] { return clip; }, [&](std::string_view t) { clip = std::string(t); }});
    select("b.txt");
    MergeModeView& merge = editor().merge_view();
    const fw::KeyEvent copy{"", fw::KeyCode::character('c'), fw::Modifiers{fw::Modifiers::kCtrl}};
    // Without a selection the key is still consumed, but the clipboard is left as it was.
    EXPECT_EQ(merge.on_key_down(copy), EventResult::Consume);
    EXPECT_FALSE(clip);
    const auto& lines = merge.selectable_lines();
    ASSERT_GE(lines.size(), 2u);
    // From the middle of the first side line to the end of the second.
    merge.selection =
        std::pair{std::pair<std::size_t, std::size_t>{0, 2}, std::pair<std::size_t, std::size_t>{1, 99}};
    merge.on_key_down(copy);
    // A position is a line and a column: column 2 of "x main" leaves "main", and column 99 is cut
    // to the end of "x feat". The lines are joined with a line break.
    EXPECT_EQ(clip, "main\nx feat");
    // The functions refer to a variable of this test, so they are removed before it goes out of
    // scope.
    widgets::set_clipboard_backend({});
}

TEST(ConflictPainters, ThinScrollBarFollowsItsThumb) {
    // 100 px of track over 400 px of content: a 25 px thumb that travels 75 px for 300 px of offset.
    const auto top = fls::vertical_scroll_bar(10, 50, 100, 400, 0, 300);
    EXPECT_EQ(top.track, (Rect{10, 50, 3, 100}));
    EXPECT_EQ(top.thumb, (Rect{10, 50, 3, 25}));
    EXPECT_EQ(fls::vertical_scroll_bar(10, 50, 100, 400, 300, 300).thumb.y, 125);
    // By proportion the thumb would be 100 * 100 / 100000, less than a pixel, so the lower limit
    // of 20 px takes over.
    EXPECT_EQ(fls::vertical_scroll_bar(10, 50, 100, 100000, 0, 99900).thumb.h, 20);  // never thinner

    EXPECT_EQ(fls::thumb_grab(60, 50, 25), 10);  // pressed on the thumb: held where pressed
    EXPECT_EQ(fls::thumb_grab(90, 50, 25), 12);  // pressed on the track: held by the middle
    struct Drag {
        std::int32_t pointer, expected;
    };
    // The offset is (pointer - grab - track top) * 300 / 75, kept between 0 and 300. Pointer 85
    // gives 25 * 300 / 75 = 100, while 20 and 400 run past the ends and are held at 0 and 300.
    for (const Drag d : {Drag{60, 0}, Drag{20, 0}, Drag{135, 300}, Drag{400, 300}, Drag{85, 100}})
        EXPECT_EQ(fls::dragged_offset(d.pointer, 10, 50, 100, 25, 300), d.expected) << d.pointer;
    // Thumb and track are both 20 px, so there is no travel to divide by, and the offset stays 0.
    EXPECT_EQ(fls::dragged_offset(70, 10, 50, 20, 20, 0), 0);  // nothing to scroll
}

TEST(ConflictPainters, TextHelpers) {
    // Fixed character widths make the limits below exact. The measurer is shared by the process,
    // so the end of the test takes it out again.
    fw::set_text_measurer(std::make_shared<fw::FixedAdvanceTextMeasurer>());
    const std::int32_t ch = widgets::measure_text_width("a", 12.0f);
    const std::int32_t ell = widgets::measure_text_width("…", 12.0f);
    EXPECT_EQ(truncate_with_ellipsis("abcdef", ell, 12.0f), "…");
    // When not even the ellipsis fits, the result is empty, not a text that is too wide.
    EXPECT_EQ(truncate_with_ellipsis("abcdef", ell - 1, 12.0f), "");
    EXPECT_EQ(truncate_with_ellipsis("abcdef", 6 * ch, 12.0f), "abcdef");
    EXPECT_EQ(truncate_with_ellipsis("abcdef", 2 * ch + ell, 12.0f), "ab…");
    EXPECT_EQ(fit_text("abc", 0, 12.0f, false).first, "");

    EXPECT_EQ(fls::confidence_text(0.895f), "90%");
    const ThemeColors c =
        ThemeColors::for_mode(widgets::ThemeModeConfig::Light, widgets::WindowThemeConfig::Amber);
    // 0.895 is shown as 90%, yet it has the warning colour.
    EXPECT_EQ(fls::confidence_color(c, 0.895f), c.warning);
    EXPECT_EQ(fls::confidence_color(c, 0.5f), c.error);

    const std::int32_t w11 = widgets::measure_text_width("字", 11.0f);
    // Text without spaces breaks between characters: five of them at two to a line make three
    // lines.
    EXPECT_EQ(fls::wrap_ai_explain_lines("日本語の文", 2 * w11),
              (std::vector<std::string>{"日本", "語の", "文"}));
    // A word wider than the limit gets a line of its own and is not cut, so a line may be wider
    // than asked for.
    EXPECT_EQ(fls::wrap_ai_explain_lines("a verylongword b", widgets::measure_text_width("a b", 11.0f)),
              (std::vector<std::string>{"a", "verylongword", "b"}));
    // An empty text still gives one line, so a caller can count on at least one here.
    EXPECT_EQ(fls::wrap_ai_explain_lines("", 100), std::vector<std::string>{""});

    MergeSession s;
    s.chunks = diff3::diff3_merge({"a", "b", "c"}, {"a", "B1", "c"}, {"a", "B2", "c"});
    EXPECT_EQ(raw_text(s, {"main", "feature"}), "a\n<<<<<<< main\nB1\n=======\nB2\n>>>>>>> feature\nc");
    s.resolutions[s.conflict_indexes()[0]] = Resolution{{"B"}, {}, {}, ResolutionSource::Ours};
    EXPECT_EQ(raw_text(s, {"main", "feature"}), "a\nB\nc");
    // A marker counts only at the start of a line: the first three lines do, the base marker and
    // the indented divider do not.
    EXPECT_EQ(count_conflict_markers("<<<<<<< x\n=======\n>>>>>>> y\n|||||||\n ======="), 3u);
    // Both with an empty ours side is theirs alone.
    s.chunks = diff3::diff3_merge({"a", "b"}, {"a"}, {"a", "c"});
    const auto k = s.conflict_indexes().at(0);
    // Our side deleted the line, and it adds no blank line to the result.
    EXPECT_EQ(take_side(s, k, 2)->lines, Lines{"c"});
    fw::set_text_measurer(nullptr);
}

}  // namespace
}  // namespace quarn::app::ui::testing
