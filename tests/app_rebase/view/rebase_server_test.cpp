// The rebase view and its flow through a model connected to the real quarn-server, checked with git
// itself: an edited todo list replays in its new order, a conflict stop resolved through the flow
// completes with the file's bytes as resolved, a Continue git refuses shows git's message and keeps the
// stop, and Abort puts HEAD back.

// The model's test support says `ui::` inside quarn::app: read it before quarn::app::ui exists.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "app/support/harness.hpp"
#include "app/support/servers.hpp"
#include "app_widgets/panel/support.hpp"
#include "common/test_deadline.hpp"
#include "common/test_process.hpp"
#include "ui/text_measurer.hpp"

namespace quarn::app::ui::git::rebase {
namespace {

using app_state::AppState;
using ::quarn::app::ui::testing::kPanelWindow;

// git's trimmed standard output in `dir` (the arguments are the test's own).
std::string git(const std::filesystem::path& dir, const std::string& args) {
    // The exit status and the error output are dropped. A caller that must know whether git
    // succeeded adds "&& echo ok" to the arguments and compares the result with "ok".
    const std::string cmd = "git -C '" + dir.string() + "' " + args + " 2>/dev/null";
    std::string out;
    if (FILE* p = ::popen(cmd.c_str(), "r")) {
        char buf[4096];
        std::size_t n = 0;
        while ((n = std::fread(buf, 1, sizeof buf, p)) > 0)
            out.append(buf, n);
        ::pclose(p);
    }
    // Without its line break the output can be compared directly with a hash or a branch name, and
    // output of nothing but line breaks becomes empty.
    while (!out.empty() && (out.back() == '\n' || out.back() == ' '))
        out.pop_back();
    return out;
}

std::string read_bytes(const std::filesystem::path& path) {
    // Binary mode keeps CR LF endings and the byte order mark as they are on disk. A file that
    // cannot be opened reads as empty.
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The view stands alone here, without a panel: the harness turns the model, pump_until hands the
// view its answers, and the tests then ask git and the disk what really happened. A click starts
// work on the server, so a wait has to follow before its effect is checked.
class RebaseOnServer : public ::testing::Test {
protected:
    void SetUp() override {
        fw::set_text_measurer(std::make_shared<fw::FixedAdvanceTextMeasurer>());
        repo = home.path();
        // The commits need an identity and must not ask for a signing key. With autocrlf off, git
        // leaves line endings alone, which the byte comparisons need.
        for (const char* step :
             {"init -q -b main", "config user.name Tester", "config user.email tester@example.invalid",
              "config commit.gpgsign false", "config core.autocrlf false"})
            ASSERT_EQ(std::system(("git -C '" + repo.string() + "' " + step).c_str()), 0) << step;
        // The SHELL setting is a member of the fixture, so it is already in force when the server
        // starts.
        server = std::make_unique<::quarn::app::test::TestServer>(home.path());
        ASSERT_TRUE(server->ready());
        h.connect();
        // Both the client and an active session must be there before a flow can be started, and
        // the two may come up in different turns.
        ASSERT_TRUE(h.run_until([&](AppState& s) {
            if (const auto id = s.active_session_id_for_window(kPanelWindow)) session = *id;
            return s.client && s.active_session_id_for_window(kPanelWindow);
        }));
        view = std::make_unique<RebaseView>();
        // The flow is started for this same window id later on, and the view has to carry the id
        // to find it.
        view->propagate_window_id(kPanelWindow);
        view->register_children();
        view->arrange(Rect{0, 0, 900, 600});
        view->set_visible(true);
    }
    void TearDown() override {
        // The view goes first, while the text measurer it was laid out with is still installed.
        view.reset();
        fw::set_text_measurer(nullptr);
    }

    void commit_file(const std::string& name, const std::string& bytes, const std::string& subject) {
        ::quarn::app::test::write_file(repo / name, bytes);
        // The helper puts "git -C" before the first command only, so the commit after && has to
        // name the repository itself. Name and subject stand in single quotes and must not contain
        // one.
        ASSERT_EQ(git(repo, "add '" + name + "' && git -C '" + repo.string() + "' commit -q -m '" + subject +
                                "' && echo ok"),
                  "ok");
    }
    // Turns the model and hands the view the rebase answers, until `done` holds.
    bool pump_until(const std::function<bool()>& done) {
        return h.run_until([&](AppState&) {
            // The position outlives the call, so an event is handed over once however many waits a
            // test makes. Handing over comes before the condition is tested, which therefore sees
            // the latest state.
            for (; seen < h.events.size(); ++seen)
                if (const auto* u =
                        app_state::get_if<app_state::model_event::GitRebaseUpdate>(h.events[seen]))
                    view->show_answer(*u);
            return done();
        });
    }
    // The model's flow, which the view shows. The harness holds the model while a wait turns it, so the
    // tests reach the flow through the installed model to set it up in place between turns.
    RebaseFlow& flow() { return const_cast<RebaseFlow&>(*view->flow()); }
    // A status-bar text that starts with `label` and holds `text`.
    bool shows_status(const std::string& label, const std::string& text) const {
        // All the status texts so far are searched, so a message counts even when a later one has
        // followed it.
        const auto texts = h.status_texts();
        return std::any_of(texts.begin(), texts.end(), [&](const std::string& t) {
            return t.starts_with(label) && t.find(text) != std::string::npos;
        });
    }
    // The order matters: the model creates the flow, the view takes it up, and only then does the
    // request go out. The wait ends with the commits listed and nothing replayed yet.
    void start() {
        app_state::global::instance_mut()->start_rebase_flow(kPanelWindow, "feature", "main");
        view->start_flow();
        flow().send_start();
        ASSERT_TRUE(pump_until([&] { return !flow().commits.empty(); }))
            << ::testing::PrintToString(h.status_texts());
    }
    static void click(widgets::Button& b) {
        const Rect f = b.frame();
        // This goes straight to the button, a little inside its corner, and does not turn the
        // model; the caller waits for the result.
        b.on_mouse_down(::quarn::app::ui::testing::mouse_at(f.x + 2, f.y + 2, MouseButton::left()));
        b.on_mouse_up(::quarn::app::ui::testing::mouse_at(f.x + 2, f.y + 2, MouseButton::left()));
    }
    void paint() {
        // The recording is thrown away. The tests paint to bring the view up to date with the
        // flow, not to look at the output.
        auto ctx = DrawContext::begin_recording(1.0f);
        view->paint(*ctx);
    }
    // A press and release at the middle of `c`, through the whole view, then the turn that applies
    // what it posted, and a repaint.
    void click_view(const UIComponent& c) {
        const Rect f = c.frame();
        ASSERT_FALSE(f.is_empty());
        const auto at =
            ::quarn::app::ui::testing::mouse_at(f.x + f.w / 2, f.y + f.h / 2, MouseButton::left());
        view->on_mouse_down(at);
        view->on_mouse_up(at);
        // A turn with no waiting time applies what the click posted. Answers from the server may
        // still be on their way.
        h.turn(std::chrono::milliseconds(0));
        paint();
    }
    void select_file(std::size_t row) {
        // The flow may have changed since the last paint, so the list is brought up to date before
        // its frame is read.
        paint();
        const Rect list = view->conflict_view().active_list().frame();
        const auto at = ::quarn::app::ui::testing::mouse_at(
            list.x + 40, list.y + 20 + 28 * static_cast<std::int32_t>(row) + 14, MouseButton::left());
        view->on_mouse_down(at);
        view->on_mouse_up(at);
        h.turn(std::chrono::milliseconds(0));
        paint();
    }

    ::quarn::app::test::TempHome home;
    ::quarn::testing::ScopedEnv shell{"SHELL", "/bin/sh"};
    std::filesystem::path repo;
    // Members are destroyed in reverse order: the harness goes before the server it is connected
    // to, and the server before the temporary home it runs in.
    std::unique_ptr<::quarn::app::test::TestServer> server;
    ::quarn::app::test::Harness h;
    core::SessionId session;
    std::unique_ptr<RebaseView> view;
    // Index of the first event the view has not been given yet.
    std::size_t seen = 0;
};

TEST_F(RebaseOnServer, EditedTodoReplaysInItsNewOrder) {
    commit_file("a.txt", "one\n", "base");
    ASSERT_EQ(git(repo, "checkout -q -b feature && echo ok"), "ok");
    commit_file("f1.txt", "1\n", "f1");
    commit_file("f2.txt", "2\n", "f2");
    commit_file("f3.txt", "3\n", "f3");
    ASSERT_EQ(git(repo, "checkout -q main && echo ok"), "ok");
    // The target moves on after the branch was cut, so the rebase has to create new commits
    // instead of finding nothing to do.
    commit_file("m.txt", "m\n", "m");
    ASSERT_EQ(git(repo, "checkout -q feature && echo ok"), "ok");

    start();
    ASSERT_EQ(flow().commits.size(), 3u);
    // The list runs from the oldest commit to the newest.
    EXPECT_EQ(flow().commits[0].message, "f1");
    // The oldest goes last, the middle one is dropped.
    std::rotate(flow().commits.begin(), flow().commits.begin() + 1, flow().commits.end());
    // After the rotation the order is f2, f3, f1, so the entry dropped is f3.
    flow().commits[1].action = RebaseAction::Drop;
    // The flow was changed behind the view's back, so the view is told to catch up before its
    // button is pressed.
    view->relayout();
    click(view->primary_button());
    ASSERT_TRUE(pump_until([&] { return flow().phase == Phase::Done; }))
        << ::testing::PrintToString(h.status_texts());
    // The log lists the newest first: f2 was replayed and then f1 on top of it.
    EXPECT_EQ(git(repo, "log --format=%s main..HEAD"), "f1\nf2");
    // Exactly two commits lie above the target, so the dropped one left nothing behind.
    EXPECT_EQ(git(repo, "rev-parse HEAD~2"), git(repo, "rev-parse main"));
}

class ConflictOnServer : public RebaseOnServer {
protected:
    // a.txt with CR LF endings and no final line break, changed on both sides.
    void SetUp() override {
        RebaseOnServer::SetUp();
        // The line endings and the missing final break are the point of this file: a write that
        // normalized either would show in the byte comparisons.
        commit_file("a.txt", "one\r\ntwo\r\nthree", "base");
        ASSERT_EQ(git(repo, "checkout -q -b feature && echo ok"), "ok");
        commit_file("a.txt", "one\r\nTWO (feature)\r\nthree", "feature edit");
        ASSERT_EQ(git(repo, "checkout -q main && echo ok"), "ok");
        commit_file("a.txt", "one\r\ntwo (main)\r\nthree", "main edit");
        ASSERT_EQ(git(repo, "checkout -q feature && echo ok"), "ok");
        // Taken before the rebase moves HEAD, so that the abort test has something to compare
        // with.
        feature_tip = git(repo, "rev-parse HEAD");
        start();
        click(view->primary_button());
        ASSERT_TRUE(pump_until([&] {
            // The stop and the file's contents come in separate answers. Waiting for the phase
            // alone could leave a test without a session to resolve.
            const MergeSession* s = flow().find_session("a.txt");
            return flow().phase == Phase::Conflict && s && s->three_way;
        })) << ::testing::PrintToString(h.status_texts());
    }
    std::string feature_tip;
};

TEST_F(ConflictOnServer, ResolvedStopCompletesWithTheChosenBytes) {
    EXPECT_EQ(flow().manual_files, std::vector<std::string>{"a.txt"});
    view->relayout();
    // Continue stays closed as long as a file of the stop is unresolved.
    EXPECT_FALSE(view->primary_button().enabled());
    MergeSession& s = flow().session("a.txt");
    const auto hunks = s.conflict_indexes();
    ASSERT_EQ(hunks.size(), 1u);
    // Ours is the target side (main).
    const auto& c = std::get<diff3::Conflict>(s.chunks[hunks[0]]);
    // The lines are held without their CR, so resolutions are given without it as well; the write
    // adds the file's own endings again.
    EXPECT_EQ(c.ours, diff3::Lines{"two (main)"});
    s.resolutions[hunks[0]] = Resolution{{"two (both)"}, {}, {}, ResolutionSource::Manual};
    // Sends the write and marks the file as resolved without waiting for the server, so the button
    // is ready before the bytes are on disk.
    flow().resolve_file("a.txt");
    view->relayout();
    ASSERT_TRUE(view->primary_button().enabled());
    // The write-back is on disk before Continue goes.
    ASSERT_TRUE(pump_until([&] { return read_bytes(repo / "a.txt") == "one\r\ntwo (both)\r\nthree"; }))
        << ::testing::PrintToString(h.status_texts());
    click(view->primary_button());
    ASSERT_TRUE(pump_until([&] { return flow().phase == Phase::Done; }))
        << ::testing::PrintToString(h.status_texts());
    EXPECT_EQ(read_bytes(repo / "a.txt"), "one\r\ntwo (both)\r\nthree");
    // The resolved commit keeps its subject, and it is the only one above main.
    EXPECT_EQ(git(repo, "log --format=%s main..HEAD"), "feature edit");
}

TEST_F(ConflictOnServer, ContinueGitRefusesShowsItsMessageAndKeepsTheStop) {
    MergeSession& s = flow().session("a.txt");
    s.resolutions[s.conflict_indexes().at(0)] = Resolution{{"two (both)"}, {}, {}, ResolutionSource::Manual};
    flow().resolve_file("a.txt");
    // The write-back is whole once the file is staged as well as written: a checkout before the stage
    // would be staged over.
    ASSERT_TRUE(pump_until([&] {
        // The filter U lists unmerged paths, so an empty list means that the index has taken the
        // resolved file.
        return read_bytes(repo / "a.txt") == "one\r\ntwo (both)\r\nthree" &&
               git(repo, "diff --name-only --diff-filter=U").empty();
    })) << ::testing::PrintToString(h.status_texts());
    // Meanwhile a terminal puts the conflict back.
    ASSERT_EQ(git(repo, "checkout -m -- a.txt && echo ok"), "ok");
    // The flow knows nothing of the checkout and still counts the file as resolved, so Continue
    // can be pressed and it is git that refuses.
    const std::string head = git(repo, "rev-parse HEAD");
    view->relayout();
    click(view->primary_button());
    ASSERT_TRUE(pump_until([&] { return shows_status("Rebase: ", "a.txt: needs merge"); }))
        << ::testing::PrintToString(h.status_texts());
    EXPECT_EQ(flow().phase, Phase::Conflict);
    // A refused Continue does not take back the resolution. Compare a refused write, which does.
    EXPECT_TRUE(flow().resolved_files.contains("a.txt"));
    EXPECT_EQ(git(repo, "rev-parse HEAD"), head);
    EXPECT_EQ(git(repo, "diff --name-only --diff-filter=U"), "a.txt");
    // Written again, Continue finishes.
    flow().resolve_file("a.txt");
    // Only an index without unmerged paths lets Continue through, so the wait is for the staging
    // and not just for the file.
    ASSERT_TRUE(pump_until([&] { return git(repo, "diff --name-only --diff-filter=U").empty(); }));
    view->relayout();
    click(view->primary_button());
    ASSERT_TRUE(pump_until([&] { return flow().phase == Phase::Done; }))
        << ::testing::PrintToString(h.status_texts());
    EXPECT_EQ(read_bytes(repo / "a.txt"), "one\r\ntwo (both)\r\nthree");
}

TEST_F(ConflictOnServer, AbortAtAStopPutsHeadBack) {
    click(view->abort_button());
    // During a stop HEAD is detached and symbolic-ref prints nothing. Asking for the branch as
    // well as the commit shows that HEAD is attached to it again.
    ASSERT_TRUE(h.run_until([&](AppState&) {
        return git(repo, "rev-parse HEAD") == feature_tip &&
               git(repo, "symbolic-ref --short HEAD") == "feature";
    })) << ::testing::PrintToString(h.status_texts());
    EXPECT_EQ(read_bytes(repo / "a.txt"), "one\r\nTWO (feature)\r\nthree");
}

// Two files stop the rebase: a.txt with two conflicts, one taken as the target's in merge mode and one
// as the incoming commit's in split mode, and b.txt rewritten in raw mode; Continue finishes the rebase
// with exactly those contents.
TEST_F(RebaseOnServer, ConflictsResolvedInTheEditorCompleteTheRebase) {
    const std::string base = "1\n2\n3\n4\n5\n6\n7\n8\n9\n10\n";
    commit_file("a.txt", base, "base");
    commit_file("b.txt", "b\n", "base b");
    ASSERT_EQ(git(repo, "checkout -q -b feature && echo ok"), "ok");
    ::quarn::app::test::write_file(repo / "a.txt", "1\n2 feat\n3\n4\n5\n6\n7\n8\n9 feat\n10\n");
    ::quarn::app::test::write_file(repo / "b.txt", "b feat\n");
    // Both files change in a single commit, so a single stop holds both conflicts and one Continue
    // is enough.
    ASSERT_EQ(git(repo, "commit -qam 'feature a and b' && echo ok"), "ok");
    ASSERT_EQ(git(repo, "checkout -q main && echo ok"), "ok");
    commit_file("a.txt", "1\n2 main\n3\n4\n5\n6\n7\n8\n9 main\n10\n", "main a");
    ::quarn::app::test::write_file(repo / "b.txt", "b main\n");
    ASSERT_EQ(git(repo, "commit -qam 'main b' && echo ok"), "ok");
    ASSERT_EQ(git(repo, "checkout -q feature && echo ok"), "ok");
    start();
    view->relayout();
    click(view->primary_button());
    ASSERT_TRUE(pump_until([&] {
        return flow().phase == Phase::Conflict && flow().find_session("a.txt") &&
               flow().find_session("a.txt")->three_way && !flow().manual_files.empty();
    })) << ::testing::PrintToString(h.status_texts());
    // The contents arrive file by file, and the first wait only made sure of a.txt. Without the
    // second, b.txt might have no text yet when Save moves on to it.
    ASSERT_TRUE(pump_until([&] {
        for (const std::string& f : flow().manual_files)
            if (!flow().find_session(f) || !flow().find_session(f)->three_way) return false;
        return true;
    }));
    const auto& files = flow().manual_files;
    // The order of the files is the server's, so the row is looked up. A missing file gives the
    // list's size, which the assertion below catches before a wrong row is pressed.
    const auto row_of = [&](const std::string& f) {
        return static_cast<std::size_t>(std::find(files.begin(), files.end(), f) - files.begin());
    };
    ASSERT_LT(row_of("a.txt"), files.size()) << ::testing::PrintToString(files);

    select_file(row_of("a.txt"));
    ASSERT_EQ(flow().selected_file, "a.txt");
    MergeEditor& editor = view->conflict_view().editor();
    const auto hunks = flow().session("a.txt").conflict_indexes();
    ASSERT_EQ(hunks.size(), 2u);
    // Each button is looked up just before its click and not used afterwards, since the card
    // changes with the resolution.
    CompactButton* ours = editor.merge_view().button_for(hunks[0], CardAction::TakeOurs);
    ASSERT_NE(ours, nullptr);
    click_view(*ours);
    // The choice made in merge mode lives in the session, so it survives the change of mode and
    // Save sends both hunks together.
    click_view(editor.toolbar().toggle().button(MergeMode::Split));
    CompactButton* theirs = editor.split_view().button_for(hunks[1], ResolutionAction::TakeTheirs);
    ASSERT_NE(theirs, nullptr);
    click_view(*theirs);
    click_view(editor.toolbar().save_button());
    ASSERT_TRUE(flow().resolved_files.contains("a.txt"));

    // Save moved on to the next file.
    ASSERT_EQ(flow().selected_file, "b.txt");
    click_view(editor.toolbar().toggle().button(MergeMode::Raw));
    // No hunk of b.txt has been resolved, so its raw text still carries markers, and Save would
    // refuse it until it is replaced.
    EXPECT_NE(editor.raw_view().editor().text().find("<<<<<<<"), std::string::npos);
    editor.raw_view().editor().set_value("b (raw)");
    click_view(editor.toolbar().save_button());
    ASSERT_TRUE(flow().resolved_files.contains("b.txt"));
    view->relayout();
    ASSERT_TRUE(view->primary_button().enabled());
    // The file is marked as resolved at once, but Continue should meet the new bytes, so the test
    // waits for the disk. The final line break is added by the write.
    ASSERT_TRUE(pump_until([&] { return read_bytes(repo / "b.txt") == "b (raw)\n"; }))
        << ::testing::PrintToString(h.status_texts());
    click(view->primary_button());
    ASSERT_TRUE(pump_until([&] { return flow().phase == Phase::Done; }))
        << ::testing::PrintToString(h.status_texts());
    EXPECT_EQ(read_bytes(repo / "a.txt"), "1\n2 main\n3\n4\n5\n6\n7\n8\n9 feat\n10\n");
    EXPECT_EQ(read_bytes(repo / "b.txt"), "b (raw)\n");
    // One commit lies above the target: the stop and the two resolutions did not split it.
    EXPECT_EQ(git(repo, "rev-parse HEAD~1"), git(repo, "rev-parse main"));
    EXPECT_EQ(git(repo, "log -1 --format=%s"), "feature a and b");
    // The repository is also the home folder given to the server, so untracked files say nothing
    // about the rebase and are left out.
    EXPECT_EQ(git(repo, "status --porcelain --untracked-files=no"), "");
}

// `text` (ASCII) as UTF-16LE after a byte order mark.
std::string utf16le(const std::string& text) {
    std::string out = "\xFF\xFE";
    // Each character becomes its own byte followed by a zero byte: "ab" gives FF FE 61 00 62 00.
    for (const char ch : text)
        out += {ch, '\0'};
    return out;
}

// A stop on one file changed on both sides: `base`, then the feature's and main's versions.
class StopOnServer : public RebaseOnServer {
protected:
    // The feature's version comes before main's in the arguments, while on screen main is ours and
    // the feature is theirs. It returns with the file selected, so the caller can use the editor
    // directly.
    void stop_on(const std::string& name, const std::string& base, const std::string& feature,
                 const std::string& main) {
        commit_file(name, base, "base");
        ASSERT_EQ(git(repo, "checkout -q -b feature && echo ok"), "ok");
        commit_file(name, feature, "feature edit");
        ASSERT_EQ(git(repo, "checkout -q main && echo ok"), "ok");
        commit_file(name, main, "main edit");
        ASSERT_EQ(git(repo, "checkout -q feature && echo ok"), "ok");
        start();
        click(view->primary_button());
        ASSERT_TRUE(pump_until([&] {
            const MergeSession* s = flow().find_session(name);
            return flow().phase == Phase::Conflict && s && s->three_way;
        })) << ::testing::PrintToString(h.status_texts());
        select_file(0);
        ASSERT_EQ(flow().selected_file, name);
    }
    // The only hunk taken from `side` in merge mode, then Save.
    void take_and_save(CardAction side) {
        MergeEditor& editor = view->conflict_view().editor();
        // A file must be selected already, as stop_on leaves it; value() throws otherwise.
        const auto hunks = flow().session(flow().selected_file.value()).conflict_indexes();
        ASSERT_EQ(hunks.size(), 1u);
        CompactButton* button = editor.merge_view().button_for(hunks[0], side);
        ASSERT_NE(button, nullptr);
        click_view(*button);
        click_view(editor.toolbar().save_button());
    }
};

TEST_F(StopOnServer, Utf16FileIsMergedAsTextAndWrittenBackWithItsBom) {
    stop_on("u.txt", utf16le("one\ntwo\nthree\n"), utf16le("one\ntwo feat\nthree\n"),
            utf16le("one\ntwo main\nthree\n"));
    // Git takes text with zero bytes for binary and does not merge it by line, so these chunks
    // show that the file was decoded before the merge.
    const auto& c = std::get<diff3::Conflict>(
        flow().session("u.txt").chunks[flow().session("u.txt").conflict_indexes().at(0)]);
    EXPECT_EQ(c.ours, diff3::Lines{"two main"});
    EXPECT_EQ(c.theirs, diff3::Lines{"two feat"});
    take_and_save(CardAction::TakeTheirs);
    ASSERT_TRUE(pump_until([&] { return read_bytes(repo / "u.txt") == utf16le("one\ntwo feat\nthree\n"); }))
        << ::testing::PrintToString(h.status_texts());
    view->relayout();
    click(view->primary_button());
    ASSERT_TRUE(pump_until([&] { return flow().phase == Phase::Done; }))
        << ::testing::PrintToString(h.status_texts());
    EXPECT_EQ(read_bytes(repo / "u.txt"), utf16le("one\ntwo feat\nthree\n"));
}

// The file and its folder closed to writing: immutable for root, whom modes do not stop.
void lock_writes(const std::filesystem::path& file, bool lock) {
    // The folder is closed along with the file, since a writable folder would still allow a new
    // file to be renamed over the locked one.
    const auto folder = file.parent_path();
    if (::geteuid() == 0) {
        quarn::test::run_process({"chattr", lock ? "+i" : "-i", file.string(), folder.string()});
    } else {
        std::filesystem::permissions(
            file, lock ? std::filesystem::perms::owner_read
                       : std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
        // Read and execute keep the folder open for listing and reading, so only writes fail.
        // Unlocking gives back full rights, which removing the temporary home needs.
        std::filesystem::permissions(
            folder, lock ? std::filesystem::perms::owner_read | std::filesystem::perms::owner_exec
                         : std::filesystem::perms::owner_all);
    }
}

TEST_F(StopOnServer, RefusedWriteBackShowsTheErrorAndLeavesTheFileUnresolved) {
    stop_on("sub/a.txt", "one\n", "one feat\n", "one main\n");
    const std::string before = read_bytes(repo / "sub/a.txt");
    lock_writes(repo / "sub/a.txt", true);
    take_and_save(CardAction::TakeOurs);
    // The outcome is stored and asserted only after the unlock: a fatal assertion here would leave
    // the test with the folder still closed.
    const bool refused = pump_until([&] {
        return flow().write_error("sub/a.txt") != nullptr &&
               shows_status("Resolve: ", "failed to write `sub/a.txt`");
    });
    lock_writes(repo / "sub/a.txt", false);
    ASSERT_TRUE(refused) << ::testing::PrintToString(h.status_texts());
    // Save had marked the file as resolved; the refusal takes that back, which also closes
    // Continue again.
    EXPECT_FALSE(flow().resolved_files.contains("sub/a.txt"));
    view->relayout();
    EXPECT_FALSE(view->primary_button().enabled());
    EXPECT_EQ(read_bytes(repo / "sub/a.txt"), before);
    // Saved again once the folder may be written, it resolves.
    select_file(0);
    // No side is chosen again: the refusal left the hunk's resolution in the session, so Save
    // alone is enough.
    click_view(view->conflict_view().editor().toolbar().save_button());
    ASSERT_TRUE(pump_until([&] { return read_bytes(repo / "sub/a.txt") == "one main\n"; }))
        << ::testing::PrintToString(h.status_texts());
    // The second write clears the error of the first.
    EXPECT_EQ(flow().write_error("sub/a.txt"), nullptr);
}

TEST_F(RebaseOnServer, ApplyRefusedWhileARebaseRunsInATerminalChangesNothing) {
    commit_file("a.txt", "one\n", "base");
    ASSERT_EQ(git(repo, "checkout -q -b feature && echo ok"), "ok");
    commit_file("a.txt", "one feat\n", "feature edit");
    ASSERT_EQ(git(repo, "checkout -q main && echo ok"), "ok");
    commit_file("a.txt", "one main\n", "main edit");
    ASSERT_EQ(git(repo, "checkout -q feature && echo ok"), "ok");
    start();
    // Meanwhile a rebase started in a terminal stops on the conflict.
    git(repo, "rebase main");
    // The terminal's rebase has detached HEAD, so this is the commit it stopped on, not the tip of
    // the feature branch.
    const std::string head = git(repo, "rev-parse HEAD");
    // REBASE_HEAD names the commit being replayed. It proves that the terminal's rebase really is
    // stopped before the view tries to start its own.
    ASSERT_EQ(git(repo, "rev-parse REBASE_HEAD"), git(repo, "rev-parse feature"));
    click(view->primary_button());
    EXPECT_TRUE(pump_until([&] {
        return shows_status("Rebase: ", "A rebase is already in progress; continue or abort it first");
    })) << ::testing::PrintToString(h.status_texts());
    // The same commit, the same REBASE_HEAD and the markers in the file together show that the
    // refused Apply neither ended nor moved the other rebase.
    EXPECT_EQ(git(repo, "rev-parse HEAD"), head);
    EXPECT_EQ(git(repo, "rev-parse REBASE_HEAD"), git(repo, "rev-parse feature"));
    EXPECT_NE(read_bytes(repo / "a.txt").find("<<<<<<<"), std::string::npos);
}

}  // namespace
}  // namespace quarn::app::ui::git::rebase
