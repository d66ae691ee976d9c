// The translation tip's layout, scrolling and placement, headless with the fixed-advance measurer; on a
// private Xvfb, Escape typed in its owner window closes it.

#include "app/widgets/translation_tip.hpp"

#include <gtest/gtest.h>

#include "app_widgets/support/fixed_measurer.hpp"
#include "app_widgets/support/screen_fixture.hpp"

namespace quarn::app::widgets {
namespace {

// A text whose content is as high as its own length says, as wide as asked.
class SizedLayout : public TipTextLayout {
public:
    TipLayout build(ui::DrawContext&, const std::string& text, std::int32_t width, float) override {
        TipLayout l;
        l.width = width;
        l.extent = width;
        l.height = static_cast<std::int32_t>(text.size());
        return l;
    }
    void draw(ui::DrawContext&, const TipLayout&, const ThemeColors&, std::int32_t, std::int32_t,
              std::int32_t, std::int32_t) override {}
};

class TranslationTipTest : public testing::FixedMeasurerTest {};

TEST_F(TranslationTipTest, CardWidthFollowsTheText) {
    TranslationTip tip;
    tip.load(ui::WindowId{1}, "m1", std::string("Hola"), ui::Rect{10, 10, 100, 20}, 10);
    EXPECT_EQ(tip.width(), 200);  // laid out again at 176
    tip.update_text(std::string(300, 'w') + " " + std::string(300, 'x'));
    EXPECT_EQ(tip.width(), 480);
    // Before the answer the card says it is translating.
    tip.load(ui::WindowId{1}, "m2", std::nullopt, ui::Rect{10, 10, 100, 20}, 10);
    ASSERT_TRUE(tip.layout());
    EXPECT_EQ(tip.layout()->lines.front(), "Translating…");
    // After hide an answer changes nothing.
    tip.hide();
    tip.update_text("late");
    EXPECT_FALSE(tip.layout());
}

TEST_F(TranslationTipTest, ScrollingStartsPast200) {
    TranslationTip tip(std::make_shared<SizedLayout>());
    tip.load(ui::WindowId{1}, "k", std::string(200, 'a'), ui::Rect{}, 0);
    EXPECT_EQ(tip.max_scroll(), 0);
    EXPECT_EQ(tip.height(), 236);
    EXPECT_FALSE(tip.scrollbar_geom());
    tip.update_text(std::string(201, 'a'));
    EXPECT_EQ(tip.max_scroll(), 1);
    EXPECT_EQ(tip.height(), 236);
    ASSERT_TRUE(tip.scrollbar_geom());
    // A long content's raw thumb is below 20: it is drawn 20 high.
    tip.update_text(std::string(5000, 'a'));
    auto geom = tip.scrollbar_geom();
    ASSERT_TRUE(geom);
    EXPECT_EQ(geom->thumb.h, 20);
    // Dragging the thumb to the bottom of the track scrolls to the end.
    tip.arrange(ui::Rect{0, 0, tip.width(), tip.height()});
    auto ctx = *ui::DrawContext::begin_recording(1.0f);
    tip.paint(ctx);
    ui::MouseEvent e;
    e.button = ui::MouseButton::left();
    e.x = tip.width() - 4;
    e.y = geom->thumb.y + 2;
    tip.on_mouse_down(e);
    e.y = 10000;
    tip.on_mouse_move(e);
    EXPECT_EQ(tip.scroll(), tip.max_scroll());
    tip.on_mouse_up(e);
    // The wheel scrolls back by 48 points a line.
    tip.on_mouse_wheel(ui::WheelEvent{5, 50, 0, 1});
    EXPECT_EQ(tip.scroll(), tip.max_scroll() - 48);
}

TEST(TranslationTipPlacement, StaysOnScreen) {
    const ui::Size screen{1000, 800};
    struct Case {
        ui::Rect anchor;
        std::int32_t anchor_x;
        std::pair<std::int32_t, std::int32_t> at;
    } cases[] = {
        {{100, 100, 200, 20}, 100, {100, 124}},  // below the anchor
        {{900, 100, 50, 20}, 900, {516, 124}},   // moved left to end 4 from the right edge
        {{100, 700, 200, 20}, 100, {100, 596}},  // above the anchor near the bottom
        {{0, 50, 10, 10}, -30, {4, 64}},         // never nearer than 4 to the left
    };
    for (const auto& c : cases)
        EXPECT_EQ(place_tip(c.anchor, c.anchor_x, 480, 100, screen), c.at) << c.anchor_x;
}

using testing::WidgetsOnScreen;

TEST_F(WidgetsOnScreen, TranslationTipClosesOnEscapeTypedInItsOwner) {
    testing::HostWindow host(20, 20, 400, 300, testing::kColors);
    ASSERT_TRUE(wait([&] { return host.window.is_shown(); }));
    pointer(300, 280, true);  // the owner takes the keyboard
    ASSERT_TRUE(wait([&] { return host.mouse_downs > 0; }));
    TranslationTip tip;
    int hidden = 0;
    tip.set_on_hide([&] { ++hidden; });
    tip.show(host.id(), "greeting", std::string("Hallo"), ui::Rect{40, 40, 80, 20}, 60);
    ASSERT_TRUE(wait([&] { return tip.popup().is_open(); }));
    xdotool({"key", "Escape"});
    EXPECT_TRUE(wait([&] { return !tip.popup().is_open(); }));
    EXPECT_EQ(hidden, 1);
    EXPECT_FALSE(tip.showing_key());
}

}  // namespace
}  // namespace quarn::app::widgets
