/*
 * Checks how the app state turns the tab lists a server sends into the tabs of its windows. Every
 * test builds a model, adds windows and passes lists made by the helpers below to apply_tab_infos,
 * then reads the window state back. Requests that wait for a tab, such as pending windows,
 * activations or a split focus, are queued in the state before the list that should resolve them,
 * so the order of those two steps matters. A later list is compared with what the earlier ones
 * left behind, which is why several tests apply almost the same list again.
 */
#include <gtest/gtest.h>

#include "app/support/fixtures.hpp"
#include "app/support/model.hpp"
#include "core/protocol/messages.hpp"

namespace quarn::app::app_state {
namespace {

using test::Model;
namespace protocol = core::protocol;

// Without an explicit id the tab takes the id of its first session, so a test can find the tab by
// that session's id. The session vector must not be empty in that case, because front() on an
// empty vector is undefined. The layout stays unset when layout_for_sessions gives none for the
// ids.
core::TabInfo server_tab(std::vector<core::SessionInfo> sessions,
                         std::optional<SessionId> tab_id = std::nullopt) {
    core::TabInfo tab;
    tab.tab_id = tab_id ? *tab_id : sessions.front().id;
    std::vector<SessionId> ids;
    // The ids are copied out first because the sessions are moved into the tab below and can't be
    // read from the parameter afterwards.
    for (const auto& s : sessions)
        ids.push_back(s.id);
    tab.sessions = std::move(sessions);
    if (auto layout = layout_for_sessions(ids)) tab.layout = *layout;
    return tab;
}

// Sets just the three fields a tab title can come from, so the Titles cases can leave out or empty
// one source at a time and see which comes next.
core::SessionInfo named(const SessionId& id, std::optional<std::string> name, std::optional<std::string> cwd,
                        std::string title = "bash") {
    auto s = test::session(id);
    s.session_name = std::move(name);
    s.current_working_path = std::move(cwd);
    s.title = std::move(title);
    return s;
}

TEST(TabModel, TabsGoToTheWindowsThatAskedInOrder) {
    Model m;
    m.add_window(1);
    m.add_window(2);
    m.state.main_window_id = m.state.focused_window_id = WindowId{1};
    // The queue is used from its front: window 2 asked first and gets the first listed tab, a, and
    // window 1 gets b. The ids run against the queue order, so handing out tabs by window id would
    // fail here.
    m.state.pending_session_windows = {WindowId{2}, WindowId{1}};
    const auto a = SessionId::new_random(), b = SessionId::new_random(), c = SessionId::new_random();
    m.state.apply_tab_infos({server_tab({test::session(a)}), server_tab({test::session(b)})});
    EXPECT_EQ(m.state.window_state(WindowId{2}).tabs.front().tab_id, a);
    EXPECT_EQ(m.state.window_state(WindowId{1}).tabs.front().tab_id, b);
    EXPECT_EQ(m.state.session_windows.at(a), WindowId{2});
    EXPECT_TRUE(m.state.pending_session_windows.empty());

    // Known sessions stay where they are; a new tab with no pending window goes to the focused window;
    // a window that received nothing keeps one placeholder and no active tab.
    m.state.focused_window_id = WindowId{2};
    // This list leaves out b, the one tab of window 1, and adds c while no window is pending. So
    // window 2, now focused, ends with a and c, and window 1 is left with its placeholder.
    m.state.apply_tab_infos({server_tab({test::session(a)}), server_tab({test::session(c)})});
    EXPECT_EQ(m.state.window_state(WindowId{2}).tabs.size(), 2u);
    const auto& w1 = m.state.window_state(WindowId{1});
    ASSERT_EQ(w1.tabs.size(), 1u);
    EXPECT_EQ(w1.tabs.front().tab_id, std::nullopt);
    EXPECT_EQ(w1.active_tab_id, std::nullopt);
    EXPECT_FALSE(m.state.session_windows.contains(b));

    // A window that the list names but that has no model yet gets one.
    m.state.session_windows[c] = WindowId{5};
    // The entry for c was just changed by hand from window 2 to window 5, which was never added to
    // the model. Applying the list has to create that window and make c its active tab.
    m.state.apply_tab_infos({server_tab({test::session(c)})});
    ASSERT_NE(m.state.find_window(WindowId{5}), nullptr);
    EXPECT_EQ(m.state.window_state(WindowId{5}).active_tab_id, c);
}

// The sources are tried in order: a session name that isn't empty, the last part of the working
// path, the terminal's own title, and "Terminal" for a tab with no session.
TEST(TabModel, Titles) {
    const auto id = SessionId::new_random();
    struct Case {
        core::SessionInfo session;
        const char* title;
    };
    // An empty name counts as no name, and an empty path as no path. A trailing separator of
    // either kind is ignored, so "/Users/a/project/" gives "project" and "C:\work\repo\" gives
    // "repo". The root "/" has no last part and is shown as it is.
    const Case cases[] = {
        {named(id, "build", "/x"), "build"},
        {named(id, "", "/Users/a/project/"), "project"},
        {named(id, std::nullopt, "C:\\work\\repo\\"), "repo"},
        {named(id, std::nullopt, "/"), "/"},
        {named(id, std::nullopt, std::nullopt, "vim"), "vim"},
        {named(id, std::nullopt, "", "zsh"), "zsh"},
    };
    for (const auto& c : cases) {
        // A new model for each case keeps tabs of earlier cases out, so front() is the tab under
        // test.
        Model m;
        m.add_window(0);
        m.state.apply_tab_infos({server_tab({c.session})});
        EXPECT_EQ(m.state.window_state(WindowId{0}).tabs.front().title, c.title);
    }
    // Built by hand because server_tab would read the id of a first session that isn't there.
    core::TabInfo empty;
    empty.tab_id = SessionId::new_random();
    Model m;
    m.add_window(0);
    m.state.apply_tab_infos({empty});
    EXPECT_EQ(m.state.window_state(WindowId{0}).tabs.front().title, "Terminal");
    EXPECT_EQ(m.state.window_state(WindowId{0}).tabs.front().layout, std::nullopt);
}

TEST(TabModel, RebuildKeepsWorkbenchStateAndFocus) {
    Model m;
    m.add_window(0);
    const auto a = SessionId::new_random(), b = SessionId::new_random(), c = SessionId::new_random();
    m.state.apply_tab_infos({server_tab({test::session(a)}), server_tab({test::session(b)})});
    auto& w = m.state.window_state(WindowId{0});
    w.active_tab_id = b;
    // This reference is used only until the next list is applied. After each list the tab is
    // looked up again by id, since applying one rebuilds the tabs.
    TabInfo& tab = *w.find_tab(b);
    tab.explorer_path = "/srv";
    tab.explorer_pending = "/srv/x";
    tab.git_repo_root = "/srv";
    tab.find_query = "needle";

    // Same tab, same active session: everything carried over but the pending listing.
    m.state.apply_tab_infos({server_tab({test::session(a)}), server_tab({test::session(b)})});
    EXPECT_EQ(w.find_tab(b)->explorer_path, "/srv");
    EXPECT_EQ(w.find_tab(b)->explorer_pending, std::nullopt);
    EXPECT_EQ(w.find_tab(b)->git_repo_root, "/srv");

    // Another active session: git and searches go, the explorer stays.
    m.state.apply_tab_infos(
        {server_tab({test::session(a)}), server_tab({test::session(c), test::session(b)}, b)});
    // The tab was given b as its explicit id while c is now its first session. With the default id
    // it would have become tab c, and the lookup of b would find nothing.
    EXPECT_EQ(w.find_tab(b)->explorer_path, "/srv");
    EXPECT_EQ(w.find_tab(b)->git_repo_root, std::nullopt);
    EXPECT_EQ(w.find_tab(b)->find_query, "");

    // The server recreates the tab under a new id with the same sessions: it keeps the focus.
    const auto new_id = SessionId::new_random();
    m.state.apply_tab_infos(
        {server_tab({test::session(a)}), server_tab({test::session(c), test::session(b)}, new_id)});
    EXPECT_EQ(w.active_tab_id, new_id);
    // The tab under the new id replaces the old one instead of being added beside it: two tabs,
    // not three.
    EXPECT_EQ(m.state.tab_infos.size(), 2u);
}

TEST(TabModel, NewTabsOpenWhatWasAskedFor) {
    Model m;
    m.add_window(0);
    const auto a = SessionId::new_random(), b = SessionId::new_random();
    m.state.pending_session_activations = {{"/srv/project", WindowId{0}}};
    m.state.pending_window_files = {{WindowId{0}, "/srv/project/README.md"}};
    // The client has to be connected before the list is applied, as the file request is sent
    // during that call and checked on this client below.
    auto client = m.connect();
    auto windows_session = test::session(a);
    windows_session.terminal_os = core::SessionTerminalOs::Windows;
    // b is listed first although a was created first, so the checks below show that the list's
    // order decides which tab takes the activation.
    m.state.apply_tab_infos({server_tab({test::session(b)}), server_tab({windows_session})});
    const auto& w = m.state.window_state(WindowId{0});
    // The first new tab in the server's order takes the activation.
    const TabInfo& opened = *w.find_tab(b);
    EXPECT_EQ(opened.explorer_root, "/srv/project");
    EXPECT_TRUE(opened.explorer_nailed);
    EXPECT_EQ(opened.left_panel_tab, LeftPanelTab::Explorer);
    EXPECT_TRUE(opened.file_editor_visible);
    EXPECT_TRUE(opened.file_editor_preview);
    EXPECT_EQ(opened.file_editor_current_file, "/srv/project/README.md");
    // The file is asked for once, for the tab's session.
    EXPECT_EQ(client->sent_of<protocol::FetchFile>(),
              (std::vector<protocol::FetchFile>{{b, "/srv/project/README.md", AppState::kFileContentLimit}}));
    EXPECT_EQ(w.active_tab_id, b);
    EXPECT_EQ(m.state.session_persist_states.at(b).get_str("left_panel.tab"), "explorer");
    EXPECT_TRUE(m.state.pending_session_activations.empty());

    // The same kind of request for a session on Windows: the root is stored with that system's
    // separators, so "C:/work/app" becomes "C:\work\app".
    Model windows;
    windows.add_window(0);
    windows.state.pending_session_activations = {{"C:/work/app", WindowId{0}}};
    windows.state.apply_tab_infos({server_tab({windows_session})});
    EXPECT_EQ(windows.state.window_state(WindowId{0}).tabs.front().explorer_root, "C:\\work\\app");
}

TEST(TabModel, SplitFocusResolvesWhenTheNewSessionArrives) {
    Model m;
    m.add_window(0);
    const auto a = SessionId::new_random(), b = SessionId::new_random();
    m.state.apply_tab_infos({server_tab({test::session(a)})});
    // The entry names the window and the session that was split. It resolves once that session's
    // tab holds a session that wasn't there before, and the focus goes to the new one.
    m.state.pending_split_focus = {{WindowId{0}, a}};
    m.state.apply_tab_infos({server_tab({test::session(a)})});  // not yet: stays queued
    EXPECT_EQ(m.state.pending_split_focus.size(), 1u);
    m.state.apply_tab_infos({server_tab({test::session(a), test::session(b)})});
    EXPECT_TRUE(m.state.pending_split_focus.empty());
    EXPECT_EQ(m.state.window_state(WindowId{0}).focused_session, b);
    EXPECT_EQ(m.state.active_session_id_for_window(WindowId{0}), b);
}

TEST(TabModel, GroupSelection) {
    Model m;
    auto& w = m.add_window(0);
    const auto a = SessionId::new_random(), b = SessionId::new_random();
    m.state.tab_groups.push_back({"work", {b}, std::nullopt, 2, false});
    m.state.tab_groups.push_back({"empty", {}, std::nullopt, 3, false});
    m.state.apply_tab_infos({server_tab({test::session(a)}), server_tab({test::session(b)})});
    // The first case relies on a being active, so the test stops here if it isn't.
    ASSERT_EQ(w.active_tab_id, a);

    struct Case {
        const char* name;
        std::int32_t group;
        bool prefer;
        std::optional<SessionId> tab;
        std::uint8_t result;
        std::optional<SessionId> active;
    };
    // The rows share one model, and each starts from the state the row before left, so their order
    // can't change. The result is 2 when the group isn't found, 1 when the selection changed and 0
    // when it was already so. Selecting group 2 moves from a to b and gives 1; selecting it again
    // gives 0. An empty group can be selected too and leaves no active tab.
    const Case cases[] = {
        {"unknown group", 9, false, std::nullopt, 2, a},
        {"all, the active tab inside", -1, false, std::nullopt, 0, a},
        {"a group without the active tab", 2, false, std::nullopt, 1, b},
        {"the same group again", 2, false, std::nullopt, 0, b},
        {"all with a preferred tab", -1, true, a, 1, a},
        {"an empty group", 3, false, std::nullopt, 1, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(m.state.select_group_in_window(WindowId{0}, std::nullopt, c.group, c.prefer, c.tab),
                  c.result);
        EXPECT_EQ(w.active_tab_id, c.active);
    }
    EXPECT_EQ(m.state.focused_window_id, WindowId{0});
    // An unknown window gives the same result as an unknown group.
    EXPECT_EQ(m.state.select_group_in_window(WindowId{7}, std::nullopt, -1, false, std::nullopt), 2);

    // A group list that drops the selected group falls back to "All"; one whose tabs have no session
    // while others do falls back too.
    m.state.handle_tab_group_list({});
    // The last case left the empty group 3 selected with no active tab. Falling back to -1 has to
    // pick an active tab again as well.
    EXPECT_EQ(w.active_group_id, -1);
    EXPECT_EQ(w.active_tab_id, a);
}

TEST(TabModel, PendingGroupFocusResolvesWithTheGroupList) {
    Model m;
    auto& w = m.add_window(0);
    const auto a = SessionId::new_random(), b = SessionId::new_random();
    m.state.apply_tab_infos({server_tab({test::session(a)}), server_tab({test::session(b)})});
    // The request waits for a group that holds tab b. The first list below has b in no group and
    // leaves it waiting; the second puts b in group 4, which is then selected with b active.
    m.state.pending_group_focus = PendingGroupFocus{WindowId{0}, std::nullopt, b};
    m.state.handle_tab_group_list({{std::nullopt, 0, "Ungrouped", true, {a}}});
    EXPECT_TRUE(m.state.pending_group_focus.has_value());  // not in a group yet
    auto events = m.state.handle_tab_group_list({{std::nullopt, 4, "mine", false, {b}}});
    EXPECT_FALSE(m.state.pending_group_focus.has_value());
    EXPECT_EQ(w.active_group_id, 4);
    EXPECT_EQ(w.active_tab_id, b);
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0].target_window, kAllWindows);
}

TEST(TabModel, MovePredicates) {
    Model m;
    auto& w1 = m.add_window(1);
    auto& w2 = m.add_window(2);
    const auto a = SessionId::new_random(), b = SessionId::new_random(), c = SessionId::new_random();
    // Assigning the sessions to windows before the list arrives puts a and b in window 1 and c in
    // window 2, without using the pending queue.
    m.state.session_windows = {{a, WindowId{1}}, {b, WindowId{1}}, {c, WindowId{2}}};
    core::TabInfo relayed = server_tab({test::session(c)});
    relayed.server_id = "far";
    m.state.apply_tab_infos({server_tab({test::session(a)}), server_tab({test::session(b)}), relayed});
    w1.active_tab_id = a;

    EXPECT_TRUE(m.state.can_move_tab_from_window(WindowId{1}, a));
    EXPECT_FALSE(m.state.can_move_tab_from_window(WindowId{2}, a));
    EXPECT_TRUE(m.state.can_move_tab_to_window(WindowId{1}, WindowId{2}, b));
    EXPECT_FALSE(m.state.can_move_tab_to_window(WindowId{1}, WindowId{1}, b));
    EXPECT_FALSE(m.state.can_move_tab_to_window(WindowId{1}, WindowId{9}, b));
    w2.active_group_id = 5;
    w2.active_group_server_id = "far";
    EXPECT_FALSE(m.state.can_move_tab_to_window(WindowId{1}, WindowId{2}, b));  // another server's group
    EXPECT_TRUE(m.state.can_detach_tab_to_new_window(WindowId{1}, b));
    EXPECT_FALSE(m.state.can_detach_tab_to_new_window(WindowId{2}, c));  // its only tab

    // Merging: onto another tab of the same server, never onto the dragged tab itself.
    EXPECT_TRUE(m.state.can_merge_tab_into_active_tab(WindowId{1}, WindowId{1}, b, a));
    EXPECT_FALSE(m.state.can_merge_tab_into_active_tab(WindowId{1}, WindowId{1}, a, a));
    EXPECT_FALSE(m.state.can_merge_tab_into_active_tab(WindowId{1}, WindowId{1}, b, c));
    EXPECT_FALSE(m.state.can_merge_tab_into_active_tab(WindowId{2}, WindowId{1}, c, a));  // another server

    // A window whose only other tab is a placeholder cannot detach.
    Model single;
    auto& w = single.add_window(0);
    single.state.apply_tab_infos({server_tab({test::session(a)})});
    w.tabs.push_back(TabInfo::placeholder());
    EXPECT_FALSE(single.state.can_detach_tab_to_new_window(WindowId{0}, a));
    // The placeholder doesn't count as a tab here either: without a the group would be empty,
    // though the window holds two entries.
    EXPECT_TRUE(single.state.source_active_group_would_be_empty_after_removing(WindowId{0}, a));
}

TEST(TabModel, TabSwitchClearsTheGitDataOfTheTabLeftBehind) {
    Model m;
    auto& w = m.add_window(0);
    const auto a = SessionId::new_random(), b = SessionId::new_random();
    m.state.apply_tab_infos({server_tab({test::session(a)}), server_tab({test::session(b)})});
    // Both tabs get git data so that the checks can tell clearing the tab left behind from
    // clearing every tab.
    w.find_tab(a)->git_repo_root = "/a";
    w.find_tab(b)->git_repo_root = "/b";
    m.state.activate_tab_in_window(WindowId{0}, b);
    EXPECT_EQ(w.active_tab_id, b);
    EXPECT_EQ(w.previous_active_session, a);
    EXPECT_EQ(w.find_tab(a)->git_repo_root, std::nullopt);
    EXPECT_EQ(w.find_tab(b)->git_repo_root, "/b");
    m.state.activate_tab_in_window(WindowId{0}, SessionId::new_random());  // unknown tab: nothing
    EXPECT_EQ(w.active_tab_id, b);
}

}  // namespace
}  // namespace quarn::app::app_state
