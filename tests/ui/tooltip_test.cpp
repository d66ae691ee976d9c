/*
 * Wrapping, placement, suppression, window reuse and painting of tooltips run here without a
 * window system or real fonts. TooltipTest installs a text measurer and a fake window layer
 * through global setters, drives TooltipState with show(), and reads the outcome from the owner's
 * state and from the fake's record of the popup. Character widths are round numbers, so expected
 * sizes can be worked out by hand. Tooltip state is kept per owner outside the fixture, so
 * TearDown closes it while the fake windows are still installed.
 */
#include "ui/tooltip.hpp"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "print.hpp"
#include "ui/draw_context.hpp"
#include "ui/utf8.hpp"

namespace quarn::ui {
namespace {

// 10 points a character, 20 for wide characters, 5 for a space.
class GridMeasurer final : public TextMeasurer {
public:
    TextMetrics measure(std::string_view text, const FontSpec&) override {
        float w = 0;
        // next_code_point moves pos past the character it reads, so the loop has no step of its
        // own.
        for (std::size_t pos = 0; pos < text.size();) {
            const char32_t c = next_code_point(text, pos);
            w += c == ' ' ? 5.0f : is_wide_cjk(c) ? 20.0f : 10.0f;
        }
        return {w, 15.0f, 3.0f};
    }
};

// The window layer as tooltips see it: windows in a table, a 1000 × 800 screen, owner content at
// screen offset (100, 50).
class FakeWindows final : public TooltipWindows {
public:
    struct Win {
        bool alive = true;
        bool shown = false;
        Rect frame;
        int redraws = 0;
        TooltipPaint paint;
    };
    // Closed windows stay in the table with alive unset, so a test can still inspect them after
    // the tooltip has let go of them.
    std::map<std::uint64_t, Win> windows;
    Size screen{1000, 800};
    int created = 0;
    bool fail_create = false;

    bool window_alive(WindowId w) override {
        // Looked up with find(), because [] would add an entry for an unknown id, and a new entry
        // counts as alive.
        const auto it = windows.find(w.value);
        return it != windows.end() && it->second.alive;
    }
    std::optional<WindowId> create_tooltip_window(WindowId, TooltipPaint paint) override {
        if (fail_create) return std::nullopt;
        ++created;
        const WindowId id = next_window_id();
        // A new window starts hidden and without a frame, so the tests see whether the tooltip
        // code sets both. The paint callback is kept for tests to call directly.
        windows[id.value] = Win{true, false, {}, 0, std::move(paint)};
        return id;
    }
    bool is_shown(WindowId w) override { return windows[w.value].shown; }
    void set_frame(WindowId w, const Rect& f) override { windows[w.value].frame = f; }
    void show(WindowId w) override { windows[w.value].shown = true; }
    void hide(WindowId w) override { windows[w.value].shown = false; }
    void redraw(WindowId w) override { ++windows[w.value].redraws; }
    void close(WindowId w) override { windows[w.value].alive = false; }
    std::pair<std::int32_t, std::int32_t> client_to_screen(WindowId, std::int32_t x,
                                                           std::int32_t y) override {
        return {x + 100, y + 50};
    }
    Size screen_size(WindowId) override { return screen; }
};

class TooltipTest : public ::testing::Test {
protected:
    void SetUp() override {
        set_text_measurer(std::make_shared<GridMeasurer>());
        fake = std::make_shared<FakeWindows>();
        set_tooltip_windows(fake);
        owner = next_window_id();
        // The owner needs a live entry of its own; show() drops the tooltip of an owner that is no
        // longer alive.
        fake->windows[owner.value] = FakeWindows::Win{};
    }
    void TearDown() override {
        tooltip::close_for_window(owner);
        set_tooltip_windows(nullptr);
        set_text_measurer(nullptr);
    }
    void show(ComponentId id, std::string_view text, Rect anchor = {10, 10, 40, 20}) {
        TooltipState::show(owner, id, text, anchor, Color{0xff202020}, Color{0xff808080}, Color{0xffffffff});
    }
    // Holds only while the owner has a tooltip state, and tip() needs a window in it as well.
    // Tests that expect either to be missing ask tooltip::state_for or the fake directly.
    const TooltipState& state() { return *tooltip::state_for(owner); }
    FakeWindows::Win& tip() { return fake->windows[state().window->value]; }

    std::shared_ptr<FakeWindows> fake;
    WindowId owner;
};

TEST_F(TooltipTest, WrapsAndSizes) {
    auto ctx = DrawContext::new_measuring(std::make_shared<GridMeasurer>());
    struct Case {
        std::string text;
        std::vector<std::string> lines;
        Size size;
    };
    // A line holds at most 312 points and is 17 high, and the box adds 8 to both width and height.
    // Twenty characters give 200 + 8 by 17 + 8, and two lines are 2 · 17 + 8 = 42 high. Empty text
    // still counts as one line, hence 8 × 25. With a space of 5 points, 20 + 10 characters take
    // 305 and fit, while 25 + 10 don't.
    const Case cases[] = {
        {std::string(20, 'w'), {std::string(20, 'w')}, {208, 25}},
        // 50 characters without spaces: broken at 31 characters (310 points).
        {std::string(50, 'x'), {std::string(31, 'x'), std::string(19, 'x')}, {318, 42}},
        {"a\n\nb", {"a", "", "b"}, {18, 59}},
        {"", {""}, {8, 25}},
        // Words wrap greedily; the space before the wrapped word is dropped, extra spaces too.
        {std::string(25, 'a') + "   " + std::string(10, 'b'),
         {std::string(25, 'a'), std::string(10, 'b')},
         {258, 42}},
        {std::string(20, 'a') + " " + std::string(10, 'b'),
         {std::string(20, 'a') + " " + std::string(10, 'b')},
         {313, 25}},
        // Wide characters break on their own: 16 × 20 = 320 > 312.
        {"中文中文中文中文中文中文中文中文", {"中文中文中文中文中文中文中文中", "文"}, {308, 42}},
        // U+00A0 keeps words together: 33 characters are one word, broken at 31.
        {std::string(20, 'a') + "\u00a0" + std::string(12, 'b'),
         {std::string(20, 'a') + "\u00a0" + std::string(10, 'b'), "bb"},
         {318, 42}},
    };
    for (const auto& c : cases) {
        const auto lines = wrap_tooltip_lines(c.text, ctx);
        EXPECT_EQ(lines, c.lines) << c.text;
        EXPECT_EQ(tooltip_size(lines, ctx), c.size) << c.text;
    }
}

TEST_F(TooltipTest, LongWordBreaksAtTheLineWidth) {
    // 6 points a character: a 504-point word fills a 312-point line exactly (52 characters).
    auto ctx = DrawContext::new_measuring(std::make_shared<FixedAdvanceTextMeasurer>());
    // The rest of a broken word stays open for the next one: 32 characters are 192 points, and the
    // tail with its space adds 30.
    const auto lines = wrap_tooltip_lines(std::string(84, 'x') + " tail", ctx);
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0], std::string(52, 'x'));
    EXPECT_EQ(lines[1], std::string(32, 'x') + " tail");
    EXPECT_EQ(tooltip_size(lines, ctx), (Size{320, 42}));
}

TEST(TooltipPlacement, StaysOnScreen) {
    const Size screen{1000, 800};
    struct Case {
        const char* what;
        int sx, sy, aw, ah, w, h;
        std::pair<int, int> at;
    };
    // The gap to the anchor is 2 and the margin to the screen edge 4. In the first row x is 100 +
    // (40 - 60) / 2 = 90 and y is 100 + 20 + 2 = 122. At the bottom, 802 + 25 passes 800, so the
    // box goes above: 780 - 25 - 2 = 753. With no room above or below it goes to the left, at 500
    // - 60 - 2 = 438, centred on the anchor's height. The last row starts at 66 - 60 - 2 = 4,
    // exactly on the margin.
    const Case cases[] = {
        {"below, centred", 100, 100, 40, 20, 60, 25, {90, 122}},
        {"bottom edge: above", 100, 780, 40, 20, 60, 25, {90, 753}},
        {"left edge clamps", 0, 100, 10, 20, 60, 25, {4, 122}},
        {"right edge clamps", 990, 100, 10, 20, 60, 25, {936, 122}},
        {"taller than the screen: left of it", 500, -10, 40, 900, 60, 25, {438, 427}},
        {"taller and no room on the left: right of it", 50, -10, 40, 900, 60, 25, {92, 427}},
        {"room for exactly w + 6 on the left", 66, -10, 40, 900, 60, 25, {4, 427}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(place_tooltip(c.sx, c.sy, c.aw, c.ah, c.w, c.h, screen), c.at) << c.what;
    }
}

TEST_F(TooltipTest, ShowPlacesAndReusesTheWindow) {
    show(1, std::string(20, 'w'));
    ASSERT_NE(tooltip::state_for(owner), nullptr);
    EXPECT_EQ(state().shown_for, 1u);
    EXPECT_TRUE(tip().shown);
    // Anchor (10, 10, 40, 20) is (110, 60) on screen; below it, centred.
    EXPECT_EQ(tip().frame, (Rect{110 + (40 - 208) / 2, 82, 208, 25}));
    // Counts redraw requests, so the checks below can tell a call that was ignored from one that
    // showed the same thing again.
    EXPECT_EQ(tip().redraws, 1);

    // Same component and text while shown: nothing changes.
    show(1, std::string(20, 'w'));
    EXPECT_EQ(tip().redraws, 1);
    // New text: resized in the same window.
    show(1, std::string(10, 'w'));
    // Ten characters of 10 points plus 8. The window is kept, as the creation count below
    // confirms.
    EXPECT_EQ(tip().frame.w, 108);
    EXPECT_EQ(tip().redraws, 2);
    EXPECT_EQ(fake->created, 1);

    // A window that died is replaced.
    tip().alive = false;
    show(2, "again");
    EXPECT_EQ(fake->created, 2);
    EXPECT_TRUE(tip().shown);
}

TEST_F(TooltipTest, SuppressionUntilAnotherComponentOrLeave) {
    show(1, "one");
    // Suppression hides the popup and remembers the component it was shown for. Further show()
    // calls for that component are ignored until another one is shown or the pointer leaves.
    tooltip::suppress_for_window(owner);
    EXPECT_FALSE(tip().shown);
    EXPECT_EQ(state().suppressed_for, 1u);
    show(1, "one");  // moving within the same component
    EXPECT_FALSE(tip().shown);
    show(2, "two");
    EXPECT_TRUE(tip().shown);
    EXPECT_EQ(state().suppressed_for, std::nullopt);

    tooltip::suppress_for_window(owner);
    tooltip::pointer_left(owner);
    EXPECT_EQ(state().suppressed_for, std::nullopt);
    // The same component may show again, because leaving has cleared the suppression.
    show(2, "two");
    EXPECT_TRUE(tip().shown);
}

TEST_F(TooltipTest, OwnerGoneOrClosed) {
    show(1, "one");
    // Copied first, since the show() below discards the state that holds it.
    const WindowId tip_window = *state().window;
    fake->windows[owner.value].alive = false;
    show(1, "one");
    EXPECT_EQ(tooltip::state_for(owner), nullptr);
    EXPECT_FALSE(fake->windows[tip_window.value].alive);
    tooltip::close_for_window(owner);  // nothing left: no-op

    // A window that cannot be made shows nothing, and nothing crashes.
    fake->windows[owner.value].alive = true;
    fake->fail_create = true;
    show(1, "one");
    // The state exists even though no window could be made. shown_for stays empty too, so the
    // component is not recorded as shown.
    EXPECT_EQ(state().window, std::nullopt);
    EXPECT_EQ(state().shown_for, std::nullopt);
}

TEST_F(TooltipTest, PaintsBodyAndCentredLines) {
    show(1, std::string(25, 'a') + " " + std::string(10, 'b'));  // two lines: 250 and 100 points wide
    ASSERT_EQ(state().lines.size(), 2u);
    // A surface without width gives no frame at all, rather than an empty list of commands.
    EXPECT_EQ(tip().paint(0, 10, 2.0f), std::nullopt);
    const auto frame = tip().paint(state().width, state().height, 2.0f);
    ASSERT_TRUE(frame.has_value());
    const std::vector<DrawCommand> expected = {
        cmd::FillRoundedRect{Color{0xff808080}, {-1, -1, 260, 44}, {3, 3, 3, 3}},
        cmd::FillRoundedRect{Color{0xff202020}, {0, 0, 258, 42}, {2, 2, 2, 2}},
        cmd::SetFont{false, 12.0f, std::nullopt},
        cmd::SetTextColor{Color{0xffffffff}},
        cmd::DrawText{{4, 4, 250, 17}, std::string(25, 'a')},
        cmd::DrawText{{79, 21, 100, 17}, std::string(10, 'b')},
    };
    EXPECT_EQ(*frame, expected);

    // The painter finds no state once the owner's tooltip is closed.
    auto paint = tip().paint;
    tooltip::close_for_window(owner);
    EXPECT_EQ(paint(100, 100, 1.0f), std::nullopt);
}

}  // namespace
}  // namespace quarn::ui
