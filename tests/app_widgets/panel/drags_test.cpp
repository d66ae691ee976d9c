// Drags inside the window: selections onto terminals, files onto terminals, the editor, the chat and
// the sidebar, the badge, and files leaving the window.

#include <cstdio>
#include <filesystem>
#include <fstream>

#include "app_widgets/panel/support.hpp"
#include "core/protocol/messages.hpp"

namespace quarn::app::ui::testing {
namespace {

using content_panel::DropTarget;
using content_panel::FileDrag;
using content_panel::TextDrag;
using core::SessionId;

class DragsTest : public PanelTest {
protected:
    void SetUp() override {
        PanelTest::SetUp();
        a = SessionId::new_random();
        add_tab({a});
        panel->arrange(Rect{0, 40, 1226, 701});
        panel->file_editor().set_content("/w/a.txt", "text", "UTF-8", false);
        panel->file_editor().set_visible(true);
        // Laid out a second time because showing the editor changes the pane rectangles that the
        // tests aim at.
        panel->arrange(panel->frame());
        terminal->session_under = a;
    }
    // Fills in what a press on a sidebar row would have left behind, so tests can drag any paths
    // without listing them first. The next move past the threshold turns it into a drag.
    void prepare_files(std::vector<sidebar::FileDragItem> items,
                       std::optional<std::string> origin = std::nullopt) {
        panel->left_panel().pending_drag = sidebar::FileDragInfo{std::move(items), std::move(origin)};
    }
    // Press on the sidebar, move to start the prepared drag, move over the target and release there.
    void drag_files_to(std::int32_t x, std::int32_t y) {
        // The first move goes 10 pixels, enough to start the drag. The second sets the drop
        // target, and the release acts on it. Moves carry no button, so the panel has to remember
        // the press itself.
        panel->on_mouse_down(press_at(50, 300));
        panel->on_mouse_move(press_at(60, 300, MouseButton::none()));
        panel->on_mouse_move(press_at(x, y, MouseButton::none()));
        panel->on_mouse_up(press_at(x, y));
    }
    // Read afresh on each call, since the rectangle changes with every layout.
    Rect secondary() const { return panel->secondary_terminal_rect(); }
    SessionId a;
};

// Selected text is accepted by the terminal alone, while files are also taken by the sidebar, the
// editor and the chat. Each area is probed with both kinds at nearly the same point, 5 pixels
// inside its left edge, or at x 10 for the sidebar.
TEST_F(DragsTest, DropTargetsForTextAndFiles) {
    panel->chat_panel().set_visible(true);
    panel->arrange(panel->frame());
    const Rect p = panel->primary_pane_rect();
    const Rect s = secondary();
    const Rect c = panel->chat_rect();
    struct Case {
        std::int32_t x, y;
        bool text;
        DropTarget target;
    } cases[] = {
        {10, 300, false, DropTarget::LeftPanel},    {10, 300, true, DropTarget::None},
        {s.x + 5, 300, true, DropTarget::Terminal}, {s.x + 5, 300, false, DropTarget::Terminal},
        {p.x + 5, 300, false, DropTarget::Editor},  {p.x + 5, 300, true, DropTarget::None},
        {c.x + 5, 300, false, DropTarget::Chat},    {c.x + 5, 300, true, DropTarget::None},
    };
    for (const auto& k : cases)
        EXPECT_EQ(panel->hit_test_drop_target(k.x, k.y, k.text), k.target)
            << k.x << (k.text ? " text" : " file");
    // A diff view whose new side cannot be edited takes no files.
    panel->file_editor().set_visible(false);
    panel->git_diff_view().set_mode(false);
    panel->git_diff_view().set_diff(
        app::ui::git::diff_view::parse_side_by_side_diff("@@ -1 +1 @@\n-a\n+b\n", "x"), "abc123");
    panel->git_diff_view().set_visible(true);
    // The same point accepted a file above, while the editor was showing there.
    EXPECT_EQ(panel->hit_test_drop_target(p.x + 5, 300, false), DropTarget::None);
}

// What is typed comes from the path, not the display name: the third item is called "x" but sends
// its full path. The line feed matters most, since a raw one typed into a shell would run the line
// so far.
TEST_F(DragsTest, FilesOnATerminalAreTypedQuotedOnOneLine) {
    prepare_files({{"/w/a b", "a b", false},
                   {"/w/it's", "it's", false},
                   {"/w/$(touch pwned)", "x", false},
                   {"/w/line\nfeed", "y", false}});
    drag_files_to(secondary().x + 20, 300);
    ASSERT_EQ(terminal->sent.size(), 1u);
    // Plain names go in single quotes. A quote inside a name closes the string, adds an escaped
    // quote and opens it again, so it's becomes 'it'\''s'. A name with a line feed takes the
    // $'...' form, where the break is written as \n and the text stays on one line.
    EXPECT_EQ(terminal->sent[0].text, "'/w/a b' '/w/it'\\''s' '/w/$(touch pwned)' $'/w/line\\nfeed'");
    EXPECT_EQ(terminal->activated_at, (std::pair{secondary().x + 20, 300}));
    EXPECT_FALSE(panel->drag());
    // A real shell reads each name whole and runs nothing.
    const auto dir = std::filesystem::path(::testing::TempDir()) / ("drop-" + a.to_string());
    std::filesystem::create_directories(dir);
    // Written to a script so that the shell popen starts does not parse the names first. printf
    // repeats its format for each argument, so four names print as four bracketed entries.
    std::ofstream(dir / "drop.sh") << "printf '<%s>\\n' " << terminal->sent[0].text << "\n";
    // Run from inside dir, so a touch that did get executed would leave "pwned" where the last
    // check looks. Bash is named because $'...' is not understood by every sh.
    const std::string cmd = "cd '" + dir.string() + "' && /bin/bash --norc drop.sh";
    FILE* p = ::popen(cmd.c_str(), "r");
    ASSERT_NE(p, nullptr);
    std::string out;
    char buf[256];
    while (const std::size_t n = std::fread(buf, 1, sizeof buf, p))
        out.append(buf, n);
    ::pclose(p);
    // The fourth entry spans two lines: bash has turned the \n back into a real line feed.
    EXPECT_EQ(out, "</w/a b>\n</w/it's>\n</w/$(touch pwned)>\n</w/line\nfeed>\n");
    EXPECT_FALSE(std::filesystem::exists(dir / "pwned"));
}

TEST_F(DragsTest, FilesOnTheEditorBecomeLinesAndOnTheChatItsInput) {
    prepare_files({{"/w/1", "1", false}, {"/w/2", "2", false}, {"/w/3", "3", false}});
    // Dropped right of the text's end: the lines go there.
    drag_files_to(panel->file_editor().code_editor().text_rect().x + 200, 300);
    // The paths are joined by line feeds, with none before the first or after the last, so the
    // first one continues the existing line: "text" becomes "text/w/1".
    EXPECT_EQ(panel->file_editor().text(), "text/w/1\n/w/2\n/w/3");
    EXPECT_TRUE(panel->file_editor().is_modified());

    panel->chat_panel().set_visible(true);
    // The chat has no usable rectangle until a layout has run with it visible.
    panel->arrange(panel->frame());
    prepare_files({{"/w/1", "1", false}, {"/w/2", "2", false}});
    drag_files_to(panel->chat_rect().x + 20, 300);
    EXPECT_EQ(panel->chat_panel().input().value(), "/w/1\n/w/2");
}

// The count of listing requests runs through the whole test: 0 after two files, 1 after a folder,
// 2 after a single file, and still 2 after an item that came with an origin.
TEST_F(DragsTest, FilesOnTheSidebarNavigateOnlyForOneItemWithoutOrigin) {
    prepare_files({{"/w/1", "1", false}, {"/w/2", "2", false}});
    drag_files_to(100, 300);
    // Navigation is posted rather than done during the release, so it must be applied before the
    // requests are counted.
    apply_posted();
    EXPECT_TRUE(client->sent_of<core::protocol::ListPathContent>().empty());
    prepare_files({{"/w/src", "src", true}});
    drag_files_to(100, 300);
    apply_posted();
    ASSERT_EQ(client->sent_of<core::protocol::ListPathContent>().size(), 1u);
    EXPECT_EQ(client->sent_of<core::protocol::ListPathContent>()[0].path, "/w/src");
    prepare_files({{"/w/src/main.cpp", "main.cpp", false}});
    drag_files_to(100, 300);
    apply_posted();
    ASSERT_EQ(client->sent_of<core::protocol::ListPathContent>().size(), 2u);
    // Dropping a file lists its parent folder and opens the file itself in the editor.
    EXPECT_EQ(client->sent_of<core::protocol::ListPathContent>()[1].path, "/w/src");
    EXPECT_EQ(panel->file_editor().file_path(), "/w/src/main.cpp");
    prepare_files({{"/w/x", "x", true}}, std::string("git"));
    drag_files_to(100, 300);
    apply_posted();
    EXPECT_EQ(client->sent_of<core::protocol::ListPathContent>().size(), 2u);
}

// A press on selected text may be a click or the start of a drag, and the distance moved decides.
// What the terminal then receives depends on whether its session has a program running.
TEST_F(DragsTest, SelectionDragNeedsFivePixelsAndSendsTextOrContext) {
    panel->file_editor().set_content("/w/a.txt", "line one\nline two", "UTF-8", false);
    panel->arrange(panel->frame());
    panel->file_editor().code_editor().buffer().select_all();
    const Rect t = panel->file_editor().code_editor().text_rect();
    // A point just inside the first line, so the press lands on the selected text.
    const std::int32_t x = t.x + 12, y = t.y + 10;
    // Four pixels and a release: no drag.
    panel->on_mouse_down(press_at(x, y));
    panel->on_mouse_move(press_at(x + 4, y, MouseButton::none()));
    panel->on_mouse_up(press_at(x + 4, y));
    EXPECT_TRUE(terminal->sent.empty());
    // The release placed the caret; select again. Five pixels: a text drag, whose badge shows one line.
    // Presses more than 4 pixels apart, so that none counts as a double click.
    panel->file_editor().code_editor().buffer().select_all();
    panel->on_mouse_down(press_at(x + 10, y));
    panel->on_mouse_move(press_at(x + 15, y, MouseButton::none()));
    ASSERT_TRUE(panel->drag());
    // The line feed between the two lines shows as a space in the badge, while the text sent below
    // keeps it.
    EXPECT_EQ(std::get<TextDrag>(*panel->drag()).badge_text, "line one line two");
    panel->on_mouse_move(press_at(secondary().x + 30, 300, MouseButton::none()));
    EXPECT_EQ(panel->drop_target(), DropTarget::Terminal);
    panel->on_mouse_up(press_at(secondary().x + 30, 300));
    ASSERT_EQ(terminal->sent.size(), 1u);
    EXPECT_EQ(terminal->sent[0].text, "line one\nline two");
    // A session running a program gets the context instead.
    global::instance_mut()->session_info(a)->app.name = "claude";
    panel->file_editor().code_editor().buffer().select_all();
    panel->on_mouse_down(press_at(x + 20, y));
    panel->on_mouse_move(press_at(x + 40, y, MouseButton::none()));
    panel->on_mouse_move(press_at(secondary().x + 30, 300, MouseButton::none()));
    panel->on_mouse_up(press_at(secondary().x + 30, 300));
    ASSERT_EQ(terminal->sent.size(), 2u);
    // The context names the file and the selected lines, counted from 1, and then quotes the
    // selection between fences.
    EXPECT_EQ(terminal->sent[1].text, "File: /w/a.txt\nLines: 1-2\n```\nline one\nline two\n```");
}

// The hooks count calls instead of starting native drags. The test goes through three cases in
// turn: a local session, a remote one whose native drag is refused, and a remote one whose native
// drag starts.
TEST_F(DragsTest, AFileDragLeavingTheWindow) {
    int promised = 0;
    int downloads = 0;
    bool accept_promise = false;
    content_panel::DragOutHooks hooks;
    // The panel is 1226 wide, so x 6000 counts as outside while the points used to start a drag do
    // not.
    hooks.outside_window = [](WindowId, std::int32_t x, std::int32_t) { return x > 5000; };
    // accept_promise is captured by reference, so changing it later alters the answer without
    // setting the hooks again.
    hooks.begin_file_promise_drag = [&](WindowId, const SessionId&, const auto&) {
        ++promised;
        return accept_promise;
    };
    hooks.start_download = [&](WindowId, const SessionId&, const auto&) { ++downloads; };
    panel->set_drag_out_hooks(hooks);
    // A local session's files never leave the window.
    global::instance_mut()->local_server_id = "local";
    // Equal ids are what make the session local. Leaving the window then ends the drag with
    // neither hook called.
    global::instance_mut()->connected_server_id = "local";
    prepare_files({{"/w/a", "a", false}});
    panel->on_mouse_down(press_at(50, 300));
    panel->on_mouse_move(press_at(60, 300, MouseButton::none()));
    ASSERT_TRUE(panel->drag());
    panel->on_mouse_move(press_at(6000, 300, MouseButton::none()));
    EXPECT_FALSE(panel->drag());
    EXPECT_EQ(promised, 0);
    EXPECT_EQ(downloads, 0);
    // A remote session's: the native drag is tried at the start and on leaving; when it does not
    // start, the files are downloaded for the drag instead.
    {
        // The handle is given up at the end of the block, before the panel handles further events.
        auto s = global::instance_mut();
        s->local_server_id.reset();
        s->connected_server_id.reset();
        s->servers.push_back(ClientManagedServer{});
        s->servers.back().host = "wss://build.example:7000";
        s->server_index = 0;
    }
    prepare_files({{"/w/a", "a", false}});
    panel->on_mouse_down(press_at(50, 300));
    panel->on_mouse_move(press_at(60, 300, MouseButton::none()));
    // The refused attempt at the start leaves the panel's own drag running, so the files can still
    // be dropped inside the window.
    ASSERT_TRUE(panel->drag());
    panel->on_mouse_move(press_at(6000, 300, MouseButton::none()));
    EXPECT_FALSE(panel->drag());
    // One attempt at the start and one on leaving. The download is asked for once, after the
    // second refusal.
    EXPECT_EQ(promised, 2);
    EXPECT_EQ(downloads, 1);
    // A native drag that starts at once leaves nothing to track.
    accept_promise = true;
    prepare_files({{"/w/a", "a", false}});
    panel->on_mouse_down(press_at(50, 300));
    panel->on_mouse_move(press_at(60, 300, MouseButton::none()));
    EXPECT_FALSE(panel->drag());
    // The third attempt came from the first move, with the pointer still inside the window.
    EXPECT_EQ(promised, 3);
}

// Three items give "dir +2": the first name, then the count without it.
TEST_F(DragsTest, BadgeShowsTheFirstNameAndTheCountOfTheRest) {
    prepare_files({{"/w/dir", "dir", true}, {"/w/b", "b", false}, {"/w/c", "c", false}});
    panel->on_mouse_down(press_at(50, 300));
    panel->on_mouse_move(press_at(400, 300, MouseButton::none()));
    panel->on_mouse_move(press_at(410, 300, MouseButton::none()));
    const auto ops = paint();
    bool label = false;
    for (const auto& op : ops) {
        // Looks through the printed form of each paint operation, so the label must be drawn as
        // one piece of text to be found.
        if (fw::debug_string(op).find("dir +2") != std::string::npos) label = true;
    }
    EXPECT_TRUE(label);
}

}  // namespace
}  // namespace quarn::app::ui::testing
