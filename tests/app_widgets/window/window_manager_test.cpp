// The main window's manager over a recording native window: placement, the root's layout and theme
// events, presses on the title bar, the close rule, tab drags, profile groups, notifications and the
// Control double tap.

#include "app/platform/desktop.hpp"
#include "app_widgets/window/support.hpp"
#include "core/protocol/messages.hpp"
#include "ui/platform/fonts.hpp"

namespace quarn::app::ui::testing {
namespace {

using namespace std::chrono_literals;
namespace we = fw::window_event;

// Stands in for the native window. Questions get fixed answers or what was last set, and requests
// are counted or stored in public fields for the tests to read.
class FakeWindow : public NativeWindow {
public:
    explicit FakeWindow(WindowId id) : id_(id) {}
    WindowId id() const override { return id_; }
    // The at helper adds the same 100 to its screen coordinates, so the two have to be changed
    // together.
    std::pair<std::int32_t, std::int32_t> position() const override { return {100, 100}; }
    Size size() const override { return size_; }
    float scale() const override { return 1.0f; }
    bool is_maximized() const override { return false; }
    bool is_fullscreen() const override { return fullscreen; }
    // The flag can be read back through is_fullscreen, so the manager sees the effect of its own
    // request.
    void set_fullscreen(bool on) override { fullscreen = on; }
    void show() override {}
    void hide() override { hidden = true; }
    void close() override { ++closes; }
    void redraw() override {}
    void start_move(std::int32_t, std::int32_t) override { ++moves; }
    void perform_caption_action(title_bar::CaptionButtonAction) override {}
    void sync_title_bar_height(std::int32_t h) override { title_height = h; }
    // Clearing and adding work on one list, which therefore holds the regions of the last full
    // sync in the order they were given.
    void clear_interactive_regions() override { regions.clear(); }
    void add_interactive_region(Rect r) override { regions.push_back(r); }
    // The drawing itself is dropped. The tests only ask whether a frame was submitted.
    void submit_frame(std::vector<fw::DrawCommand>, std::int32_t, std::int32_t) override { ++frames; }

    WindowId id_;
    Size size_{1200, 800};
    bool fullscreen = false;
    bool hidden = false;
    int closes = 0, moves = 0, frames = 0;
    std::int32_t title_height = 0;
    std::vector<Rect> regions;
};

// The screen's height is set by the test, because it decides how many notification cards have room
// at once.
class FakeCards : public notification::CardHost {
public:
    explicit FakeCards(std::int32_t height) : height_(height) {}
    Size screen_size() const override { return Size{1600, height_}; }
    // Placements are appended and never replaced, so a card that is moved appears again. Tests
    // clear the list or look at its end to see the latest stack.
    void place(notification::NotificationPopup& card, Rect r) override { placed.emplace_back(card.id(), r); }
    std::int32_t height_;
    std::vector<std::pair<core::SessionId, Rect>> placed;
};

// Adds the screen position that fits the fake window at 100, 100. Dragging a tab out needs it,
// since the new window is placed in screen coordinates.
fw::MouseEvent at(std::int32_t x, std::int32_t y, MouseButton b = MouseButton::left()) {
    auto e = mouse_at(x, y, b);
    e.screen_x = 100 + x;
    e.screen_y = 100 + y;
    return e;
}

class ManagerTest : public WindowTest {
protected:
    // A test calls this itself, after it has filled the model, because the first sync reads the
    // tabs, servers and settings that are there at that moment.
    void make(std::int32_t screen_height = 900) {
        auto window = std::make_unique<FakeWindow>(kWindow);
        // The plain pointers are taken before ownership moves into the manager. They are good for
        // as long as the manager lives and not after a reset.
        fake = window.get();
        auto cards = std::make_unique<FakeCards>(screen_height);
        card_host = cards.get();
        manager = std::make_unique<WindowManager>(
            std::move(window), [this] { return now; }, std::move(cards));
        {
            auto s = global::instance_mut();
            // The model has to name this window as the main one before the sync, since the title
            // bar depends on it.
            s->main_window_id = kWindow;
        }
        manager->initial_sync();
        // Whatever starting up has posted is taken out and dropped, so a test finds just the
        // messages it caused.
        posted();
    }
    void TearDown() override {
        // The manager goes first, while the state that the base fixture sets up and takes down
        // still exists.
        manager.reset();
        WindowTest::TearDown();
    }
    tab::TabStrip& strip() { return manager->root().title_bar().tab_strip(); }

    std::chrono::steady_clock::time_point now{std::chrono::seconds(100)};
    FakeWindow* fake = nullptr;
    FakeCards* card_host = nullptr;
    std::unique_ptr<WindowManager> manager;
};

TEST_F(ManagerTest, PlacementAndTheRootsLayout) {
    // The window is put 160 to the left of the given point and 16 above it: 500 - 160 = 340 and
    // 300 - 16 = 284. Without a point it goes to 100, 100.
    EXPECT_EQ(WindowManager::initial_position(std::pair{500, 300}), (std::pair{340, 284}));
    EXPECT_EQ(WindowManager::initial_position(std::nullopt), (std::pair{100, 100}));
    make();
    auto& root = manager->root();
    EXPECT_EQ(root.title_bar().frame(), (Rect{0, 0, 1200, 40}));
    // The content takes what the bar leaves: 800 - 40 = 760.
    EXPECT_EQ(root.content_panel().frame(), (Rect{0, 40, 1200, 760}));
    EXPECT_EQ(fake->title_height, 40);
    // The list holds weak references, so it finds the root without keeping it alive.
    EXPECT_TRUE(roots_by_window().at(kWindow).lock());
    manager->paint(1200, 800, 1.0f);
    EXPECT_EQ(fake->frames, 1);
    manager->paint(0, 800, 1.0f);
    // A window with no width gets no frame, and the count stays at 1.
    EXPECT_EQ(fake->frames, 1);
    // A height of 30 is less than the bar's 40, so the content comes out negative. The panel has
    // to bear that and draw nothing.
    root.arrange(Rect{0, 0, 1200, 30});
    EXPECT_LT(root.content_panel().frame().h, 0);
    auto ctx = DrawContext::begin_recording(1.0f);
    root.content_panel().paint(*ctx);
    EXPECT_TRUE(std::move(*ctx).finish_recording().empty());
    manager.reset();
    // Destroying the manager must also remove its entry, not just leave a reference that has
    // expired.
    EXPECT_FALSE(roots_by_window().contains(kWindow));
}

// Each view reports when it next needs to run, and the window passes on the earliest of these
// times. No time at all means that the event loop may wait for input.
TEST_F(ManagerTest, TheWindowsTickReportsTheEarliestDeadlineOfItsViews) {
    make();
    auto& content = manager->root().content_panel();
    EXPECT_FALSE(manager->tick(now)) << "nothing moves: the loop may sleep";
    content.status_bar().enqueue("Saved", StatusKind::Info);
    // The toast needs no redraw until it ends, so the deadline is its end, three seconds on.
    EXPECT_EQ(manager->tick(now), now + std::chrono::seconds(3));
    // A spinner two levels down asks sooner, and the earliest wins.
    content.connection_overlay().set_status(1, std::nullopt);
    EXPECT_EQ(manager->tick(now), now + ConnectionOverlay::kSpinPeriod);
    // Status 0 stops the spinner, which leaves the toast's deadline as the only one.
    content.connection_overlay().set_status(0, std::nullopt);
    now += std::chrono::seconds(3);
    // The tick at the deadline itself already ends the toast and so has nothing more to report.
    EXPECT_FALSE(manager->tick(now)) << "the toast ended";
}

TEST_F(ManagerTest, ThemeEventRecolorsOnlyOnChange) {
    make();
    auto& root = manager->root();
    const auto& record = widgets::window_style(kWindow);
    // The colours are copied here, so they can still be compared after the record has changed.
    const auto before = record.base().colors;
    const auto generation = record.generation();
    EXPECT_TRUE(app_state::handle_model_event(root, app_state::model_event::SettingsChanged{}));
    // The generation tells whether the style was set again. The event comes for any change of
    // settings, so an unchanged theme must not cause a recolouring.
    EXPECT_EQ(record.generation(), generation) << "the same theme keeps the record";
    // Chooses whichever mode is not in use, so the test does not depend on the theme it starts
    // with.
    global::instance_mut()->theme_mode = before.is_dark ? ThemeModeConfig::Light : ThemeModeConfig::Dark;
    app_state::handle_model_event(root, app_state::model_event::SettingsChanged{});
    EXPECT_NE(widgets::window_style(kWindow).base().colors, before);
    EXPECT_EQ(root.title_bar().tab_strip().left_button().frame(),
              root.title_bar().tab_strip().left_button().frame());
}

// The bar serves as the handle to move the window, but a press on something that can be clicked
// belongs to that part.
TEST_F(ManagerTest, TitleBarPressesMoveTheWindowOnlyOnEmptyParts) {
    const auto a = core::SessionId::new_random();
    add_tab(a, "one");
    make();
    const Rect tab = strip().tabs()[0]->frame();
    manager->handle_event(we::MouseDown{at(tab.x + 20, 10)});
    manager->handle_event(we::MouseUp{at(tab.x + 20, 10)});
    const Rect close = manager->root().title_bar().caption_buttons().frame();
    manager->handle_event(we::MouseDown{at(close.x + 5, 10)});
    // The release lies well outside the caption buttons, so the press is spent without running an
    // action.
    manager->handle_event(we::MouseUp{at(close.x + 200, 10)});
    EXPECT_EQ(fake->moves, 0);
    // With a single tab, 60 points to the right of it is still inside the strip but on nothing
    // that can be clicked.
    const std::int32_t empty_x = tab.x + tab.w + 60;
    manager->handle_event(we::MouseDown{at(empty_x, 10)});
    EXPECT_EQ(fake->moves, 1);
    // The bar covers rows 0 to 39, so 40 is the first row of the content.
    manager->handle_event(we::MouseDown{at(empty_x, 40)});  // below the bar
    EXPECT_EQ(fake->moves, 1);
    // Each press asks for the window's focus first.
    const auto sent = posted();
    ASSERT_FALSE(sent.empty());
    // The last press was on the content, and its request for focus is the last message, so the
    // request does not depend on the title bar.
    EXPECT_TRUE(std::holds_alternative<um::FocusWindow>(sent.back()));

    manager->handle_event(we::MouseDoubleClick{at(tab.x + 20, 10)});
    EXPECT_FALSE(fake->fullscreen);
    // The release ends the press on the tab before the double click on the empty part begins.
    manager->handle_event(we::MouseUp{at(tab.x + 20, 10)});
    manager->handle_event(we::MouseDoubleClick{at(empty_x, 10)});
    // On the empty part a double click switches to full screen, while the same on a tab did not.
    EXPECT_TRUE(fake->fullscreen);
}

TEST_F(ManagerTest, ServerManagerAndSettingsPostToTheModelAndAPressClosesThem) {
    {
        auto s = global::instance_mut();
        // The servers are in the model before the manager is made, since its dialog is filled from
        // there.
        s->servers = {{"a", "Alpha", "wss://a:7878", "", false, "", std::nullopt},
                      {"b", "Beta", "wss://b:7878", "", false, "", std::nullopt}};
    }
    add_tab(core::SessionId::new_random(), "one");
    make();
    auto& manager_dialog = manager->root().server_manager();
    ASSERT_EQ(manager_dialog.servers().size(), 2u);
    EXPECT_EQ(manager_dialog.servers()[1].name, "Beta");
    manager_dialog.notify_servers_change();
    auto sent = posted();
    ASSERT_EQ(sent.size(), 1u);
    const auto* replaced = std::get_if<um::ReplaceServers>(&sent[0]);
    ASSERT_TRUE(replaced);
    // The dialog sends its whole list to replace the stored one, so both servers are in the
    // message although neither was edited.
    EXPECT_EQ(replaced->servers.size(), 2u);
    auto& settings_dialog = manager->root().settings_dialog();
    settings_dialog.on_editor_tab_width(8);
    sent = posted();
    ASSERT_EQ(sent.size(), 1u);
    ASSERT_TRUE(std::holds_alternative<um::SetEditorTabWidth>(sent[0]));

    // An open dialog takes the press that closes it: the title bar does not move the window.
    const Rect tab = strip().tabs()[0]->frame();
    const std::int32_t empty_x = tab.x + tab.w + 60;
    // Each dialog is opened alone and then closed by the same press, to show that the rule holds
    // for both.
    for (const bool server_manager : {true, false}) {
        if (server_manager)
            manager_dialog.set_open(true);
        else
            settings_dialog.set_open(true);
        manager->handle_event(we::MouseDown{at(empty_x, 10)});
        manager->handle_event(we::MouseUp{at(empty_x, 10)});
        EXPECT_FALSE(manager_dialog.is_open() || settings_dialog.is_open());
        // A press that also reached the bar would raise this count. The dialog uses it up in
        // closing.
        EXPECT_EQ(fake->moves, 0) << server_manager;
    }
    manager->handle_event(we::MouseDown{at(empty_x, 10)});
    // With nothing open, the very same point does move the window. This shows that the earlier
    // zero came from the dialogs and not from a badly chosen point.
    EXPECT_EQ(fake->moves, 1);
}

// The names in the settings may belong to fonts that are not installed. The dialog has to show
// what is really drawn, and looking at it must not write these substitutes back.
TEST_F(ManagerTest, SettingsShowTheFamiliesDrawnAndTheStoredOnesStay) {
    // A fresh client.json names families of another platform.
    const ClientConfig fresh;
    {
        auto s = global::instance_mut();
        s->font = fresh.font;
        s->terminal_font = fresh.terminal_font;
        s->editor_font = fresh.editor_font;
    }
    // The interface font is also set in the drawing code, apart from the model, so that text drawn
    // without a family uses it.
    fw::set_ui_font(fresh.font);
    make();
    const auto values = settings_values_of(*global::instance());
    const auto lists = utils::collect_font_lists();
    // The list of system fonts is the measure of what is installed, for all three settings.
    const auto installed = [&](const std::string& family) {
        return std::find(lists.system.begin(), lists.system.end(), family) != lists.system.end();
    };
    // Each is shown as an installed family: the very font text in the stored one is drawn with.
    auto& shaper = fw::platform::TextShaper::for_thread();
    // Each pair holds the stored name and the one shown. The interface font has no stored name
    // here, because text without a family is drawn in the font set above.
    for (const auto& [stored, shown] : std::vector<std::pair<std::optional<std::string>, std::string>>{
             {fresh.terminal_font, values.terminal_font},
             {fresh.editor_font, values.editor_font},
             {std::nullopt, values.ui_font}}) {
        SCOPED_TRACE(stored.value_or("interface font") + " shown as " + shown);
        EXPECT_TRUE(installed(shown));
        // The stored name goes through the shaper's own replacement and the shown name is looked
        // up directly. If both end at the same font file, the dialog names the font that is really
        // in use.
        const auto* drawn = shaper.primary({stored ? fw::FontFamily(*stored) : std::nullopt, 14.0f, false});
        const auto* named = shaper.primary({fw::FontFamily(shown), 14.0f, false});
        // Both are pointers and may be null, so the test stops before it follows them.
        ASSERT_TRUE(drawn && named);
        EXPECT_EQ(drawn->file().path, named->file().path);
    }

    // The dialog ticks them and offers nothing that is missing here.
    auto& dialog = manager->root().settings_dialog();
    dialog.fill(values, lists.terminal, lists.system);
    using Control = settings::SettingsDialog::Control;
    for (const auto& [control, shown] : {std::pair{Control::TerminalFont, values.terminal_font},
                                         {Control::EditorFont, values.editor_font},
                                         {Control::UiFont, values.ui_font}}) {
        SCOPED_TRACE(shown);
        auto& list = dialog.dropdown(control);
        EXPECT_EQ(list.value(), shown);
        // One entry that is not installed would let the user choose a font that cannot be drawn,
        // so each option is checked and not just the selected one.
        for (const auto& option : list.options())
            EXPECT_TRUE(installed(option)) << option;
    }
    // Nothing was chosen: the model, and so client.json, keep the stored names.
    EXPECT_TRUE(posted().empty());
    // The model still holds the names it was given, although the dialog has been filled with
    // others.
    auto s = global::instance();
    EXPECT_EQ(std::tie(s->font, s->terminal_font, s->editor_font),
              std::tie(fresh.font, fresh.terminal_font, fresh.editor_font));
}

TEST_F(ManagerTest, ClosingLeavesTheLastWindowToThePlatform) {
    make();
    // False tells the caller that the manager did not deal with the request. For the last window
    // nothing is closed and nothing posted, and the platform goes on with it.
    EXPECT_FALSE(manager->handle_event(we::CloseRequested{}));
    EXPECT_EQ(fake->closes, 0);
    EXPECT_TRUE(posted().empty());
    // A second window in the model is enough to change the rule. It needs no manager of its own.
    global::instance_mut()->windows[WindowId{2}] = std::make_unique<app_state::WindowState>(WindowId{2});
    EXPECT_TRUE(manager->handle_event(we::CloseRequested{}));
    EXPECT_EQ(fake->closes, 1);
    const auto sent = posted();
    ASSERT_EQ(sent.size(), 1u);
    // The native window is closed and the model is told as well, so that it can drop the window's
    // state.
    EXPECT_EQ(std::get<um::CloseWindow>(sent[0]).window, kWindow);
}

TEST_F(ManagerTest, TabDragStartsAtTwelvePointsAndDetachesOutsideTheWindow) {
    const auto a = core::SessionId::new_random(), b = core::SessionId::new_random();
    add_tab(a, "one");
    add_tab(b, "two");
    make();
    const Rect t = strip().tabs()[1]->frame();
    // The point lies within the second tab and clear of its close cross. All the moves below are
    // measured from it.
    const std::int32_t x = t.x + 20, y = t.y + 10;
    manager->handle_event(we::MouseDown{at(x, y)});
    EXPECT_EQ(strip().pressed_index, 1u);
    // Eleven points are not enough, so a slightly unsteady click stays a click.
    manager->handle_event(we::MouseMove{at(x + 11, y)});
    EXPECT_FALSE(strip().dragging_tab_id());
    manager->handle_event(we::MouseMove{at(x + 11, y - 12)});
    // The pointer is now 11 across and 12 up from the press, and the 12 starts the drag of the tab
    // that was pressed.
    EXPECT_EQ(strip().dragging_tab_id(), b);
    // Released inside without a dock placement: nothing.
    posted();
    manager->handle_event(we::MouseUp{at(600, 20)});
    EXPECT_TRUE(posted().empty());
    // The release forgets the press even when nothing comes of the drag, so the next press starts
    // afresh.
    EXPECT_FALSE(strip().pressed_index);

    manager->handle_event(we::MouseDown{at(x, y)});
    manager->handle_event(we::MouseMove{at(x, y + 30)});
    // The window is 800 high, so 900 lies below it, and letting go there detaches the tab.
    manager->handle_event(we::MouseUp{at(x, 900)});
    const auto sent = posted();
    ASSERT_FALSE(sent.empty());
    // The press has already posted a request for focus, so the test looks at the last message and
    // not at the first.
    const auto* detach = std::get_if<um::DetachTabToNewWindow>(&sent.back());
    ASSERT_TRUE(detach);
    EXPECT_EQ(detach->tab_id, b);
    // The position is in screen coordinates. The window stands at 100, 100, so the release at row
    // 900 becomes 1000.
    EXPECT_EQ(detach->position, (std::pair{100 + x, 100 + 900}));
}

TEST_F(ManagerTest, InteractiveRegionsInOrderWithEveryVisibleTab) {
    std::vector<core::SessionId> ids;
    for (int i = 0; i < 70; ++i) {
        ids.push_back(core::SessionId::new_random());
        add_tab(ids.back(), "t");
    }
    make();
    // Seventy tabs of 100 with gaps of 1 take 7069 points. The width of 7600 leaves room for the
    // bar's other parts too, so each tab is visible and has a region.
    manager->root().arrange(Rect{0, 0, 7600, 800});
    manager->sync_interactive_regions();
    const auto regions = manager->interactive_regions();
    auto& bar = manager->root().title_bar();
    // The sum gives the blocks in their order: the server button, five from the launcher on, three
    // more, the group selector and then the tabs. Hence the selector is at 1 + 5 + 3 = 9 and the
    // first tab at 10.
    ASSERT_EQ(regions.size(), 1u + 5u + 3u + 1u + 70u);
    EXPECT_EQ(regions[0], bar.left_menu().server_button().frame());
    EXPECT_EQ(regions[1], bar.launcher().plus().frame());
    EXPECT_EQ(regions[9], bar.group_selector().frame());
    EXPECT_EQ(regions[10], strip().tabs()[0]->frame());
    // The window must have received the same list in the same order as the manager reports.
    EXPECT_EQ(fake->regions, regions);
}

TEST_F(ManagerTest, AfterTheTurnsEventsTheTitleBarFollowsTheModel) {
    make();
    auto& bar = manager->root().title_bar();
    namespace ev = app_state::model_event;
    // The sync takes pointers to events. They point into the vector held by this call, which lives
    // until the sync has returned.
    const auto sync_after = [&](std::vector<app_state::ModelEvent> events) {
        std::vector<const app_state::ModelEvent*> handled;
        for (const auto& e : events)
            handled.push_back(&e);
        manager->sync_after_events(handled);
    };
    // Both parts have to be shown at the start, or finding them hidden later would prove nothing.
    ASSERT_TRUE(bar.left_part_shown());
    ASSERT_TRUE(bar.tabs_shown());
    {
        auto s = global::instance_mut();
        s->connection_state = app_state::ConnectionState::Connecting;
        // Another window becomes the main one, so this one has to give up the left part of its
        // bar.
        s->main_window_id = WindowId{7};
        s->profiles = {{"p1", "bash", "", {}, false, std::nullopt, std::nullopt}};
    }
    // Events of other kinds leave the flags alone.
    sync_after({ev::TerminalScreenChanged{}});
    // The model has already changed, but no event that concerns the bar has come, so it still
    // shows the old state.
    EXPECT_TRUE(bar.tabs_shown());
    EXPECT_TRUE(bar.left_part_shown());
    EXPECT_TRUE(manager->root().profile_menu().groups().empty() ||
                manager->root().profile_menu().groups()[0].entries.empty());

    sync_after({ev::ConnectionStateChanged{}, ev::ActiveSessionChanged{}, ev::TerminalProfilesChanged{}});
    // While the connection is being made the tabs are hidden.
    EXPECT_FALSE(bar.tabs_shown());
    EXPECT_FALSE(bar.left_part_shown());
    ASSERT_EQ(manager->root().profile_menu().groups().size(), 1u);
    EXPECT_EQ(manager->root().profile_menu().groups()[0].entries.size(), 1u);
    // Without the left part the server button is no interactive region any more.
    const auto regions = manager->interactive_regions();
    // The regions are sent again in the same sync. Otherwise the window would go on treating the
    // place of a hidden button as one that can be clicked.
    EXPECT_EQ(fake->regions, regions);
    EXPECT_EQ(std::count(regions.begin(), regions.end(), bar.left_menu().server_button().frame()), 0);
}

// The band is 4 points wide on each side: columns 0 to 3 and 1196 to 1199, rows 0 to 3 and 796 to
// 799. Where two sides meet the corner wins, so 3, 799 is the bottom left one. The points 4, 4 and
// 1195, 795 are the first inside it.
TEST_F(ManagerTest, TheEdgeBandResizesUnlessFullScreen) {
    make();  // 1200 x 800
    using R = platform::HitTestResult;
    const struct {
        std::int32_t x, y;
        R expected;
    } cases[] = {{0, 0, R::ResizeTopLeft},
                 {600, 3, R::ResizeTop},
                 {1199, 0, R::ResizeTopRight},
                 {1196, 400, R::ResizeRight},
                 {1199, 799, R::ResizeBottomRight},
                 {600, 796, R::ResizeBottom},
                 {3, 799, R::ResizeBottomLeft},
                 {0, 400, R::ResizeLeft},
                 {4, 4, R::Client},
                 {1195, 795, R::Client},
                 {600, 20, R::Client}};
    for (const auto& c : cases)
        EXPECT_EQ(manager->hit_test(c.x, c.y), c.expected) << c.x << "," << c.y;
    fake->fullscreen = true;
    // In full screen the window has no edge to pull, so even the outermost corner is ordinary
    // content.
    EXPECT_EQ(manager->hit_test(0, 0), R::Client);
}

TEST(CtrlDoubleTap, WithinThreeHundredMillisecondsAndWithoutShift) {
    const auto ctrl = fw::KeyEvent{"", fw::KeyCode::of(fw::Key::LeftCtrl), {}};
    auto shifted = ctrl;
    shifted.modifiers.bits = fw::Modifiers::kLeftShift;
    const auto a = fw::KeyEvent{"a", fw::KeyCode::character(U'a'), {}};
    const std::chrono::steady_clock::time_point t0{std::chrono::seconds(10)};
    // These times carry no stamp from the display server, so the gap is taken from the time of
    // handling.
    const auto at = [&](std::chrono::milliseconds d) { return fw::KeyTime{t0 + d}; };
    using S = CtrlTap::State;
    struct Case {
        std::chrono::milliseconds gap;
        bool shift;
        bool other_key;
        bool toggles;
        // Where the taps toggle, come too late or include shift, the machine ends in Idle.
        S after;  // another key in between makes the second tap a first one
    } cases[] = {{299ms, false, false, true, S::Idle},
                 {300ms, false, false, false, S::Idle},
                 {100ms, true, false, false, S::Idle},
                 {100ms, false, true, false, S::Released}};
    for (const auto& c : cases) {
        CtrlTap tap;
        EXPECT_FALSE(tap.key(ctrl, true, at(0ms)));
        // The whole first tap happens at 0 and never toggles by itself.
        EXPECT_FALSE(tap.key(ctrl, false, at(0ms)));
        if (c.other_key) EXPECT_FALSE(tap.key(a, true, at(10ms)));
        // The second press comes 1 ms before its release. In the 300 ms case the press is still in
        // time at 299, and yet the pair fails, so the release decides.
        EXPECT_FALSE(tap.key(ctrl, true, at(c.gap - 1ms)));
        // Shift is held only in the last event, and that is enough to stop the toggle.
        EXPECT_EQ(tap.key(c.shift ? shifted : ctrl, false, at(c.gap)), c.toggles) << c.gap.count();
        EXPECT_EQ(tap.state(), c.after) << c.gap.count();
    }
}

// Taps are timed by the display server's stamps, not by when a stalled window got round to them.
TEST(CtrlDoubleTap, TimedByTheServersStampsWhenBothCarryOne) {
    const auto ctrl = fw::KeyEvent{"", fw::KeyCode::of(fw::Key::RightCtrl), {}};
    const std::chrono::steady_clock::time_point t0{std::chrono::seconds(10)};
    // Each case sets the server's stamps against the time of handling. The stamps are 32 bits wide
    // and wrap: from 0xFFFFFF00 it is 256 ms to zero, and 0x2B adds 43, which makes 299 and still
    // counts. A plain comparison of the two numbers would see time running backwards.
    struct Case {
        std::uint32_t first_ms;
        std::optional<std::uint32_t> second_ms;
        std::chrono::milliseconds handled_gap;
        bool toggles;
    } cases[] = {
        {5000, 5400, 0ms, false},             // two taps 400 ms apart handled at once
        {5000, 5100, 2000ms, true},           // 100 ms apart, handled two seconds apart
        {5000, 5300, 0ms, false},             // 300 ms is too slow on either clock
        {0xFFFFFF00u, 0x2Bu, 0ms, true},      // 299 ms across the stamp's wrap
        {5000, std::nullopt, 2000ms, false},  // one stamp missing: the handling times count
    };
    for (const auto& c : cases) {
        CtrlTap tap;
        // Press and release of a tap share one time, so the gap between the taps is all that is
        // measured.
        const fw::KeyTime first{t0, c.first_ms};
        const fw::KeyTime second{t0 + c.handled_gap, c.second_ms};
        tap.key(ctrl, true, first);
        tap.key(ctrl, false, first);
        tap.key(ctrl, true, second);
        // The calls before this one only bring the machine into position, and the second release
        // carries the answer.
        EXPECT_EQ(tap.key(ctrl, false, second), c.toggles) << c.first_ms;
    }
}

TEST_F(ManagerTest, ProfileGroupsFollowTheSelectedGroupsServer) {
    {
        auto s = global::instance_mut();
        s->relay_servers = {{"r1", "Relay one", 0}, {"r2", "Relay two", 0}};
        // One profile has no server, two belong to the known relays, and the last names a server
        // that is not in the list.
        s->profiles = {{"p1", "bash", "", {}, false, std::nullopt, std::nullopt},
                       {"p2", "zsh", "", {}, false, std::string("r1"), std::nullopt},
                       {"p3", "fish", "", {}, false, std::string("r2"), std::nullopt},
                       {"p4", "sh", "", {}, false, std::string("elsewhere"), std::nullopt}};
    }
    // Turns each group into its name and number of entries, such as "Relay one:1", so that order
    // and sizes are compared together.
    auto names = [](const std::vector<menu::ProfileGroup>& groups) {
        std::vector<std::string> out;
        for (const auto& g : groups)
            out.push_back(g.name + ":" + std::to_string(g.entries.size()));
        return out;
    };
    const auto current = global::instance()->current_server_name();
    // With no group selected, all servers are listed, the current one first. Its count of 2 is the
    // profile without a server plus the one with an unknown server, which is not lost.
    EXPECT_EQ(names(build_profile_groups(*global::instance(), kWindow)),
              (std::vector<std::string>{current + ":2", "Relay one:1", "Relay two:1"}));
    {
        auto s = global::instance_mut();
        s->windows.at(kWindow)->active_group_id = 3;
        s->windows.at(kWindow)->active_group_server_id = "r2";
    }
    // The selected group belongs to r2, so the menu offers the profiles of that server and no
    // others.
    EXPECT_EQ(names(build_profile_groups(*global::instance(), kWindow)),
              (std::vector<std::string>{"Relay two:1"}));
    // The group stays selected but now has no server, which stands for the current one. The
    // relays' profiles therefore stay out.
    global::instance_mut()->windows.at(kWindow)->active_group_server_id.reset();
    EXPECT_EQ(names(build_profile_groups(*global::instance(), kWindow)),
              (std::vector<std::string>{current + ":2"}));
}

TEST_F(ManagerTest, AttentionsBecomeCardsUpToTheRoomAndTheRestWait) {
    // A card takes 148 and 52 are kept free, so 348 points hold exactly two.
    make(52 + 2 * 148);  // room for two
    std::vector<core::SessionId> ids;
    {
        auto s = global::instance_mut();
        for (int i = 0; i < 3; ++i) {
            ids.push_back(core::SessionId::new_random());
            // Each attention comes with a session in the list, because that is where the setting
            // that turns notifications off is kept.
            s->sessions.push_back(test::session(ids.back()));
            s->windows.at(kWindow)->attention[ids.back()] =
                core::TerminalAttention{ids.back(), fmt::format("T{}", i),
                                        core::TerminalAttentionKind::Confirmation, "Allow this?", "> yes"};
        }
    }
    manager->sync_notifications();
    auto& n = manager->notifications();
    EXPECT_EQ(n.visible().size(), 2u);
    // The third card waits in the queue and is not thrown away, so it can move up when a place
    // becomes free.
    EXPECT_EQ(n.queue().size(), 1u);
    EXPECT_TRUE(manager->root().title_bar().right_menu().bell().active());
    ASSERT_GE(card_host->placed.size(), 2u);
    EXPECT_EQ(card_host->placed[0].second.y, 51);
    // The attentions stay in the model until they are resolved, so each sync sees them again and
    // has to recognise those already shown or waiting.
    manager->sync_notifications();  // again: nothing doubles
    EXPECT_EQ(n.visible().size(), 2u);
    EXPECT_EQ(n.queue().size(), 1u);

    // Notifications turned off for a shown session: its card goes, the waiting one takes its place.
    const auto first = n.visible()[0]->id();
    for (auto& info : global::instance_mut()->sessions)
        if (info.id == first) info.notification_enabled = false;
    // The old placements are dropped, so what follows was placed by the next sync.
    card_host->placed.clear();
    manager->sync_notifications();
    ASSERT_EQ(n.visible().size(), 2u);
    EXPECT_FALSE(n.is_shown(first));
    // The session's attention is still in the model, but it must not return to the queue while its
    // notifications are off.
    EXPECT_TRUE(n.queue().empty());
    // Stacked again from the top in the order they appeared.
    ASSERT_GE(card_host->placed.size(), 2u);
    // The last two placements are the final stack of two cards, so the one before the last has to
    // be at the top again, at 51.
    EXPECT_EQ(card_host->placed[card_host->placed.size() - 2].second.y, 51);

    // The close cross answers the server and frees the slot.
    const auto second = n.visible()[0]->id();
    // Closing removes the card that is being called, so the id is passed from a copy made
    // beforehand.
    n.visible()[0]->on_close(second);
    EXPECT_FALSE(n.is_shown(second));
    apply_posted();
    // The answer to the server goes through a posted message, so it is there only after the
    // messages have been applied.
    const auto resolved = client->sent_of<core::protocol::TerminalAttentionResolved>();
    ASSERT_EQ(resolved.size(), 1u);
    EXPECT_EQ(resolved[0].session_id, second);
    // With the attentions gone from the model, the next sync has to take down the cards that
    // remain and turn off the bell.
    global::instance_mut()->windows.at(kWindow)->attention.clear();
    manager->sync_notifications();
    EXPECT_TRUE(n.visible().empty());
    EXPECT_FALSE(manager->root().title_bar().right_menu().bell().active());
}

TEST(NotificationCards, HeightsWrapsAndRoom) {
    // With the same advance for each character, line breaks depend on counts and not on an
    // installed font. The measurer is shared, so the test takes it away again at the end.
    fw::set_text_measurer(std::make_shared<fw::FixedAdvanceTextMeasurer>());
    const auto colors =
        ThemeColors::for_mode(widgets::ThemeModeConfig::Light, widgets::WindowThemeConfig::Amber);
    // The room is the height less 52, divided by 148 and rounded down: 848 / 148 gives 5. A height
    // of 100 would give none, but one card is always allowed.
    EXPECT_EQ(notification::NotificationManager::max_visible_for_height(900), 5);
    EXPECT_EQ(notification::NotificationManager::max_visible_for_height(100), 1);
    auto ctx = DrawContext::new_measuring();
    // The font has to be set before measuring, and it must be the one the message is drawn in for
    // the counts to agree.
    ctx.set_font(std::nullopt, 12.0f, false);
    const float advance = ctx.measure_text("x").width;
    EXPECT_TRUE(notification::wrap_text_to_lines(ctx, "").empty());
    // A blank line in the message is kept as an empty line, although a wholly empty text gives no
    // lines at all.
    EXPECT_EQ(notification::wrap_text_to_lines(ctx, "a\n\nb"), (std::vector<std::string>{"a", "", "b"}));
    // This is the largest count whose width stays below 269. With an advance of 7, for example,
    // 269 / 7 is 38.4, rounded up 39, less one 38, and 38 * 7 = 266. Where the division comes out
    // even, the line that would fill the width exactly is not allowed either.
    const auto per_line = static_cast<std::size_t>(std::ceil(269.0f / advance)) - 1;
    // Two full lines and three characters over make three lines, and the text has no spaces, so it
    // must be broken inside a word.
    const auto lines = notification::wrap_text_to_lines(ctx, std::string(per_line * 2 + 3, 'x'));
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[0].size(), per_line);
    notification::NotificationPopup card;
    card.set_data(core::SessionId::new_random(), "T", "one line", "");
    // By the sum used further down, one line would need just 74 + 18 = 92, so 140 is the least
    // height of a card.
    EXPECT_EQ(card.height(), 140);
    ctx.set_font(std::nullopt, 11.0f, false);
    const auto ag = static_cast<std::int32_t>(std::ceil(ctx.measure_text("Ag").height));
    std::string ten;
    for (int i = 0; i < 10; ++i)
        ten += "line\n";
    // The last line break is taken off, so that the text has ten lines and no empty eleventh.
    ten.pop_back();
    card.set_data(core::SessionId::new_random(), "T", ten, "detail");
    // Ten lines of 18 make 180. The detail adds another 18 and the height of its own text,
    // measured in the smaller font set above.
    EXPECT_EQ(card.height(), 74 + 180 + 18 + ag);
    // The title in its badge, each message line, the detail and both button labels are centred.
    auto rec = *DrawContext::begin_recording(1.0f);
    card.paint(rec);
    std::vector<std::string> left, centred;
    for (const auto& c : std::move(rec).finish_recording()) {
        // Text drawn with alignment 1 counts as centred. The plain command has no alignment and so
        // counts as left, which makes any use of it for a label show up.
        if (const auto* t = std::get_if<fw::cmd::DrawTextEx>(&c))
            (t->align == 1 ? centred : left).push_back(t->text);
        if (const auto* t = std::get_if<fw::cmd::DrawText>(&c)) left.push_back(t->text);
    }
    EXPECT_TRUE(left.empty()) << ::testing::PrintToString(left);
    // One title, ten message lines, one detail and two button labels make 14.
    EXPECT_EQ(centred.size(), 1u + 10u + 1u + 2u) << ::testing::PrintToString(centred);
    fw::set_text_measurer(nullptr);
}

}  // namespace
}  // namespace quarn::app::ui::testing
