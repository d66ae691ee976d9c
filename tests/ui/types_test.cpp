/*
 * Checks the UI layer's small value types: rectangles, packed colours, mouse buttons, wheel
 * deltas, size limits, drag-and-drop data and window events. The rectangle and wheel-pixel tests
 * loop over tables of literal inputs and expected results. The tests share no fixture and can run
 * in any order. Only the scroll remainder passes from call to call: the caller owns it and hands
 * it to vertical_lines, so the steps of that test depend on their order.
 */
#include "ui/types.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "ui/constraints.hpp"
#include "ui/event.hpp"
#include "ui/ui_event.hpp"

namespace quarn::ui {
namespace {

// The right and bottom edges are outside: x 0 with width 10 covers 0 to 9, and -5 with width 3
// ends at -3. A zero width or height therefore contains no point.
TEST(Rect, ContainsIsHalfOpen) {
    struct Case {
        Rect r;
        int px, py;
        bool inside;
    };
    const Case cases[] = {
        {{0, 0, 10, 10}, 9, 9, true},
        {{0, 0, 10, 10}, 10, 5, false},
        {{0, 0, 10, 10}, 5, 10, false},
        {{0, 0, 10, 10}, 0, 0, true},
        {{0, 0, 10, 10}, -1, 0, false},
        {{0, 0, 0, 0}, 0, 0, false},
        {{5, 5, 0, 3}, 5, 6, false},
        {{-5, -5, 3, 3}, -3, -3, true},
        // Right edge beyond i32: no wrap-around.
        {{std::numeric_limits<int>::max() - 1, 0, 10, 10}, std::numeric_limits<int>::max(), 1, true},
    };
    for (const auto& c : cases)
        EXPECT_EQ(c.r.contains(c.px, c.py), c.inside) << c.r << " " << c.px << "," << c.py;
}

TEST(Rect, UnionAndIntersection) {
    struct Case {
        Rect a, b, uni, inter;
    };
    // The union is the bounding box: {-4,-4,2,2} and {1,1,2,2} reach from -4 to 3, so 7 each way.
    // Without overlap the intersection is the all-zero rectangle, not one with a negative size.
    const Case cases[] = {
        {{0, 0, 10, 10}, {5, 5, 10, 10}, {0, 0, 15, 15}, {5, 5, 5, 5}},
        // Touching rectangles do not intersect.
        {{0, 0, 10, 10}, {10, 0, 5, 10}, {0, 0, 15, 10}, {0, 0, 0, 0}},
        // An empty rectangle at the origin still pulls the union to the origin.
        {{0, 0, 0, 0}, {20, 30, 5, 5}, {0, 0, 25, 35}, {0, 0, 0, 0}},
        {{-4, -4, 2, 2}, {1, 1, 2, 2}, {-4, -4, 7, 7}, {0, 0, 0, 0}},
        {{2, 2, 4, 4}, {0, 0, 10, 10}, {0, 0, 10, 10}, {2, 2, 4, 4}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.a.union_with(c.b), c.uni) << c.a << " u " << c.b;
        EXPECT_EQ(c.b.union_with(c.a), c.uni);
        EXPECT_EQ(c.a.intersection(c.b), c.inter) << c.a << " n " << c.b;
        EXPECT_EQ(c.b.intersection(c.a), c.inter);
    }
    EXPECT_EQ(debug_string(Rect{1, 2, 3, 4}), "Rect { x: 1, y: 2, w: 3, h: 4 }");
}

TEST(Color, PackedRedLowAlphaHigh) {
    constexpr Color grey{0xff333333};
    static_assert(grey.a() == 0xff && grey.r() == 0x33);
    constexpr auto c = Color::rgba(0x12, 0x34, 0x56, 0x78);
    // Red sits in the lowest byte and alpha in the highest, so the hex value reads in reverse
    // order of the arguments.
    EXPECT_EQ(c.value, 0x78563412u);
    EXPECT_EQ(name(EventResult::Consume), "Consume");
    EXPECT_EQ(name(EventResult::Handled), "Handled");
    EXPECT_EQ(name(EventResult::Bubble), "Bubble");
    // Pins the number itself, so reordering the enumerators fails here.
    EXPECT_EQ(static_cast<int>(EventResult::Bubble), 2);
}

TEST(MouseButton, OtherMatchesOnlyTheSameNumber) {
    EXPECT_EQ(MouseButton::other(4), MouseButton::other(4));
    EXPECT_NE(MouseButton::other(4), MouseButton::other(5));
    EXPECT_NE(MouseButton::middle(), MouseButton::other(2));
    EXPECT_EQ(MouseButton::left(),
              (MouseButton{MouseButton::Kind::Left, 99}));  // number ignored outside Other
}

TEST(WheelEvent, VerticalLinesCarryAndDropRemainder) {
    float rem = 0.0f;
    WheelEvent e{.precise_y = 30.0f};
    EXPECT_EQ(e.vertical_lines(28.0f, 1, rem), 1);
    EXPECT_NEAR(rem, 2.0f / 28.0f, 1e-5);
    // Opposite sign drops the carried fraction.
    e.precise_y = -10.0f;
    // -10/28 is -0.357, which truncates towards zero. The carried 0.071 is dropped, not added.
    EXPECT_EQ(e.vertical_lines(28.0f, 1, rem), 0);
    EXPECT_NEAR(rem, -10.0f / 28.0f, 1e-5);
    // Same sign accumulates: -0.357 + -0.714 = -1.07.
    e.precise_y = -20.0f;
    EXPECT_EQ(e.vertical_lines(28.0f, 1, rem), -1);
    EXPECT_NEAR(rem, -30.0f / 28.0f + 1.0f, 1e-5);

    // Line wheels multiply and reset the remainder.
    WheelEvent line{.delta_y = 3};
    EXPECT_EQ(line.vertical_lines(28.0f, 3, rem), 9);
    EXPECT_EQ(rem, 0.0f);
    line.delta_y = std::numeric_limits<std::int32_t>::max();
    // The product saturates at the 32-bit maximum instead of overflowing.
    EXPECT_EQ(line.vertical_lines(28.0f, 10, rem), std::numeric_limits<std::int32_t>::max());

    // Non-finite precise deltas scroll nothing and keep the remainder.
    rem = 0.25f;
    for (float bad : {std::nanf(""), INFINITY, -INFINITY}) {
        WheelEvent b{.precise_y = bad};
        EXPECT_EQ(b.vertical_lines(28.0f, 1, rem), 0);
        EXPECT_EQ(rem, 0.25f);
    }
    // Line height below 1 counts as 1.
    rem = 0.0f;
    EXPECT_EQ((WheelEvent{.precise_y = 2.5f}).vertical_lines(0.0f, 1, rem), 2);
}

TEST(WheelEvent, WheelPixels) {
    struct Case {
        int delta_y;
        float precise_y;
        int pixels;
    };
    // Without a precise delta the result is lines times line height: 2 * 28 = 56. A precise delta
    // is taken as pixels, with halves rounded away from zero, and a non-finite one gives 0 even
    // beside a delta_y of 5.
    const Case cases[] = {
        {2, 0.0f, 56}, {-1, 0.0f, -28}, {0, 2.5f, 3},     {0, -2.5f, -3},
        {0, 2.4f, 2},  {5, NAN, 0},     {5, INFINITY, 0},
    };
    for (const auto& c : cases) {
        WheelEvent e{.delta_y = c.delta_y, .precise_y = c.precise_y};
        EXPECT_EQ(e.wheel_pixels(28.0f), c.pixels) << c.delta_y << " " << c.precise_y;
    }
}

TEST(Constraints, ClampsBothAxes) {
    // The order is minimum width, minimum height, maximum width, maximum height: 5 is raised to 10
    // and 50 lowered to 40.
    constexpr Constraints c{10, 20, 100, 40};
    EXPECT_EQ(c.clamp(5, 50), (Size{10, 40}));
    EXPECT_EQ(c.clamp(500, 30), (Size{100, 30}));
}

TEST(DndData, FirstFile) {
    EXPECT_EQ(DndData::files({"/a", "/b"}).first_file(), "/a");
    EXPECT_EQ(DndData::files({}).first_file(), std::nullopt);
    EXPECT_EQ(DndData::text("/a").first_file(), std::nullopt);
    WindowEvent e = window_event::DndDrop{DndInfo{DndData::text("x"), 1, 2}};
    // The index is the alternative's position in the variant, so an insertion before it changes
    // this number.
    EXPECT_EQ(e.index(), 18u);
    EXPECT_STREQ(window_event_name(e), "DndDrop");
    EXPECT_EQ(WindowEvent(window_event::DndLeave{}).index(), 19u);
}

}  // namespace
}  // namespace quarn::ui
