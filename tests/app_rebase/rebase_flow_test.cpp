// The rebase flow in the model, without a window on screen: names, step counts, progress, write-back
// bytes, answers and AI runs, with the requests recorded by the model's stand-in client.

#include "app/app_state/state/rebase/rebase_flow.hpp"

#include <gtest/gtest.h>

#include <memory>

#include "app/support/model.hpp"

namespace {

using namespace quarn::app::app_state::rebase;
namespace protocol = quarn::core::protocol;
using quarn::core::SessionId;

// The model comes first because the two members after it are references into it and are
// initialised in this order. Window 1 starts with a rebase of feature onto main, which most tests
// then drive by handing answers straight to the flow.
struct Fixture : ::testing::Test {
    quarn::app::test::ShownSession model;
    std::shared_ptr<quarn::app::test::RecordingClient>& client = model.client;
    RebaseFlow& flow = model.state.start_rebase_flow(quarn::ui::WindowId{1}, "feature", "main");

    // A stop with these conflicted files.
    void stop(std::vector<std::string> files, bool empty = false) {
        // A stop reaches the flow as the answer to a running apply, so the phase is set to
        // Applying first. A state that is not done then moves it to Conflict.
        flow.phase = Phase::Applying;
        quarn::core::GitRebaseState state;
        state.step = 2;
        state.total = 3;
        state.commit_hash = "0123456789abcdef";
        state.conflict_files = std::move(files);
        state.empty = empty;
        flow.on_answer(protocol::GitRebaseApplyResult{{}, std::nullopt, state});
    }
    void load(const std::string& path, std::optional<std::string> base, std::optional<std::string> ours,
              std::optional<std::string> theirs) {
        // A version left at nullopt is a side on which the file does not exist.
        flow.on_answer(protocol::GitRebaseConflictContentResult{{}, path, base, ours, theirs, {}, {}, {}});
    }
    std::string last_written(const std::string& path) const {
        // The last request for the path wins, since a file may be written more than once. The
        // marker tells a file that was not written from one written with empty content.
        std::string out = "<none>";
        for (const auto& r : client->sent_of<protocol::GitRebaseResolve>())
            if (r.path == path) out = r.content;
        return out;
    }
    // Resolves every conflict of the path with one side.
    void take(const std::string& path, bool theirs) {
        MergeSession& s = flow.session(path);
        // Resolutions are keyed by the index of the chunk, not by the number of the conflict. In a
        // file whose first chunk is a conflict and whose second is common text, the next conflict
        // has key 2.
        for (const std::size_t k : s.conflict_indexes()) {
            const auto& c = std::get<diff3::Conflict>(s.chunks[k]);
            s.resolutions[k] = Resolution{theirs ? c.theirs : c.ours,
                                          {},
                                          {},
                                          theirs ? ResolutionSource::Theirs : ResolutionSource::Ours};
        }
    }
};

TEST(RebaseFlowRules, AutoResolvableNames) {
    for (const char* yes : {"package-lock.json", "web/yarn.lock", "poetry.lock", "src/generated/api.ts",
                            "proto/x.pb.ts", "dist/app.min.js"})
        EXPECT_TRUE(is_auto_resolvable(yes)) << yes;
    // These mark the edges of the rules: a generated directory at the very start of the path does
    // not count, the extension is matched with its case, and a lock name that is a directory says
    // nothing about the file in it.
    for (const char* no : {"generated/x.ts", "lockfile", "a/b.LOCK", "lock.json/x.txt", "src/app.js"})
        EXPECT_FALSE(is_auto_resolvable(no)) << no;
}

// The step count is what the progress display runs against, so it follows what is replayed as a
// step of its own and not the number of commits listed.
TEST(RebaseFlowRules, StepCountsAndActionIds) {
    using A = RebaseAction;
    const auto steps = [](std::vector<A> actions) {
        std::vector<CommitItem> items;
        for (A a : actions)
            items.push_back(CommitItem{"h", "m", "a", "d", a});
        return compute_apply_steps(items);
    };
    // A squash at the head of the list has nothing before it to join, so it counts as a step: 1 +
    // 1 = 2.
    EXPECT_EQ(steps({A::Squash, A::Pick}), 2u);
    // Here both later commits melt into the pick and add no step.
    EXPECT_EQ(steps({A::Pick, A::Squash, A::Fixup}), 1u);
    EXPECT_EQ(steps({A::Drop}), 0u);
    EXPECT_EQ(steps({A::Edit, A::Drop, A::Pick}), 2u);
    for (A a : {A::Pick, A::Squash, A::Fixup, A::Edit, A::Drop})
        EXPECT_EQ(action_from_id(action_id(a)), a);
    EXPECT_EQ(action_from_id("reword"), A::Pick);
    EXPECT_EQ(action_from_id(""), A::Pick);
    EXPECT_EQ(action_label(A::Fixup), "Fixup");
}

TEST_F(Fixture, StartAnswerThenApplySendsTheEditedTodo) {
    flow.on_answer(protocol::GitRebaseStartResult{
        {}, std::nullopt, "topic", {{"a1", "one", "x", "d", "pick"}, {"b2", "two", "x", "d", "reword"}}});
    // The branch name in the answer replaces the "feature" the flow was started with.
    EXPECT_EQ(flow.branch, "topic");
    ASSERT_EQ(flow.commits.size(), 2u);
    // The server's "reword" has become Pick through the fallback.
    EXPECT_EQ(flow.commits[1].action, RebaseAction::Pick);
    EXPECT_EQ(flow.steps_total, 2u);

    std::swap(flow.commits[0], flow.commits[1]);
    flow.commits[1].action = RebaseAction::Drop;
    flow.start_apply();
    EXPECT_EQ(flow.phase, Phase::Applying);
    // Counted anew from the edited list: the dropped commit no longer counts, so 2 becomes 1.
    EXPECT_EQ(flow.steps_total, 1u);
    const auto applied = client->sent_of<protocol::GitRebaseApply>();
    ASSERT_EQ(applied.size(), 1u);
    EXPECT_EQ(applied[0].target_branch, "main");
    ASSERT_EQ(applied[0].commits.size(), 2u);
    EXPECT_EQ(applied[0].commits[0].hash, "b2");
    // A dropped commit stays in the request with its action; it is not left out of the list.
    EXPECT_EQ(applied[0].commits[1].action, "drop");
}

// While the rebase is stopped, the reported step is the one in progress, so one less is done: step
// 3 of 4 gives 2 done. A reported total of 0 means none was given, and the earlier total stays.
// Once done, the steps done equal the total.
TEST_F(Fixture, ProgressFromReportedStates) {
    struct Case {
        std::uint64_t total_before, step, total;
        bool done;
        std::uint64_t steps_done, steps_total;
    };
    // The first case has step 0, which must give 0 done and not wrap around, as the counters are
    // unsigned.
    for (const Case& c : {Case{5, 0, 0, false, 0, 5}, Case{5, 3, 4, false, 2, 4}, Case{5, 1, 0, false, 0, 5},
                          Case{5, 0, 7, true, 7, 7}, Case{5, 0, 0, true, 5, 5}}) {
        // One flow serves all cases, so the phase and the total are put back before each answer.
        flow.phase = Phase::Applying;
        flow.steps_total = c.total_before;
        quarn::core::GitRebaseState state;
        state.done = c.done;
        state.step = c.step;
        state.total = c.total;
        flow.on_answer(protocol::GitRebaseContinueResult{{}, std::nullopt, state});
        EXPECT_EQ(flow.steps_done, c.steps_done);
        EXPECT_EQ(flow.steps_total, c.steps_total);
        // An unfinished state means a stop even when it names no conflicted file, as here.
        EXPECT_EQ(flow.phase, c.done ? Phase::Done : Phase::Conflict);
    }
}

TEST_F(Fixture, StopSplitsFilesAsksForContentAndLabelsSides) {
    stop({"src/a.cpp", "package-lock.json", "b.txt"});
    EXPECT_EQ(flow.phase, Phase::Conflict);
    // Each list keeps the order in which the files were reported.
    EXPECT_EQ(flow.manual_files, (std::vector<std::string>{"src/a.cpp", "b.txt"}));
    EXPECT_EQ(flow.auto_files, (std::vector<std::string>{"package-lock.json"}));
    // Contents are requested for the auto-resolvable file too, because taking one side of it needs
    // its versions.
    EXPECT_EQ(client->sent_of<protocol::GitRebaseConflictContent>().size(), 3u);
    // The target side is named after the branch rebased onto, the incoming side after the first
    // seven characters of the commit's hash.
    EXPECT_EQ(flow.side_labels(),
              std::make_pair(std::string("main (target)"), std::string("0123456 (incoming)")));
    // Without a known commit the label falls back to plain words.
    flow.incoming_hash.reset();
    EXPECT_EQ(flow.side_labels().second, "incoming commit");
    EXPECT_FALSE(flow.all_conflicts_resolved());
    EXPECT_FALSE(flow.continue_rebase());
}

// The merge holds lines without their breaks, so the write-back has to restore the kind of break
// and whether the last line had one. For "CRLF, no final break" the lines a and T are joined by
// one CRLF and nothing follows T.
TEST_F(Fixture, WriteBackKeepsLineEndingsAndFinalBreak) {
    struct Case {
        const char* name;
        std::optional<std::string> base, ours, theirs;
        bool theirs_side;
        std::string expected;
    };
    // In "empty result" the chosen side has no file, so no lines remain and the content is empty,
    // without a lone line break. The file added on one side has no conflict to settle, which is
    // why asking for ours still gives the text of theirs.
    const std::vector<Case> cases = {
        {"CRLF file", "a\r\nb\r\nc\r\n", "a\r\nO\r\nc\r\n", "a\r\nT\r\nc\r\n", true, "a\r\nT\r\nc\r\n"},
        {"no final break", "a\nb", "a\nO", "a\nT", false, "a\nO"},
        {"CRLF, no final break", "a\r\nb", "a\r\nO", "a\r\nT", true, "a\r\nT"},
        {"plain", "a\nb\n", "a\nO\n", "a\nT\n", true, "a\nT\n"},
        {"empty result", "a\n", "O\n", std::nullopt, true, ""},
        {"added on one side: its shape", std::nullopt, std::nullopt, "x\r\ny", false, "x\r\ny"},
        {"added on both sides", std::nullopt, "x\r\n", "y\r\n", true, "y\r\n"},
    };
    // Each case uses its name as a path, so the cases share one stop but have separate merges.
    std::vector<std::string> paths;
    for (const Case& c : cases)
        paths.push_back(c.name);
    stop(paths);
    for (const Case& c : cases) {
        load(c.name, c.base, c.ours, c.theirs);
        take(c.name, c.theirs_side);
        flow.resolve_file(c.name);
        EXPECT_EQ(last_written(c.name), c.expected) << c.name;
    }
    EXPECT_TRUE(flow.all_conflicts_resolved());
}

// The two conflicts are separated by the common line b. Settling just the second shows that an
// open hunk puts neither side, and no conflict markers, into the written file.
TEST_F(Fixture, UnresolvedHunkContributesNothing) {
    stop({"f"});
    load("f", "a\nb\nc\n", "A\nb\nC\n", "X\nb\nZ\n");
    const auto hunks = flow.unresolved_hunks_of("f");
    ASSERT_EQ(hunks.size(), 2u);
    flow.session("f").resolutions[hunks[1]] = Resolution{{"mine"}, {}, {}, ResolutionSource::Manual};
    EXPECT_EQ(flow.unresolved_hunks_of("f"), (std::vector<std::size_t>{hunks[0]}));
    // resolve_file writes whatever the merge holds now, even with a hunk open. The check that
    // holds a save back belongs to the SaveFile act, tested further down.
    flow.resolve_file("f");
    EXPECT_EQ(last_written("f"), "b\nmine\n");
    // The saved copy holds the lines as written, without breaks.
    EXPECT_EQ(flow.saved.at("f").lines, (Lines{"b", "mine"}));
}

// resolve_file counts the file as resolved as soon as the request goes out. The answer can take
// that back, and then the rebase must not continue, since the file on disk still has its conflict.
TEST_F(Fixture, RefusedWriteBackLeavesTheFileUnresolved) {
    stop({"f"});
    load("f", "a\n", "o\n", "t\n");
    take("f", false);
    flow.resolve_file("f");
    ASSERT_TRUE(flow.all_conflicts_resolved());
    const auto out = flow.on_answer(protocol::GitRebaseResolveResult{{}, "f", "Permission denied"});
    EXPECT_EQ(out.errors, (std::vector<std::string>{"Resolve: Permission denied"}));
    EXPECT_FALSE(flow.resolved_files.contains("f"));
    // The saved lines go too, as they did not reach the disk.
    EXPECT_FALSE(flow.saved.contains("f"));
    ASSERT_NE(flow.write_error("f"), nullptr);
    // The refusal shows in the return value, and no request leaves for the server.
    EXPECT_FALSE(flow.continue_rebase());
    EXPECT_TRUE(client->sent_of<protocol::GitRebaseContinue>().empty());
    // Writing it again clears the error; a clean answer keeps it resolved.
    flow.resolve_file("f");
    flow.on_answer(protocol::GitRebaseResolveResult{{}, "f", std::nullopt});
    EXPECT_EQ(flow.write_error("f"), nullptr);
    EXPECT_TRUE(flow.continue_rebase());
    EXPECT_EQ(client->sent_of<protocol::GitRebaseContinue>().size(), 1u);
}

// Resolving the auto files skips those whose versions have not come. They are not remembered for
// later, so the act has to be repeated after loading.
TEST_F(Fixture, AllTheirsResolvesOnlyLoadedAutoFiles) {
    stop({"yarn.lock", "a/b.min.js"});
    // True takes theirs, false takes ours.
    flow.resolve_auto(true);
    EXPECT_TRUE(flow.resolved_files.empty());
    load("yarn.lock", "v1\n", "v2\n", "v3\n");
    load("a/b.min.js", "x", "y", "z");
    flow.resolve_auto(true);
    EXPECT_EQ(last_written("yarn.lock"), "v3\n");
    // The minified file had no final line break and gets none.
    EXPECT_EQ(last_written("a/b.min.js"), "z");
    EXPECT_TRUE(flow.all_conflicts_resolved());
}

TEST_F(Fixture, StopWithoutFilesAndEmptyCommit) {
    stop({}, true);
    // With no files at all, nothing is left to resolve.
    EXPECT_TRUE(flow.all_conflicts_resolved());
    EXPECT_FALSE(flow.continue_rebase());  // an empty commit is skipped, not continued
    flow.skip();
    // Skipping puts the flow back to Applying until the server reports the next state.
    EXPECT_EQ(flow.phase, Phase::Applying);
    EXPECT_EQ(client->sent_of<protocol::GitRebaseSkip>().size(), 1u);
}

// A refusal carries an error and no state. The flow must then return to the stop it left, with its
// files and resolutions, or the user would have to do the merge again.
TEST_F(Fixture, RefusedStepsGoBackToTheStopAndAbortCloses) {
    stop({"f"});
    load("f", "a\n", "o\n", "t\n");
    take("f", true);
    flow.resolve_file("f");
    // A continue or skip git refuses goes back to the stop with what was resolved.
    ASSERT_TRUE(flow.continue_rebase());
    auto failed = flow.on_answer(protocol::GitRebaseContinueResult{{}, "f: needs merge", std::nullopt});
    EXPECT_EQ(failed.errors, (std::vector<std::string>{"Rebase: f: needs merge"}));
    // The view has to be redrawn because the phase went from Applying back to Conflict.
    EXPECT_TRUE(failed.changed);
    EXPECT_EQ(flow.phase, Phase::Conflict);
    EXPECT_TRUE(flow.resolved_files.contains("f"));
    EXPECT_EQ(flow.manual_files, std::vector<std::string>{"f"});
    // A refused skip takes the same way back.
    flow.skip();
    flow.on_answer(protocol::GitRebaseSkipResult{{}, "could not skip", std::nullopt});
    EXPECT_EQ(flow.phase, Phase::Conflict);
    // Continuing works at once, because f still counts as resolved.
    EXPECT_TRUE(flow.continue_rebase());
    flow.abort();
    EXPECT_EQ(client->sent_of<protocol::GitRebaseAbort>().size(), 1u);
    // The answer to an abort closes the page even when it carries an error. The error is still
    // reported, so the user learns that the abort did not go through.
    const auto closed = flow.on_answer(protocol::GitRebaseAbortResult{{}, "locked"});
    EXPECT_TRUE(closed.close);
    EXPECT_EQ(closed.errors, (std::vector<std::string>{"Abort: locked"}));
    EXPECT_EQ(flow.phase, Phase::Done);
}

TEST_F(Fixture, NoSessionSendsNothing) {
    // No window, so no session to send on.
    model.state.windows.clear();
    flow.commits = {CommitItem{"h", "m", "a", "d", RebaseAction::Pick}};
    flow.start_apply();
    // The phase moves to Applying even though nothing could be sent.
    EXPECT_EQ(flow.phase, Phase::Applying);
    EXPECT_TRUE(client->sent.empty());
    // An AI run differs: without a session it does not start, so no run is left waiting for an
    // answer that cannot come.
    flow.send_ai_resolve(AiRunScope::All, {});
    EXPECT_FALSE(flow.ai_running);
}

// ---- the user's acts, posted to the model ----

struct Acts : Fixture {
    // Posts the act as a message to the model, the way a view does, so these tests also cover
    // finding the window's flow and the checks made before the flow is called.
    void act(RebaseAct what, quarn::ui::WindowId window = quarn::ui::WindowId{1}) {
        model.state.handle_ui_message(
            quarn::app::app_state::ui_message::RebaseIntent{window, std::move(what)});
    }
};

TEST_F(Acts, StartContinueSkipAndOneAbortGoOutOnTheWindowsSession) {
    flow.commits = {CommitItem{"h", "m", "a", "d", RebaseAction::Pick}};
    act(Start{});
    EXPECT_EQ(flow.phase, Phase::Applying);
    ASSERT_EQ(client->sent_of<protocol::GitRebaseApply>().size(), 1u);
    // The request carries the session the window shows.
    EXPECT_EQ(client->sent_of<protocol::GitRebaseApply>()[0].session_id, model.id);
    stop({"f"});
    act(Continue{});  // not before the file is resolved
    EXPECT_TRUE(client->sent_of<protocol::GitRebaseContinue>().empty());
    // Skipping does not need the files resolved, unlike Continue just above.
    act(Skip{});
    EXPECT_EQ(client->sent_of<protocol::GitRebaseSkip>().size(), 1u);
    // Closing twice, as a view that closes on the answer may, aborts once.
    act(Abort{});
    act(Abort{});
    EXPECT_EQ(client->sent_of<protocol::GitRebaseAbort>().size(), 1u);
    // The abort set Done itself; no answer has been handed in. That is how the second Abort can be
    // told from the first.
    EXPECT_EQ(flow.phase, Phase::Done);
    // A window without a flow has nothing to act on.
    act(Abort{}, quarn::ui::WindowId{7});
    EXPECT_EQ(client->sent_of<protocol::GitRebaseAbort>().size(), 1u);
}

TEST_F(Acts, HunksAreResolvedEditedAndPutBack) {
    stop({"f"});
    load("f", "a\nb\nc\n", "A\nb\nC\n", "X\nb\nZ\n");
    const std::vector<std::size_t> h = flow.session("f").conflict_indexes();
    ASSERT_EQ(h.size(), 2u);
    // This reference is used across several acts, so they have to work on the same merge in place.
    MergeSession& s = flow.session("f");
    s.whole_file = Resolution{{"raw"}, {}, {}, ResolutionSource::Raw};
    act(ResolveHunk{"f", h[0], Resolution{{"X"}, {}, {}, ResolutionSource::Theirs}});
    EXPECT_FALSE(s.whole_file);  // a hunk's resolution replaces the whole file's
    // Edited text is stored as a Manual resolution, with no side chosen first.
    act(EditHunk{"f", h[1], {"mine", "too"}});
    EXPECT_EQ(s.resolutions.at(h[1]), (Resolution{{"mine", "too"}, {}, {}, ResolutionSource::Manual}));
    // The common line b sits between the two resolutions, and a hunk may give more lines than
    // either side had.
    EXPECT_EQ(s.final_lines(), (Lines{"X", "b", "mine", "too"}));
    // No resolution in the act means the hunk is put back to unresolved. Its entry is removed, not
    // emptied, since an empty one would mean a hunk resolved to no lines.
    act(ResolveHunk{"f", h[0], std::nullopt});
    EXPECT_FALSE(s.resolutions.contains(h[0]));
    EXPECT_FALSE(s.all_resolved());
}

TEST_F(Acts, SaveWritesTheFileBackAndMovesToTheNextOne) {
    stop({"f", "g", "yarn.lock"});
    load("f", "a\n", "o\n", "t\n");
    load("g", "a\n", "o\n", "t\n");
    load("yarn.lock", "v1\n", "v2\n", "v3\n");
    act(SelectFile{"f"});
    act(SaveFile{"f", std::nullopt});  // its hunk is not resolved yet: nothing is written
    EXPECT_EQ(last_written("f"), "<none>");
    // A save that is held back leaves the selection where it was.
    EXPECT_EQ(flow.selected_file, "f");
    act(ResolveHunk{"f", flow.session("f").conflict_indexes().at(0),
                    Resolution{{"t"}, {}, {}, ResolutionSource::Theirs}});
    act(SaveFile{"f", std::nullopt});
    EXPECT_EQ(last_written("f"), "t\n");
    // After the save, the next file that still needs manual work is selected.
    EXPECT_EQ(flow.selected_file, "g");
    // The raw text replaces every hunk's resolution.
    act(SaveFile{"g", Lines{"raw", "text"}});
    EXPECT_EQ(last_written("g"), "raw\ntext\n");
    // No manual file is left, so nothing is selected. The lock file is still open, but
    // auto-resolvable files are not walked through by hand.
    EXPECT_FALSE(flow.selected_file);
    // False takes ours, so v2 is written. With that, the last file of the stop is resolved.
    act(ResolveAuto{false});
    EXPECT_EQ(last_written("yarn.lock"), "v2\n");
    EXPECT_TRUE(flow.all_conflicts_resolved());
}

// The button for a running hunk doubles as its stop button, so the same act must start a run the
// first time and cancel it the second.
TEST_F(Acts, AnAiPressOnARunningHunkStopsItAndAnotherModeEndsTheRun) {
    stop({"f"});
    load("f", "a\n", "o\n", "t\n");
    const std::size_t h = flow.session("f").conflict_indexes().at(0);
    act(AiResolve{"f", AiRunScope::Single, h, {}});
    ASSERT_EQ(client->sent_of<protocol::GitRebaseAiResolve>().size(), 1u);
    // The merge remembers which hunk is being worked on, and a second press is compared with it.
    EXPECT_EQ(flow.session("f").ai_single_hunk, h);
    act(AiResolve{"f", AiRunScope::Single, h, {}});
    EXPECT_EQ(client->sent_of<protocol::GitRebaseAiResolveCancel>().size(), 1u);
    // Still one request: the second press cancelled and started nothing.
    EXPECT_EQ(client->sent_of<protocol::GitRebaseAiResolve>().size(), 1u);
    EXPECT_FALSE(flow.ai_running);
    // The file's run carries the guidance; pressing again while it runs stops it.
    act(AiResolve{"f", AiRunScope::File, 0, "keep both"});
    ASSERT_EQ(client->sent_of<protocol::GitRebaseAiResolve>().size(), 2u);
    EXPECT_EQ(client->sent_of<protocol::GitRebaseAiResolve>()[1].instruction, "keep both");
    // A run over the file marks the file as busy, where the single run marked one hunk.
    EXPECT_TRUE(flow.session("f").ai_file_busy);
    act(AiResolve{"f", AiRunScope::File, 0, "other"});
    EXPECT_EQ(client->sent_of<protocol::GitRebaseAiResolveCancel>().size(), 2u);
    // The run over every file, and its cancel.
    act(AiResolve{{}, AiRunScope::All, 0, {}});
    EXPECT_TRUE(flow.ai_all.running);
    // The scope tells a run over all files from one over a file or a hunk, and it is cleared again
    // with the change of mode below.
    EXPECT_EQ(flow.ai_scope, AiRunScope::All);
    act(CancelAiResolve{});
    EXPECT_FALSE(flow.ai_all.running);
    EXPECT_EQ(client->sent_of<protocol::GitRebaseAiResolveCancel>().size(),
              4u);  // the file run, then this one
    act(SetMergeMode{MergeMode::Split});
    EXPECT_EQ(flow.mode, MergeMode::Split);
    EXPECT_FALSE(flow.ai_running);
    EXPECT_FALSE(flow.ai_scope);
}

// ---- AI runs ----

protocol::GitRebaseAiResolveResult ai_event(std::uint32_t run, std::string path, std::uint32_t idx,
                                            std::string status, std::optional<Lines> lines = {},
                                            std::optional<float> confidence = {}) {
    // Builds the answer for one hunk of a run. The error text is set for the status "error" alone,
    // and the final false says that the run goes on.
    quarn::core::GitRebaseAiHunkEvent hunk;
    hunk.path = std::move(path);
    hunk.idx = idx;
    hunk.status = std::move(status);
    hunk.lines = std::move(lines);
    hunk.confidence = confidence;
    if (hunk.status == "error") hunk.error = "model refused";
    return {{}, run, hunk, std::nullopt, false};
}

// Ends a run: it carries no hunk, just the run's number and the final true.
protocol::GitRebaseAiResolveResult ai_done(std::uint32_t run) {
    return {{}, run, std::nullopt, std::nullopt, true};
}

// Starting a run replaces the one before, whose answers may still be on their way. The run number
// is how they are told apart.
TEST_F(Fixture, AiRunsApplyOnlyTheLatestRun) {
    stop({"f"});
    load("f", "a\nb\nc\n", "A\nb\nC\n", "X\nb\nZ\n");
    const auto hunks = flow.unresolved_hunks_of("f");
    // The target is an optional and is dereferenced unchecked, so this needs a loaded file with
    // open hunks.
    flow.send_ai_resolve(AiRunScope::Single, {*flow.ai_target_for("f", {hunks[0]})});
    // Copied now, because the next send gives the flow a new number.
    const std::uint32_t old_run = flow.ai_run_id;
    flow.send_ai_resolve(AiRunScope::File, {*flow.ai_target_for("f", hunks)});
    ASSERT_EQ(client->sent_of<protocol::GitRebaseAiResolve>().size(), 2u);
    EXPECT_EQ(client->sent_of<protocol::GitRebaseAiResolve>()[1].ours_label, "main (target)");

    flow.on_answer(ai_event(old_run, "f", hunks[0], "done", Lines{"stale"}));
    // The stale answer named a hunk that does exist, so the run number alone kept it out.
    EXPECT_TRUE(flow.session("f").resolutions.empty());

    // A manual resolution is replaced by the AI's; resolving the last hunk writes the file back.
    flow.session("f").resolutions[hunks[0]] = Resolution{{"manual"}, {}, {}, ResolutionSource::Manual};
    flow.on_answer(ai_event(flow.ai_run_id, "f", hunks[0], "done", Lines{"ai-1"}));
    EXPECT_EQ(flow.session("f").resolutions[hunks[0]].source, ResolutionSource::Ai);
    // An answer without a confidence counts as 0.5.
    EXPECT_EQ(flow.session("f").resolutions[hunks[0]].confidence, 0.5f);
    // One of two hunks is still open, so nothing is written yet.
    EXPECT_EQ(last_written("f"), "<none>");
    flow.on_answer(ai_event(flow.ai_run_id, "f", hunks[1], "done", Lines{"ai-2"}, 0.9f));
    EXPECT_EQ(last_written("f"), "ai-1\nb\nai-2\n");
    // No other file waits, so the selection ends empty after the automatic write, as it does after
    // a save.
    EXPECT_EQ(flow.selected_file, std::nullopt);
    const auto end = flow.on_answer(ai_done(flow.ai_run_id));
    EXPECT_TRUE(end.errors.empty());
    EXPECT_FALSE(flow.ai_running);

    // One undo brings the user's own version back, and the written file waits for a new Save.
    ASSERT_TRUE(flow.resolved_files.contains("f"));
    EXPECT_TRUE(flow.undo_ai_replacement("f"));
    EXPECT_EQ(flow.session("f").resolutions[hunks[0]],
              (Resolution{{"manual"}, {}, {}, ResolutionSource::Manual}));
    EXPECT_FALSE(flow.resolved_files.contains("f"));
    EXPECT_FALSE(flow.undo_ai_replacement("f"));  // the second hunk's answer replaced nothing
}

// Undo may take back the AI's answer only while the hunk still holds it. Otherwise it would
// overwrite the later choice of the user with an older one.
TEST_F(Fixture, UndoLeavesAHunkTheUserChangedAfterTheAnswer) {
    stop({"f"});
    load("f", "a\nb\nc\n", "A\nb\nC\n", "X\nb\nZ\n");
    const auto k = flow.unresolved_hunks_of("f").at(0);
    flow.send_ai_resolve(AiRunScope::Single, {*flow.ai_target_for("f", {k})});
    // Set during the run, so that the answer replaces something and leaves an undo to be refused.
    flow.session("f").resolutions[k] = Resolution{{"manual"}, {}, {}, ResolutionSource::Manual};
    flow.on_answer(ai_event(flow.ai_run_id, "f", k, "done", Lines{"ai"}));
    flow.session("f").resolutions[k] = Resolution{{"A"}, {}, {}, ResolutionSource::Ours};
    EXPECT_FALSE(flow.undo_ai_replacement("f"));
    EXPECT_EQ(flow.session("f").resolutions[k].source, ResolutionSource::Ours);
    // A path without a merge has nothing to undo and is no error.
    EXPECT_FALSE(flow.undo_ai_replacement("nothing"));
}

// In a run for one hunk the error comes with the hunk's own event, so the user need not wait for
// the end of the run. The end then reports nothing more.
TEST_F(Fixture, AiSingleHunkErrorIsReportedAtOnce) {
    stop({"f"});
    load("f", "a\n", "o\n", "t\n");
    flow.send_ai_resolve(AiRunScope::Single, {*flow.ai_target_for("f", flow.unresolved_hunks_of("f"))});
    // The file is one single conflict, so its hunk is chunk 0.
    const auto out = flow.on_answer(ai_event(flow.ai_run_id, "f", 0, "error"));
    EXPECT_EQ(out.errors, (std::vector<std::string>{"AI resolve: f hunk 0: model refused"}));
    EXPECT_TRUE(flow.on_answer(ai_done(flow.ai_run_id)).errors.empty());
}

// In a run over all files, failures are counted and reported once at the end, so many failed hunks
// do not give as many messages. Each file here has one hunk, at index 0.
TEST_F(Fixture, ResolveAllSummarisesFilesAndCountsFailures) {
    stop({"a", "b", "c"});
    for (const char* p : {"a", "b", "c"})
        load(p, "x\n", "o\n", "t\n");
    flow.resolve_all_with_ai();
    ASSERT_TRUE(flow.ai_running);
    EXPECT_EQ(flow.ai_all.total_files, 3u);
    const std::uint32_t run = flow.ai_run_id;
    // "running" resolves nothing; it just moves the progress display to this file.
    flow.on_answer(ai_event(run, "a", 0, "running"));
    EXPECT_EQ(flow.ai_all.current_file, "a");
    flow.on_answer(ai_event(run, "a", 0, "done", Lines{"A"}, 0.8f));
    // The failed hunk does not stop the run, and c is still handled after it.
    flow.on_answer(ai_event(run, "b", 0, "error"));
    flow.on_answer(ai_event(run, "c", 0, "done", Lines{"C"}, 0.665f));
    const auto end = flow.on_answer(ai_done(run));
    EXPECT_EQ(
        end.errors,
        (std::vector<std::string>{"AI resolve: 1 hunk could not be resolved — left for manual review"}));
    // b is missing here, as its hunk failed.
    EXPECT_EQ(flow.ai_all.done_files, (std::vector<std::string>{"a", "c"}));
    ASSERT_TRUE(flow.ai_all.summaries);
    // Files with an AI resolution get a summary, b does not.
    ASSERT_EQ(flow.ai_all.summaries->size(), 2u);
    EXPECT_EQ((*flow.ai_all.summaries)[0].note, "merged 1");
    // The average is rounded to two decimals: 0.665 becomes 0.67.
    EXPECT_FLOAT_EQ((*flow.ai_all.summaries)[1].avg_confidence, 0.67f);
    // Files whose last hunk was resolved are written without a Save, while b stays open for the
    // user.
    EXPECT_EQ(flow.resolved_files, (std::set<std::string>{"a", "c"}));
    EXPECT_FALSE(flow.ai_all.running);

    // A new stop cancels nothing (no run) and clears the summary.
    stop({"d"});
    EXPECT_FALSE(flow.ai_all.summaries);
}

// The run works on files of the old stop, so its answers are of no use once the rebase has moved
// on. Contrast the test above, where the run had ended and there was nothing to cancel.
TEST_F(Fixture, NewStopCancelsARunningAiRun) {
    stop({"f"});
    load("f", "a\n", "o\n", "t\n");
    flow.resolve_all_with_ai();
    stop({"g"});
    EXPECT_EQ(client->sent_of<protocol::GitRebaseAiResolveCancel>().size(), 1u);
    EXPECT_FALSE(flow.ai_running);
}

// ---- the views' edits, posted to the model ----

TEST_F(Acts, TheTodoIsReorderedAndItsActionsChosenBeforeStart) {
    flow.commits = {CommitItem{"a", "", "", "", RebaseAction::Pick},
                    CommitItem{"b", "", "", "", RebaseAction::Pick},
                    CommitItem{"c", "", "", "", RebaseAction::Pick}};
    // The hashes in list order, so that a whole arrangement can be compared as one short string.
    const auto order = [&] {
        std::string out;
        for (const CommitItem& c : flow.commits)
            out += c.hash;
        return out;
    };
    struct Case {
        MoveCommit move;
        const char* order;
    };
    // The moves build on each other. From abc, moving 0 to 2 gives bca. The target 99 is clamped
    // to the end, so b moves last: cab. Moving 2 to 0 brings b back to the front. A move onto
    // itself changes nothing, and neither does one from index 3, which does not exist.
    for (const Case& c : {Case{{0, 2}, "bca"}, Case{{0, 99}, "cab"}, Case{{2, 0}, "bca"}, Case{{1, 1}, "bca"},
                          Case{{3, 0}, "bca"}}) {
        act(c.move);
        EXPECT_EQ(order(), c.order) << c.move.from << " to " << c.move.to;
    }
    // The index refers to the current order bca, so this drops c.
    act(SetCommitAction{1, RebaseAction::Drop});
    act(SetCommitAction{3, RebaseAction::Squash});  // no such commit
    act(Start{});
    const auto applied = client->sent_of<protocol::GitRebaseApply>();
    ASSERT_EQ(applied.size(), 1u);
    ASSERT_EQ(applied[0].commits.size(), 3u);
    EXPECT_EQ(applied[0].commits[0].hash, "b");
    EXPECT_EQ(applied[0].commits[1].action, "drop");
    // The action set for index 3 reached none of the commits.
    EXPECT_EQ(applied[0].commits[2].action, "pick");
    // Once applying, the todo stands.
    act(MoveCommit{0, 2});
    act(SetCommitAction{0, RebaseAction::Edit});
    // Both acts came after Start and changed neither the order nor an action. The list has to
    // match the one already sent.
    EXPECT_EQ(order(), "bca");
    EXPECT_EQ(flow.commits[0].action, RebaseAction::Pick);
}

TEST_F(Acts, TheResetLinkAndTheUndoOfAnAiAnswerComeBackToTheUsersResolution) {
    stop({"f"});
    load("f", "a\nb\nc\n", "A\nb\nC\n", "X\nb\nZ\n");
    const auto hunks = flow.unresolved_hunks_of("f");
    // Set directly, to give the reset something to clear.
    flow.session("f").whole_file = Resolution{{"raw"}, {}, {}, ResolutionSource::Raw};
    act(ResetFile{"f"});
    EXPECT_FALSE(flow.session("f").whole_file);
    act(ResetFile{"unknown"});
    // find_session() creates nothing, so this shows that the reset made no merge for an unknown
    // path.
    EXPECT_FALSE(flow.find_session("unknown"));

    act(AiResolve{"f", AiRunScope::Single, hunks[0], {}});
    // The user resolves the hunk while the AI still works on it. This is the version the undo must
    // bring back.
    act(ResolveHunk{"f", hunks[0], Resolution{{"manual"}, {}, {}, ResolutionSource::Manual}});
    // No answer has come, so there is nothing to undo yet.
    EXPECT_FALSE(flow.can_undo_ai_replacement("f"));
    flow.on_answer(ai_event(flow.ai_run_id, "f", hunks[0], "done", Lines{"ai"}));
    ASSERT_EQ(flow.session("f").resolutions.at(hunks[0]).source, ResolutionSource::Ai);
    EXPECT_TRUE(flow.can_undo_ai_replacement("f"));
    act(UndoAiAnswer{"f"});
    EXPECT_EQ(flow.session("f").resolutions.at(hunks[0]),
              (Resolution{{"manual"}, {}, {}, ResolutionSource::Manual}));
    // One undo uses up the replacement.
    EXPECT_FALSE(flow.can_undo_ai_replacement("f"));
}

TEST_F(Acts, TheSelectedFileHasItsMergeBeforeItsVersionsCome) {
    stop({"f", "g"});
    // A stop lists its files but makes no merges for them.
    EXPECT_FALSE(flow.find_session("g"));
    // Selecting the file makes its merge, still empty, so the view has something to show and hold
    // on to while the versions are loading.
    act(SelectFile{"g"});
    ASSERT_TRUE(flow.find_session("g"));
    // The serial identifies the merge. Had loading put a new one in its place, the number would
    // differ, and what the view keeps for the old one would no longer fit.
    const std::uint64_t serial = flow.find_session("g")->serial;
    load("g", "a\n", "o\n", "t\n");
    EXPECT_EQ(flow.find_session("g")->serial, serial);  // the same merge, now loaded
    EXPECT_FALSE(flow.find_session("g")->chunks.empty());
    // Read through a const flow, an unknown path is an empty merge and none is made.
    const RebaseFlow& read = flow;
    EXPECT_TRUE(read.session("h").chunks.empty());
    EXPECT_FALSE(flow.find_session("h"));
}

TEST(RebaseStart, TheOpenedRebaseIsTheWindowsNewFlowOnItsSession) {
    quarn::app::test::ShownSession model;
    const quarn::ui::WindowId window{1};
    // Sent as a message, since here the start itself is tested; the fixture calls
    // start_rebase_flow directly.
    model.state.handle_ui_message(
        quarn::app::app_state::ui_message::StartRebase{window, model.id, "feature", "main"});
    const RebaseFlow* flow = model.state.rebase_flow(window);
    ASSERT_TRUE(flow);
    EXPECT_EQ(flow->branch, "feature");
    EXPECT_EQ(flow->onto, "main");
    EXPECT_EQ(flow->phase, Phase::Edit);
    ASSERT_EQ(model.client->sent_of<protocol::GitRebaseStart>().size(), 1u);
    EXPECT_EQ(model.client->sent_of<protocol::GitRebaseStart>()[0].session_id, model.id);
    // Without a session the flow waits, and nothing is sent.
    model.state.handle_ui_message(
        quarn::app::app_state::ui_message::StartRebase{window, std::nullopt, "x", "y"});
    // Looked up again, because the new flow has taken the place of the one the pointer above
    // refers to.
    EXPECT_EQ(model.state.rebase_flow(window)->branch, "x");
    EXPECT_EQ(model.client->sent_of<protocol::GitRebaseStart>().size(), 1u);
}

// ---- the server's answers, applied by the model ----

struct Answers : Acts {
    const quarn::ui::WindowId window{1};
    // The window's rebase event among the model's events.
    static const quarn::app::app_state::model_event::GitRebaseUpdate* update_of(
        const quarn::app::app_state::UiEvents& events) {
        // Returns the first rebase update, or null if there is none. The pointer leads into the
        // events passed in, so it must not be used after they are replaced by those of the next
        // message.
        for (const auto& e : events)
            if (const auto* u =
                    quarn::app::app_state::get_if<quarn::app::app_state::model_event::GitRebaseUpdate>(e))
                return u;
        return nullptr;
    }
    static protocol::GitRebaseConflictContentResult versions(SessionId session, std::string path) {
        // All three versions differ in their single line, which makes exactly one conflict.
        return {session, std::move(path), "a\n", "o\n", "t\n", {}, {}, {}};
    }
};

// These answers enter through the model, which has to find the flow by the session named in the
// answer.
TEST_F(Answers, TheFlowOfTheAnswersSessionTakesItWhileItsPageIsOpen) {
    auto events = model.message(protocol::GitRebaseStartResult{
        model.id, std::nullopt, "feature", {quarn::core::GitRebaseTodoCommit{"h", "m", "a", "d", "pick"}}});
    const auto* u = update_of(events);
    ASSERT_TRUE(u);
    EXPECT_TRUE(u->applied);
    EXPECT_TRUE(u->changed);
    EXPECT_EQ(flow.commits.size(), 1u);
    // Another session's answer is not this flow's.
    events = model.message(protocol::GitRebaseAbortResult{SessionId::new_random(), std::nullopt});
    // The update goes out for a foreign answer too; applied tells that no flow took it.
    ASSERT_TRUE(update_of(events));
    EXPECT_FALSE(update_of(events)->applied);
    // Had the foreign abort been taken, the phase would now be Done.
    EXPECT_EQ(flow.phase, Phase::Edit);
    // The flow's error shows in its window, and the abort's answer closes the page.
    events = model.message(protocol::GitRebaseAbortResult{model.id, "index.lock exists"});
    ASSERT_TRUE(update_of(events));
    EXPECT_TRUE(update_of(events)->applied);
    EXPECT_TRUE(update_of(events)->close);
    const auto statuses = model.statuses();
    ASSERT_EQ(statuses.size(), 1u);
    EXPECT_EQ(statuses[0].text, "Abort: index.lock exists");
    // The status names the window, so the error appears where the rebase is open.
    EXPECT_EQ(statuses[0].window, window);
    // Once its page closed, the flow takes nothing more.
    act(Close{});
    // The flow still belongs to this session, so its closed page is what keeps the answer out, and
    // the error in it gives no status either.
    events = model.message(protocol::GitRebaseSkipResult{model.id, std::string("refused"), std::nullopt});
    EXPECT_FALSE(update_of(events)->applied);
    EXPECT_TRUE(model.statuses().empty());
}

// The same answer serves two cases: it fills a file of an open rebase, or, when none is open,
// shows a single conflicted file outside one.
TEST_F(Answers, AFilesVersionsGoToTheRebaseElseOpenAFlowOfTheirOwn) {
    stop({"f"});
    auto events = model.message(versions(model.id, "f"));
    ASSERT_TRUE(update_of(events));
    EXPECT_TRUE(update_of(events)->applied);
    EXPECT_TRUE(update_of(events)->file_versions);
    EXPECT_FALSE(update_of(events)->opened_file);
    // The rebase is still the window's flow and has not been replaced by one for the file.
    EXPECT_EQ(model.state.rebase_flow(window), &flow);
    ASSERT_TRUE(flow.find_session("f"));
    EXPECT_TRUE(flow.find_session("f")->three_way);

    // Without an open rebase, a conflicted file opens in a flow of its own, on the answer's session.
    act(Close{});
    events = model.message(versions(model.id, "g"));
    ASSERT_TRUE(update_of(events));
    EXPECT_EQ(update_of(events)->opened_file, "g");
    const RebaseFlow* file = model.state.rebase_flow(window);
    ASSERT_TRUE(file);
    EXPECT_TRUE(file->file_only);
    EXPECT_FALSE(file->closed);
    // The flow keeps the session of the answer, as it was not started from a page that could
    // supply one.
    EXPECT_EQ(file->on_session, model.id);
    EXPECT_EQ(file->phase, Phase::Conflict);
    EXPECT_EQ(file->selected_file, "g");
    EXPECT_EQ(file->unresolved_hunks_of("g").size(), 1u);
    // Another file's versions replace it; a refused read opens nothing.
    model.message(versions(model.id, "h"));
    // Asked for again, as the earlier pointer belongs to the flow that was replaced.
    EXPECT_EQ(model.state.rebase_flow(window)->selected_file, "h");
    auto refused = versions(model.id, "i");
    // The versions are still filled in, so it is the error alone that makes the answer refused.
    refused.error = "gone";
    events = model.message(refused);
    EXPECT_FALSE(update_of(events)->applied);
    // The file that was open stays open.
    EXPECT_EQ(model.state.rebase_flow(window)->selected_file, "h");
}

}  // namespace
