#include <gtest/gtest.h>

#include "app/app_state/layout.hpp"
#include "app/app_state/messages.hpp"
#include "app/app_state/window_state.hpp"
#include "app/support/model.hpp"
#include "app/support/model_events.hpp"

namespace quarn::app::app_state {
namespace {

using test::tab_of;

TEST(WindowModel, ActiveTabAndSession) {
    const auto a = SessionId::new_random(), b = SessionId::new_random(), c = SessionId::new_random();
    WindowState w(WindowId{1});
    EXPECT_EQ(w.tabs.size(), 1u);  // a placeholder
    EXPECT_EQ(w.active_group_id, -1);
    w.tabs = {tab_of({a, b}), tab_of({c})};
    EXPECT_EQ(w.active_tab_info(), nullptr);  // nothing selected
    w.ensure_placeholder_tab();
    ASSERT_NE(w.active_tab_info(), nullptr);
    EXPECT_EQ(w.active_session_id(), a);
    w.focused_session = b;
    EXPECT_EQ(w.active_session_id(), b);
    w.focused_session = c;  // not in the active tab
    EXPECT_EQ(w.active_session_id(), a);
    w.tabs[0].active_session_id.reset();
    EXPECT_EQ(w.active_session_id(), a);  // its first session

    // The active tab disappeared: no fallback until the selection is repaired.
    w.tabs.erase(w.tabs.begin());
    EXPECT_EQ(w.active_tab_info(), nullptr);
    EXPECT_EQ(w.active_session_id(), std::nullopt);
    w.ensure_placeholder_tab();
    EXPECT_EQ(w.active_session_id(), c);
    EXPECT_EQ(w.tab_info_for_session(c), &w.tabs[0]);
    EXPECT_EQ(w.tab_info_for_session(a), nullptr);

    w.tabs.clear();
    w.ensure_placeholder_tab();
    ASSERT_EQ(w.tabs.size(), 1u);
    EXPECT_EQ(w.active_tab_id, std::nullopt);
    EXPECT_EQ(w.active_session_id(), std::nullopt);
}

TEST(WindowModel, TabsShownUnderAGroup) {
    const auto a = SessionId::new_random(), b = SessionId::new_random();
    WindowState w(WindowId{1});
    TabInfo remote = tab_of({b});
    remote.server_id = "relay-1";
    w.tabs = {TabInfo::placeholder(), tab_of({a}), remote};
    auto groups = TabGroup::defaults();
    groups.push_back({"work", {a, b}, std::nullopt, 3, false});
    groups.push_back({"far", {b}, "relay-1", 3, false});
    struct Case {
        std::int32_t id;
        std::optional<std::string> server;
        std::vector<std::size_t> shown;
    };
    const Case cases[] = {
        {-1, std::nullopt, {0, 1, 2}},  // "All" shows placeholders too
        {3, std::nullopt, {1}},         // only tabs of the group's server, never a placeholder
        {3, "relay-1", {2}},           {0, std::nullopt, {}},
        {9, std::nullopt, {0, 1, 2}},  // an unknown group shows everything
    };
    for (const auto& c : cases) {
        w.active_group_id = c.id;
        w.active_group_server_id = c.server;
        EXPECT_EQ(w.filtered_tab_indices(groups), c.shown) << c.id;
    }
}

TEST(WindowModel, TabFilesAndGitPanel) {
    const std::pair<const char*, bool> mermaid[] = {
        {"diagram.MMD", true}, {"mmd", true}, {"a.mermaid", true}, {"a.mmd.txt", false}, {"x.md", false}};
    for (const auto& [path, is] : mermaid)
        EXPECT_EQ(TabInfo::is_mermaid_file(path), is) << path;
    const std::pair<const char*, bool> preview[] = {
        {"README.Markdown", true}, {"flow.mermaid", true}, {"a.md", true}, {"notes.txt", false}};
    for (const auto& [path, is] : preview)
        EXPECT_EQ(TabInfo::file_editor_preview_by_default(path), is) << path;

    TabInfo tab = TabInfo::placeholder();
    EXPECT_EQ(tab.title, "Terminal");
    EXPECT_TRUE(tab.left_panel_visible);
    EXPECT_EQ(tab.left_panel_tab, LeftPanelTab::Recent);
    EXPECT_EQ(tab.split_ratio, 50.0f);
    tab.git_repo_root = "/r";
    tab.git_changed_files.push_back({});
    tab.git_commit_files["abc"] = {};
    tab.git_hunk_analysis_done = true;
    tab.git_generated_message = "m";
    tab.git_tags = {"v1"};
    tab.explorer_path = "/r";
    tab.clear_git_panel_data();
    EXPECT_EQ(tab.git_repo_root, std::nullopt);
    EXPECT_TRUE(tab.git_changed_files.empty() && tab.git_commit_files.empty() && tab.git_tags.empty());
    EXPECT_FALSE(tab.git_hunk_analysis_done);
    EXPECT_EQ(tab.git_generated_message, std::nullopt);
    EXPECT_EQ(tab.explorer_path, "/r");  // not git state

    std::ostringstream names;
    for (auto t : {LeftPanelTab::Explorer, LeftPanelTab::Search, LeftPanelTab::Git, LeftPanelTab::Debug,
                   LeftPanelTab::Recent})
        names << t << ' ';
    EXPECT_EQ(names.str(), "Explorer Search Git Debug Recent ");
}

TEST(WindowModel, Layouts) {
    const auto a = SessionId::new_random(), b = SessionId::new_random(), c = SessionId::new_random();
    using Layout = core::TerminalLayout;
    using core::TerminalLayoutDirection;
    const Layout la = Layout::Terminal{a}, lb = Layout::Terminal{b}, lc = Layout::Terminal{c};
    const Layout ab = Layout::Split{TerminalLayoutDirection::Horizontal, 50.0f, la, lb};
    EXPECT_EQ(layout_for_sessions({}), std::nullopt);
    EXPECT_EQ(*layout_for_sessions(std::vector{a}), la);
    EXPECT_EQ(*layout_for_sessions(std::vector{a, b, c}),
              Layout(Layout::Split{TerminalLayoutDirection::Horizontal, 50.0f, ab, lc}));
    EXPECT_EQ(first_layout_leaf(*layout_for_sessions(std::vector{c, a, b})), c);

    // Equality is structural: the percentage counts, a leaf is its session.
    EXPECT_NE(Layout(Layout::Split{TerminalLayoutDirection::Horizontal, 60.0f, la, lb}), ab);
    EXPECT_EQ(Layout(Layout::Terminal{a}), la);

    struct Case {
        core::TabSplitPlacement placement;
        Layout expected;
    };
    const Case cases[] = {
        {core::TabSplitPlacement::Top, Layout::Split{TerminalLayoutDirection::Vertical, 50.0f, lc, la}},
        {core::TabSplitPlacement::Bottom, Layout::Split{TerminalLayoutDirection::Vertical, 50.0f, la, lc}},
        {core::TabSplitPlacement::Left, Layout::Split{TerminalLayoutDirection::Horizontal, 50.0f, lc, la}},
        {core::TabSplitPlacement::Right, Layout::Split{TerminalLayoutDirection::Horizontal, 50.0f, la, lc}},
    };
    for (const auto& cs : cases) {
        Layout layout = ab;
        ASSERT_TRUE(replace_layout_leaf_with_layout(layout, a, lc, cs.placement));
        EXPECT_EQ(layout, Layout(Layout::Split{TerminalLayoutDirection::Horizontal, 50.0f, cs.expected, lb}));
    }
    Layout unchanged = ab;
    EXPECT_FALSE(replace_layout_leaf_with_layout(unchanged, c, la, core::TabSplitPlacement::Top));
    EXPECT_EQ(unchanged, ab);
    std::set<SessionId> all;
    collect_terminal_sessions(*layout_for_sessions(std::vector{a, b, c}), all);
    EXPECT_EQ(all, (std::set<SessionId>{a, b, c}));
    EXPECT_TRUE(layout_contains_terminal(ab, b));
    EXPECT_FALSE(layout_contains_terminal(ab, c));
}

TEST(UiEvents, Builders) {
    namespace ev = model_event;
    using test::kinds;
    using test::kinds_of;
    const WindowId w{7};
    const auto sync = full_sync_events(w);
    EXPECT_EQ(
        kinds(sync),
        (kinds_of<ev::SettingsChanged, ev::TabsChanged, ev::TabGroupsChanged, ev::TerminalLayoutChanged,
                  ev::TerminalScreenChanged, ev::LeftPanelShown, ev::ChatPanelShown, ev::FileExplorerChanged,
                  ev::RecentProjectsChanged, ev::RecentCommandsChanged, ev::TerminalProfilesChanged,
                  ev::AiConversationsChanged, ev::AiConversationMessagesChanged, ev::GitFilesChanged,
                  ev::GitHistoryChanged, ev::GitBranchesChanged, ev::GitStashesChanged,
                  ev::GitSubmodulesChanged, ev::FindResultsChanged>()));
    for (const auto& e : sync)
        EXPECT_EQ(e.target_window, w);
    // A full sync names no session and shows or hides no panel.
    EXPECT_FALSE(get_if<ev::TerminalScreenChanged>(sync[4])->session);
    EXPECT_FALSE(get_if<ev::LeftPanelShown>(sync[5])->shown);
    EXPECT_FALSE(get_if<ev::ChatPanelShown>(sync[6])->shown);
    EXPECT_EQ(kinds(tab_strip_events(w)), (kinds_of<ev::TabsChanged, ev::TabGroupsChanged>()));
    EXPECT_EQ(kinds(terminal_layout_events(w)),
              (kinds_of<ev::TerminalLayoutChanged, ev::TerminalScreenChanged>()));
    auto screen = screen_stream_events(w, "screen:1");
    ASSERT_EQ(screen.size(), 1u);
    EXPECT_EQ(get_if<ev::ScreenStreamChanged>(screen[0])->source_key, "screen:1");
    EXPECT_EQ(get_if<ev::ScreenFrameArrived>(screen_stream_frame_events(w, "k")[0])->source_key, "k");

    // A status goes to its own window, whatever window has the focus.
    auto status = status_message_event(StatusMessage{"hi", WindowId{2}, StatusLevel::Warning});
    EXPECT_EQ(status.target_window, WindowId{2});
    ASSERT_NE(get_if<StatusMessage>(status), nullptr);
    EXPECT_EQ(get_if<StatusMessage>(status)->text, "hi");
}

}  // namespace
}  // namespace quarn::app::app_state
