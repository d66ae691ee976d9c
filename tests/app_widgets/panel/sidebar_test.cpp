// The sidebar over a real AppState, without a window: its frames per tab, the tab bar's requests, the
// tab kept per session, Home and the pinned tree's filter (with its debounce on the test's clock), the
// debug tab's start, the recent folders panel, and the explorer's transfers section and drops.

// The panel test support says `ui::` inside quarn::app: read it before quarn::app::ui exists.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "app/app_state/global.hpp"
#include "app/i18n/i18n.hpp"
#include "app/support/model.hpp"
#include "app/ui/sidebar/left_panel.hpp"
#include "app/widgets/clipboard.hpp"
#include "app_widgets/support/debounce_clock.hpp"
#include "app_widgets/support/installed_model.hpp"
#include "app_widgets/support/ui_root.hpp"
#include "common/scoped_env.hpp"
#include "core/protocol/debug_messages.hpp"
#include "core/protocol/messages.hpp"
#include "ui/draw_context.hpp"
#include "ui/session_persist_state.hpp"

namespace quarn::app::ui::sidebar {
namespace {

namespace um = app_state::ui_message;
namespace global = app_state::global;
namespace fs = std::filesystem;
using ::quarn::ui::testing::mouse_at;
using Tab = app_state::LeftPanelTab;
using app_state::TransferState;

// The one window the fixture knows. The model's maps, the panel and the event targets are keyed by
// it, so a test that needs a second window must install that window too.
constexpr WindowId kWindow{1};

// The primary template answers false for a V that is not a std::variant; the specialization below
// folds over the alternatives. `of` uses it to choose at compile time which intent wrapper to
// open.
template <class T, class V>
constexpr bool kAlternativeOf = false;
// The comparison is exact: a type counts only if it is itself one of Ts, without conversions, and
// an empty list of alternatives gives false.
template <class T, class... Ts>
constexpr bool kAlternativeOf<T, std::variant<Ts...>> = (std::is_same_v<T, Ts> || ...);
// The height behind the expected frames: the tab bar takes 32 pixels, which leaves 400 - 32 = 368
// for the content, and the explorer's breadcrumbs take 24 more, which leaves 344.
constexpr std::int32_t kHeight = 400;

// Drives a LeftPanel as the application would: clicks go in at panel coordinates, the messages it
// posts are read from the model, and apply_posted closes the loop. Tests that only check what was
// asked for read model.posted(); tests that check the model's state have to apply the messages
// first.
class SidebarTest : public ::testing::Test {
protected:
    // The model comes first, because the panel is built for a window that must already exist in
    // it: windows.at would throw for an unknown id.
    void SetUp() override {
        model.install(kWindow);
        // Both lambdas capture this, so the backend must not outlive the fixture; TearDown
        // replaces it with an empty one.
        widgets::set_clipboard_backend({[this] { return std::optional(clipboard); },
                                        [this](std::string_view t) { clipboard = std::string(t); }});
        session = core::SessionId::new_random();
        {
            // The block ends this handle before make_panel runs, so the panel is not built while
            // the test still holds mutable access to the model.
            auto s = global::instance_mut();
            auto& w = *s->windows.at(kWindow);
            w.tabs.clear();
            w.tabs.push_back(test::tab_of({session}));
            // Read back from the stored tab, since the id belongs to the tab that was just built
            // and is not chosen here.
            w.active_tab_id = w.tabs.back().tab_id;
            auto record = test::session(session);
            // The folder that the listings, Home, Git and Search are expected to start from in the
            // tests below.
            record.current_working_path = "/home/me/proj";
            record.runtime_os = core::SessionTerminalOs::Linux;
            s->sessions.push_back(record);
        }
        // Built last, so that the panel finds the tab and the session already in place.
        make_panel();
    }
    // The reverse of SetUp: the panel goes while the model it works on is still installed, and the
    // clipboard lambdas are dropped before the fixture's string is destroyed.
    void TearDown() override {
        panel.reset();
        widgets::set_clipboard_backend({});
        model.uninstall();
    }
    // Also used in the middle of a test to imitate a fresh start over the same model. It ends by
    // emptying the queue, so that whatever building and arranging posted is not counted as a
    // reaction to the test's first action.
    void make_panel() {
        panel = std::make_unique<LeftPanel>(kWindow);
        // The window id and the children are set up before the first arrange, which then lays out
        // a complete tree.
        panel->propagate_window_id(kWindow);
        panel->register_children();
        panel->arrange(Rect{0, 0, 240, kHeight});
        (void)model.posted();
    }
    // Leaves the window with a placeholder tab, which has no session. The session's record stays
    // in the model; only the window loses its way to it.
    void drop_session() {
        auto s = global::instance_mut();
        s->windows.at(kWindow)->tabs.clear();
        s->windows.at(kWindow)->tabs.push_back(app_state::TabInfo::placeholder());
    }
    // The reference points into the window's tab list, so fetch it again after a change to that
    // list instead of keeping it. It dereferences the active tab, which must therefore exist.
    app_state::TabInfo& tab() { return *global::instance_mut()->windows.at(kWindow)->active_tab_info(); }
    // Press and release at the same point with no move between them, so the gesture cannot turn
    // into a drag.
    void click_at(std::int32_t x, std::int32_t y, MouseButton button = MouseButton::left()) {
        panel->dispatch_mouse_down(mouse_at(x, y, button));
        panel->dispatch_mouse_up(mouse_at(x, y, button));
    }
    // The tab bar's buttons on screen: Recent, Explorer, Git, Search, Debug; Home at the right end.
    void click_tab(Tab tab) {
        // Left edges of the buttons: each is 24 wide with a gap of 2, so the n-th from the left
        // starts at 4 + 26 * n. Debug, the fifth, gives 4 + 26 * 4 = 108.
        const std::int32_t x = tab == Tab::Recent     ? 4
                               : tab == Tab::Explorer ? 30
                               : tab == Tab::Git      ? 56
                               : tab == Tab::Search   ? 82
                                                      : 108;
        // Half a button to the right and half the 32 pixel bar down, which is the button's centre:
        // Git is hit at (68, 16).
        click_at(x + 12, 16);
    }
    // Home is placed from the right edge: 240 - 32 = 208 is its left edge, and 12 more is its
    // centre. The sum holds only while the panel is 240 wide.
    void click_home() { click_at(240 - 32 + 12, 16); }
    // The intents of type T among what was posted, the sidebar's and the explorer's own among them.
    template <class T>
    static std::vector<T> of(const std::vector<app_state::UiMessage>& all) {
        // Keeps the order of posting, so that an index into the result is the order in which the
        // panel asked.
        std::vector<T> out;
        for (const auto& m : all) {
            // The choice has to be made with if constexpr, because std::get_if<T> does not compile
            // for a variant that lacks T. SidebarUpload, for example, is found inside
            // SidebarIntent, while a type held by none of the three wrappers is looked up in
            // UiMessage itself.
            if constexpr (kAlternativeOf<T, decltype(um::SidebarIntent::what)>) {
                if (const auto* x = std::get_if<um::SidebarIntent>(&m))
                    if (const auto* t = std::get_if<T>(&x->what)) out.push_back(*t);
            } else if constexpr (kAlternativeOf<T, decltype(um::ExplorerIntent::what)>) {
                if (const auto* x = std::get_if<um::ExplorerIntent>(&m))
                    if (const auto* t = std::get_if<T>(&x->what)) out.push_back(*t);
            } else if constexpr (kAlternativeOf<T, decltype(um::GitPanelIntent::what)>) {
                if (const auto* x = std::get_if<um::GitPanelIntent>(&m))
                    if (const auto* t = std::get_if<T>(&x->what)) out.push_back(*t);
            } else {
                if (const auto* t = std::get_if<T>(&m)) out.push_back(*t);
            }
        }
        return out;
    }
    // Applies what the panel posted, as the main loop does, and hands the answers back to it.
    std::vector<app_state::UiMessage> apply_posted() {
        // Takes the queue once. What the panel posts while it handles the answers stays queued for
        // the next call, so one call is one round and not a run until nothing is left.
        auto all = model.posted();
        // A copy on purpose: the model takes the message by move, and the untouched list is
        // returned for the test to inspect.
        for (auto m : all) {
            // The handle is a temporary that ends with this statement, so the panel can reach the
            // model itself when the events are handed to it below. Events aimed at another window
            // are skipped; those without a target are delivered.
            auto events = global::instance_mut()->handle_ui_message(std::move(m));
            for (const auto& e : events)
                if (!e.target_window || *e.target_window == kWindow)
                    app_state::handle_model_event(*panel, e.what);
        }
        return all;
    }
    std::vector<fw::DrawCommand> paint(UIComponent& c) {
        // Records draw commands at scale 1 and draws nothing, which is why these tests need no
        // window and why coordinates in the commands equal layout pixels.
        auto ctx = DrawContext::begin_recording(1.0f);
        c.paint(*ctx);
        // Finishing consumes the context, hence the move; the commands are handed over and do not
        // refer to the local ctx.
        return std::move(*ctx).finish_recording();
    }
    static std::vector<std::string> texts(const std::vector<fw::DrawCommand>& commands) {
        std::vector<std::string> out;
        for (const auto& c : commands) {
            // Text reaches the recording through two kinds of command, and a search in only one of
            // them would miss part of the labels. A command holds one alternative, so nothing is
            // added twice.
            if (const auto* t = std::get_if<fw::cmd::DrawTextEx>(&c)) out.push_back(t->text);
            if (const auto* t = std::get_if<fw::cmd::DrawText>(&c)) out.push_back(t->text);
        }
        return out;
    }

    // Declared before the panel, so that it would also be destroyed after it if TearDown were not
    // reached.
    test::InstalledModel model;
    core::SessionId session;
    std::unique_ptr<LeftPanel> panel;
    // Stands in for the system clipboard; the backend set in SetUp reads and writes it.
    std::string clipboard;
};

// ---- frames and tabs -------------------------------------------------------------------------------------

TEST_F(SidebarTest, FramesPerTabWithAndWithoutThePinnedFilter) {
    // An empty Rect in a case means that the region is absent on that tab, not that it is left
    // unchecked.
    struct Case {
        Tab tab;
        bool pinned;
        Rect content, crumbs, filter, list;
    };
    // In the explorer the breadcrumbs end at 32 + 24 = 56. Pinned, the filter sits 8 pixels in
    // from the content's edges: y 56 + 8 = 64 and width 240 - 16 = 224. The list starts under it
    // at 64 + 28 = 92 and keeps 400 - 92 = 308. The content frame stays the same, because the
    // filter lies inside it.
    const Case cases[] = {
        {Tab::Recent, false, {0, 32, 240, 368}, {}, {}, {0, 32, 240, 368}},
        {Tab::Search, false, {0, 32, 240, 368}, {}, {}, {0, 32, 240, 368}},
        {Tab::Git, false, {0, 32, 240, 368}, {}, {}, {0, 32, 240, 368}},
        {Tab::Debug, false, {0, 32, 240, 368}, {}, {}, {0, 32, 240, 368}},
        {Tab::Explorer, false, {0, 56, 240, 344}, {0, 32, 240, 24}, {}, {0, 56, 240, 344}},
        {Tab::Explorer, true, {0, 56, 240, 344}, {0, 32, 240, 24}, {8, 64, 224, 28}, {0, 92, 240, 308}},
    };
    // The panel is reused, so each case also checks the way out of the previous one, such as the
    // breadcrumbs appearing when Explorer follows Debug.
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(app_state::debug_name(c.tab)) + (c.pinned ? " pinned" : ""));
        panel->switch_active_tab(c.tab);
        if (c.pinned)
            panel->file_list().enter_nail_mode("/home/me/proj");
        else
            panel->file_list().exit_nail_mode();
        // The mode was changed on the list directly, so the sidebar is told to compute its frames
        // again before they are read.
        panel->reapply_explorer_layout();
        EXPECT_EQ(panel->content_frame(), c.content);
        EXPECT_EQ(panel->breadcrumbs_frame(), c.crumbs);
        EXPECT_EQ(panel->search_bar_frame(), c.filter);
        EXPECT_EQ(panel->file_list_frame(), c.list);
        EXPECT_EQ(panel->search_input().visible(), c.pinned);
        if (c.tab == Tab::Explorer) EXPECT_EQ(panel->file_list().frame(), c.list);
        // Only the active tab's panel is shown; the others keep no frame.
        EXPECT_EQ(panel->recent_panel().visible(), c.tab == Tab::Recent);
        EXPECT_EQ(panel->search_panel().visible(), c.tab == Tab::Search);
        // Git and Debug are checked by their frames and not by visible(): an inactive one must
        // have an empty frame.
        EXPECT_EQ(panel->git_panel().frame().is_empty(), c.tab != Tab::Git);
        EXPECT_EQ(panel->debug_panel().frame().is_empty(), c.tab != Tab::Debug);
    }
    // A frame lower than the bar leaves the content empty, never negative.
    panel->arrange(Rect{0, 0, 240, 20});
    // The last case left the pinned explorer active, so plain subtraction would give 20 - 56 = -36
    // for the content and 20 - 92 = -72 for the list. Both must stop at 0.
    EXPECT_EQ(panel->content_frame().h, 0);
    EXPECT_EQ(panel->file_list_frame().h, 0);
}

// button() takes a slot, which need not be the position on screen, so slot_of translates. Slot 0
// is Recent, and the loop expects the other five buttons to be off.
TEST_F(SidebarTest, ANewSidebarShowsRecentAndTheBarMarksOneTab) {
    EXPECT_EQ(panel->active_tab(), Tab::Recent);
    auto& bar = panel->tab_bar();
    EXPECT_TRUE(bar.button(0).active());
    for (std::size_t i = 1; i < 6; ++i)
        EXPECT_FALSE(bar.button(i).active()) << i;
    // On screen the tabs read Recent, Explorer, Git, Search, Debug; Home sits at the right end.
    EXPECT_EQ(bar.button(TabBar::slot_of(Tab::Git)).frame(), (Rect{56, 4, 24, 24}));
    EXPECT_EQ(bar.button(TabBar::slot_of(Tab::Search)).frame(), (Rect{82, 4, 24, 24}));
    EXPECT_EQ(bar.button(TabBar::kHomeSlot).frame(), (Rect{208, 4, 24, 24}));
    click_tab(Tab::Git);
    EXPECT_TRUE(bar.button(TabBar::slot_of(Tab::Git)).active());
    EXPECT_FALSE(bar.button(0).active());
}

// The queue is drained after each click, so every check sees only what the last click caused. The
// first click hits the tab that is already active and must post nothing.
TEST_F(SidebarTest, EachTabAsksForItsDataAndTheActiveOneForNothing) {
    click_tab(Tab::Recent);
    EXPECT_TRUE(model.posted().empty());

    click_tab(Tab::Explorer);
    auto posted = apply_posted();
    // Exactly one request: a second one would mean that both the click and the change of layout
    // had asked.
    ASSERT_EQ(of<um::ExplorerListFolder>(posted).size(), 1u);
    EXPECT_EQ(of<um::ExplorerListFolder>(posted)[0].path, "/home/me/proj");
    EXPECT_EQ(tab().left_panel_tab, Tab::Explorer);
    click_tab(Tab::Explorer);
    EXPECT_TRUE(model.posted().empty());

    // The counter is compared by difference, because building and arranging the panel may already
    // have moved it.
    const int sources = panel->debug_panel().source_refreshes;
    click_tab(Tab::Debug);
    posted = apply_posted();
    EXPECT_EQ(of<um::SidebarDebugLaunches>(posted).size(), 1u);
    EXPECT_EQ(panel->debug_panel().source_refreshes, sources + 1);
    // The request reaches the client only when the model handles the panel's intent, so this check
    // relies on the apply_posted above.
    ASSERT_FALSE(model.client->sent.empty());
    // Looks at the last message sent, since the earlier clicks may have sent others.
    EXPECT_EQ(model.client->sent.back().kind(), core::protocol::DebugLaunchList::kind);
    panel->arrange(Rect{0, 0, 240, kHeight});  // staying visible asks for the sources no more
    EXPECT_EQ(panel->debug_panel().source_refreshes, sources + 1);

    click_tab(Tab::Git);
    posted = apply_posted();
    ASSERT_EQ(of<um::SidebarGitRefresh>(posted).size(), 1u);
    EXPECT_EQ(of<um::GitPanelReset>(posted).size(), 1u);  // entering Git forgets the repository shown
    EXPECT_EQ(panel->git_panel().breadcrumbs().path(), "/home/me/proj");
    click_tab(Tab::Search);
    EXPECT_EQ(of<um::GitPanelReset>(apply_posted()).size(), 1u);  // and so does leaving it
    EXPECT_EQ(panel->search_panel().search_folder_path(), "/home/me/proj");

    // Without a session the tabs still switch, and nothing is asked for.
    drop_session();
    // The session is gone by now, so there is no working folder to list. The switch itself must
    // still happen, which the next check on active_tab shows.
    click_tab(Tab::Explorer);
    click_tab(Tab::Debug);
    EXPECT_EQ(panel->active_tab(), Tab::Debug);
    EXPECT_TRUE(of<um::ExplorerListFolder>(model.posted()).empty());
}

TEST_F(SidebarTest, TheTabComesBackFromTheSessionsState) {
    struct Case {
        // nullopt leaves the key out altogether, which is a different case from a stored value of
        // the wrong type. Both must keep the tab that was showing.
        std::optional<boost::json::value> stored;
        Tab before;
        Tab after;
    };
    // The stored names are not always the enum's: "files" leads to Explorer, and the next test
    // stores "explorer" for the same tab. The number 3 is no name, so Git stays.
    const Case cases[] = {
        {boost::json::value("git"), Tab::Recent, Tab::Git},
        {boost::json::value("debug"), Tab::Recent, Tab::Debug},
        {boost::json::value("search"), Tab::Recent, Tab::Search},
        {boost::json::value("recent"), Tab::Git, Tab::Recent},
        {boost::json::value("files"), Tab::Recent, Tab::Explorer},
        {boost::json::value(3), Tab::Git, Tab::Git},
        {std::nullopt, Tab::Search, Tab::Search},
    };
    for (const auto& c : cases) {
        // The panel and its bar are brought to the same tab first. Otherwise a case that expects
        // no change could fail because the two disagreed before the restore.
        panel->switch_active_tab(c.before);
        panel->tab_bar().set_active_tab(c.before);
        (void)model.posted();
        // A new state for each case, so that no key is carried over into the case without a stored
        // value.
        fw::SessionPersistState state;
        if (c.stored) state.set("left_panel.tab", *c.stored);
        panel->restore_state(state);
        EXPECT_EQ(panel->active_tab(), c.after);
        EXPECT_EQ(panel->tab_bar().active_tab(), c.after);
        // Restoring asks for no tab's data.
        const auto posted = model.posted();
        EXPECT_TRUE(of<um::SidebarDebugLaunches>(posted).empty());
        EXPECT_TRUE(of<um::SidebarGitRefresh>(posted).empty());
    }
    // The round trip: what save_state wrote must be understood by restore_state in a new panel,
    // which starts on Recent, so a restore that did nothing would be noticed.
    panel->switch_active_tab(Tab::Debug);
    fw::SessionPersistState saved;
    panel->save_state(saved);
    make_panel();
    panel->restore_state(saved);
    EXPECT_EQ(panel->active_tab(), Tab::Debug);
}

// A window opens on Recent and restores the session's state: the listing is asked for by whatever
// shows the explorer, once.
TEST_F(SidebarTest, ARestoreListsTheFolderOnlyWhileTheExplorerShows) {
    // An empty stored string stands for a state without the key. The last two cases differ only in
    // whether the sidebar is shown, and only the shown one may ask for a listing.
    struct Case {
        const char* stored;
        bool sidebar_shown;
        std::size_t listings;
    };
    for (const Case& c :
         {Case{"", true, 0}, Case{"git", true, 0}, Case{"explorer", true, 1}, Case{"explorer", false, 0}}) {
        SCOPED_TRACE(std::string(c.stored) + (c.sidebar_shown ? "" : ", hidden"));
        // A new panel for each case, since a listing asked for earlier could keep the next restore
        // from asking.
        make_panel();
        panel->set_visible(c.sidebar_shown);
        fw::SessionPersistState state;
        // Tests the first character: an empty C string starts with its terminating zero, which is
        // false, so nothing is stored.
        if (*c.stored) state.set("left_panel.tab", boost::json::value(c.stored));
        panel->restore_state(state);
        EXPECT_EQ(of<um::ExplorerListFolder>(model.posted()).size(), c.listings);
    }
    // The first switch to Explorer after such a start asks once.
    make_panel();
    // Restoring an empty state leaves the panel on Recent, so the click that follows is a real
    // change of tab.
    panel->restore_state(fw::SessionPersistState{});
    click_tab(Tab::Explorer);
    // The queue was not read between the restore and the click, so the count of one covers both
    // steps together.
    const auto asked = of<um::ExplorerListFolder>(model.posted());
    ASSERT_EQ(asked.size(), 1u);
    EXPECT_EQ(asked[0].path, "/home/me/proj");
}

// ---- Home and the pinned tree's filter -------------------------------------------------------------------

TEST_F(SidebarTest, HomePinsTheTreeAtTheWorkingFolder) {
    // One click has to change four things: the tab, the list's nail mode and root, the
    // breadcrumbs' mode, and the layout, where the filter moves the list from 56 down to 92.
    click_home();
    EXPECT_EQ(panel->active_tab(), Tab::Explorer);
    EXPECT_TRUE(panel->file_list().nail_mode());
    EXPECT_EQ(panel->file_list().nailed_root(), "/home/me/proj");
    EXPECT_TRUE(panel->breadcrumbs().nail_mode());
    EXPECT_EQ(panel->file_list().frame().y, 92);
    // The panel's own state is checked before this line and the model's after it, because the
    // pinned flag and the viewed folder reach the model only through the posted message.
    const auto posted = apply_posted();
    ASSERT_EQ(of<um::SidebarPinnedFolder>(posted).size(), 1u);
    EXPECT_EQ(global::instance()->session_viewing_or_working_path(session), "/home/me/proj");
    EXPECT_TRUE(tab().explorer_nailed);

    // Without a session Home only switches to the explorer.
    make_panel();
    // The new panel was built while the session was still there; taking the session away now
    // leaves Home without a folder to pin.
    drop_session();
    click_home();
    EXPECT_EQ(panel->active_tab(), Tab::Explorer);
    EXPECT_FALSE(panel->file_list().nail_mode());
    EXPECT_TRUE(of<um::SidebarPinnedFolder>(model.posted()).empty());
}

// A segment clicked while the tree is pinned unpins it and lists that folder alone: the pinned folder
// is not listed again on the way.
TEST_F(SidebarTest, ASegmentOfThePinnedTreeUnpinsItAndListsOnlyThatFolder) {
    // Pins the tree and lets the model take it in, so the queue is empty before the segment is
    // clicked.
    click_home();
    (void)apply_posted();
    // Written into the model by hand, so that its folder agrees with the pinned root when the
    // click is handled.
    tab().explorer_path = "/home/me/proj";
    auto& crumbs = panel->breadcrumbs();
    ASSERT_TRUE(crumbs.nail_mode());
    // The segment is found by its label in the computed layout, because its position depends on
    // the measured text widths.
    const auto items = crumbs.compute_layout();
    const auto me = std::ranges::find_if(items, [](const LayoutItem& i) { return i.label == "me"; });
    ASSERT_NE(me, items.end());
    // Aims at the middle of the segment and of the 24 pixel bar, here at y 32 + 12 = 44.
    click_at(me->x + me->width / 2, crumbs.frame().y + 12);
    const auto posted = model.posted();
    EXPECT_FALSE(crumbs.nail_mode());
    EXPECT_FALSE(panel->file_list().nail_mode());
    EXPECT_EQ(panel->file_list().frame().y, 56);
    // Unpinning must not refresh the old folder by itself. The one request is the navigation
    // checked below, to the path up to and including the clicked segment.
    EXPECT_TRUE(of<um::ExplorerListFolder>(posted).empty());
    const auto navigated = of<um::NavigateExplorer>(posted);
    ASSERT_EQ(navigated.size(), 1u);
    EXPECT_EQ(navigated[0].path, "/home/me");
}

// The second round, with an empty field, is the edge case: Escape is still consumed, so it cannot
// act on anything behind the filter.
TEST_F(SidebarTest, EscapeEmptiesTheFilterAndGoesNoFurther) {
    click_home();
    auto& input = panel->search_input();
    for (const std::string text : {"read", ""}) {
        input.set_value(text);
        const fw::KeyEvent escape{"", fw::KeyCode::of(fw::Key::Escape), {}};
        EXPECT_EQ(input.key_down_filter(escape), EventResult::Consume);
        EXPECT_EQ(input.value(), "");
    }
    // Any key the filter does not claim has to bubble; if it were consumed here, ordinary typing
    // would never reach the field.
    const fw::KeyEvent other{"a", fw::KeyCode::character(U'a'), {}};
    EXPECT_EQ(input.key_down_filter(other), EventResult::Bubble);
}

// Typing edits the filter through its change callback, as the field does for each key; the model's
// delay runs on the test's clock.
class SidebarDebounceTest : public SidebarTest {
protected:
    // The base class installs the model, so the delay can be set only after it. The cases below
    // are timed around this 220 ms.
    void SetUp() override {
        SidebarTest::SetUp();
        global::instance_mut()->search_debounce_delay = std::chrono::milliseconds(220);
    }
    // Sets the text and calls the change callback by hand, then applies the message, since it is
    // the model that holds the edit back for the delay.
    void type(const std::string& text) {
        panel->search_input().set_value(text);
        panel->search_input().on_change();
        apply_posted();
    }
    // A member, so it is constructed before SetUp runs and is already in place when the model is
    // installed.
    test::DebounceClock clock;
};

TEST_F(SidebarDebounceTest, OnlyTheLastEditWithinTheDelaySearches) {
    click_home();
    apply_posted();
    using ms = std::chrono::milliseconds;
    // The edits of a case must be in ascending time, because the loop moves the clock forward from
    // one to the next.
    struct Case {
        const char* name;
        std::vector<std::pair<int, std::string>> edits;  // at a time in ms, the field's text
        std::vector<std::string> sent;
    };
    // With a delay of 220, clearing at 219 still stops the search for "read", while at 221 the
    // search for "re" has already left and both are sent. Blanks count as an empty filter. In the
    // first case each edit restarts the wait, so "read" is sent at 200 + 220 = 420.
    const Case cases[] = {
        {"typed within the delay", {{0, "r"}, {100, "re"}, {200, "read"}}, {"read"}},
        {"typed and cleared", {{0, "read"}, {219, ""}}, {}},
        {"typed and blanked", {{0, "read"}, {100, "   "}}, {}},
        {"cleared, then typed again", {{0, "rea"}, {100, ""}, {200, "re"}}, {"re"}},
        {"a pause longer than the delay", {{0, "re"}, {221, "read"}}, {"re", "read"}},
    };
    for (const auto& c : cases) {
        // Starts a second after the previous case ended, so no delay from that case can still be
        // running.
        const ms base = clock.now() + ms(1000);
        // The client's list of sent messages grows over all cases, so only the part after this
        // count belongs to the current one.
        const auto before = model.client->sent_of<core::protocol::SearchPathNames>().size();
        for (const auto& [at, text] : c.edits) {
            // The clock moves first and the messages are applied before the new text is typed. A
            // search that fell due in the pause is thus sent with the old text; in the last case
            // that is "re".
            clock.advance_to(base + ms(at));
            apply_posted();
            type(text);
        }
        // Well past the latest moment a search can fall due, which is 221 + 220 = 441 after the
        // base.
        clock.advance_to(base + ms(1000));
        apply_posted();
        std::vector<std::string> sent;
        const auto all = model.client->sent_of<core::protocol::SearchPathNames>();
        for (auto i = before; i < all.size(); ++i)
            sent.push_back(all[i].query);
        EXPECT_EQ(sent, c.sent) << c.name;
    }
}

// ---- search in folder, file history, debug start -------------------------------------------------------

TEST_F(SidebarTest, SearchInFolderAndFileHistorySwitchWithoutATabChangeRequest) {
    panel->switch_active_tab(Tab::Explorer);
    (void)model.posted();
    // The list's callback is called directly, so no tab button is clicked. The bar, the visible
    // panel and the model's tab must follow all the same.
    panel->file_list().on_search_in_folder("/home/me/proj/src");
    EXPECT_EQ(panel->active_tab(), Tab::Search);
    EXPECT_TRUE(panel->tab_bar().button(TabBar::slot_of(Tab::Search)).active());
    EXPECT_TRUE(panel->search_panel().visible());
    EXPECT_FALSE(panel->file_list().visible());
    EXPECT_EQ(panel->search_panel().search_folder_path(), "/home/me/proj/src");
    EXPECT_EQ(panel->search_panel().frame(), panel->content_frame());
    // This also applies the messages, which has to happen before the tab stored in the model is
    // read on the next line.
    EXPECT_TRUE(of<um::ExplorerListFolder>(apply_posted()).empty());
    EXPECT_EQ(tab().left_panel_tab, Tab::Search);

    // Starts from Search, not from Explorer, so the history has to bring up the Git panel from
    // another tab.
    panel->file_list().on_view_file_history("/home/me/proj/a.txt");
    EXPECT_EQ(panel->active_tab(), Tab::Git);
    EXPECT_TRUE(panel->git_panel().visible());
    EXPECT_TRUE(panel->git_panel().main_repo_breadcrumbs_visible());
    EXPECT_EQ(panel->git_panel().history_path(), "/home/me/proj/a.txt");
    EXPECT_EQ(of<um::SidebarGitFileHistory>(model.posted()).size(), 1u);
}

TEST_F(SidebarTest, ADebugRunStartsOnlyOnceItsRequestLeft) {
    // Written into the model behind the panel's back; the event sent below is what makes the panel
    // read it.
    tab().debug_launches = {core::DebugLaunchConfig{.name = "Run tests"}};
    panel->switch_active_tab(Tab::Debug);
    {
        const ModelEvent what{model_event::DebugPanelChanged{}};
        UIEvent e{what};
        panel->handle_event(e);
    }
    // Nothing was selected by hand: with a single configuration the select shows that one.
    ASSERT_EQ(panel->debug_panel().launch_select().value(), "Run tests");
    (void)model.posted();
    // The connection is gone: no run is shown, the user is told.
    model.client->fail = true;
    // The client refuses to send, so the model must leave debug_running false although the start
    // was asked for.
    panel->debug_panel().on_start();
    apply_posted();
    EXPECT_FALSE(tab().debug_running);
    model.client->fail = false;
    // Output of an earlier run. A start that succeeds has to empty it, so that the new run's
    // output does not follow the old.
    tab().debug_output.emplace_back("stdout", "old\n");
    panel->debug_panel().on_start();
    apply_posted();
    EXPECT_TRUE(tab().debug_running);
    EXPECT_TRUE(tab().debug_output.empty());
    EXPECT_EQ(tab().debug_selected_launch, "Run tests");
    ASSERT_FALSE(model.client->sent.empty());
    // The start must be the last message sent, and it names the launch that the panel showed as
    // selected.
    const auto& start = model.client->sent.back().get<core::protocol::DebugStart>();
    EXPECT_EQ(start.launch_name, "Run tests");
    // "No launch configs" starts nothing.
    tab().debug_launches.clear();
    // The panel is emptied as well as the model, since on_start works with what the select holds.
    panel->debug_panel().set_launches({}, "");
    panel->debug_panel().on_start();
    EXPECT_TRUE(of<um::SidebarDebugStart>(model.posted()).empty());
}

// ---- the recent folders --------------------------------------------------------------------------------

TEST(RecentPanelGeometry, SplitPathForBothStyles) {
    // The split is at the last separator, either slash or backslash, and the name comes first. For
    // "/top" the parent is an empty string and not "/", the same as for a name without a
    // separator.
    EXPECT_EQ(split_path("/home/me/src-tools"),
              (std::pair<std::string, std::string>{"src-tools", "/home/me"}));
    EXPECT_EQ(split_path("C:\\work\\app"), (std::pair<std::string, std::string>{"app", "C:\\work"}));
    EXPECT_EQ(split_path("/top"), (std::pair<std::string, std::string>{"top", ""}));
    EXPECT_EQ(split_path("bare"), (std::pair<std::string, std::string>{"bare", ""}));
}

TEST_F(SidebarTest, RecentListScrollsWithAThumbNeverShorterThan18) {
    auto& recent = panel->recent_panel();
    // Arranged on its own at y 0, so the numbers below do not include the tab bar. The header
    // takes 24, which leaves 300 - 24 = 276 for the rows.
    recent.arrange(Rect{0, 0, 240, 300});
    std::vector<std::string> many;
    for (int i = 0; i < 100; ++i)
        many.push_back("/p/dir" + std::to_string(i));
    recent.set_items(many);
    EXPECT_TRUE(recent.is_scrollbar_visible());
    EXPECT_EQ(recent.list_frame(), (Rect{0, 24, 240, 276}));
    // 100 rows of 28 are 2800 pixels, of which 276 are visible, so the list can scroll by 2524.
    EXPECT_EQ(recent.max_scroll_offset(), 100 * 28 - 276);
    EXPECT_GE(recent.thumb_rect().h, 18);
    fw::WheelEvent wheel;
    wheel.x = 100;
    wheel.y = 100;
    // Negative is downwards, and one step moves one row: 2 * 28 = 56.
    wheel.delta_y = -2;
    recent.on_mouse_wheel(wheel);
    EXPECT_EQ(recent.scroll_offset(), 56);
    // Rows under the pointer follow the scroll; the scrollbar strip is not a row.
    EXPECT_EQ(recent.hit_item(50, 24 + 5), std::optional<std::size_t>(2));
    EXPECT_EQ(recent.hit_item(235, 100), std::nullopt);
    // A y at the bottom edge gives the largest offset and a y at the top gives 0, so the ends of
    // the track can be reached exactly.
    recent.set_scroll_offset_from_y(300);
    EXPECT_EQ(recent.scroll_offset(), recent.max_scroll_offset());
    recent.set_scroll_offset_from_y(0);
    EXPECT_EQ(recent.scroll_offset(), 0);
    // A handful of folders needs no scrollbar.
    recent.set_items({"/a", "/b"});
    // When the rows fit, the thumb has to be an empty Rect, so that no click can hit it.
    EXPECT_FALSE(recent.is_scrollbar_visible());
    EXPECT_EQ(recent.thumb_rect(), Rect{});
}

TEST_F(SidebarTest, RecentFilterMatchesTrimmedAndHighlightsTheName) {
    auto& recent = panel->recent_panel();
    recent.set_items({"/home/me/src-tools", "/home/me/docs"});
    recent.set_filter_visible(true);
    // Here the panel still has its frame below the tab bar at 32. With the filter open the rows
    // start 60 pixels into the panel instead of 24, so the filter takes 36.
    EXPECT_EQ(recent.list_frame().y, 32 + 60);
    // Blanks around the text and its case must not matter: " SRC " finds "src-tools", and the
    // highlighted piece is drawn with the letters of the name, "src".
    recent.filter_input().set_value(" SRC ");
    recent.filter_input().on_change();
    ASSERT_EQ(recent.item_count(), 1u);
    const auto commands = paint(recent);
    // The match is drawn in the accent colour between the rest of the name.
    std::optional<Color> color;
    bool highlighted = false;
    // The text colour is a state set by its own command and valid for the draws after it, so the
    // loop carries the last colour along and compares it when the matched piece is drawn.
    for (const auto& c : commands) {
        if (const auto* set = std::get_if<fw::cmd::SetTextColor>(&c)) color = set->color;
        if (const auto* t = std::get_if<fw::cmd::DrawTextEx>(&c); t && t->text == "src")
            highlighted = color == colors().accent;
    }
    EXPECT_TRUE(highlighted);

    recent.filter_input().set_value("zzz");
    recent.filter_input().on_change();
    EXPECT_EQ(recent.item_count(), 0u);
    const auto no_match = texts(paint(recent));
    EXPECT_NE(std::ranges::find(no_match, "No matching directories"), no_match.end());
    // Escape has to do more than empty the field: the list must be filtered again, so both rows
    // return, and the filter itself stays open.
    const fw::KeyEvent escape{"", fw::KeyCode::of(fw::Key::Escape), {}};
    EXPECT_EQ(recent.filter_input().key_down_filter(escape), EventResult::Consume);
    EXPECT_EQ(recent.item_count(), 2u);
    EXPECT_TRUE(recent.filter_visible());
    recent.filter_input().set_value("doc");
    recent.filter_input().on_change();
    // Closing the filter also drops its text. Otherwise rows would stay hidden with no visible
    // reason.
    recent.set_filter_visible(false);
    EXPECT_EQ(recent.filter_input().value(), "");
    EXPECT_EQ(recent.item_count(), 2u);

    // An empty list and a filter without a match have different messages, so the filter must be
    // clear at this point.
    recent.set_items({});
    const auto empty = texts(paint(recent));
    EXPECT_NE(std::ranges::find(empty, "No recent directories"), empty.end());
}

TEST_F(SidebarTest, RecentRowsOpenDragAndActSafely) {
    // Recent folders are kept per server, so they have to be stored under the key that belongs to
    // this session.
    const std::string key = global::instance()->server_key_for_session(session);
    global::instance_mut()->recent_project_dirs[key] = {{"/home/me/src-tools", 1},
                                                        {"/home/me/a\nb $(touch pwned)", 2}};
    // Leaves Recent first, because a click on the active tab does nothing; coming back makes the
    // panel read the folders just stored.
    panel->switch_active_tab(Tab::Explorer);
    click_tab(Tab::Recent);
    auto& recent = panel->recent_panel();
    ASSERT_EQ(recent.item_count(), 2u);
    (void)model.posted();
    // Tab bar 32, header 24 and half a row, 14: the middle of the first row is at 70, and that of
    // the second at 98.
    const std::int32_t row0 = 32 + 24 + 14;
    // 3 pixels is a click: the folder opens as a pinned tree.
    panel->dispatch_mouse_down(mouse_at(60, row0));
    // The move is made with the left button held, as a drag would be. The limit lies between 3 and
    // 5 pixels, and the two parts of the test stand on either side of it.
    panel->dispatch_mouse_move(mouse_at(63, row0, MouseButton::left()));
    panel->dispatch_mouse_up(mouse_at(63, row0));
    EXPECT_EQ(panel->active_tab(), Tab::Explorer);
    EXPECT_EQ(panel->file_list().nailed_root(), "/home/me/src-tools");
    EXPECT_EQ(of<um::SidebarPinnedFolder>(model.posted()).size(), 1u);

    // 5 pixels prepares a drag of the folder; releasing before it was taken opens nothing.
    click_tab(Tab::Recent);
    (void)model.posted();
    // The first part left the sidebar on Explorer, so the test went back to Recent and emptied the
    // queue before this press.
    panel->dispatch_mouse_down(mouse_at(60, row0));
    panel->dispatch_mouse_move(mouse_at(65, row0, MouseButton::left()));
    ASSERT_TRUE(recent.has_pending_drag());
    // The release has to clear the pending drag and must not count as a click, otherwise the
    // folder would open after an abandoned drag.
    panel->dispatch_mouse_up(mouse_at(65, row0));
    EXPECT_FALSE(recent.has_pending_drag());
    EXPECT_EQ(panel->active_tab(), Tab::Recent);
    EXPECT_TRUE(of<um::SidebarPinnedFolder>(model.posted()).empty());

    // The hostile name is drawn on one line; "cd here" types it as one quoted word.
    for (const auto& text : texts(paint(recent)))
        EXPECT_EQ(text.find('\n'), std::string::npos);
    // The right button selects the row the menu is about without opening it; run_action then works
    // on that target.
    click_at(60, row0 + 28, MouseButton::right());
    ASSERT_EQ(recent.context_target(), "/home/me/a\nb $(touch pwned)");
    recent.run_action("cd_here");
    const auto typed = of<um::TypeIntoSession>(model.posted());
    ASSERT_EQ(typed.size(), 1u);
    // In the $'...' form the line break is written as a backslash and an n, so it cannot end the
    // command early, and the shell does not expand $( ) inside it. The only carriage return is the
    // one at the end, which enters the command.
    EXPECT_EQ(typed[0].bytes, "cd $'/home/me/a\\nb $(touch pwned)'\r");
    recent.run_action("copy_full_path");
    // The clipboard gets the path as it is, with the real line break: the quoting belongs to the
    // shell command only.
    EXPECT_EQ(clipboard, "/home/me/a\nb $(touch pwned)");

    // Without a session a click opens a new terminal in the folder.
    drop_session();
    // The items are set on the panel directly, so the click below does not depend on a server key,
    // which was taken from the session.
    recent.set_items({"/home/me/src-tools"});
    click_tab(Tab::Recent);
    panel->switch_active_tab(Tab::Recent);
    (void)model.posted();
    click_at(60, row0);
    // There is no terminal to work in, so the click must ask for a new one and not pin a tree.
    const auto opened = of<um::ExplorerOpenInApp>(model.posted());
    ASSERT_EQ(opened.size(), 1u);
    EXPECT_EQ(opened[0].folder, "/home/me/src-tools");
}

// ---- the transfers section -----------------------------------------------------------------------------

app_state::TransferTask task(const core::SessionId& s, std::string id, TransferState state,
                             bool download = false, std::uint64_t total = 0, std::uint64_t done = 0) {
    app_state::TransferTask t;
    t.id = std::move(id);
    // The name shown and the remote path are both made from the id, so a test can recognise a task
    // by its id alone. local_path is not set; a test that reveals a download fills it in.
    t.display_name = t.id;
    t.remote_path = "/srv/" + t.id;
    t.session_id = s;
    t.state = state;
    t.is_download = download;
    t.bytes_total = total;
    t.bytes_done = done;
    return t;
}

TEST(TransfersSection, GeometryTextsAndAlphas) {
    TransfersSectionInfo info;
    // Starts at y 100, so a calculation that forgot the frame's offset would be noticed. The
    // section is attached to the bottom edge at 100 + 400 = 500.
    const Rect frame{0, 100, 240, 400};
    EXPECT_EQ(transfers_section_rect(frame, info), std::nullopt);
    info.tasks.resize(1);
    // The height is the header of 24 and one row of 62, together 86.
    EXPECT_EQ(transfers_section_rect(frame, info), (Rect{0, 500 - 86, 240, 86}));
    EXPECT_EQ(transfers_body_rect(frame, info)->h, 62);
    info.tasks.resize(3);
    // Three rows would need 186 pixels, but the body stops at 180 and the rest has to be scrolled.
    EXPECT_EQ(transfers_body_rect(frame, info)->h, 180);
    info.expanded = false;
    EXPECT_EQ(transfers_section_rect(frame, info), (Rect{0, 476, 240, 24}));
    EXPECT_EQ(transfers_body_rect(frame, info), std::nullopt);
    // One pixel less than the header means no section at all, while exactly 24 is enough when it
    // is collapsed.
    EXPECT_EQ(transfers_section_rect(Rect{0, 0, 240, 23}, info), std::nullopt);
    EXPECT_NE(transfers_section_rect(Rect{0, 0, 240, 24}, info), std::nullopt);

    struct Case {
        TransferTaskInfo task;
        std::string text;
        std::uint8_t alpha;
    };
    const auto t = [](TransferState s, bool download, std::uint64_t total, std::uint64_t done,
                      std::optional<std::string> item = std::nullopt, std::uint64_t speed = 0) {
        TransferTaskInfo i;
        i.state = s;
        i.is_download = download;
        i.total = total;
        i.done = done;
        i.current_item = std::move(item);
        i.speed = speed;
        return i;
    };
    // Finished tasks show the total and the outcome; running ones show the bytes done, with the
    // total only if it is known and the speed only if it is not 0. A current item goes in front
    // and takes the place of the word "Downloading". The alphas are 255 for running, 217 (85 %)
    // for failed and 153 (60 %) for done or cancelled.
    const Case cases[] = {
        {t(TransferState::Done, false, 2048, 2048), "2.0 KB \xC2\xB7 Done", 153},
        {t(TransferState::Failed, true, 0, 10), "\xE2\x80\x94 \xC2\xB7 Failed", 217},
        {t(TransferState::Cancelled, true, 1024, 0), "1.0 KB \xC2\xB7 Cancelled", 153},
        {t(TransferState::Running, false, 4096, 1024, "a.txt", 512),
         "a.txt: 1.0 KB / 4.0 KB \xC2\xB7 512 B/s", 255},
        {t(TransferState::Running, false, 0, 1024, "a.txt"), "a.txt: 1.0 KB", 255},
        {t(TransferState::Running, true, 0, 1024), "1.0 KB \xC2\xB7 Downloading", 255},
        {t(TransferState::Running, false, 4096, 1024, std::nullopt, 2048),
         "1.0 KB / 4.0 KB \xC2\xB7 2.0 KB/s", 255},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(transfer_status_text(c.task), c.text);
        EXPECT_EQ(transfer_row_alpha(c.task.state), c.alpha);
    }
    // The summary breathes between 45 % and 100 % every 1.2 seconds.
    EXPECT_EQ(transfer_pulse_alpha(0), 115);
    EXPECT_EQ(transfer_pulse_alpha(600), 255);
    EXPECT_EQ(transfer_pulse_alpha(1200), 115);
    EXPECT_EQ(transfer_pulse_alpha(300), transfer_pulse_alpha(900));
}

TEST(TransfersSection, RevealWalksUpToAnExistingFolder) {
    // The process id keeps test runs at the same time out of each other's folders.
    const fs::path base = fs::temp_directory_path() / ("quarn-reveal-" + std::to_string(::getpid()));
    fs::create_directories(base / "a");
    // Neither the file nor "gone" exists, so the walk goes up two steps. A folder that exists is
    // returned as it is, and a relative path with no existing part gives nothing instead of the
    // current folder.
    EXPECT_EQ(nearest_existing_folder(base / "a" / "gone" / "file.txt"), base / "a");
    EXPECT_EQ(nearest_existing_folder(base / "a"), base / "a");
    EXPECT_EQ(nearest_existing_folder("relative-that-does-not-exist"), std::nullopt);
    fs::remove_all(base);
}

class TransfersTest : public SidebarTest {
protected:
    // The section belongs to the explorer's list, so that tab is opened first and the listing it
    // asks for is thrown away.
    void SetUp() override {
        SidebarTest::SetUp();
        panel->switch_active_tab(Tab::Explorer);
        (void)model.posted();
    }
    // Replaces the tasks in the model and then tells the panel by an event, because a change in
    // the model alone does not reach the list.
    void set_tasks(std::vector<app_state::TransferTask> tasks) {
        global::instance_mut()->transfers.tasks = std::move(tasks);
        const ModelEvent what{model_event::TransfersChanged{}};
        UIEvent e{what};
        panel->handle_event(e);
    }
    FileList& list() { return panel->file_list(); }
    // Whether the list animates: a tick through the sidebar repaints it and asks for the next frame.
    bool animates() {
        const auto now = std::chrono::steady_clock::now();
        (void)list().take_damage();
        // Damage left from earlier was taken just above, so damage found after this tick was
        // caused by the tick itself.
        const auto due = panel->tick(now);
        const bool repainted = list().take_damage().has_value();
        // Both parts are needed: a next frame without a repaint would show a still picture, and a
        // repaint without a next frame would stop the animation.
        return due == now + FileList::kTransferFramePeriod && repainted;
    }
    // Whether the list asks for no frame.
    bool still() { return list().tick(std::chrono::steady_clock::now()) == std::nullopt; }
};

TEST_F(TransfersTest, CancelThenRemoveClearKeepsRunningAndTheAnimationEnds) {
    const auto other = core::SessionId::new_random();
    // One task per case: running, which can be cancelled and animates; finished, which makes the
    // Clear button appear; and one of another session, which must not be listed.
    set_tasks({task(session, "up", TransferState::Running, false, 1000, 10),
               task(session, "done", TransferState::Done), task(other, "elsewhere", TransferState::Failed)});
    auto info = list().transfers_section_info();
    EXPECT_EQ(info.tasks.size(), 2u);  // the other session's task is not shown
    const auto section = *list().transfers_section_rect();
    // The header and two rows of 62. The file list above has to give up just this height, which
    // the next check compares.
    EXPECT_EQ(section.h, 24 + 124);
    EXPECT_EQ(list().list_rect().h, section.y - list().frame().y);
    (void)paint(*panel);
    EXPECT_TRUE(list().transfers_animating());
    EXPECT_TRUE(animates());
    ASSERT_TRUE(list().clear_button_rect());

    // The cancel button of the running task cancels it; a second press removes it.
    const Rect cancel = list().transfer_button_rects()[0].second;
    click_at(cancel.x + 5, cancel.y + 5);
    apply_posted();
    EXPECT_EQ(global::instance()->transfers.tasks[0].state, TransferState::Cancelled);
    // The cancelled task was the only one running, so the ticks must end; otherwise the list would
    // go on repainting for nothing.
    EXPECT_FALSE(list().transfers_animating());
    EXPECT_TRUE(still());
    (void)paint(*panel);
    click_at(cancel.x + 5, cancel.y + 5);
    apply_posted();
    // Two are left, the finished one and the other session's: the second press removed only the
    // task in that row.
    ASSERT_EQ(global::instance()->transfers.tasks.size(), 2u);
    EXPECT_EQ(global::instance()->transfers.tasks[0].id, "done");

    // Clear takes every finished task away, also another session's, and keeps the running ones.
    set_tasks({task(session, "run", TransferState::Running), task(session, "done", TransferState::Done),
               task(other, "elsewhere", TransferState::Failed)});
    (void)paint(*panel);
    // Taken after the new tasks were painted, since the button's place has to be that of the
    // current header.
    const Rect clear = *list().clear_button_rect();
    click_at(clear.x + 2, clear.y + 2);
    apply_posted();
    ASSERT_EQ(global::instance()->transfers.tasks.size(), 1u);
    EXPECT_EQ(global::instance()->transfers.tasks[0].id, "run");
    (void)paint(*panel);
    EXPECT_FALSE(list().clear_button_rect());  // every task runs

    // The header collapses the section to its 24 pixels.
    const auto header = *list().transfers_section_rect();
    // A point on the header away from its buttons; the click is stored by the model, so it has to
    // be applied before the height changes.
    click_at(header.x + 60, header.y + 10);
    apply_posted();
    EXPECT_EQ(list().transfers_section_rect()->h, 24);
    set_tasks({});
    EXPECT_EQ(list().transfers_section_rect(), std::nullopt);
    // Without tasks the file list gets its whole frame back.
    EXPECT_EQ(list().list_rect(), list().frame());
    EXPECT_TRUE(still());
    // The collapse above was stored in the model, so the section is set open again.
    global::instance_mut()->transfers.expanded = true;
}

// A finished download lights under the pointer and a click opens the nearest existing folder of its
// target in the file manager; a finished upload does neither.
TEST_F(TransfersTest, AFinishedDownloadRevealsItsFolderAndAnUploadDoesNot) {
    const fs::path base = fs::temp_directory_path() / ("quarn-reveal-row-" + std::to_string(::getpid()));
    fs::create_directories(base / "bin");
    fs::create_directories(base / "dl");
    const fs::path opened = base / "opened.txt";
    {
        std::ofstream script(base / "bin" / "xdg-open");
        script << "#!/bin/sh\nprintf '%s\\n' \"$@\" >> '" << opened.string() << "'\n";
    }
    // Without the execute permission the search through PATH would pass the script over.
    fs::permissions(base / "bin" / "xdg-open", fs::perms::owner_all);
    const quarn::testing::ScopedEnv path("PATH", (base / "bin").string() + ":" + std::getenv("PATH"));

    auto download = task(session, "down", TransferState::Done, true, 10, 10);
    // The file does not exist but its folder does, so the click has to fall back on the folder.
    download.local_path = (base / "dl" / "gone.bin").string();  // the file itself was moved away
    set_tasks({task(session, "up", TransferState::Done, false, 10, 10), download});
    (void)paint(*panel);
    const Rect body = *list().transfers_body_rect();
    // The middle of the first and of the second row: the upload is listed first, the download
    // below it.
    const std::int32_t up_y = body.y + kTransferRowHeight / 2, down_y = up_y + kTransferRowHeight;

    panel->dispatch_mouse_move(mouse_at(body.x + 60, up_y));
    EXPECT_EQ(list().transfer_hover().kind, FileList::TransferHover::Kind::None);
    // The upload is clicked first, so anything it opened would stand in the file next to the
    // download's line and fail the comparison below.
    click_at(body.x + 60, up_y);
    panel->dispatch_mouse_move(mouse_at(body.x + 60, down_y));
    EXPECT_EQ(list().transfer_hover().kind, FileList::TransferHover::Kind::Row);
    EXPECT_EQ(list().transfer_hover().id, "down");
    click_at(body.x + 60, down_y);

    // Only the download's folder was opened (the upload's click, made first, opened nothing).
    const auto read = [&] {
        std::ifstream in(opened);
        return std::string(std::istreambuf_iterator<char>(in), {});
    };
    // The file manager runs as a process of its own, so its output is awaited. The limit only
    // matters when nothing is opened; otherwise the loop ends at the first output.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (read().empty() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    // Compares the whole text, so one call with one argument is the only result that passes.
    EXPECT_EQ(read(), (base / "dl").string() + "\n");
    set_tasks({});
    fs::remove_all(base);
}

// The summary stays right of the title: whole where it fits, shortened in a narrow sidebar.
TEST_F(TransfersTest, TheSummaryNeverRunsIntoTheTitle) {
    set_tasks({task(session, "up", TransferState::Running, false, 1000, 10),
               task(session, "done", TransferState::Done)});
    // From wide to narrow: at 240 the whole summary must fit, at 180 it must be shortened, and at
    // 120 it may be missing but must not overlap if it is drawn.
    for (const std::int32_t width : {240, 180, 120}) {
        panel->arrange(Rect{0, 0, width, kHeight});
        std::optional<fw::cmd::DrawText> title, summary;
        for (const auto& c : paint(*panel))
            if (const auto* t = std::get_if<fw::cmd::DrawText>(&c)) {
                if (t->text == "TRANSFERS") title = *t;
                // The summary is recognised by its first characters, because its end is cut off
                // when it is shortened.
                if (t->text.starts_with("1 ")) summary = *t;
            }
        ASSERT_TRUE(title) << width;
        if (width == 240) {
            ASSERT_TRUE(summary);
            EXPECT_EQ(summary->text, "1 active \xC2\xB7 1 done");
        } else if (width == 180) {
            ASSERT_TRUE(summary);
            EXPECT_TRUE(summary->text.ends_with("\u2026")) << summary->text;
        }
        // Measured from the title's right edge, with at least 8 pixels between the two.
        if (summary) EXPECT_GE(summary->rect.x, title->rect.x + title->rect.w + 8) << width;
    }
    set_tasks({});
}

// ---- drops from the desktop ----------------------------------------------------------------------------

class DropTest : public TransfersTest {
protected:
    // The drops look at the disk, so a real file and a real folder are needed. The temporary
    // stream is closed at the end of its statement, so the file is complete before a test starts.
    void SetUp() override {
        TransfersTest::SetUp();
        dir = fs::temp_directory_path() / ("quarn-drop-" + std::to_string(::getpid()));
        fs::create_directories(dir / "folder");
        std::ofstream(dir / "file.txt") << "x";
    }
    void TearDown() override {
        fs::remove_all(dir);
        TransfersTest::TearDown();
    }
    // What makes the session remote is that its server differs from the local one. The connection
    // itself stays with the local server, so only the session's record decides.
    void make_remote() {
        auto s = global::instance_mut();
        s->local_server_id = "primary";
        s->connected_server_id = "primary";
        s->session_info(session)->server_id = "elsewhere";
    }
    // The default point is the middle of the first row of the flat list, 56 + 14 = 70. In a pinned
    // tree the rows start at 92, so tests there pass their own y.
    fw::DndInfo files(std::vector<std::string> paths, std::int32_t x = 60, std::int32_t y = 56 + 14) {
        return fw::DndInfo{fw::DndData::files(std::move(paths)), x, y};
    }
    // Every drop of files must be consumed, also one that leads to no upload. Other messages
    // posted by the drop are taken from the queue and discarded here.
    std::vector<um::SidebarUpload> drop(const fw::DndInfo& info) {
        EXPECT_EQ(panel->on_dnd_drop(info), EventResult::Consume);
        return of<um::SidebarUpload>(model.posted());
    }
    fs::path dir;
};

TEST_F(DropTest, ALocalDropOpensTheFolderOrTheFile) {
    tab().explorer_path = "/home/me/proj";
    panel->file_list().enter_nail_mode("/home/me/proj");
    std::vector<std::string> opened;
    // Takes the place of the application's handler, and records by reference, so the list shows
    // over the whole test how often a file was opened.
    panel->on_open_file = [&](const std::string& p) { opened.push_back(p); };
    EXPECT_EQ(panel->on_dnd_drop(files({(dir / "folder").string()})), EventResult::Consume);
    EXPECT_FALSE(panel->file_list().nail_mode());  // the pinned tree lets go first
    auto navigated = of<um::NavigateExplorer>(model.posted());
    ASSERT_EQ(navigated.size(), 1u);
    // A folder is opened itself; for a file, below, the explorer goes to its parent and the file
    // is opened as well. Only the first of several paths counts.
    EXPECT_EQ(navigated[0].path, (dir / "folder").string());

    EXPECT_EQ(panel->on_dnd_drop(files({(dir / "file.txt").string(), "/second/ignored"})),
              EventResult::Consume);
    navigated = of<um::NavigateExplorer>(model.posted());
    ASSERT_EQ(navigated.size(), 1u);
    EXPECT_EQ(navigated[0].path, dir.string());
    EXPECT_EQ(opened, (std::vector<std::string>{(dir / "file.txt").string()}));
    // Text is not a file drop.
    EXPECT_EQ(panel->file_list().on_dnd_drop(fw::DndInfo{fw::DndData::text("hello"), 60, 70}),
              EventResult::Bubble);

    // A path gone since the drag began, or a link to nothing, opens nothing and says so.
    fs::create_symlink(dir / "nowhere", dir / "dangling");
    // Two ways of being gone: no entry at all, and a link that exists as an entry but leads
    // nowhere. Checking the link alone would take the second for present.
    for (const fs::path gone : {dir / "gone.txt", dir / "dangling"}) {
        EXPECT_EQ(panel->on_dnd_drop(files({gone.string()})), EventResult::Consume);
        const auto posted = model.posted();
        EXPECT_TRUE(of<um::NavigateExplorer>(posted).empty());
        const auto said = of<um::ShowStatus>(posted);
        ASSERT_EQ(said.size(), 1u);
        EXPECT_EQ(said[0].message.text, "Dropped item no longer exists: " + gone.string());
        EXPECT_EQ(said[0].message.level, app_state::StatusLevel::Warning);
    }
    // The text is the catalogue's, in the user's language.
    i18n::set_current_locale(i18n::Locale::De);
    EXPECT_EQ(panel->on_dnd_drop(files({(dir / "gone.txt").string()})), EventResult::Consume);
    // The locale is global, so it is set back before the checks, where a failing ASSERT would
    // leave the test early. The text was already fixed when the message was posted.
    i18n::set_current_locale(i18n::Locale::En);
    const auto said = of<um::ShowStatus>(model.posted());
    ASSERT_EQ(said.size(), 1u);
    EXPECT_EQ(said[0].message.text,
              "Abgelegtes Element existiert nicht mehr: " + (dir / "gone.txt").string());
    // Still the one file from the first part: none of the missing paths reached the handler.
    EXPECT_EQ(opened.size(), 1u);
}

TEST_F(DropTest, ARemoteDropIsOneUploadIntoTheFolderItLandsOn) {
    make_remote();
    const std::vector<std::string> paths = {(dir / "file.txt").string(), (dir / "folder").string()};
    // Flat list: the explorer's folder.
    panel->set_path("/srv/proj", false);
    // The default point lies on the list, but in the flat list the destination is the explorer's
    // folder, and both paths travel in one request.
    auto up = drop(files(paths));
    ASSERT_EQ(up.size(), 1u);
    EXPECT_EQ(up[0].folder, "/srv/proj");
    EXPECT_EQ(up[0].paths, paths);

    // Pinned tree: a folder row, a file row's folder, the root below the rows.
    tab().explorer_path = "/srv/proj";
    // "lib" has a value in its second field and "main.c" has none, which is what makes the first a
    // folder and the second a file for the drops below.
    tab().explorer_items = {{"lib", true, false, false}, {"main.c", std::nullopt, false, false}};
    {
        // The items were written into the model directly, so the event is needed before the list
        // can have rows to drop on.
        const ModelEvent what{model_event::FileExplorerChanged{}};
        UIEvent e{what};
        panel->handle_event(e);
    }
    panel->file_list().enter_nail_mode("/srv/proj");
    panel->reapply_explorer_layout();
    // The first row of the pinned tree: tab bar 32, breadcrumbs 24 and filter 36 make 92.
    const std::int32_t top = 92;
    EXPECT_EQ(panel->on_dnd_move(files(paths, 60, top + 14)), EventResult::Consume);
    // The move marks the row under the pointer. The drop that follows must take the mark away
    // again, or it would stay after the drag is over.
    ASSERT_TRUE(panel->file_list().drop_highlight());
    EXPECT_EQ(panel->file_list().drop_highlight()->kind, FileList::DropTarget::Kind::Row);
    EXPECT_EQ(drop(files(paths, 60, top + 14))[0].folder, "/srv/proj/lib");
    EXPECT_FALSE(panel->file_list().drop_highlight());
    // The second row, at 92 + 28 + 14 = 134, is the file, so the upload goes to the folder that
    // contains it.
    EXPECT_EQ(drop(files(paths, 60, top + 28 + 14))[0].folder, "/srv/proj");
    // Two rows end at 92 + 56 = 148, so y 232 is empty space and means the pinned root.
    EXPECT_EQ(drop(files(paths, 60, top + 5 * 28))[0].folder, "/srv/proj");

    // 10,000 paths, some of them gone: one task of those that exist.
    std::vector<std::string> many(10000, (dir / "file.txt").string());
    many.push_back((dir / "gone").string());
    // Back to the flat list and its layout, so that the default drop point again means the
    // explorer's folder.
    panel->file_list().exit_nail_mode();
    panel->reapply_explorer_layout();
    panel->set_path("/srv/proj", false);
    EXPECT_EQ(panel->on_dnd_drop(files(many)), EventResult::Consume);
    apply_posted();
    ASSERT_EQ(global::instance()->transfers.tasks.size(), 1u);
    // The name is the first file and the number of the others: 10,000 exist, so 9,999 follow. The
    // missing path is not counted.
    EXPECT_EQ(global::instance()->transfers.tasks[0].display_name, "file.txt +9999");
}

TEST_F(DropTest, NoDestinationOrOnlyGonePathsSayNothingToUpload) {
    make_remote();
    panel->set_path("", false);
    auto up = drop(files({(dir / "file.txt").string()}));
    ASSERT_EQ(up.size(), 1u);
    // The panel does not judge the destination: it posts the upload with an empty folder and
    // leaves the answer to the model.
    EXPECT_EQ(up[0].folder, "");
    panel->set_path("/srv/proj", false);
    (void)panel->on_dnd_drop(files({(dir / "gone").string()}));
    // Both reach the model, which starts nothing and says so.
    for (auto& m : model.posted())
        (void)m;
    // Each intent lacks exactly one thing: the first has a file that exists but no folder, the
    // second a folder but no path that exists. Either alone must be enough to start nothing.
    um::SidebarIntent none{um::SidebarUpload{kWindow, session, "", {(dir / "file.txt").string()}}};
    um::SidebarIntent gone{um::SidebarUpload{kWindow, session, "/srv/proj", {(dir / "gone").string()}}};
    for (auto* intent : {&none, &gone}) {
        // Given to the model directly instead of through apply_posted, because the test needs the
        // returned events, which apply_posted does not hand out.
        auto events = global::instance_mut()->handle_ui_message(app_state::UiMessage{*intent});
        bool said = false;
        for (const auto& e : events)
            if (const auto* status = get_if<app_state::StatusMessage>(e))
                said |= status->text == "Nothing to upload";
        EXPECT_TRUE(said);
    }
    // The message alone would not prove it: no task may have been created for either request.
    EXPECT_TRUE(global::instance()->transfers.tasks.empty());
}

}  // namespace
}  // namespace quarn::app::ui::sidebar
