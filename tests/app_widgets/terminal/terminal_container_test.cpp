// The split container on the real model: pane geometry, divider drags sent as the tab's layout, the
// focus highlight, and the empty container.
#include "app/ui/terminal/terminal_container.hpp"

#include <gtest/gtest.h>

#include <algorithm>

#include "app/support/harness.hpp"
#include "app/support/model.hpp"
#include "app/widgets/theme/theme.hpp"
#include "core/protocol/messages.hpp"
#include "ui/draw_command.hpp"
#include "ui/draw_context.hpp"
#include "ui/focus_manager.hpp"
#include "ui/text_measurer.hpp"

namespace quarn::app::test {
namespace {

using app::terminal::TerminalContainer;
using core::TerminalLayout;
using quarn::ui::MouseEvent;
using quarn::ui::Rect;
using Kind = quarn::ui::MouseButton::Kind;

TerminalLayout leaf(const core::SessionId& id) {
    return TerminalLayout{TerminalLayout::Terminal{id}};
}
TerminalLayout split(TerminalLayout a, TerminalLayout b, float percent) {
    TerminalLayout::Split s;
    s.first_percent = percent;
    s.first = std::move(a);
    s.second = std::move(b);
    return TerminalLayout{std::move(s)};
}
MouseEvent at(Kind button, int x, int y) {
    MouseEvent e;
    e.button.kind = button;
    e.x = x;
    e.y = y;
    return e;
}

class TerminalContainerTest : public ::testing::Test {
protected:
    void SetUp() override {
        quarn::ui::set_text_measurer(std::make_shared<quarn::ui::FixedAdvanceTextMeasurer>());
        harness = std::make_unique<Harness>();
        client = std::make_shared<RecordingClient>();
        colors = widgets::ThemeColors::for_mode(widgets::ThemeModeConfig::Light,
                                                widgets::WindowThemeConfig::Amber);
        auto s = harness->state();
        s->client = client;
        for (auto* id : {&a, &b, &c}) {
            *id = core::SessionId::new_random();
            s->ensure_runtime(*id, core::TerminalSize{24, 80});
        }
    }
    void TearDown() override {
        harness.reset();
        quarn::ui::set_text_measurer(nullptr);
    }
    // The window's active tab shows `layout`.
    void show_tab(const TerminalLayout& layout) {
        auto s = harness->state();
        auto& w = s->window_state(window);
        app_state::TabInfo tab;
        tab.tab_id = tab_id;
        tab.layout = layout;
        std::vector<core::SessionId> ids;
        app::terminal::collect_layout_session_ids(layout, ids);
        tab.active_session_id = ids.front();
        w.tabs = {tab};
        w.active_tab_id = tab_id;
    }

    std::unique_ptr<Harness> harness;
    std::shared_ptr<RecordingClient> client;
    widgets::ThemeColors colors;
    core::SessionId a, b, c;
    core::SessionId tab_id = core::SessionId::new_random();
    quarn::ui::WindowId window{1};
};

TEST_F(TerminalContainerTest, PanesDividerDragAndLayoutSync) {
    // The window shows a (b | c) beside a; this container shows only the (b | c) part.
    const TerminalLayout part = split(leaf(b), leaf(c), 5);
    show_tab(split(leaf(a), part, 40));
    TerminalContainer container(window, part);
    container.arrange(Rect{0, 0, 1000, 600});
    EXPECT_EQ(container.view_for_session(b)->frame(), (Rect{0, 0, 147, 600}));  // drawn at 15 %
    EXPECT_EQ(container.view_for_session(c)->frame(), (Rect{153, 0, 847, 600}));
    EXPECT_EQ(container.to_layout(), part);  // keeps 5 until the divider moves

    container.on_mouse_down(at(Kind::Left, 150, 300));  // on the divider
    container.on_mouse_move(at(Kind::Left, 500, 300));
    EXPECT_EQ(container.view_for_session(b)->frame(), (Rect{0, 0, 497, 600}));
    container.on_mouse_move(at(Kind::Left, 990, 300));  // stops at 85 %
    EXPECT_EQ(container.first_percent(), 85.0f);
    container.on_mouse_up(at(Kind::Left, 990, 300));
    harness->turn(0ms);  // the container's intent, applied as on the main loop's turn

    auto sent = client->sent_of<core::protocol::UpdateTerminalLayout>();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].tab_id, tab_id);
    EXPECT_EQ(sent[0].layout, split(leaf(a), split(leaf(b), leaf(c), 85), 40));

    // A container that is not part of the active tab sends nothing.
    show_tab(leaf(a));
    container.on_mouse_down(at(Kind::Left, 850, 300));
    container.on_mouse_up(at(Kind::Left, 850, 300));
    harness->turn(0ms);
    EXPECT_EQ(client->sent_of<core::protocol::UpdateTerminalLayout>().size(), 1u);
}

TEST_F(TerminalContainerTest, FocusHighlightFollowsTheActivePane) {
    const TerminalLayout layout = split(leaf(a), leaf(b), 50);
    show_tab(layout);
    TerminalContainer container(window, layout);
    container.arrange(Rect{0, 0, 1000, 600});
    EXPECT_TRUE(container.view_for_session(a)->highlighted());  // the tab's first session is active
    container.on_mouse_down(at(Kind::Left, 800, 300));
    container.on_mouse_up(at(Kind::Left, 800, 300));
    EXPECT_FALSE(container.view_for_session(a)->highlighted());
    EXPECT_TRUE(container.view_for_session(b)->highlighted());
    harness->turn(0ms);
    EXPECT_EQ(harness->state()->window_state(window).focused_session, b);

    // A single pane carries no highlight line.
    show_tab(leaf(c));
    TerminalContainer single(window, leaf(c));
    single.arrange(Rect{0, 0, 500, 400});
    EXPECT_FALSE(single.view_for_session(c)->highlighted());
    // Clicking a pane that the window does not show leaves the focused pane alone.
    container.on_mouse_down(at(Kind::Left, 100, 300));
    harness->turn(0ms);
    EXPECT_EQ(harness->state()->window_state(window).focused_session, b);
}

// The accent-coloured rectangles a paint of the container draws with their top-left at (x, y).
std::vector<Rect> accent_rects_at(TerminalContainer& container, quarn::ui::Color accent, int x, int y) {
    auto ctx = *quarn::ui::DrawContext::begin_recording(1.0f);
    container.paint(ctx);
    std::vector<Rect> out;
    for (const auto& c : std::move(ctx).finish_recording())
        if (const auto* f = std::get_if<quarn::ui::cmd::FillRect>(&c);
            f && f->color == accent && f->rect.x == x && f->rect.y == y)
            out.push_back(f->rect);
    return out;
}

// In a split only the pane that keys go to draws the solid cursor; the others outline its cell.
TEST_F(TerminalContainerTest, AnUnfocusedPaneOutlinesItsCursor) {
    const TerminalLayout layout = split(leaf(a), leaf(b), 50);
    show_tab(layout);
    TerminalContainer container(window, layout);
    container.register_children();  // the window's keys go to the active pane
    container.arrange(Rect{0, 0, 1000, 600});
    const int cell_h = container.view_for_session(a)->terminal_metrics(nullptr).second;
    // Both cursors are in the top-left cell of their pane.
    auto cursor_of = [&](const core::SessionId& id) {
        const Rect f = container.view_for_session(id)->frame();
        return accent_rects_at(container, colors.accent, f.x + 8, f.y + 8);
    };
    auto solid = [&](const std::vector<Rect>& rects) {
        return std::any_of(rects.begin(), rects.end(), [&](const Rect& r) { return r.w > 1 && r.h > 1; });
    };
    auto outlined = [&](const std::vector<Rect>& rects) {
        const bool top = std::any_of(rects.begin(), rects.end(), [](const Rect& r) { return r.h == 1; });
        const bool left =
            std::any_of(rects.begin(), rects.end(), [&](const Rect& r) { return r.w == 1 && r.h == cell_h; });
        return top && left && !solid(rects);
    };
    EXPECT_TRUE(solid(cursor_of(a)));
    EXPECT_TRUE(outlined(cursor_of(b)));
    container.on_mouse_down(at(Kind::Left, 800, 300));
    container.on_mouse_up(at(Kind::Left, 800, 300));
    EXPECT_TRUE(outlined(cursor_of(a)));
    EXPECT_TRUE(solid(cursor_of(b)));

    // A single pane draws the filled cursor while it holds the keys, an outline once another view of
    // the window (a text box) has them.
    show_tab(leaf(c));
    TerminalContainer single(window, leaf(c));
    quarn::ui::set_focused_component(window, nullptr);
    single.register_children();
    single.arrange(Rect{0, 0, 500, 400});
    EXPECT_TRUE(solid(accent_rects_at(single, colors.accent, 8, 8)));
    container.view_for_session(a)->request_focus();
    EXPECT_TRUE(outlined(accent_rects_at(single, colors.accent, 8, 8)));
}

TEST_F(TerminalContainerTest, EmptyContainerPaintsBlack) {
    TerminalContainer empty(window);
    empty.arrange(Rect{0, 0, 300, 200});
    auto ctx = *quarn::ui::DrawContext::begin_recording(1.0f);
    empty.paint(ctx);
    bool black = false;
    for (const auto& cmd : std::move(ctx).finish_recording())
        if (const auto* f = std::get_if<quarn::ui::cmd::FillRect>(&cmd))
            black = black || (f->rect == Rect{0, 0, 300, 200} && f->color == quarn::ui::Color::rgba(0, 0, 0));
    EXPECT_TRUE(black);
    EXPECT_EQ(empty.to_layout(), std::nullopt);
}

}  // namespace
}  // namespace quarn::app::test
