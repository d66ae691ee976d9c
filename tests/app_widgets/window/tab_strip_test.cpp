// The tab strip and its tabs: widths, paging, rebuilding by identity, the busy pulse, and what
// clicks on a tab ask of the model.

#include "app_widgets/window/support.hpp"
#include "core/protocol/messages.hpp"

namespace quarn::app::ui::testing {
namespace {

using tab::TabItem;
using tab::TabStrip;
using widgets::TabStatus;

// Gives each id an idle tab under the same title, in the order of the ids, with the last two
// optional fields left empty. One shared title means equal widths, which lets the paging tests
// work out positions by multiplication.
std::vector<TabItem> items_of(const std::vector<core::SessionId>& ids, std::string_view title) {
    std::vector<TabItem> out;
    for (const auto& id : ids)
        out.push_back(TabItem{id, std::string(title), TabStatus::Idle, std::nullopt, std::nullopt});
    return out;
}

// The ids are random, so a test that follows a tab by its id must keep this vector and compare
// against it.
std::vector<core::SessionId> ids(std::size_t n) {
    std::vector<core::SessionId> out;
    for (std::size_t i = 0; i < n; ++i)
        out.push_back(core::SessionId::new_random());
    return out;
}

// The expected widths fit 50 points plus 7 per title byte plus 17 for a badge, held between 100
// and 200. Eight bytes give 50 + 56 = 106, and ten with a badge give 50 + 70 + 17 = 137.
// Twenty-two bytes would give 204 and are cut to 200, while an empty title is raised to 100 even
// with a badge.
TEST(TabWidth, FollowsTitleBytesWithinLimits) {
    struct {
        std::size_t bytes;
        bool badge;
        std::int32_t width;
    } cases[] = {{8, false, 106}, {30, false, 200}, {0, false, 100},
                 {0, true, 100},  {10, true, 137},  {22, false, 200}};
    for (const auto& c : cases)
        EXPECT_EQ(tab::tab_width(std::string(c.bytes, 'x'), c.badge), c.width) << c.bytes << " " << c.badge;
}

// The strip reads its time from the fixture's now, so a test moves time by assigning to that field
// and nothing has to sleep.
class TabStripTest : public WindowTest {
protected:
    std::chrono::steady_clock::time_point now{std::chrono::seconds(500)};
    std::unique_ptr<TabStrip> make_strip() {
        // The lambda captures the fixture and reads now on each call, so a strip made here sees
        // later changes to it and must not outlive the fixture.
        return std::make_unique<TabStrip>(kWindow, [this] { return now; });
    }
};

TEST_F(TabStripTest, OverflowPagesForwardAndBack) {
    auto strip = make_strip();
    const auto tabs = ids(5);
    // Fourteen bytes give 50 + 14 * 7 = 148. With a gap of 1 between them the tabs start 149
    // apart, and five need 5 * 148 + 4 = 744 points, about twice what the viewport offers.
    strip->set_tabs(items_of(tabs, "fourteen bytes"), tabs[0]);  // 148 wide each
    strip->arrange(Rect{10, 0, 400, 40});
    EXPECT_FALSE(strip->left_button().shown());
    EXPECT_TRUE(strip->right_button().shown());
    // The viewport starts 4 points inside the strip on the left and top, and is 28 narrower and 8
    // lower than the strip.
    EXPECT_EQ(strip->viewport(), (Rect{14, 4, 372, 32}));
    EXPECT_EQ(strip->tabs()[1]->frame(), (Rect{14 + 149, 4, 148, 32}));
    // The first tab crossing the right edge (starts 0, 149, 298, ...) leads the next page.
    strip->scroll_page(1);
    // Tab 2 covers 298 to 446 and so crosses the right edge at 372. The offset becomes its start,
    // 2 * 149, so that a tab that was cut off is shown from its beginning.
    EXPECT_EQ(strip->scroll_offset(), 298);
    EXPECT_TRUE(strip->left_button().shown());
    // The tab at the offset stands at the viewport's left edge. That edge was at 14 and is now at
    // 34, because the left button has appeared and takes 20 points. No arrange is called in
    // between: paging itself moves the tabs.
    EXPECT_EQ(strip->tabs()[2]->frame().x, 34);
    // Only visible parts count as tab frames.
    for (const auto& r : strip->visible_tab_frames())
        EXPECT_TRUE(strip->viewport().contains(r.x, r.y));
    strip->scroll_page(1);
    strip->scroll_page(1);  // nothing beyond: stays
    // The offset is read after the extra press above, so the next press is the one that proves
    // paging past the end changes nothing. The end offset itself is not fixed here.
    const auto last = strip->scroll_offset();
    strip->scroll_page(1);
    EXPECT_EQ(strip->scroll_offset(), last);
    // Going back follows the stack of earlier pages, so the loop relies on each step lowering the
    // offset until it reaches 0. The stack must be empty by then, and one more step back has no
    // effect.
    while (strip->scroll_offset() > 0)
        strip->scroll_page(-1);
    EXPECT_TRUE(strip->page_stack().empty());
    strip->scroll_page(-1);
    EXPECT_EQ(strip->scroll_offset(), 0);
}

TEST_F(TabStripTest, FirstArrangePagesToTheActiveTab) {
    auto strip = make_strip();
    const auto tabs = ids(8);
    // The active tab is set before the strip has any size, so paging to it has to wait for the
    // first arrange. Tab 7 starts at 7 * 149 = 1043, far beyond a strip 400 wide.
    strip->set_tabs(items_of(tabs, "fourteen bytes"), tabs[7]);
    strip->arrange(Rect{0, 0, 400, 40});
    const Rect active = strip->tabs()[7]->frame();
    EXPECT_GE(active.x, strip->viewport().x);
    // The right bound allows one more tab width of 148, so the active tab may be cut off at the
    // right edge but may not lie wholly beyond that allowance.
    EXPECT_LE(active.x + active.w, strip->viewport().x + strip->viewport().w + 148);  // the page it starts on
    EXPECT_GT(strip->scroll_offset(), 0);
    // Paging to the active tab must also fill the stack of pages, or there would be no way back to
    // the first tabs.
    EXPECT_FALSE(strip->page_stack().empty());
    // A wide strip needs no pages.
    strip->arrange(Rect{0, 0, 2000, 40});
    EXPECT_EQ(strip->scroll_offset(), 0);
    // Eight tabs take 8 * 148 + 7 = 1191 points and fit into 2000. The offset and the stack have
    // to be reset together, since a stack left over would describe pages that no longer exist.
    EXPECT_TRUE(strip->page_stack().empty());
}

// A rebuild must match old tabs to new items by id. What the items do not carry, such as hover and
// the scroll offset, survives only if the same tab objects are kept.
TEST_F(TabStripTest, RebuildingKeepsTabsHoverAndOffsetByIdentity) {
    auto strip = make_strip();
    const auto tabs = ids(5);
    auto items = items_of(tabs, "fourteen bytes");
    strip->set_tabs(items, tabs[0]);
    strip->arrange(Rect{0, 0, 400, 40});
    strip->scroll_page(1);
    const auto offset = strip->scroll_offset();
    // These are plain addresses of tabs that the strip owns. They serve for comparing identity and
    // are not to be followed after a rebuild, which may drop a tab.
    std::vector<const tab::Tab*> before;
    for (const auto& t : strip->tabs())
        before.push_back(t.get());
    // No item mentions hover, so finding it again after the rebuild shows that the tab was kept
    // and not made anew with the same id.
    strip->tabs()[3]->set_hovered(true);

    strip->set_tabs(items, tabs[0]);
    // The strip is arranged again in its own frame, which must leave the offset where the user had
    // paged to.
    strip->arrange(strip->frame());
    for (std::size_t i = 0; i < before.size(); ++i)
        EXPECT_EQ(strip->tabs()[i].get(), before[i]);
    EXPECT_TRUE(strip->tabs()[3]->hovered());
    EXPECT_EQ(strip->scroll_offset(), offset);
    EXPECT_TRUE(strip->tabs()[0]->active());

    // The tab at the offset goes: the one that took its index leads the page.
    items.erase(items.begin() + 2);
    strip->set_tabs(items, tabs[0]);
    // Tab 2 started at 298 and is gone. The former tab 3 moves to index 2 and, all widths being
    // equal, to the same start, so the number stays 298 while another tab leads the page.
    EXPECT_EQ(strip->scroll_offset(), 298);
    EXPECT_EQ(strip->tabs()[2]->id(), tabs[3]);
    // A changed title updates the kept tab.
    items[0].title = "renamed";
    // The title and the active id change in the same call. The first tab must take the new title
    // and lose its active mark, all without being replaced.
    strip->set_tabs(items, tabs[1]);
    EXPECT_EQ(strip->tabs()[0].get(), before[0]);
    EXPECT_EQ(strip->tabs()[0]->title(), "renamed");
    EXPECT_FALSE(strip->tabs()[0]->active());
    EXPECT_TRUE(strip->tabs()[1]->active());
}

// The press and the drag are remembered by index, so a shorter list can leave them pointing past
// the end. The test looks at both sides of that limit.
TEST_F(TabStripTest, PressBeyondTheNewCountIsCleared) {
    auto strip = make_strip();
    const auto tabs = ids(7);
    strip->set_tabs(items_of(tabs, "t"), std::nullopt);
    // The three fields are set by hand to stand for a press on tab 5 that has become a drag.
    strip->pressed_index = 5;
    strip->press_point = std::pair{10, 10};
    strip->dragged_index = 5;
    // The dragged id is looked up through the index, so it depends on the index still lying within
    // the tabs.
    EXPECT_EQ(strip->dragging_tab_id(), tabs[5]);
    strip->set_tabs(items_of({tabs.begin(), tabs.begin() + 6}, "t"), std::nullopt);
    // Six tabs have indexes 0 to 5, so the press on 5 is still good and must survive the rebuild.
    EXPECT_EQ(strip->pressed_index, 5u);
    strip->set_tabs(items_of({tabs.begin(), tabs.begin() + 5}, "t"), std::nullopt);
    // With five tabs the last index is 4. Press, point and drag are dropped together, so no half
    // of a gesture is left for the next mouse move to go on with.
    EXPECT_FALSE(strip->pressed_index);
    EXPECT_FALSE(strip->press_point);
    EXPECT_FALSE(strip->dragging_tab_id());
}

TEST_F(TabStripTest, BusyTabsPulseAndKeepTheLoopAwake) {
    auto strip = make_strip();
    const auto tabs = ids(2);
    auto items = items_of(tabs, "t");
    // One busy tab is enough to run the pulse. The other stays idle so that the test can show that
    // its phase does not move.
    items[1].status = TabStatus::Busy;
    strip->set_tabs(items, tabs[0]);
    ASSERT_TRUE(strip->busy_wake_running());
    // The loop is asked back for each pulse: the first at once, the next 50 ms after it.
    EXPECT_EQ(strip->tick(now), now + std::chrono::milliseconds(50));
    // Asking again 10 ms later returns the same deadline. If each call counted 50 ms from its own
    // time, a loop woken often by other events would keep pushing the pulse away.
    EXPECT_EQ(strip->tick(now + std::chrono::milliseconds(10)), now + std::chrono::milliseconds(50));

    // Half of the 1.8 s period is the peak; the next 50 ms bring no pulse.
    now += std::chrono::milliseconds(900);
    // The result says whether a pulse was due. It is true here because far more than 50 ms have
    // passed since the last one.
    EXPECT_TRUE(strip->tick_busy_pulse(now));
    EXPECT_FLOAT_EQ(strip->tabs()[1]->busy_phase(), 1.0f);
    EXPECT_FLOAT_EQ(strip->tabs()[0]->busy_phase(), 0.0f);
    now += std::chrono::milliseconds(49);
    // At 49 ms after the last pulse nothing is due, and one millisecond later it is, so the
    // interval includes its end.
    EXPECT_FALSE(strip->tick_busy_pulse(now));
    now += std::chrono::milliseconds(1);
    EXPECT_TRUE(strip->tick_busy_pulse(now));
    // The steps add up to one whole period: 900 + 49 + 1 + 850 = 1800 ms.
    now += std::chrono::milliseconds(850);  // 1.8 s: back to rest
    EXPECT_TRUE(strip->tick_busy_pulse(now));
    // The comparison allows a small absolute error, because a computed phase need not land exactly
    // on zero and a relative tolerance is of no use there.
    EXPECT_NEAR(strip->tabs()[1]->busy_phase(), 0.0f, 1e-4);

    items[1].status = TabStatus::Done;
    strip->set_tabs(items, tabs[0]);
    // With no busy tab left, the wake and the start time are both cleared. The tick then returns
    // no deadline, so the strip no longer keeps the event loop running.
    EXPECT_FALSE(strip->busy_wake_running());
    EXPECT_FALSE(strip->busy_start());
    EXPECT_FALSE(strip->tick_busy_pulse(now + std::chrono::seconds(1)));
    EXPECT_FALSE(strip->tick(now + std::chrono::seconds(1)));
}

// The same two sessions are put into the model and into the strip by hand, since nothing here
// copies one to the other. The third tab has no id and stands for a placeholder.
class TabClickTest : public WindowTest {
protected:
    void SetUp() override {
        WindowTest::SetUp();
        a = core::SessionId::new_random();
        b = core::SessionId::new_random();
        add_tab(a, "first");
        add_tab(b, "second");
        strip = std::make_unique<TabStrip>(kWindow);
        // The root is the strip's parent and records what bubbles up to it, so a test can tell
        // events raised to the parents from messages posted to the model.
        root.register_child(strip.get());
        std::vector<TabItem> items{{a, "first", TabStatus::Idle, {}, {}},
                                   {b, "second", TabStatus::Idle, {}, {}},
                                   {std::nullopt, "Terminal", TabStatus::Idle, {}, {}}};
        strip->set_tabs(items, a);
        // The mouse helpers below take their points from the tabs' frames, so the strip has to be
        // arranged before a test asks for one.
        strip->arrange(Rect{0, 0, 800, 40});
    }
    tab::Tab& tab_at(std::size_t i) { return *strip->tabs()[i]; }
    // The point is 30 from the tab's left edge and half way down, not in the middle of its width.
    // On the narrowest tab, 100 wide, that is 53 points away from where close_of aims.
    MouseEvent centre_of(std::size_t i, MouseButton b = MouseButton::left()) {
        const Rect f = tab_at(i).frame();
        return mouse_at(f.x + 30, f.y + f.h / 2, b);
    }
    // Seventeen points in from the right edge lies on the close cross.
    MouseEvent close_of(std::size_t i) {
        const Rect f = tab_at(i).frame();
        return mouse_at(f.x + f.w - 17, f.y + f.h / 2);
    }

    RecordingRoot root;
    std::unique_ptr<TabStrip> strip;
    core::SessionId a, b;
};

TEST_F(TabClickTest, ClickSelectsAnotherTabAfterTellingThePanel) {
    tab_at(0).on_mouse_up(centre_of(0));  // the active tab: nothing
    EXPECT_TRUE(posted().empty());
    EXPECT_TRUE(root.raised.empty());
    tab_at(1).on_mouse_up(centre_of(1));
    ASSERT_EQ(root.raised.size(), 1u);
    // The panel hears of the change through an event that bubbles to the root, while the switch
    // itself goes to the model as a posted message. A click on another tab must produce one of
    // each.
    EXPECT_TRUE(app_state::holds<app_state::model_event::TabLeaving>(root.raised[0]));
    const auto sent = posted();
    ASSERT_EQ(sent.size(), 1u);
    const auto* select = std::get_if<um::ActivateTab>(&sent[0]);
    ASSERT_TRUE(select);
    EXPECT_EQ(select->tab_id, b);
    EXPECT_EQ(select->window, kWindow);
}

TEST_F(TabClickTest, DialogsOpenedAgainTakeTheThemeOfTheMoment) {
    // Made in one look, opened again after a switch to the other: card and corners follow.
    auto& tab = tab_at(0);
    tab.confirm_dialog();
    tab.input_dialog();
    const auto dark =
        ThemeColors::for_mode(widgets::ThemeModeConfig::Dark, widgets::WindowThemeConfig::Cosmos);
    // If the two looks shared this colour, the switch would not be a visible change and the checks
    // below would prove little, so the test stops here.
    ASSERT_NE(dark.bg_elevated, colors.bg_elevated);
    widgets::set_window_style(kWindow, widgets::Style::with_colors(dark));
    {
        // While the scope lives, the window's new style is the current one, and the dialogs opened
        // inside it are expected to take its colours.
        widgets::StyleScope scope(widgets::window_style(kWindow));
        EXPECT_EQ(tab.confirm_dialog().cancel_button().background(), dark.hover);
        EXPECT_EQ(tab.input_dialog().primary_button().background(), dark.accent);
    }
    // The style was set for the window id through a free function and does not belong to the
    // fixture, so the test takes it away itself.
    widgets::drop_window_style(kWindow);
}

TEST_F(TabClickTest, ARebaseInProgressAsksBeforeSwitching) {
    {
        auto s = global::instance_mut();
        // Tab 0 is the active one, so the rebase belongs to the tab being left and not to the one
        // clicked.
        s->windows.at(kWindow)->tabs[0].git_rebase_active = true;
    }
    tab_at(1).on_mouse_up(centre_of(1));
    ASSERT_EQ(presenter.shown.size(), 1u);
    EXPECT_EQ(presenter.shown[0].title, "Interrupt rebase?");
    // Until the question is answered nothing may reach the model, or the switch would happen
    // behind the open dialog.
    EXPECT_TRUE(posted().empty());
    presenter.on_confirm();
    const auto sent = posted();
    ASSERT_EQ(sent.size(), 1u);
    // One message carries both halves: the session whose rebase is aborted and the tab to go to.
    // The plain ActivateTab must not be sent as well.
    const auto* abort = std::get_if<um::AbortRebaseAndActivateTab>(&sent[0]);
    ASSERT_TRUE(abort);
    EXPECT_EQ(abort->session_id, a);
    EXPECT_EQ(abort->tab_id, b);
}

TEST_F(TabClickTest, CloseButtonAsksEvenOnADoubleClickAndADoubleClickElsewhereRenames) {
    auto e = close_of(1);
    // The flag would mean rename anywhere else on the tab. On the cross it has to be ignored, or
    // closing with two quick clicks would open the rename dialog.
    e.is_double_click = true;
    tab_at(1).on_mouse_move(e);
    EXPECT_TRUE(tab_at(1).close_hovered());
    tab_at(1).on_mouse_up(e);
    ASSERT_EQ(presenter.shown.size(), 1u);
    EXPECT_EQ(presenter.shown[0].what, "confirm");
    EXPECT_EQ(presenter.shown[0].title, "Close \"second\"?");
    EXPECT_EQ(presenter.shown[0].text, "This terminal session will be closed.");
    presenter.on_confirm();
    auto sent = posted();
    ASSERT_EQ(sent.size(), 1u);
    // This message carries the id as text, unlike ActivateTab, which holds the id itself.
    EXPECT_EQ(std::get<um::CloseTab>(sent[0]).tab_id, b.to_string());

    auto dbl = centre_of(1);
    dbl.is_double_click = true;
    // No move comes before this release, so its own point decides that it is a rename, whatever
    // the earlier move left hovered.
    tab_at(1).on_mouse_up(dbl);
    ASSERT_EQ(presenter.shown.size(), 2u);
    EXPECT_EQ(presenter.shown[1].what, "input");
    EXPECT_EQ(presenter.shown[1].text, "second");
    presenter.on_input("renamed");
    // Confirming the name posts a message first. Applying it is what makes the request to rename
    // go out to the client.
    apply_posted();
    const auto renames = client->sent_of<core::protocol::RenameSession>();
    ASSERT_EQ(renames.size(), 1u);
    EXPECT_EQ(renames[0].session_id, b);
    EXPECT_EQ(renames[0].session_name, "renamed");
}

TEST_F(TabClickTest, ContextMenuAndItsActions) {
    tab_at(2).on_mouse_up(centre_of(2, MouseButton::right()));  // a placeholder: no menu
    EXPECT_TRUE(presenter.shown.empty());
    {
        auto s = global::instance_mut();
        // The server id contains a colon on purpose, the same sign that separates the parts of a
        // menu id.
        s->tab_groups.push_back(app_state::TabGroup{"Work", {}, std::string("srv:1"), 7, false});
        s->windows.at(kWindow)->active_group_id = 7;
        s->windows.at(kWindow)->active_group_server_id = "srv:1";
    }
    tab_at(0).on_mouse_up(centre_of(0, MouseButton::right()));
    ASSERT_EQ(presenter.shown.size(), 1u);
    // This refers into the presenter's list, so it is read in full before a later action shows
    // another dialog.
    const auto& entries = presenter.shown[0].entries;
    ASSERT_EQ(entries.size(), 4u);
    EXPECT_EQ(entries[0].item->id, "duplicate");
    EXPECT_EQ(entries[1].item->id, "move_to_new_window");
    EXPECT_EQ(entries[2].item->id, "rename");
    ASSERT_TRUE(entries[3].item->submenu);
    std::vector<std::string> sub;
    for (const auto& e : *entries[3].item->submenu)
        sub.push_back(e.item->id + "=" + e.item->label);
    // An id is built from the action, the group's number and its server. Ungrouped is number 0
    // with an empty server, hence the colon at the end. The group that is selected in the window
    // gets the check mark in its label.
    EXPECT_EQ(sub, (std::vector<std::string>{"new_group_in_menu=New Group", "move_to_group:0:=Ungrouped",
                                             "move_to_group:7:srv:1=✓ Work"}));

    presenter.on_select("move_to_group:7");
    presenter.on_select("move_to_group:x:srv");
    presenter.on_select("move_to_group:7:srv:1");
    presenter.on_select("duplicate");
    presenter.on_select("move_to_new_window");
    const auto sent = posted();
    // Five actions give four messages, because the one whose group number is "x" cannot be read
    // and is dropped.
    ASSERT_EQ(sent.size(), 4u);
    const auto& no_server = std::get<um::MoveTabToGroup>(sent[0]);
    EXPECT_EQ(no_server.group_id, 7);
    // An id that ends after the number still moves the tab, but with no server named.
    EXPECT_FALSE(no_server.server_id);
    // What follows the number's colon is taken whole, so the server comes back as "srv:1" and is
    // not cut at its own colon.
    EXPECT_EQ(std::get<um::MoveTabToGroup>(sent[1]).server_id, "srv:1");
    EXPECT_EQ(std::get<um::NewSessionFromTab>(sent[2]).tab_id, a);
    EXPECT_EQ(std::get<um::DetachTabToNewWindow>(sent[3]).tab_id, a);

    presenter.on_select("new_group_in_menu");
    ASSERT_EQ(presenter.shown.back().what, "input");
    EXPECT_EQ(presenter.shown.back().text, "Group 3");
    presenter.on_input("Mine");
    const auto created = posted();
    ASSERT_EQ(created.size(), 1u);
    EXPECT_EQ(std::get<um::CreateGroupWithTab>(created[0]).name, "Mine");
}

TEST_F(TabClickTest, PaintShowsTheCloseButtonOnlyUnderThePointer) {
    // Paints the tab into a fresh recording and counts the tinted icons. The expected counts rely
    // on the close cross being the one such icon these tabs draw.
    auto count_icons = [&](tab::Tab& t) {
        auto ctx = DrawContext::begin_recording(1.0f);
        t.paint(*ctx);
        int n = 0;
        for (const auto& c : std::move(*ctx).finish_recording())
            n += std::holds_alternative<fw::cmd::DrawSvgTint>(c) ? 1 : 0;
        return n;
    };
    EXPECT_EQ(count_icons(tab_at(1)), 0);
    tab_at(1).on_mouse_enter();
    EXPECT_EQ(count_icons(tab_at(1)), 1);
    tab_at(1).on_mouse_leave();
    EXPECT_FALSE(tab_at(1).close_hovered());
}

}  // namespace
}  // namespace quarn::app::ui::testing
