// The content panel on a real model: which panes it shows and where, painting, pointer routing,
// dividers, the split and header drags, the empty-tab placeholder and tab dock targets.

#include <algorithm>

#include "app_widgets/panel/support.hpp"
#include "core/protocol/messages.hpp"

namespace quarn::app::ui::testing {
namespace {

using core::SessionId;

class ContentPanelTest : public PanelTest {
protected:
    void SetUp() override {
        PanelTest::SetUp();
        a = SessionId::new_random();
        add_tab({a});
        panel->arrange(Rect{0, 40, 1226, 701});  // sidebar 220 + 6: the terminal area is 1000 wide
    }
    void show_editor() {
        panel->file_editor().set_content("/w/a.txt", "hello", "UTF-8", false);
        panel->file_editor().set_visible(true);
        panel->arrange(panel->frame());
    }
    SessionId a;
};

TEST_F(PanelTest, EmptyFramePaintsNothingAndClearsDamage) {
    panel->arrange(Rect{0, 0, 0, 300});
    panel->invalidate();
    EXPECT_TRUE(paint().empty());
    EXPECT_FALSE(panel->state().damage);
    EXPECT_FALSE(panel->state().dirty);
}

TEST_F(PanelTest, AWindowWithoutTerminalsShowsOnlyThePlaceholder) {
    panel->arrange(Rect{0, 40, 800, 601});
    EXPECT_TRUE(panel->tab_empty_state().visible());
    EXPECT_EQ(panel->tab_empty_state().frame(), (Rect{0, 41, 800, 600}));
    EXPECT_EQ(panel->left_panel().frame(), Rect{});
    EXPECT_EQ(panel->terminal_container().frame(), Rect{});
    // A press on the title and a release on the button asks for a session of the window's size.
    const Rect title = panel->tab_empty_state().title_rect();
    const Rect button = panel->tab_empty_state().button_rect();
    panel->on_mouse_down(press_at(title.x + 10, title.y + 5));
    EXPECT_FALSE(panel->tab_empty_state().pressed());
    panel->on_mouse_up(press_at(button.x + 5, button.y + 5));
    apply_posted();
    ASSERT_EQ(client->sent_of<core::protocol::CreateSession>().size(), 1u);
    // A press outside the interactive area and a release on the button does not.
    panel->on_mouse_down(press_at(5, 50));
    panel->on_mouse_up(press_at(button.x + 5, button.y + 5));
    apply_posted();
    EXPECT_EQ(client->sent_of<core::protocol::CreateSession>().size(), 1u);
}

TEST(TabEmptyState, RectanglesFollowTheFrame) {
    TabEmptyState p;
    struct Case {
        std::int32_t w;
        Rect subtitle;
    } cases[] = {{300, {48, 94, 204, 16}}, {200, {0, 94, 200, 16}}, {100, {-50, 94, 200, 16}}};
    for (const auto& c : cases) {
        p.arrange(Rect{0, 0, c.w, 110});
        EXPECT_EQ(p.button_rect().y, 0);
        EXPECT_EQ(p.subtitle_rect(), c.subtitle) << c.w;
    }
    EXPECT_EQ(p.interactive_rect(), (Rect{-50, 0, 200, 110}));
}

TEST_F(ContentPanelTest, PanesTakeTheirRectanglesByWhatIsVisible) {
    EXPECT_EQ(panel->left_panel().frame(), (Rect{0, 41, 220, 700}));
    EXPECT_EQ(panel->terminal_container().frame(), (Rect{226, 41, 1000, 700}));
    EXPECT_EQ(panel->status_bar().frame(), panel->content_area());

    tab().split_ratio = 15.0f;
    show_editor();
    EXPECT_TRUE(panel->content_split_active());
    EXPECT_EQ(panel->file_editor().frame(), (Rect{226, 41, 147, 700}));
    EXPECT_EQ(panel->content_split_divider().frame(), (Rect{373, 41, 6, 700}));
    EXPECT_EQ(panel->terminal_container().frame(), (Rect{379, 41, 847, 700}));

    // The editor's split toggle gives it the whole terminal area and hides the terminal.
    panel->file_editor().on_split_toggle();
    apply_posted();
    EXPECT_FALSE(tab().content_split);
    EXPECT_TRUE(panel->primary_pane_fullscreen());
    EXPECT_EQ(panel->file_editor().frame(), (Rect{226, 41, 1000, 700}));
    EXPECT_EQ(panel->terminal_container().frame(), Rect{});
    EXPECT_FALSE(panel->file_editor().split_icon_on);

    // Closing the editor clears the tab's editor state and gives the terminal everything back.
    tab().file_editor_current_file = "/w/a.txt";
    panel->file_editor().on_close();
    apply_posted();
    EXPECT_FALSE(tab().file_editor_visible);
    EXPECT_FALSE(tab().file_editor_current_file);
    EXPECT_FALSE(panel->file_editor().visible());
    EXPECT_TRUE(panel->terminal_container().visible());
    EXPECT_EQ(panel->terminal_container().frame(), (Rect{226, 41, 1000, 700}));
}

TEST_F(ContentPanelTest, PaintOrderAndTheConnectionVeil) {
    show_editor();
    const auto ops = paint();
    ASSERT_FALSE(ops.empty());
    // Connection lost: only the background and the overlay are painted, and no pane gets the pointer.
    global::instance_mut()->connection_state = app_state::ConnectionState::Failed;
    const auto veiled = paint();
    EXPECT_LT(veiled.size(), ops.size());
    EXPECT_EQ(panel->connection_overlay().status(), 2);
    EXPECT_NE(panel->connection_overlay().message().find("Could not reach"), std::string::npos);
    const int before = terminal->presses;
    const Rect t = panel->terminal_container().frame();
    EXPECT_EQ(panel->on_mouse_down(press_at(t.x + t.w - 5, t.y + 5)), EventResult::Consume);
    EXPECT_EQ(panel->on_mouse_wheel(WheelEvent{t.x + 5, t.y + 5, 0, 3}), EventResult::Consume);
    EXPECT_EQ(terminal->presses, before);
    EXPECT_EQ(terminal->wheels, 0);
    // Retry reconnects: the model is connecting again and the overlay spins.
    const Rect retry = panel->connection_overlay().retry_btn_rect();
    panel->on_mouse_down(press_at(retry.x + 2, retry.y + 2));
    panel->on_mouse_up(press_at(retry.x + 2, retry.y + 2));
    apply_posted();
    EXPECT_EQ(global::instance()->connection_state, app_state::ConnectionState::Connecting);
    EXPECT_EQ(panel->connection_overlay().status(), 1);
}

TEST_F(ContentPanelTest, AToastLeavesThePromptLineInView) {
    panel->status_bar().enqueue("Selection copied", StatusKind::Success);
    // The bubble behind the message's text.
    const auto bubble = [&] {
        std::optional<Rect> found;
        for (const auto& c : paint()) {
            if (const auto* r = std::get_if<fw::cmd::FillRoundedRect>(&c);
                r && r->color == colors.bg_elevated)
                found = r->rect;
            if (const auto* t = std::get_if<fw::cmd::DrawTextEx>(&c); t && t->text == "Selection copied")
                return found.value_or(Rect{});
        }
        return Rect{};
    };
    const Rect area = panel->terminal_container().frame();
    const Rect top_row{area.x, area.y + 8, area.w, 17}, bottom_row{area.x, area.bottom() - 25, area.w, 17};
    const Rect free = bubble();
    ASSERT_FALSE(free.is_empty());
    EXPECT_EQ(free.bottom(), panel->status_bar().frame().bottom() - 8);
    // A prompt on the last row: the bubble goes to the top, clear of it.
    terminal->prompt_rows = {bottom_row};
    const Rect moved = bubble();
    EXPECT_TRUE(moved.intersection(bottom_row).is_empty()) << fw::debug_string(moved);
    EXPECT_EQ(moved.y, panel->status_bar().frame().y + 8);
    // Prompts under both places (a two-row pane): it stays at the bottom.
    terminal->prompt_rows = {top_row, bottom_row};
    EXPECT_EQ(bubble(), free);
}

TEST_F(ContentPanelTest, RoutingSendsPressesToThePaneUnderThePoint) {
    tab().split_ratio = 30.0f;
    show_editor();
    const Rect secondary = panel->secondary_terminal_rect();
    panel->on_mouse_down(press_at(secondary.x + 10, secondary.y + 100));
    EXPECT_EQ(terminal->presses, 1);
    const Rect primary = panel->primary_pane_rect();
    panel->on_mouse_down(press_at(primary.x + 10, primary.y + 100));
    panel->on_mouse_up(press_at(primary.x + 10, primary.y + 100));
    EXPECT_EQ(terminal->presses, 1);
    const Rect t = panel->terminal_rect();
    EXPECT_EQ(panel->on_mouse_wheel(WheelEvent{secondary.x + 10, t.y + 10, 0, 1}), EventResult::Consume);
    EXPECT_EQ(terminal->wheels, 1);
}

// A sidebar tab's hover tint goes when the pointer leaves it for another pane or leaves the panel.
TEST_F(ContentPanelTest, AHoverEndsWhenThePointerLeavesItsPane) {
    auto& recent = panel->left_panel().tab_bar().button(0);
    const Rect b = recent.frame();
    const auto over = [&] { panel->on_mouse_move(press_at(b.x + 12, b.y + 12, MouseButton::none())); };
    over();
    ASSERT_TRUE(recent.hovered());
    const Rect t = panel->terminal_rect();
    panel->on_mouse_move(press_at(t.x + 100, t.y + 100, MouseButton::none()));
    EXPECT_FALSE(recent.hovered());
    over();
    ASSERT_TRUE(recent.hovered());
    panel->on_mouse_leave();
    EXPECT_FALSE(recent.hovered());
    // Back over it, the tint comes back.
    over();
    EXPECT_TRUE(recent.hovered());
}

TEST_F(ContentPanelTest, DividerDragsResizeThePanes) {
    // The sidebar stops at 120 however far it is dragged; to the right it has no limit.
    drag(223, 300, -400, 300);
    EXPECT_EQ(panel->left_panel_width(), 120);
    EXPECT_EQ(panel->terminal_container().frame().x, 126);
    drag(123, 300, 1100, 300);
    EXPECT_EQ(panel->left_panel_width(), 1097);
    drag(1100, 300, 223, 300);

    panel->chat_panel().set_visible(true);
    panel->arrange(panel->frame());
    const Rect chat_divider = panel->chat_divider_rect();
    drag(chat_divider.x + 3, 300, chat_divider.x + 53, 300);
    EXPECT_EQ(panel->chat_panel_width(), 250);
    drag(panel->chat_divider_rect().x + 3, 300, panel->chat_divider_rect().x - 97, 300);
    EXPECT_EQ(panel->chat_panel_width(), 350);
}

TEST_F(ContentPanelTest, SplitDividerDragStoresTheClampedPercentInTheTab) {
    show_editor();
    const Rect d = panel->content_split_divider_rect();
    const Rect t = panel->terminal_rect();
    drag(d.x + 3, 300, t.x + 300, 300);
    apply_posted();
    EXPECT_FLOAT_EQ(tab().split_ratio, 30.0f);
    drag(panel->content_split_divider_rect().x + 3, 300, t.x + 990, 300);
    apply_posted();
    EXPECT_FLOAT_EQ(tab().split_ratio, 85.0f);
    EXPECT_FALSE(panel->dragged());
}

TEST_F(ContentPanelTest, HeaderDragOntoTheTerminalSwapsSides) {
    show_editor();
    const Rect title = panel->file_editor().title_rect();
    const Rect secondary = panel->secondary_terminal_rect();
    // Four pixels start nothing.
    panel->on_mouse_down(press_at(title.x + 10, title.y + 10));
    panel->on_mouse_move(press_at(title.x + 12, title.y + 12, MouseButton::none()));
    EXPECT_FALSE(panel->dragged());
    // Five do; releasing over the terminal swaps the editor to the right.
    panel->on_mouse_move(press_at(title.x + 13, title.y + 12, MouseButton::none()));
    EXPECT_TRUE(panel->dragged());
    panel->on_mouse_move(press_at(secondary.x + 50, secondary.y + 50, MouseButton::none()));
    panel->on_mouse_up(press_at(secondary.x + 50, secondary.y + 50));
    apply_posted();
    EXPECT_TRUE(tab().content_split_primary_right);
    EXPECT_FALSE(panel->dragged());
    EXPECT_GT(panel->file_editor().frame().x, panel->terminal_container().frame().x);
    // Released elsewhere: no swap.
    const Rect title2 = panel->file_editor().title_rect();
    panel->on_mouse_down(press_at(title2.x + 10, title2.y + 10));
    panel->on_mouse_move(press_at(title2.x + 30, title2.y + 10, MouseButton::none()));
    panel->on_mouse_up(press_at(title2.x + 30, title2.y + 10));
    apply_posted();
    EXPECT_TRUE(tab().content_split_primary_right);
}

TEST_F(ContentPanelTest, TabDockTargetFollowsTheLayoutAndRepaintsOnChange) {
    const Rect t = panel->terminal_rect();
    panel->update_tab_dock_target(t.x + 5, t.y + 300);
    EXPECT_EQ(panel->tab_dock_target().placement, core::TabSplitPlacement::Left);
    EXPECT_EQ(panel->tab_dock_target().session_id, a);
    panel->state().damage.reset();
    panel->update_tab_dock_target(t.x + 6, t.y + 300);  // same target
    EXPECT_FALSE(panel->state().damage);
    panel->update_tab_dock_target(5, 300);  // over the sidebar
    EXPECT_FALSE(panel->tab_dock_target().placement);
    EXPECT_TRUE(panel->state().damage);
    panel->update_tab_dock_target(t.x + 500, t.y + 695);
    EXPECT_EQ(panel->tab_dock_target().placement, core::TabSplitPlacement::Bottom);
    panel->clear_tab_dock_target();
    EXPECT_FALSE(panel->tab_dock_target().placement);
}

TEST_F(ContentPanelTest, EditorSettingsAreClamped) {
    panel->set_editor_tab_width(0);
    EXPECT_EQ(panel->file_editor().tab_width, 1);
    panel->set_editor_tab_width(12);
    EXPECT_EQ(panel->git_diff_view().tab_width, 8);
    panel->set_editor_font_size(0);
    EXPECT_EQ(panel->file_editor().font_size, 1);
}

}  // namespace
}  // namespace quarn::app::ui::testing
