// The content panel's UI events on a real model, and the session UI-state file it writes.

#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "app/app_state/helpers.hpp"
#include "app_widgets/panel/support.hpp"
#include "core/protocol/messages.hpp"

namespace quarn::app::ui::testing {
namespace {

using core::SessionId;
namespace ev = app_state::model_event;
namespace protocol = core::protocol;

class PanelEventsTest : public PanelTest {
protected:
    void SetUp() override {
        PanelTest::SetUp();
        a = SessionId::new_random();
        add_tab({a});
        panel->arrange(Rect{0, 40, 1226, 701});
    }
    // True when the panel or one of its children took it.
    bool send(const app_state::ModelEvent& what) { return app_state::handle_model_event(*panel, what); }
    SessionId a;
};

TEST_F(PanelEventsTest, PanelEventsWithoutAValueChangeNothing) {
    // The side panel's is taken without effect; the chat panel's goes on to the children untaken.
    EXPECT_TRUE(send(ev::LeftPanelShown{}));
    EXPECT_FALSE(send(ev::ChatPanelShown{}));
    EXPECT_TRUE(panel->left_panel().visible());
    EXPECT_TRUE(panel->status_bar().queue().empty());
    EXPECT_FALSE(panel->rebase_view().visible());
}

TEST_F(PanelEventsTest, SidebarAndChatVisibility) {
    // The same value changes nothing on screen but is stored and syncs the watches.
    tab().left_panel_visible = false;
    send(ev::LeftPanelShown{true});
    apply_posted();
    EXPECT_TRUE(tab().left_panel_visible);
    EXPECT_EQ(client->sent_of<core::protocol::SetFsWatchers>().size(), 1u);
    send(ev::LeftPanelShown{false});
    EXPECT_FALSE(panel->left_panel().visible());
    EXPECT_EQ(panel->terminal_container().frame().x, 0);

    panel->chat_panel().set_input_focused(true);
    int blurred = 0;
    panel->chat_panel().on_blur = [&] { ++blurred; };
    send(ev::ChatPanelShown{true});
    apply_posted();
    EXPECT_TRUE(tab().chat_panel_visible);
    EXPECT_EQ(panel->chat_panel().frame(), (Rect{926, 41, 300, 700}));
    send(ev::ChatPanelShown{false});
    EXPECT_EQ(blurred, 1);
    EXPECT_FALSE(panel->chat_panel().input_focused());
    EXPECT_EQ(panel->chat_panel().frame(), Rect{});
}

TEST_F(PanelEventsTest, FileContentArrivesInTheEditorAndSavesAnswer) {
    // The sidebar opens a file: the editor shows it loading and the server is asked for it.
    panel->left_panel().on_open_file("/w/a.txt");
    EXPECT_TRUE(panel->file_editor().visible());
    EXPECT_TRUE(panel->file_editor().is_loading());
    apply_posted();
    ASSERT_EQ(client->sent_of<core::protocol::FetchFile>().size(), 1u);
    EXPECT_EQ(client->sent_of<core::protocol::FetchFile>()[0].path, "/w/a.txt");
    // The answer becomes the tab's content and an event 16 that loads the editor.
    core::protocol::FileContent answer{a, "/w/a.txt", {'h', 'i'}, {}, std::nullopt};
    auto events = global::instance_mut()->handle_server_message(core::protocol::Message{answer});
    ASSERT_EQ(events.size(), 1u);
    EXPECT_TRUE(app_state::holds<ev::EditorContentChanged>(events[0]));
    send(events[0].what);
    EXPECT_EQ(panel->file_editor().text(), "hi");
    EXPECT_FALSE(panel->file_editor().is_loading());

    // A save answer for another path leaves the editor's state alone.
    panel->file_editor().code_editor().buffer().move_to_doc_end(false);
    panel->file_editor().insert_text("!");
    panel->file_editor().pending_save = std::pair{std::string("/w/a.txt"), std::string("hi!")};
    send(ev::FileSaved{"/w/b.txt", std::nullopt});
    EXPECT_TRUE(panel->file_editor().is_modified());
    // Its own answer marks it saved; a waiting close happens now.
    panel->file_editor().close_after_save = true;
    auto saved = global::instance_mut()->handle_server_message(
        core::protocol::Message{core::protocol::SaveFileResult{a, "/w/a.txt", std::nullopt}});
    ASSERT_FALSE(saved.empty());
    EXPECT_TRUE(app_state::holds<ev::FileSaved>(saved[0]));
    send(saved[0].what);
    EXPECT_FALSE(panel->file_editor().is_modified());
    EXPECT_FALSE(panel->file_editor().visible());
    // A failed save keeps the edits and drops the close request.
    panel->left_panel().on_open_file("/w/c.txt");
    apply_posted();
    panel->file_editor().insert_text("x");
    panel->file_editor().pending_save = std::pair{std::string("/w/c.txt"), std::string("x")};
    panel->file_editor().close_after_save = true;
    send(ev::FileSaved{"/w/c.txt", std::string("disk full")});
    EXPECT_TRUE(panel->file_editor().is_modified());
    EXPECT_TRUE(panel->file_editor().visible());
    EXPECT_FALSE(panel->file_editor().close_after_save);
}

TEST_F(PanelEventsTest, SearchResultJumpsOnceItsFileIsLoaded) {
    panel->left_panel().on_open_search_result("/w/a.txt", 42, "needle");
    apply_posted();
    EXPECT_FALSE(panel->file_editor().last_goto);
    tab().file_editor_content = app_state::FileEditorContent{"/w/a.txt", {'x'}, {}};
    send(ev::EditorContentChanged{});
    ASSERT_TRUE(panel->file_editor().last_goto);
    EXPECT_EQ(panel->file_editor().last_goto->line, 42u);
    apply_posted();
    EXPECT_FALSE(tab().file_editor_search_goto);
    // With the file already shown the jump is immediate.
    panel->left_panel().on_open_search_result("/w/a.txt", 7, "n");
    EXPECT_EQ(panel->file_editor().last_goto->line, 7u);
}

TEST_F(PanelEventsTest, DiffContentShowsTheDiffViewAndHidesTheEditor) {
    panel->left_panel().on_open_file("/w/a.txt");
    apply_posted();
    tab().git_diff_path = "a.txt";
    tab().git_diff = "@@ -1 +1 @@\n-a\n+b\n";
    tab().git_diff_cached = true;
    send(ev::GitDiffChanged{});
    apply_posted();
    EXPECT_TRUE(panel->git_diff_view().visible());
    EXPECT_EQ(panel->git_diff_view().label(), "STAGED");
    // The new side of a staged diff is the index: saving it would overwrite the working file.
    EXPECT_FALSE(panel->git_diff_view().new_side_editable());
    ASSERT_EQ(panel->git_diff_view().rows().size(), 2u);
    EXPECT_FALSE(panel->file_editor().visible());
    EXPECT_FALSE(tab().file_editor_visible);
    // The analyse request names the tab's diff.
    panel->git_diff_view().on_analyse();
    apply_posted();
    ASSERT_EQ(client->sent_of<core::protocol::GitAnalyzeDiff>().size(), 1u);
    EXPECT_TRUE(client->sent_of<core::protocol::GitAnalyzeDiff>()[0].cached);
    // Hunk analyses: an empty list only counts while the analysis flag is set.
    tab().git_hunk_analyses = {core::HunkAnalysis{1, 1, 1, 1, "ok"}};
    send(ev::HunkAnalysisChanged{});
    EXPECT_EQ(panel->git_diff_view().analyses().size(), 1u);
    EXPECT_EQ(panel->git_diff_view().header().ai_button().analysis_state(),
              quarn::app::ui::git::diff_view::AnalysisState::Arriving);
    tab().git_hunk_analyses.clear();
    send(ev::HunkAnalysisChanged{});
    EXPECT_EQ(panel->git_diff_view().analyses().size(), 1u);
    // Without a path the diff view closes.
    tab().git_diff_path.reset();
    send(ev::GitDiffChanged{});
    EXPECT_FALSE(panel->git_diff_view().visible());
}

// The saved state shows the diff view only with a diff to show: after a restart the tab has none.
TEST_F(PanelEventsTest, TheSavedStateShowsTheDiffViewOnlyWithItsDiff) {
    fw::SessionPersistState state;
    state.set("git_diff_view.visible", true);
    panel->restore_state(state);
    EXPECT_FALSE(panel->git_diff_view().visible());
    tab().git_diff_path = "a.txt";
    tab().git_diff = "@@ -1 +1 @@\n-a\n+b\n";
    panel->restore_state(state);
    EXPECT_TRUE(panel->git_diff_view().visible());
    EXPECT_EQ(panel->git_diff_view().rows().size(), 2u);
}

// A diff or a file opened while a rebase stops waits before it: nothing is aborted, and closing it
// brings the rebase back.
TEST_F(PanelEventsTest, ADiffOrAFileOverARebaseLeavesItGoing) {
    send(app_state::RebaseViewRequest{true, "main"});
    apply_posted();
    ASSERT_TRUE(panel->rebase_view().flow());
    global::instance_mut()->rebase_flow(kWindow)->phase = git::rebase::Phase::Conflict;
    tab().git_diff_path = "a.txt";
    tab().git_diff = "@@ -1 +1 @@\n-a\n+b\n";
    send(ev::GitDiffChanged{});
    apply_posted();
    EXPECT_TRUE(panel->git_diff_view().visible());
    EXPECT_FALSE(panel->rebase_view().visible());
    EXPECT_TRUE(panel->rebase_set_aside());
    EXPECT_TRUE(client->sent_of<protocol::GitRebaseAbort>().empty());
    // Its answers still reach the flow behind the diff.
    EXPECT_TRUE(answer(protocol::GitRebaseSkipResult{a, std::string("refused"), std::nullopt}));
    panel->git_diff_view().on_close();
    apply_posted();
    EXPECT_TRUE(panel->rebase_view().visible());
    EXPECT_FALSE(panel->git_diff_view().visible());

    panel->left_panel().on_open_file("/w/a.txt");
    apply_posted();
    EXPECT_TRUE(panel->file_editor().visible());
    EXPECT_FALSE(panel->rebase_view().visible());
    EXPECT_TRUE(client->sent_of<protocol::GitRebaseAbort>().empty());
    panel->file_editor().on_close();
    apply_posted();
    EXPECT_TRUE(panel->rebase_view().visible());
    EXPECT_TRUE(client->sent_of<protocol::GitRebaseAbort>().empty());
}

TEST_F(PanelEventsTest, StatusMessagesQueueAtMostFive) {
    for (int i = 0; i < 6; ++i)
        send(app_state::StatusMessage{"m" + std::to_string(i), kWindow, app_state::StatusLevel::Error});
    const auto& q = panel->status_bar().queue();
    ASSERT_EQ(q.size(), 5u);
    EXPECT_EQ(q.front().text, "m1");
    EXPECT_EQ(q.back().text, "m5");
    EXPECT_EQ(q.back().kind, StatusKind::Error);
}

TEST_F(PanelEventsTest, RebaseViewOpensAndClosesAndKeepsItsUpdates) {
    send(ev::ChatPanelShown{true});
    tab().git_current_branch = "feature";
    send(app_state::RebaseViewRequest{true, "main"});
    apply_posted();
    EXPECT_TRUE(panel->rebase_view().visible());
    ASSERT_TRUE(panel->rebase_view().flow());
    EXPECT_EQ(panel->rebase_view().flow()->branch, "feature");
    EXPECT_TRUE(tab().git_rebase_active);
    EXPECT_FALSE(panel->chat_panel().visible());
    EXPECT_FALSE(panel->terminal_container().visible());
    ASSERT_EQ(client->sent_of<core::protocol::GitRebaseStart>().size(), 1u);
    // While the rebase view shows, the panel leaves its updates to it, and it takes them.
    EXPECT_TRUE(answer(protocol::GitRebaseSkipResult{a, std::nullopt, core::GitRebaseState{}}));
    panel->rebase_view().on_close();
    apply_posted();
    EXPECT_FALSE(tab().git_rebase_active);
    EXPECT_TRUE(panel->chat_panel().visible());
    EXPECT_TRUE(panel->terminal_container().visible());
    // Without it, the server's conflict content opens the conflict view over a flow of that one file;
    // an AI update then reaches the flow.
    protocol::GitRebaseConflictContentResult conflict;
    conflict.session_id = a;
    conflict.path = "a.txt";
    conflict.base = "b";
    conflict.ours = "o";
    conflict.theirs = "t";
    answer(conflict);
    EXPECT_TRUE(panel->conflict_view().visible());
    EXPECT_EQ(panel->conflict_view().path(), "a.txt");
    EXPECT_EQ(panel->conflict_view().conflict_view().flow(), panel->rebase_view().flow());
    EXPECT_EQ(panel->rebase_view().flow()->manual_files, std::vector<std::string>{"a.txt"});
    EXPECT_EQ(panel->rebase_view().flow()->unresolved_hunks_of("a.txt").size(), 1u);
    protocol::GitRebaseAiResolveResult resolved;
    resolved.session_id = a;
    resolved.run_id = 1;
    resolved.done = true;
    EXPECT_TRUE(answer(resolved));
}

// The recent-files list is the session's, as the server records it, not only the file the tab shows.
TEST_F(PanelEventsTest, TheRecentFilesListIsTheSessions) {
    tab().file_editor_current_file = "/w/now.txt";
    send(ev::TabGroupsChanged{});
    EXPECT_EQ(panel->file_editor().recent_files(), std::vector<std::string>{"/w/now.txt"});
    global::instance_mut()->session_info(a)->recent_files = {"/w/now.txt", "/w/before.txt", "/w/first.txt"};
    send(ev::TabGroupsChanged{});
    EXPECT_EQ(panel->file_editor().recent_files(),
              (std::vector<std::string>{"/w/now.txt", "/w/before.txt", "/w/first.txt"}));
}

TEST_F(PanelEventsTest, TabSwitchStashesTheEditorAndRestoresTheNewTab) {
    panel->left_panel().on_open_file("/w/a.txt");
    apply_posted();
    tab().file_editor_content = app_state::FileEditorContent{"/w/a.txt", {'a'}, {}};
    send(ev::EditorContentChanged{});
    panel->file_editor().code_editor().buffer().move_to_doc_end(false);
    panel->file_editor().insert_text("b");
    const auto b = SessionId::new_random();
    {
        auto s = global::instance_mut();
        s->session_persist_states[b].set("left_panel.visible", false);
        s->windows.at(kWindow)->previous_active_session = a;
    }
    add_tab({b});
    send(ev::ActiveSessionChanged{});
    apply_posted();
    EXPECT_FALSE(panel->file_editor().visible());
    EXPECT_FALSE(panel->left_panel().visible());  // the new session's saved state, through event 5
    EXPECT_EQ(terminal->layout, tab().layout);
    // The old tab kept the unsaved text.
    auto s = global::instance();
    const auto* old = s->windows.at(kWindow)->tab_info_for_session(a);
    ASSERT_TRUE(old && old->file_editor_content);
    EXPECT_EQ(std::string(old->file_editor_content->data.begin(), old->file_editor_content->data.end()),
              "ab");
    EXPECT_TRUE(old->file_editor_dirty);
}

// After a restart the tab records no editor; the session's saved state opens its file, which shows
// loading at once and, once it arrives, with its caret and top line.
TEST_F(PanelEventsTest, TheSavedStateReopensItsFileWithCaretAndTopLine) {
    std::string text;
    for (int i = 0; i < 300; ++i)
        text += "line " + std::to_string(i) + "\n";
    const std::size_t caret = text.find("line 160") + 3;
    {
        auto& state = global::instance_mut()->session_persist_states[a];
        state.set("file_editor.visible", true);
        state.set("file_editor.current_file", "/w/a.txt");
        state.set("file_editor.cursor_byte", static_cast<std::uint64_t>(caret));
        state.set("file_editor.top_line", static_cast<std::uint64_t>(150));
    }
    send(ev::ActiveSessionChanged{});
    EXPECT_TRUE(panel->file_editor().visible());
    EXPECT_TRUE(panel->file_editor().is_loading());
    EXPECT_EQ(panel->file_editor().file_path(), "/w/a.txt");
    apply_posted();
    ASSERT_EQ(client->sent_of<protocol::FetchFile>().size(), 1u);
    EXPECT_EQ(client->sent_of<protocol::FetchFile>()[0].path, "/w/a.txt");
    EXPECT_TRUE(tab().file_editor_visible);

    auto events = global::instance_mut()->handle_server_message(protocol::Message{
        protocol::FileContent{a, "/w/a.txt", {text.begin(), text.end()}, {}, std::nullopt}});
    ASSERT_EQ(events.size(), 1u);
    send(events[0].what);
    auto& editor = panel->file_editor();
    EXPECT_TRUE(editor.visible());
    EXPECT_EQ(editor.text(), text);
    EXPECT_EQ(editor.code_editor().buffer().cursor_byte(), caret);
    EXPECT_EQ(editor.code_editor().top_line(), 150u);
}

// A saved state without the editor shown opens nothing.
TEST_F(PanelEventsTest, AHiddenEditorInTheSavedStateOpensNothing) {
    auto& state = global::instance_mut()->session_persist_states[a];
    state.set("file_editor.visible", false);
    state.set("file_editor.current_file", "/w/a.txt");
    send(ev::ActiveSessionChanged{});
    apply_posted();
    EXPECT_FALSE(panel->file_editor().visible());
    EXPECT_TRUE(client->sent_of<protocol::FetchFile>().empty());
}

TEST_F(PanelEventsTest, ASwitchWithoutATabClickSavesWhatTheSessionLeftShowed) {
    // The panel shows a, with its sidebar hidden; a new tab (as from "+") becomes active, and no tab
    // was clicked to leave a.
    send(ev::ActiveSessionChanged{});
    send(ev::LeftPanelShown{false});
    add_tab({SessionId::new_random()});
    send(ev::ActiveSessionChanged{});
    apply_posted();
    EXPECT_EQ(global::instance()->session_persist_states.at(a).get_bool("left_panel.visible"), false);
}

TEST_F(PanelEventsTest, SessionStateIsWrittenPrivatelyWithSortedKeys) {
    const auto home = std::filesystem::path(::testing::TempDir()) / ("panel-home-" + a.to_string());
    std::filesystem::create_directories(home);
    const char* old_home = std::getenv("HOME");
    const std::string saved_home = old_home ? old_home : "";
    ::setenv("HOME", home.c_str(), 1);
    ::unsetenv("USERPROFILE");
    global::instance_mut()->local_server_id = "srv-1";
    global::instance_mut()->session_persist_states[a].set("zz.child", 3);
    send(ev::TabLeaving{});
    apply_posted();
    const auto path = app_state::session_state_path("srv-1", a);
    ASSERT_TRUE(std::filesystem::exists(path)) << path;
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    ASSERT_EQ(::stat(path.parent_path().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    // Python's json reads it; keys come in byte order.
    const std::string cmd = std::string(QUARN_PYTHON3) +
                            " -c 'import json,sys; d=json.load(open(sys.argv[1]))[\"data\"]; "
                            "print(\",\".join(d.keys()), d[\"left_panel.visible\"], d[\"zz.child\"])' " +
                            path.string();
    FILE* p = ::popen(cmd.c_str(), "r");
    ASSERT_NE(p, nullptr);
    char buf[512] = {};
    const std::size_t n = std::fread(buf, 1, sizeof buf - 1, p);
    ::pclose(p);
    EXPECT_EQ(
        std::string(buf, n),
        "chat_panel.input_message,chat_panel.visible,file_editor.current_file,file_editor.open_files,file_"
        "editor.scroll_positions,"
        "file_editor.visible,file_list.scroll_offset,git_diff_view.scroll_history,git_diff_view.visible,"
        "git_panel.commit_message,"
        "left_panel.tab,left_panel.visible,"
        "search_box.case_sensitive,search_box.exclude,search_box.filters_visible,search_box.include,"
        "search_box.query,search_box.replace_visible,search_box.use_regex,search_box.whole_word,"
        "search_panel.ai_active,zz.child True 3\n");

    // A folder that cannot be made: the file is not written, the map survives.
    const auto blocked = home / ".ostrelterminal" / "sessions" / "srv-2";
    std::filesystem::create_directories(blocked.parent_path());
    std::ofstream(blocked) << "a file where the folder should be";
    global::instance_mut()->local_server_id = "srv-2";
    send(ev::ChatPanelShown{true});
    send(ev::TabLeaving{});
    apply_posted();
    EXPECT_EQ(global::instance()->session_persist_states.at(a).get_bool("chat_panel.visible"), true);
    if (old_home) ::setenv("HOME", saved_home.c_str(), 1);
}

}  // namespace
}  // namespace quarn::app::ui::testing
