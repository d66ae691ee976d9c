// The commit history without a window: the graph's flags, rows and file matching as tables, the list
// and its header painted into a recording context, and the panel over a real AppState turning history
// answers, scrolling and menu choices into requests.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "app/app_state/global.hpp"
// clang-format off
#include "app_widgets/panel/git_fixture.hpp"
#include "app/support/model.hpp"
#include "app/ui/git/git_panel.hpp"
// clang-format on
#include "app_widgets/support/installed_model.hpp"
#include "app_widgets/support/ui_root.hpp"
#include "core/protocol/messages.hpp"
#include "ui/draw_context.hpp"

namespace quarn::app::ui::git {
namespace {

namespace um = app_state::ui_message;
namespace global = app_state::global;
namespace protocol = core::protocol;
using ::quarn::ui::testing::mouse_at;

constexpr WindowId kWindow{1};

GitHistoryItem commit(std::string hash, std::vector<std::string> parents, std::string message = "m") {
    GitHistoryItem item;
    item.hash = std::move(hash);
    item.parents = std::move(parents);
    item.message = std::move(message);
    return item;
}

std::vector<core::GitCommitInfo> infos(int from, int count) {
    std::vector<core::GitCommitInfo> out;
    for (int i = from; i < from + count; ++i)
        out.push_back(core::GitCommitInfo{"c" + std::to_string(i),
                                          "commit " + std::to_string(i),
                                          "a",
                                          "today",
                                          "",
                                          {"c" + std::to_string(i + 1)}});
    return out;
}

// ---- the graph ---------------------------------------------------------------------------------------

TEST(GitHistoryGraph, LinearHistoryIsOneMainLane) {
    std::vector<GitHistoryItem> items{commit("a", {"b"}), commit("b", {"c"}), commit("c", {})};
    const auto meta = compute_graph_meta(items);
    ASSERT_EQ(meta.size(), 3u);
    for (std::size_t i = 0; i < 3; ++i) {
        EXPECT_FALSE(meta[i].uses_side_lane()) << i;
        EXPECT_FALSE(items[i].off_main_line) << i;
    }
    EXPECT_TRUE(meta[0].is_first);
    EXPECT_TRUE(meta[2].is_last);
    EXPECT_FALSE(meta[1].is_first || meta[1].is_last);
}

TEST(GitHistoryGraph, MergedSideLineAndParentsOutsideThePage) {
    // M merges S (three rows below), whose line forks from F.
    std::vector<GitHistoryItem> items{commit("M", {"A", "S"}), commit("A", {"B"}), commit("B", {"F"}),
                                      commit("S", {"F"}),      commit("F", {"G"}), commit("G", {})};
    const auto meta = compute_graph_meta(items);
    EXPECT_TRUE(meta[0].merges_side_line);
    EXPECT_TRUE(meta[4].side_line_starts);
    EXPECT_TRUE(meta[3].off_main_line);
    EXPECT_TRUE(items[3].off_main_line);
    EXPECT_TRUE(meta[1].side_line_passes);
    EXPECT_TRUE(meta[2].side_line_passes);
    EXPECT_FALSE(meta[3].side_line_passes);  // not on the main line
    EXPECT_FALSE(meta[4].side_line_passes || meta[5].uses_side_lane() || meta[0].side_line_passes);

    // A second parent that is not on the page draws no side lane; a first parent outside ends the line.
    std::vector<GitHistoryItem> page{commit("M", {"A", "elsewhere"}), commit("A", {"gone"}), commit("X", {})};
    const auto m2 = compute_graph_meta(page);
    EXPECT_FALSE(m2[0].uses_side_lane());
    EXPECT_FALSE(m2[1].uses_side_lane());
    EXPECT_TRUE(m2[2].off_main_line);

    // Parents that loop back end the walks instead of going round.
    std::vector<GitHistoryItem> loop{commit("a", {"b", "s"}), commit("b", {"a"}), commit("s", {"t"}),
                                     commit("t", {"s"})};
    const auto m3 = compute_graph_meta(loop);
    EXPECT_TRUE(m3[0].merges_side_line);
    EXPECT_FALSE(m3[0].side_line_starts || m3[1].side_line_starts);
}

// A log newest first whose merges fall across any page edge: two-commit side lines merged every fifth
// commit, a long side line that forks ten main commits below its merge, a second parent never listed,
// and a root.
std::vector<GitHistoryItem> merged_history() {
    std::vector<GitHistoryItem> oldest_first;
    const auto add = [&](std::vector<std::string> parents) {
        oldest_first.push_back(commit("h" + std::to_string(oldest_first.size()), std::move(parents)));
        return oldest_first.back().hash;
    };
    std::string main = add({});
    std::string long_side;
    for (int k = 1; k <= 30; ++k) {
        if (k % 5 == 0) {
            const auto s1 = add({main});
            main = add({main, add({s1})});
        } else if (k == 6) {
            long_side = add({main});
        } else if (k == 12) {
            long_side = add({long_side});
        } else if (k == 16) {
            main = add({main, long_side});
        } else if (k == 23) {
            main = add({main, "never-listed"});
        } else {
            main = add({main});
        }
    }
    return {oldest_first.rbegin(), oldest_first.rend()};
}

TEST(GitHistoryGraph, PagesAppendedGiveTheGraphOfAllTheirRows) {
    struct Case {
        const char* name;
        std::vector<GitHistoryItem> log;
    };
    const Case cases[] = {
        {"merges across page edges", merged_history()},
        // The main line comes back to a row of an earlier page (a parent listed above its child).
        {"parent above its child",
         {commit("a", {"b"}), commit("x", {"y"}), commit("b", {"x"}), commit("y", {})}},
        // A commit listed twice: the later row is the one parents point at.
        {"listed twice",
         {commit("a", {"b", "s"}), commit("s", {"c"}), commit("b", {"c"}), commit("s", {"b"}),
          commit("c", {})}},
    };
    for (const auto& c : cases) {
        for (std::size_t page = 1; page <= c.log.size(); ++page) {
            HistoryGraph graph;
            std::vector<GitHistoryItem> shown;
            for (std::size_t from = 0; from < c.log.size(); from += page) {
                const std::size_t to = std::min(c.log.size(), from + page);
                shown.insert(shown.end(), c.log.begin() + static_cast<std::ptrdiff_t>(from),
                             c.log.begin() + static_cast<std::ptrdiff_t>(to));
                graph.extend(shown);
                auto whole = std::vector<GitHistoryItem>(c.log.begin(),
                                                         c.log.begin() + static_cast<std::ptrdiff_t>(to));
                ASSERT_EQ(graph.meta(), compute_graph_meta(whole))
                    << c.name << ", pages of " << page << ", " << to << " rows";
                for (std::size_t i = 0; i < to; ++i)
                    ASSERT_EQ(shown[i].off_main_line, whole[i].off_main_line) << c.name << " row " << i;
            }
        }
    }
    // The fixture draws what it is meant to: both side lines and the never-listed parent.
    auto log = merged_history();
    const auto meta = compute_graph_meta(log);
    const auto count = [&](bool GraphMeta::*flag) {
        return std::count_if(meta.begin(), meta.end(), [&](const GraphMeta& m) { return m.*flag; });
    };
    EXPECT_EQ(count(&GraphMeta::merges_side_line), 7);
    EXPECT_EQ(count(&GraphMeta::side_line_starts), 7);
    EXPECT_EQ(count(&GraphMeta::off_main_line), 14);
    EXPECT_EQ(count(&GraphMeta::side_line_passes), 8);
}

TEST(GitHistoryGraph, RowsThumbAndFileMatching) {
    std::vector<GitHistoryItem> items{commit("a", {"b"}), commit("b", {})};
    items[0].files = {{"x", core::GitFileStatus::Added}, {"y", {}}, {"z", {}}};
    const auto tops = history_row_tops(items, std::string("a"));
    EXPECT_EQ(tops, (std::vector<std::int32_t>{0, 94, 122}));
    EXPECT_EQ(history_row_tops(items, std::nullopt), (std::vector<std::int32_t>{0, 28, 56}));
    EXPECT_EQ(history_row_at(tops, 93), 0u);
    EXPECT_EQ(history_row_at(tops, 94), 1u);
    EXPECT_EQ(history_row_at(tops, 122), std::nullopt);
    EXPECT_EQ(history_row_at(tops, -1), std::nullopt);

    // 200 px over 20,000 px gives 1 px: drawn 18 long; 19 stays 19.
    EXPECT_EQ(history_thumb_length(200, 20000), 18);
    EXPECT_EQ(history_thumb_length(108, 100 * 108 / 19), 19);

    struct Case {
        const char* history;
        const char* file;
        bool matches;
    };
    const Case cases[] = {
        {"src/ui", "src/ui/a.rs", true},             // a folder's history
        {"src/ui/", "src/uix/a.rs", false},          // not a prefix at a part boundary
        {"/repo/src/ui/a.rs", "src/ui/a.rs", true},  // absolute path
        {"./src\\ui\\a.rs ", "src/ui/a.rs", true},   // normalised
        {"repo/src/ui", "src/ui/x/y.rs", true},      // the last two parts
        {"other/ui", "src/ui/a.rs", false},
        {"a.rs", "src/ui/a.rs", false},
        {"", "a.rs", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(history_path_matches(c.history, c.file), c.matches) << c.history << " ~ " << c.file;
    EXPECT_EQ(normalize_git_history_path(" ./././a/b// "), "a/b");
    EXPECT_EQ(normalize_git_history_path("/"), "/");
}

// ---- the list and the header -------------------------------------------------------------------------

class GitHistoryPartsTest : public ::testing::Test {
protected:
    void SetUp() override { model.install(kWindow); }
    void TearDown() override { model.uninstall(); }
    static std::vector<fw::DrawCommand> paint(UIComponent& c) {
        auto ctx = DrawContext::begin_recording(1.0f);
        c.paint(*ctx);
        return std::move(*ctx).finish_recording();
    }
    static std::vector<std::string> texts(const std::vector<fw::DrawCommand>& commands) {
        std::vector<std::string> out;
        for (const auto& c : commands)
            if (const auto* t = std::get_if<fw::cmd::DrawTextEx>(&c)) out.push_back(t->text);
        return out;
    }
    static std::vector<GitHistoryItem> linear(int count) {
        std::vector<GitHistoryItem> items;
        for (const auto& c : infos(0, count))
            items.push_back(GitHistoryItem::from(c));
        return items;
    }
    test::InstalledModel model;
};

TEST_F(GitHistoryPartsTest, ClicksExpandAndSelectAndOnlyVisibleRowsPaint) {
    GitHistoryList list;
    list.register_children();
    list.replace_items(linear(1000));
    list.arrange(Rect{0, 0, 300, 280});
    std::vector<std::string> loads;
    std::vector<std::optional<std::string>> selections;
    list.on_load_commit_files = [&](const std::string& h) { loads.push_back(h); };
    list.on_selection_changed = [&](const std::optional<std::string>& h) { selections.push_back(h); };

    // A 280 px frame paints its 10 rows and the one cut at the bottom edge, not the thousand.
    const auto painted = texts(paint(list));
    EXPECT_EQ(painted.size(), 11u);
    EXPECT_EQ(painted.front(), "commit 0");

    list.on_mouse_up(mouse_at(100, 28 + 5));
    EXPECT_EQ(loads, std::vector<std::string>{"c1"});
    EXPECT_EQ(list.expanded_hash(), "c1");
    EXPECT_EQ(list.selected_hash(), "c1");
    // Files arrive: the row grows to 94 px; a click on a file row is no commit click.
    list.set_commit_files("c1", {{"a/x.rs", core::GitFileStatus::Modified},
                                 {"b.rs", core::GitFileStatus::Added},
                                 {"c.rs", core::GitFileStatus::Deleted}});
    EXPECT_EQ(list.item_top_y(2) - list.item_top_y(1), 94);
    std::vector<std::string> opened;
    list.on_file_click = [&](const std::string& p) { opened.push_back(p); };
    list.on_mouse_up(mouse_at(100, 28 + 28 + 22 + 3));
    EXPECT_EQ(opened, std::vector<std::string>{"b.rs"});
    EXPECT_EQ(list.expanded_hash(), "c1");
    // Another commit moves expansion and selection; a second click collapses and deselects.
    list.on_mouse_up(mouse_at(100, 5));
    EXPECT_EQ(list.expanded_hash(), "c0");
    list.on_mouse_up(mouse_at(100, 5));
    EXPECT_EQ(list.expanded_hash(), std::nullopt);
    EXPECT_EQ(list.selected_hash(), std::nullopt);
    EXPECT_EQ(selections.back(), std::nullopt);
    EXPECT_EQ(loads, (std::vector<std::string>{"c1", "c0"}));
}

TEST_F(GitHistoryPartsTest, ScrollingToTheEndAsksForMoreAndAFittingListBubbles) {
    GitHistoryList list;
    list.replace_items(linear(20));
    list.arrange(Rect{0, 0, 300, 200});
    std::vector<std::string> more;
    list.on_load_more = [&](const std::string& h) { more.push_back(h); };
    WheelEvent wheel;
    wheel.x = 10;
    wheel.y = 10;
    wheel.delta_y = -3;
    EXPECT_EQ(list.on_mouse_wheel(wheel), EventResult::Handled);
    EXPECT_TRUE(more.empty());
    wheel.delta_y = -100;
    list.on_mouse_wheel(wheel);
    EXPECT_EQ(list.scroll_offset(), 20 * 28 - 200);
    EXPECT_EQ(more, std::vector<std::string>{"c19"});
    // The thumb dragged to the bottom asks too.
    list.set_scroll_offset(0);
    list.on_mouse_down(mouse_at(295, 100));
    list.on_mouse_move(mouse_at(295, 199));
    list.on_mouse_up(mouse_at(295, 199));
    EXPECT_EQ(list.scroll_offset(), list.max_scroll_offset());
    EXPECT_EQ(more.size(), 2u);

    GitHistoryList small;
    small.replace_items(linear(3));
    small.arrange(Rect{0, 0, 300, 200});
    small.on_load_more = [&](const std::string& h) { more.push_back(h); };
    EXPECT_EQ(small.on_mouse_wheel(wheel), EventResult::Bubble);
    EXPECT_EQ(more.size(), 2u);
}

TEST_F(GitHistoryPartsTest, FileHistoryHighlightsItsFileAndItsMenuLeavesOutHistory) {
    GitHistoryList list;
    list.register_children();
    list.replace_items(linear(2));
    list.arrange(Rect{0, 0, 300, 280});
    list.set_file_history(std::string("src/ui"));
    list.on_mouse_up(mouse_at(100, 5));
    list.set_commit_files(
        "c0", {{"src/ui/a.rs", core::GitFileStatus::Modified}, {"docs/b.md", core::GitFileStatus::Modified}});
    const auto cmds = paint(list);
    std::vector<std::pair<std::string, Color>> names;
    Color current{};
    for (const auto& c : cmds) {
        if (const auto* t = std::get_if<fw::cmd::SetTextColor>(&c)) current = t->color;
        if (const auto* t = std::get_if<fw::cmd::DrawTextEx>(&c)) names.emplace_back(t->text, current);
    }
    const ThemeColors& colors = widgets::colors();
    const auto color_of = [&](const std::string& text) {
        for (const auto& [t, c] : names)
            if (t == text) return c;
        return Color{};
    };
    EXPECT_EQ(color_of("a.rs"), colors.accent);
    EXPECT_EQ(color_of("b.md"), colors.text_muted);
    // No graph in a file's history: no dots.
    for (const auto& c : cmds)
        EXPECT_FALSE(std::holds_alternative<fw::cmd::FillCircle>(c));

    std::vector<HistoryFileAction> actions;
    list.on_file_action = [&](const HistoryFileAction& a) { actions.push_back(a); };
    list.on_mouse_up(mouse_at(100, 28 + 3, MouseButton::right()));
    std::vector<std::string> ids;
    for (const auto& e : list.context_menu().entries())
        if (e.item) ids.push_back(e.item->id);
    EXPECT_EQ(std::count(ids.begin(), ids.end(), "view_file_history"), 0);
    list.run_menu_action("revert_to_parent_revision");
    EXPECT_EQ(actions, (std::vector<HistoryFileAction>{
                           {HistoryFileAction::Kind::RevertToParentRevision, "src/ui/a.rs", "c0"}}));
    // Outside a file's history the entry is first.
    list.set_file_history(std::nullopt);
    list.show_file_menu("src/ui/a.rs", "c0", 10, 10);
    ASSERT_TRUE(list.context_menu().entries().front().item);
    EXPECT_EQ(list.context_menu().entries().front().item->id, "view_file_history");
}

TEST_F(GitHistoryPartsTest, HeaderButtonsShowOnHoverAndAFileHistoryTitle) {
    GitHistoryHeader header;
    header.register_children();
    header.arrange(Rect{0, 0, 300, 28});
    int fetches = 0, pushes = 0, exits = 0;
    header.on_fetch = [&] { ++fetches; };
    header.on_push = [&] { ++pushes; };
    header.on_exit_file_history = [&] { ++exits; };
    // Without git data nothing reacts.
    header.on_mouse_up(mouse_at(header.btn_frame(0).x + 2, 10));
    EXPECT_EQ(fetches, 0);
    header.set_git_data_available(true);
    header.set_branch_name("main");
    const auto svgs = [&] {
        int n = 0;
        for (const auto& c : paint(header))
            n += std::holds_alternative<fw::cmd::DrawSvgTint>(c) ? 1 : 0;
        return n;
    };
    const int idle = svgs();  // the selector's branch glyph and chevron
    header.on_mouse_move(mouse_at(150, 10));
    EXPECT_EQ(svgs(), idle + 3);
    header.on_mouse_leave();
    EXPECT_EQ(svgs(), idle);
    header.on_mouse_down(mouse_at(header.btn_frame(2).x + 2, 10));
    header.on_mouse_up(mouse_at(header.btn_frame(2).x + 2, 10));
    EXPECT_EQ(pushes, 1);
    // The back button does nothing outside a file's history; the git buttons nothing inside one.
    header.on_mouse_up(mouse_at(14, 10));
    EXPECT_EQ(exits, 0);
    header.set_file_history(std::string("src/ui/app.rs"));
    EXPECT_EQ(texts(paint(header)), (std::vector<std::string>{"app.rs", "  src/ui/"}));
    header.on_mouse_up(mouse_at(header.btn_frame(0).x + 2, 10));
    EXPECT_EQ(fetches, 0);
    header.on_mouse_up(mouse_at(14, 10));
    EXPECT_EQ(exits, 1);
    header.set_file_history(std::string("app.rs"));
    EXPECT_EQ(texts(paint(header)), std::vector<std::string>{"app.rs"});
    header.arrange(Rect{0, 0, 94, 28});
    EXPECT_EQ(header.branch_selector().frame().w, 0);
}

TEST(GitHistoryRules, AnswersKeepTranslations) {
    std::vector<GitHistoryItem> current{GitHistoryItem::from(infos(0, 1)[0])};
    current[0].translation = "traduit";
    current[0].showing_translation = true;
    const auto next = history_items_after_answer(current, infos(0, 3));
    ASSERT_EQ(next.size(), 3u);
    EXPECT_EQ(next[0].shown_text(), "traduit");
    EXPECT_FALSE(next[1].showing_translation);
    EXPECT_TRUE(history_extends(current, next));
    EXPECT_FALSE(history_extends(next, current));
    EXPECT_FALSE(history_extends({}, next));
}

// ---- the panel over the model ------------------------------------------------------------------------

class GitHistoryPanelTest : public testing::GitPanelFixture {
protected:
    void history(std::vector<core::GitCommitInfo> commits) {
        tab().git_repo_root = "/repo";
        tab().git_commits = std::move(commits);
        app_state::handle_model_event(*panel, model_event::GitHistoryChanged{});
    }
};

TEST_F(GitHistoryPanelTest, PagesAppendWithoutMovingAndLoadMoreAsksOnceForTheLastHash) {
    history(infos(0, 50));
    auto& list = panel->history_list();
    ASSERT_EQ(list.items().size(), 50u);
    list.set_scroll_offset(list.max_scroll_offset());
    const auto end = list.scroll_offset();
    ASSERT_GT(end, 0);

    // A stale end asks for nothing; the real end once, however often the list reaches it.
    panel->load_more_history("c10");
    panel->load_more_history("c49");
    panel->load_more_history("c49");
    auto out = sent();
    ASSERT_EQ(out.size(), 1u);
    ASSERT_EQ(out[0].kind(), protocol::MessageKind::GitLog);
    EXPECT_EQ(out[0].get<protocol::GitLog>().commit, "c49");
    EXPECT_EQ(out[0].get<protocol::GitLog>().path, std::nullopt);

    // The page is appended: the scroll position stays, and the end can ask again.
    auto more = infos(0, 50);
    const auto page = infos(50, 50);
    more.insert(more.end(), page.begin(), page.end());
    history(more);
    EXPECT_EQ(list.items().size(), 100u);
    EXPECT_EQ(list.scroll_offset(), end);
    panel->load_more_history("c99");
    EXPECT_EQ(sent().size(), 1u);
    // Another history (a branch switched) starts at the top.
    history(infos(200, 60));
    EXPECT_EQ(list.scroll_offset(), 0);
}

TEST_F(GitHistoryPanelTest, PagesThroughTheModelShowWhatTheWholeHistoryShows) {
    std::vector<core::GitCommitInfo> all;
    for (const auto& c : merged_history())
        all.push_back(core::GitCommitInfo{c.hash, "commit " + c.hash, "a", "today", "", c.parents});
    auto& list = panel->history_list();
    // Rows [from, to) as the server sends a page: after the first, it starts at the commit asked after.
    const auto deliver = [&](std::size_t from, std::size_t to) {
        protocol::GitLogList page;
        page.session_id = session;
        page.repo_root = "/repo";
        if (from > 0) page.commit = all[--from].hash;
        page.commits.assign(all.begin() + static_cast<std::ptrdiff_t>(from),
                            all.begin() + static_cast<std::ptrdiff_t>(to));
        for (const auto& e :
             app_state::global::instance_mut()->handle_server_message(protocol::Message(std::move(page))))
            app_state::handle_model_event(*panel, e.what);
        list.ensure_graph_meta();
        list.ensure_height_cache();
    };
    const std::vector<GitHistoryFile> files{{"a.rs", core::GitFileStatus::Modified},
                                            {"b.rs", core::GitFileStatus::Added}};
    deliver(0, 7);
    // The second commit is expanded to its files before the further pages arrive.
    list.on_mouse_up(mouse_at(list.frame().x + 100, list.frame().y + kHistoryRowHeight + 5));
    ASSERT_EQ(list.expanded_hash(), all[1].hash);
    list.set_commit_files(all[1].hash, files);
    for (std::size_t from = 7; from < all.size(); from += 7)
        deliver(from, std::min(all.size(), from + 7));

    std::vector<GitHistoryItem> whole;
    for (const auto& c : all)
        whole.push_back(GitHistoryItem::from(c));
    whole[1].files = files;
    const auto meta = compute_graph_meta(whole);
    ASSERT_EQ(list.items().size(), whole.size());
    for (std::size_t i = 0; i < whole.size(); ++i) {
        EXPECT_EQ(list.items()[i].hash, whole[i].hash) << i;
        EXPECT_EQ(list.items()[i].off_main_line, whole[i].off_main_line) << i;
    }
    EXPECT_EQ(list.graph_meta(), meta);
    EXPECT_EQ(list.row_tops(), history_row_tops(whole, all[1].hash));
}

// The file menu's act reaches the model with the path whole, whatever characters the name holds.
TEST_F(GitHistoryPanelTest, AFileMenuActKeepsAPathWithABarInIt) {
    history(infos(0, 2));
    panel->history_list().show_file_menu("docs/a|b.md", "c1", 10, 10);
    panel->history_list().run_menu_action("revert_to_this_revision");
    const auto out = sent();
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].get<protocol::GitRevert>(), (protocol::GitRevert{session, "docs/a|b.md", "c1"}));
}

TEST_F(GitHistoryPanelTest, FileHistoryAndFileActionsGoOutAsRequests) {
    history(infos(0, 5));
    panel->view_file_history("src/ui/a.rs");
    auto out = sent();
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].get<protocol::GitLog>().path, "src/ui/a.rs");
    EXPECT_TRUE(panel->history_header().is_file_history());
    EXPECT_EQ(panel->history_list().file_history_path(), "src/ui/a.rs");

    using Kind = HistoryFileAction::Kind;
    panel->history_file_action({Kind::RevertToParentRevision, "src/a.rs", "c1"});
    panel->history_file_action({Kind::DiffWithWorkingTree, "src/a.rs", "c1"});
    panel->history_file_action({Kind::DiffParentWithWorkingTree, "src/a.rs", "c1"});
    // The diffs go through the model's diff request, which records what the tab's diff compares.
    std::vector<um::GitPanelOpenFile> opened;
    auto posted = model.posted();
    for (auto& m : posted)
        if (auto* x = std::get_if<um::GitPanelIntent>(&m))
            if (auto* o = std::get_if<um::GitPanelOpenFile>(&x->what)) opened.push_back(*o);
    out = sent_for(std::move(posted));
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].get<protocol::GitRevert>(), (protocol::GitRevert{session, "src/a.rs", "c1^"}));
    ASSERT_EQ(opened.size(), 2u);
    EXPECT_EQ(opened[0].path, "src/a.rs");
    EXPECT_EQ(opened[0].commit, "c1");
    EXPECT_TRUE(opened[0].compare_with_worktree);
    EXPECT_FALSE(opened[0].cached);
    EXPECT_EQ(opened[1].commit, "c1^");

    panel->exit_file_history();
    out = sent();
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].get<protocol::GitLog>().path, std::nullopt);
    EXPECT_FALSE(panel->history_header().is_file_history());

    // Expanding a commit asks for its files; they fill the row when the answer comes.
    auto& list = panel->history_list();
    const Rect f = list.frame();
    list.on_mouse_up(mouse_at(f.x + 100, f.y + 5));
    out = sent();
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].get<protocol::GitChangedFiles>().commit, "c0");
    tab().git_commit_files["c0"] = {{"x.rs", core::GitFileStatus::Added, false}};
    app_state::handle_model_event(*panel, model_event::GitCommitFilesChanged{});
    EXPECT_EQ(list.items()[0].files.size(), 1u);
}

}  // namespace
}  // namespace quarn::app::ui::git
