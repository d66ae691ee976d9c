// The content panel's rectangles, split percentages, divider floors, dock targets and path rules.

#include "app/ui/content_panel/geometry.hpp"

#include <gtest/gtest.h>

#include "app/app_state/layout.hpp"

namespace quarn::app::ui::content_panel {
namespace {

using core::TabSplitPlacement;

// The frame is 501 high because the content starts one pixel below its top, which leaves 500 for
// the panes. The percentage is clamped here, so the cases may pass values out of range.
PanelGeometry terminal_of_width(std::int32_t w, float percent, bool right) {
    PanelGeometry g;
    g.frame = Rect{0, 0, w, 501};
    g.split_percent = clamp_split_percent(percent);
    g.primary_right = right;
    return g;
}

TEST(PanelGeometry, SplitOfTheTerminalArea) {
    // With the primary pane on the right the same widths are measured from the other edge: it
    // starts at 1000 - 147 = 853 and the divider at 847. For 90 the clamp gives 85, so s = 850 and
    // the left pane ends at 847. In each case the three widths add up to 1000.
    struct Case {
        float percent;
        bool right;
        Rect primary, divider, secondary;
    } cases[] = {
        // 15 % of 1000: s = 150, the divider takes 3 from each side.
        {15, false, {0, 1, 147, 500}, {147, 1, 6, 500}, {153, 1, 847, 500}},
        {15, true, {853, 1, 147, 500}, {847, 1, 6, 500}, {0, 1, 847, 500}},
        {50, false, {0, 1, 497, 500}, {497, 1, 6, 500}, {503, 1, 497, 500}},
        // Out-of-range percentages stored in a tab are used clamped.
        {90, false, {0, 1, 847, 500}, {847, 1, 6, 500}, {853, 1, 147, 500}},
        {10, false, {0, 1, 147, 500}, {147, 1, 6, 500}, {153, 1, 847, 500}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.percent << (c.right ? " right" : " left"));
        const auto g = terminal_of_width(1000, c.percent, c.right);
        EXPECT_EQ(g.split_primary_rect(), c.primary);
        EXPECT_EQ(g.split_divider_rect(), c.divider);
        EXPECT_EQ(g.split_secondary_rect(), c.secondary);
    }
    // NaN compares false with both limits, so an ordinary clamp would let it through; it needs its
    // own answer, an even split.
    EXPECT_FLOAT_EQ(clamp_split_percent(std::nanf("")), 50.0f);
}

TEST(PanelGeometry, SidebarAndChatTakeTheirWidthsAndDividers) {
    PanelGeometry g;
    g.frame = Rect{10, 40, 1200, 701};
    EXPECT_EQ(g.content_area(), (Rect{10, 41, 1200, 700}));
    EXPECT_EQ(g.terminal_rect(), g.content_area());
    EXPECT_EQ(g.left_panel_rect(), Rect{});
    // The panes are taken off both ends. On the left, 10 + 220 + 6 puts the terminal at 236. On
    // the right, the chat starts at 1210 - 300 = 910 and its divider at 904, which leaves 904 -
    // 236 = 668.
    g.left_panel_visible = true;
    g.chat_panel_visible = true;
    EXPECT_EQ(g.left_panel_rect(), (Rect{10, 41, 220, 700}));
    EXPECT_EQ(g.left_panel_divider_rect(), (Rect{230, 41, 6, 700}));
    EXPECT_EQ(g.chat_rect(), (Rect{910, 41, 300, 700}));
    EXPECT_EQ(g.chat_divider_rect(), (Rect{904, 41, 6, 700}));
    EXPECT_EQ(g.terminal_rect(), (Rect{236, 41, 668, 700}));
    // Panes wider than the window leave the terminal no width, never a negative one.
    g.left_panel_width = 1000;
    EXPECT_EQ(g.terminal_rect().w, 0);
    // An empty frame keeps the one-pixel offset in y, but the height stops at 0 instead of
    // becoming -1.
    g.frame = Rect{0, 0, 0, 0};
    EXPECT_EQ(g.content_area(), (Rect{0, 1, 0, 0}));
}

TEST(PanelGeometry, DividerDragsStopAt120AndSplitDragsAt15And85) {
    // The last argument tells whether moving right widens the pane. There is a lower limit only:
    // 220 - 500 stops at 120, while 5220 passes unchanged, so fitting the window is left to the
    // rectangles.
    EXPECT_EQ(dragged_width(220, -500, true), 120);
    EXPECT_EQ(dragged_width(220, 5000, true), 5220);
    EXPECT_EQ(dragged_width(300, 50, false), 250);  // the chat divider moved right shrinks the chat
    EXPECT_EQ(dragged_width(300, -50, false), 350);
    const Rect t{100, 0, 1000, 500};
    // The pointer is 300 pixels into a width of 1000, so 30 %. With the primary pane on the right
    // the distance to the right edge counts instead, 70 %.
    EXPECT_FLOAT_EQ(*split_percent_at(t, 400, false), 30.0f);
    EXPECT_FLOAT_EQ(*split_percent_at(t, 400, true), 70.0f);
    EXPECT_FLOAT_EQ(*split_percent_at(t, -50, false), 15.0f);
    EXPECT_FLOAT_EQ(*split_percent_at(t, 5000, false), 85.0f);
    // Without a width there is nothing to divide by, so the result is empty and must be checked
    // before use.
    EXPECT_FALSE(split_percent_at(Rect{0, 0, 0, 10}, 5, false));
}

TEST(PanelGeometry, DockTargetTakesTheNearestEdgeWithTies) {
    const auto a = core::SessionId::new_random();
    const core::TerminalLayout leaf{core::TerminalLayout::Terminal{a}};
    const Rect r{0, 0, 100, 100};
    struct Case {
        std::int32_t x, y;
        std::optional<TabSplitPlacement> placement;
        Rect rect;
    } const cases[] = {
        {10, 50, TabSplitPlacement::Left, {0, 0, 50, 100}},
        {90, 50, TabSplitPlacement::Right, {50, 0, 50, 100}},
        {50, 10, TabSplitPlacement::Top, {0, 0, 100, 50}},
        {50, 95, TabSplitPlacement::Bottom, {0, 50, 100, 50}},
        {10, 10, TabSplitPlacement::Left, {0, 0, 50, 100}},    // left ties top
        {90, 90, TabSplitPlacement::Right, {50, 0, 50, 100}},  // right ties bottom
        {50, 50, TabSplitPlacement::Left, {0, 0, 50, 100}},    // all four equal
        {100, 50, std::nullopt, {}},                           // outside (half-open)
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.x << "," << c.y);
        const auto t = tab_dock_target_in_layout(leaf, r, c.x, c.y);
        EXPECT_EQ(t.placement, c.placement);
        // Outside the layout only the empty placement is checked; the other members are not relied
        // on.
        if (c.placement) {
            EXPECT_EQ(t.rect, c.rect);
            EXPECT_EQ(t.session_id, a);
        }
    }
    // Top ties bottom (a 100 x 20 strip's centre line): top.
    EXPECT_EQ(tab_dock_target_in_layout(leaf, Rect{0, 0, 100, 20}, 50, 10).placement, TabSplitPlacement::Top);
}

TEST(PanelGeometry, DockTargetSearchesSplitsWithTheRatioClamped) {
    const auto a = core::SessionId::new_random();
    const auto b = core::SessionId::new_random();
    core::TerminalLayout::Split split;
    split.direction = core::TerminalLayoutDirection::Horizontal;
    split.first_percent = 95.0f;  // used as 85
    split.first = core::TerminalLayout{core::TerminalLayout::Terminal{a}};
    split.second = core::TerminalLayout{core::TerminalLayout::Terminal{b}};
    const core::TerminalLayout layout{std::move(split)};
    const Rect r{0, 0, 1000, 400};
    // s = 850: the first child is 847 wide, the second starts at 853.
    EXPECT_EQ(tab_dock_target_in_layout(layout, r, 846, 200).session_id, a);
    // The divider covers 847 to 852 and belongs to neither child, so nothing can be docked there.
    EXPECT_FALSE(tab_dock_target_in_layout(layout, r, 850, 200).placement);  // on the divider
    const auto right = tab_dock_target_in_layout(layout, r, 860, 200);
    EXPECT_EQ(right.session_id, b);
    EXPECT_EQ(right.placement, TabSplitPlacement::Left);
    // The second child is 147 wide and its half is rounded down to 73. The point is 7 pixels from
    // the left edge at 853, which makes that the nearest one.
    EXPECT_EQ(right.rect, (Rect{853, 0, 73, 400}));
}

TEST(PanelGeometry, PathsMatchAcrossSeparatorsAndSuffixes) {
    // One path may be the tail of the other, in either order, with both kinds of slash treated
    // alike. The tail has to begin at a separator, so "a.rs" does not match "ba.rs", and two full
    // paths that differ in a folder do not match either.
    struct Case {
        const char* a;
        const char* b;
        bool match;
    } cases[] = {
        {"C:\\proj\\a.rs", "proj/a.rs", true},
        {"/x/a.rs", "a.rs", true},
        {"a.rs", "/x/a.rs", true},
        {"a.rs", "ba.rs", false},
        {"/x/a.rs", "/x/a.rs", true},
        {"/x/a.rs", "/y/a.rs", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(paths_match(c.a, c.b), c.match) << c.a << " vs " << c.b;
}

TEST(PanelGeometry, ParentFolderOfADroppedFile) {
    // A trailing slash is dropped first, so "/home/u/dir/" gives "/home/u". Directly below a root
    // the separator stays, as in "C:\", and a bare name has no folder at all. Windows results use
    // backslashes even when the input did not.
    struct Case {
        const char* path;
        bool windows;
        std::optional<std::string> folder;
    } cases[] = {
        {"/home/u/a.txt", false, "/home/u"}, {"/a.txt", false, "/"},
        {"/home/u/dir/", false, "/home/u"},  {"a.txt", false, std::nullopt},
        {"C:\\w\\a.txt", true, "C:\\w"},     {"C:\\a.txt", true, "C:\\"},
        {"C:/w/a.txt", true, "C:\\w"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(parent_folder_for_navigation(c.path, c.windows), c.folder) << c.path;
}

}  // namespace
}  // namespace quarn::app::ui::content_panel
