// The find-in-files panel over a real AppState installed as the UI thread's model, measured with the
// fixed-advance measurer: what the query box asks of the model, what the list shows of the tab's
// results and what its groups do with clicks and drags, the persisted keys, hostile result input, and
// the AI search view's stages and tick thread.

// The model's test support says `ui::` inside quarn::app: read it before quarn::app::ui exists.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "app/support/model.hpp"
#include "app/ui/search/search_panel.hpp"
#include "app/widgets/clipboard.hpp"
#include "app_widgets/support/debounce_clock.hpp"
#include "app_widgets/support/installed_model.hpp"
#include "app_widgets/support/ui_root.hpp"
#include "common/test_deadline.hpp"
#include "core/protocol/messages.hpp"
#include "ui/app.hpp"
#include "ui/session_persist_state.hpp"

namespace quarn::app::ui::search {
namespace {

using ::quarn::ui::testing::BareRoot;
using ::quarn::ui::testing::mouse_at;
namespace um = app_state::ui_message;
using namespace std::chrono_literals;

constexpr WindowId kWindow{1};

class SearchPanelTest : public ::testing::Test {
protected:
    void SetUp() override {
        model.install(kWindow);
        {
            auto s = app_state::global::instance_mut();
            s->main_window_id = s->focused_window_id = kWindow;
            s->sessions.push_back(test::session(session));
            auto& w = *s->windows[kWindow];
            w.tabs = {test::tab_of({session})};
            w.active_tab_id = w.tabs[0].tab_id;
        }
        build();
    }
    void TearDown() override {
        panel.reset();
        model.uninstall();
    }
    void build() {
        panel.reset();
        panel = std::make_unique<SearchPanel>(kWindow);
        root.register_child(panel.get());
        panel->propagate_window_id(kWindow);
        panel->register_children();
        panel->arrange(Rect{0, 0, 300, 700});
    }
    app_state::TabInfo& tab() {
        return *app_state::global::instance_mut()->windows[kWindow]->tab_info_for_session(session);
    }
    template <class T>
    std::vector<T> posted_of() {
        std::vector<T> out;
        for (auto& m : model.posted())
            if (auto* p = std::get_if<T>(&m)) out.push_back(*p);
        return out;
    }
    // Puts results into the tab, as the model does with a chunk, and announces them.
    void show_results(std::vector<core::FileSearchResult> results, app_state::SearchConditions conditions,
                      std::string root_path = "/home/u/proj") {
        {
            auto& t = tab();
            t.find_root_path = root_path;
            t.find_conditions = conditions;
            t.find_query = t.find_query_shown = conditions.query;
            t.find_results = std::move(results);
        }
        const ModelEvent event{model_event::FindResultsChanged{}};
        UIEvent e(event);
        panel->handle_event(e);
        EXPECT_TRUE(e.consumed);
    }
    static core::FileSearchResult file(std::string path, std::size_t lines, std::string text = "a foo b") {
        core::FileSearchResult r;
        r.path = path;
        r.file = path.substr(path.rfind('/') + 1);
        for (std::size_t i = 0; i < lines; ++i)
            r.matches.push_back({static_cast<std::uint32_t>(i + 1), text});
        return r;
    }
    std::vector<fw::DrawCommand> paint() {
        auto ctx = *DrawContext::begin_recording(1.0f);
        panel->paint(ctx);
        return std::move(ctx).finish_recording();
    }
    static std::vector<std::string> texts(const std::vector<fw::DrawCommand>& commands) {
        std::vector<std::string> out;
        for (const auto& c : commands) {
            if (const auto* t = std::get_if<fw::cmd::DrawTextEx>(&c)) out.push_back(t->text);
            if (const auto* t = std::get_if<fw::cmd::DrawText>(&c)) out.push_back(t->text);
        }
        return out;
    }
    static bool shows(const std::vector<fw::DrawCommand>& commands, std::string_view text) {
        const auto all = texts(commands);
        return std::find(all.begin(), all.end(), text) != all.end();
    }
    void click(UIComponent& target, std::int32_t x, std::int32_t y,
               fw::MouseButton b = fw::MouseButton::left()) {
        target.on_mouse_down(mouse_at(x, y, b));
        target.on_mouse_up(mouse_at(x, y, b));
    }
    void click_center(ToggleIconButton& b) {
        const Rect f = b.frame();
        click(*panel, f.x + f.w / 2, f.y + f.h / 2);
    }

    test::InstalledModel model;
    core::SessionId session = core::SessionId::new_random();
    BareRoot root;
    std::unique_ptr<SearchPanel> panel;
};

TEST_F(SearchPanelTest, QueriesOptionsAndFiltersReachTheModel) {
    auto& box = panel->search_box();
    box.search_input().insert_text("f");
    box.search_input().insert_text("o");
    box.search_input().insert_text("o");
    auto asked = posted_of<um::RequestFindFiles>();
    // Every keystroke asks; the model's delay keeps only the last (the on-screen test counts sends).
    ASSERT_EQ(asked.size(), 3u);
    EXPECT_EQ(asked.back().query, "foo");
    EXPECT_EQ(asked.back().session_id, session);
    EXPECT_TRUE(panel->result_list().searching());
    EXPECT_TRUE(shows(paint(), "No results found"));

    // An option toggle searches again at once.
    click_center(box.case_btn());
    asked = posted_of<um::RequestFindFiles>();
    ASSERT_EQ(asked.size(), 1u);
    EXPECT_TRUE(asked[0].case_sensitive);

    // The include filter alone does not search; the next keystroke takes it along.
    click_center(box.filters_toggle_btn());
    ASSERT_TRUE(box.filters_visible());
    box.include_input().insert_text("*.c");
    EXPECT_TRUE(model.posted().empty());
    box.search_input().insert_text("d");
    asked = posted_of<um::RequestFindFiles>();
    ASSERT_EQ(asked.size(), 1u);
    EXPECT_EQ(asked[0].include, "*.c");
    EXPECT_EQ(asked[0].query, "food");

    // A query of spaces clears and asks for nothing.
    box.search_input().select_all();
    box.search_input().insert_text("   ");
    const auto posted = model.posted();
    ASSERT_EQ(posted.size(), 1u);
    EXPECT_TRUE(std::holds_alternative<um::ClearFindFiles>(posted[0]));
    EXPECT_FALSE(panel->result_list().searching());
    EXPECT_TRUE(shows(paint(), "Type to search in files"));

    // Toggling with an empty query only clears again.
    click_center(box.word_btn());
    EXPECT_TRUE(posted_of<um::RequestFindFiles>().empty());
}

// A search runs in the session's folder as it is when the search starts, not as it was when the panel
// last showed one; "Search in Folder" wins over it, and a folder the tab's search recorded stays the
// tab's through a cleared query, though the shell moved on.
TEST_F(SearchPanelTest, TheFolderIsTheSessionsAsItIsWhenTheSearchStarts) {
    const auto move_shell = [&](const std::string& path) {
        app_state::global::instance_mut()->sessions[0].current_working_path = path;
    };
    auto& input = panel->search_box().search_input();
    move_shell("/home/u/start");
    panel->show_search_folder();
    EXPECT_EQ(panel->folder_bar().name(), "start");
    move_shell("/home/u/demo");
    input.insert_text("x");
    auto asked = posted_of<um::RequestFindFiles>();
    ASSERT_EQ(asked.size(), 1u);
    EXPECT_EQ(asked[0].root_path, "/home/u/demo");
    EXPECT_EQ(panel->folder_bar().name(), "demo");

    // The chosen folder holds for every key until the tab records it.
    panel->set_search_folder_path("/srv/chosen");
    input.insert_text("y");
    input.insert_text("z");
    asked = posted_of<um::RequestFindFiles>();
    ASSERT_EQ(asked.size(), 2u);
    EXPECT_EQ(asked[1].root_path, "/srv/chosen");
    show_results({}, {"xyz"}, "/srv/chosen");

    move_shell("/home/u/elsewhere");
    input.select_all();
    input.insert_text(" ");
    tab().find_query_shown.clear();
    show_results({}, {}, "/srv/chosen");
    input.select_all();
    input.insert_text("n");
    asked = posted_of<um::RequestFindFiles>();
    ASSERT_EQ(asked.size(), 1u);
    EXPECT_EQ(asked[0].root_path, "/srv/chosen");
    EXPECT_EQ(panel->folder_bar().name(), "chosen");
}

// Enter searches without putting a line break into the query; Shift+Enter still breaks a line.
TEST_F(SearchPanelTest, EnterSearchesWithoutBreakingTheQuery) {
    auto& input = panel->search_box().search_input();
    input.take_focus();
    input.insert_text("needle");
    (void)model.posted();
    EXPECT_EQ(input.on_key_down(fw::KeyEvent{"", fw::KeyCode::of(fw::Key::Enter), {}}),
              fw::EventResult::Consume);
    EXPECT_EQ(input.text(), "needle");
    const auto asked = posted_of<um::RequestFindFiles>();
    ASSERT_EQ(asked.size(), 1u);
    EXPECT_EQ(asked[0].query, "needle");
    fw::Modifiers shift;
    shift.bits = fw::Modifiers::kShift;
    input.on_key_down(fw::KeyEvent{"", fw::KeyCode::of(fw::Key::Enter), shift});
    EXPECT_EQ(input.text(), "needle\n");
}

// Clearing also keeps the folder the tab's search ran in, so that the next query searches there again.
TEST_F(SearchPanelTest, ClearingDropsASearchStillWaitingForItsDelay) {
    tab().find_root_path = "/srv/searched";
    auto s = app_state::global::instance_mut();
    const auto before = s->find_files_generation->load();
    auto events = s->handle_ui_message(um::ClearFindFiles{kWindow, session});
    EXPECT_GT(s->find_files_generation->load(), before);
    EXPECT_EQ(s->windows[kWindow]->tab_info_for_session(session)->find_root_path, "/srv/searched");
    ASSERT_EQ(events.size(), 1u);
    EXPECT_TRUE(app_state::holds<model_event::FindResultsChanged>(events[0]));
}

// Keys typed into the query within the model's delay send one FindFiles with the whole query; a pause
// longer than the delay lets the query typed so far go too. The delay runs on the test's clock.
TEST_F(SearchPanelTest, KeysWithinTheDelaySendOneFindFiles) {
    test::DebounceClock clock;
    app_state::global::instance_mut()->search_debounce_delay = 220ms;
    const auto apply = [&] {
        for (auto& m : model.posted())
            (void)app_state::global::instance_mut()->handle_ui_message(std::move(m));
    };
    struct Case {
        const char* name;
        std::vector<std::pair<int, std::string>> keys;  // at a time in ms, the key typed
        std::vector<std::string> sent;
    };
    const Case cases[] = {
        {"three keys inside the delay", {{0, "n"}, {100, "e"}, {219, "e"}}, {"nee"}},
        {"a pause after the first key", {{0, "n"}, {221, "e"}, {300, "e"}}, {"n", "nee"}},
        {"every key after the delay", {{0, "n"}, {300, "e"}, {600, "e"}}, {"n", "ne", "nee"}},
    };
    auto& input = panel->search_box().search_input();
    for (const auto& c : cases) {
        input.set_value("");
        const auto base = clock.now() + 1000ms;
        const auto before = model.client->sent_of<core::protocol::FindFiles>().size();
        for (const auto& [at, key] : c.keys) {
            clock.advance_to(base + std::chrono::milliseconds(at));
            apply();
            input.insert_text(key);
            apply();
        }
        clock.advance_to(base + 1000ms);
        apply();
        std::vector<std::string> sent;
        const auto all = model.client->sent_of<core::protocol::FindFiles>();
        for (auto i = before; i < all.size(); ++i)
            sent.push_back(all[i].query);
        EXPECT_EQ(sent, c.sent) << c.name;
    }
}

TEST_F(SearchPanelTest, ReplaceAndFilterRowsMoveTheList) {
    auto& box = panel->search_box();
    const std::int32_t list_y = panel->result_list().frame().y;
    const std::int32_t rh = box.replace_input_h();
    click_center(box.replace_toggle_btn());
    EXPECT_EQ(panel->result_list().frame().y, list_y + rh + 4);
    EXPECT_TRUE(box.replace_toggle_btn().is_active());
    click_center(box.filters_toggle_btn());
    EXPECT_EQ(panel->result_list().frame().y, list_y + rh + 4 + 56);
    // Replace and Replace All ask for nothing.
    click_center(box.replace_one_btn());
    click_center(box.replace_all_btn());
    EXPECT_TRUE(model.posted().empty());
}

TEST_F(SearchPanelTest, PersistedKeysComeBackWithoutASearch) {
    auto& box = panel->search_box();
    box.search_input().insert_text("needle");
    box.include_input().set_value("*.rs");
    box.exclude_input().set_value("target");
    click_center(box.regex_btn());
    click_center(box.word_btn());
    click_center(box.replace_toggle_btn());
    click_center(box.filters_toggle_btn());
    panel->result_list().ai_button();  // the AI view is entered below
    panel->enter_ai();
    fw::SessionPersistState saved;
    panel->save_state(saved);
    for (const char* key :
         {"search_box.query", "search_box.include", "search_box.exclude", "search_box.case_sensitive",
          "search_box.whole_word", "search_box.use_regex", "search_box.replace_visible",
          "search_box.filters_visible", "search_panel.ai_active"})
        EXPECT_NE(saved.get(key), nullptr) << key;
    (void)model.posted();

    // Through the session file's text form, into a new panel.
    auto reread = fw::SessionPersistState::parse(saved.to_pretty_json());
    ASSERT_TRUE(reread.has_value());
    build();
    panel->restore_state(*reread);
    auto& restored = panel->search_box();
    EXPECT_EQ(restored.search_input().text(), "needle");
    EXPECT_EQ(restored.include_input().text(), "*.rs");
    EXPECT_EQ(restored.exclude_input().text(), "target");
    EXPECT_FALSE(restored.case_btn().is_active());
    EXPECT_TRUE(restored.word_btn().is_active());
    EXPECT_TRUE(restored.regex_btn().is_active());
    EXPECT_TRUE(restored.replace_visible());
    EXPECT_TRUE(restored.filters_visible());
    EXPECT_TRUE(panel->ai_active());
    EXPECT_TRUE(posted_of<um::RequestFindFiles>().empty());

    // A stored false leaves an open AI view open.
    fw::SessionPersistState off;
    off.set("search_panel.ai_active", false);
    panel->restore_state(off);
    EXPECT_TRUE(panel->ai_active());
}

TEST_F(SearchPanelTest, ResultsGroupByFileAndGroupsKeepTheirState) {
    show_results({file("src/a.c", 2), file("src/b.c", 1)}, {"foo"});
    auto& list = panel->result_list();
    ASSERT_EQ(list.file_count(), 2u);
    EXPECT_EQ(list.summary_text(), "3 results in 2 files");
    auto commands = paint();
    EXPECT_TRUE(shows(commands, "3 results in 2 files"));
    EXPECT_TRUE(shows(commands, "foo"));  // the highlighted piece of a line
    // The folder bar names the search root.
    EXPECT_TRUE(shows(commands, "proj"));
    EXPECT_TRUE(shows(commands, "/home/u"));

    // Collapse the first group by its header; a later chunk keeps it collapsed.
    const Rect header = list.group(0).frame();
    click(*panel, header.x + 60, header.y + 5);
    EXPECT_FALSE(list.group(0).expanded());
    EXPECT_EQ(list.group_offsets()[1], 22);
    show_results({file("src/a.c", 2), file("src/b.c", 1), file("src/c.c", 4)}, {"foo"});
    ASSERT_EQ(list.file_count(), 3u);
    EXPECT_FALSE(list.group(0).expanded());
    EXPECT_TRUE(list.group(2).expanded());
    EXPECT_EQ(list.content_height(), 22 + 22 + 44 + 110);

    // A new search refills the list: the groups of paths still found keep their state, the others go.
    tab().find_request_id = "another";
    show_results({file("src/c.c", 1), file("src/a.c", 1)}, {"foo"});
    ASSERT_EQ(list.file_count(), 2u);
    EXPECT_EQ(list.group(0).file_path(), "src/c.c");
    EXPECT_FALSE(list.group(1).expanded());
    EXPECT_EQ(list.summary_text(), "2 results in 2 files");
}

TEST_F(SearchPanelTest, AClickOnALineOpensTheFileAtItsLine) {
    std::vector<std::tuple<std::string, std::uint32_t, std::string>> opened;
    panel->result_list().set_on_open_result(
        [&](const std::string& path, std::uint32_t line, const std::string& query) {
            opened.emplace_back(path, line, query);
        });
    show_results({file("src/a.c", 3)}, {"foo"}, "/home/u/proj/");
    const Rect g = panel->result_list().group(0).frame();
    click(*panel, g.x + 100, g.y + 22 + 22 + 5);  // the second line
    ASSERT_EQ(opened.size(), 1u);
    EXPECT_EQ(opened[0], std::make_tuple(std::string("/home/u/proj/src/a.c"), 2u, std::string("foo")));
    // Below the last line nothing opens.
    click(*panel, g.x + 100, g.y + 22 * 5 + 5);
    EXPECT_EQ(opened.size(), 1u);
}

TEST_F(SearchPanelTest, AHeaderDraggedFivePixelsPreparesADragOut) {
    show_results({file("src/a.c", 1)}, {"foo"});
    auto& list = panel->result_list();
    const Rect h = list.group(0).frame();
    panel->on_mouse_down(mouse_at(h.x + 60, h.y + 5));
    panel->on_mouse_move(mouse_at(h.x + 62, h.y + 6));  // 3 pixels
    EXPECT_FALSE(list.is_file_drag_pending());
    panel->on_mouse_move(mouse_at(h.x + 64, h.y + 6));  // 5 pixels
    ASSERT_TRUE(list.is_file_drag_pending());
    auto drag = list.take_pending_file_drag();
    ASSERT_TRUE(drag.has_value());
    ASSERT_EQ(drag->items.size(), 1u);
    EXPECT_EQ(drag->items[0].path, "/home/u/proj/src/a.c");
    EXPECT_FALSE(drag->items[0].is_dir);

    // A drag that was not taken ends with its release, which does not toggle the group.
    panel->on_mouse_down(mouse_at(h.x + 60, h.y + 5));
    panel->on_mouse_move(mouse_at(h.x + 60, h.y + 10));
    ASSERT_TRUE(list.is_file_drag_pending());
    panel->on_mouse_up(mouse_at(h.x + 60, h.y + 10));
    EXPECT_FALSE(list.is_file_drag_pending());
    EXPECT_TRUE(list.group(0).expanded());
}

TEST_F(SearchPanelTest, ContextMenuCopiesPaths) {
    std::string clipboard;
    widgets::set_clipboard_backend(
        {[&] { return std::optional(clipboard); }, [&](std::string_view t) { clipboard = std::string(t); }});
    show_results({file("src/a.c", 1)}, {"foo"});
    auto& group = panel->result_list().group(0);
    group.show_file_context_menu(10, 10);
    ASSERT_TRUE(group.context_menu_open());
    group.run_menu_action("copy_full_path");
    EXPECT_EQ(clipboard, "/home/u/proj/src/a.c");
    group.run_menu_action("copy_relative_path");
    EXPECT_EQ(clipboard, "src/a.c");
    group.close_context_menu();
    group.run_menu_action("copy_full_path");  // no target: nothing happens
    EXPECT_EQ(clipboard, "src/a.c");
    widgets::set_clipboard_backend({});
}

TEST_F(SearchPanelTest, ARootFolderShowsItselfAndNoParent) {
    panel->set_search_folder_path("/");
    EXPECT_EQ(panel->folder_bar().name(), "/");
    EXPECT_EQ(panel->folder_bar().parent(), "");
    panel->set_search_folder_path("");  // an empty path leaves the bar as it was
    EXPECT_EQ(panel->folder_bar().name(), "/");
}

TEST_F(SearchPanelTest, HostileResultsStayInTheirRowsAndPaintingStaysBounded) {
    auto count_of = [&] { return paint().size(); };
    show_results({file("src/a.c", 30)}, {"foo"});
    const auto small = count_of();

    core::FileSearchResult many = file("src/many.c", 10'000);
    core::FileSearchResult huge = file("src/huge.c", 1, std::string(1 << 20, 'x') + "foo");
    core::FileSearchResult broken = file("src/bad.c", 1, std::string("\xff\xfe foo \xc3"));
    core::FileSearchResult rlo = file(std::string("src/evil\u202Etxt.exe"), 1);
    show_results({many, huge, broken, rlo}, {"foo"});
    const auto commands = paint();
    // Only the rows in view are painted, however many hits the list holds.
    EXPECT_LT(commands.size(), small * 3);
    for (const auto& t : texts(commands)) {
        EXPECT_LE(t.size(), kMaxShownLineBytes);
        EXPECT_EQ(t.find('\xff'), std::string::npos);
    }
    // Each hostile line sits in its own 22-pixel row, scrolled to.
    auto& list = panel->result_list();
    list.set_scroll_offset(list.group_offsets()[1]);
    const auto scrolled = paint();
    EXPECT_LT(scrolled.size(), small * 3);
    for (std::size_t i = 1; i < 4; ++i)
        EXPECT_EQ(list.group(i).content_height(), 44);
}

TEST_F(SearchPanelTest, AiSearchStagesAndTheirFrameDeadlines) {
    // While a stage animates, each tick repaints the view and asks for the next frame.
    const auto animates = [&] {
        const auto now = std::chrono::steady_clock::now();
        (void)panel->ai_panel().take_damage();
        const auto due = panel->tick(now);
        return due == now + AiSearchPanel::kFramePeriod && panel->ai_panel().take_damage().has_value();
    };
    auto& list = panel->result_list();
    const Rect b = list.ai_button().frame();
    ASSERT_FALSE(b.is_empty());
    click(*panel, b.x + b.w / 2, b.y + b.h / 2);
    ASSERT_TRUE(panel->ai_active());
    auto& ai = panel->ai_panel();
    EXPECT_EQ(ai.phase(), AiPhase::Idle);
    EXPECT_EQ(panel->tick(std::chrono::steady_clock::now()), std::nullopt) << "the idle view is still";

    // Enter on a blank question does nothing.
    ai.question_input().set_value("   ");
    ai.question_input().on_submit();
    EXPECT_EQ(ai.phase(), AiPhase::Idle);

    // Two hero clicks: listening, then thinking with the sample question.
    auto hero_click = [&] {
        const Rect h = ai.hero().visual_rect();
        click(*panel, h.x + h.w / 2, h.y + h.h / 2);
    };
    hero_click();
    EXPECT_EQ(ai.phase(), AiPhase::Listening);
    EXPECT_TRUE(animates());
    EXPECT_TRUE(shows(paint(), "Listening…"));
    hero_click();
    EXPECT_EQ(ai.phase(), AiPhase::Thinking);
    EXPECT_EQ(ai.question(), kAiSampleQuestion);
    EXPECT_TRUE(shows(paint(), "Transmitting & thinking…"));
    EXPECT_TRUE(animates());

    // Clicks on the thinking stage do nothing; the back button leaves and stops the ticks.
    click(*panel, 150, 400);
    EXPECT_EQ(ai.phase(), AiPhase::Thinking);
    const Rect header = ai.header().frame();
    click(*panel, header.right() - 20, header.y + 15);
    EXPECT_FALSE(panel->ai_active());
    EXPECT_FALSE(ai.animating());
    EXPECT_EQ(panel->tick(std::chrono::steady_clock::now()), std::nullopt) << "the frames go on";
}

}  // namespace
}  // namespace quarn::app::ui::search
