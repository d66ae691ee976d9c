// The window's style record and its stack: widgets paint from the record of the window whose scope is
// current, an override lasts as long as its scope, and a theme switch reaches every widget through
// the one record.

#include "app/widgets/theme/style.hpp"

#include <gtest/gtest.h>

#include "app/widgets/button.hpp"
#include "app/widgets/checkbox.hpp"
#include "app_widgets/support/fixed_measurer.hpp"
#include "ui/draw_context.hpp"

namespace quarn::app::widgets {
namespace {

namespace cmd = ui::cmd;
using M = ThemeModeConfig;
using T = WindowThemeConfig;

// Recording at scale 1.0 collects the draw commands in a list, so a widget's output can be
// inspected as data. Finishing takes an rvalue context, hence the move.
std::vector<ui::DrawCommand> record(ui::UIComponent& c) {
    auto ctx = *ui::DrawContext::begin_recording(1.0f);
    c.paint(ctx);
    return std::move(ctx).finish_recording();
}

// The first rounded fill: a button's background with its radius.
cmd::FillRoundedRect background_of(ui::UIComponent& c) {
    // The first match wins, so this relies on the widget painting its background before other
    // rounded fills. The command is returned by value because the recorded list dies with the
    // loop.
    for (const auto& command : record(c))
        if (const auto* f = std::get_if<cmd::FillRoundedRect>(&command)) return *f;
    // This failure is not fatal: the caller goes on with a default command, so its own colour or
    // radius checks may fail as well.
    ADD_FAILURE() << "no rounded fill";
    return {};
}

class StyleTest : public testing::FixedMeasurerTest {};

TEST_F(StyleTest, OverridesLastForTheirScopeAndTheWindowsRecordStays) {
    StyleStack stack(Style::for_mode(M::Light, T::Amber));
    StyleScope scope(stack);
    // The reference and the generation are taken before any override exists, so that both can be
    // compared once the overrides are gone.
    const Style& base = style();
    const auto base_generation = style_generation();
    Button b("Save");
    b.arrange(ui::Rect{0, 0, 80, 24});
    EXPECT_EQ(background_of(b).radii[0], 6);
    {
        StyleOverride bigger([](Style& s) {
            s.metrics.radius = 10;
            s.colors.hover = hex_to_color("#123456");
        });
        // The depth counts overrides only: 1 with this one in place and 0 when just the window's
        // record is left.
        EXPECT_EQ(stack.depth(), 1u);
        EXPECT_NE(style_generation(), base_generation);
        const auto fill = background_of(b);
        EXPECT_EQ(fill.radii[0], 10);
        EXPECT_EQ(fill.color, hex_to_color("#123456"));
        {
            // This form replaces the whole record, so the outer override's #123456 must not show
            // through.
            StyleOverride dark(Style::for_mode(M::Dark, T::Frost));
            EXPECT_EQ(background_of(b).color, ThemeColors::for_mode(M::Dark, T::Frost).hover);
        }
        EXPECT_EQ(background_of(b).radii[0], 10) << "the inner pop brings the outer override back";
    }
    EXPECT_EQ(stack.depth(), 0u);
    // The generation returns to its earlier value instead of counting on, so equality here means
    // the same record is in force again.
    EXPECT_EQ(style_generation(), base_generation);
    EXPECT_EQ(&base, &style()) << "overrides coming and going leave references to the record valid";
    stack.pop();
    EXPECT_EQ(style().colors, ThemeColors::for_mode(M::Light, T::Amber)) << "the record itself never pops";
}

TEST_F(StyleTest, WidgetsPaintInTheColoursOfTheWindowWhoseScopeIsCurrent) {
    const ui::WindowId light{9001}, dark{9002};
    ASSERT_TRUE(set_window_style(light, Style::for_mode(M::Light, T::Cosmos)));
    ASSERT_TRUE(set_window_style(dark, Style::for_mode(M::Dark, T::Cosmos)));
    // The box is built before either scope below is entered, and the same object is painted under
    // both, so it has to look up its colours when it paints.
    Checkbox box("Wrap");
    box.arrange(ui::Rect{0, 0, 120, 22});
    {
        StyleScope outer(window_style(light));
        EXPECT_EQ(background_of(box).color, ThemeColors::for_mode(M::Light, T::Cosmos).bg);
        {
            StyleScope inner(window_style(dark));
            EXPECT_EQ(background_of(box).color, ThemeColors::for_mode(M::Dark, T::Cosmos).bg);
        }
        EXPECT_EQ(background_of(box).color, ThemeColors::for_mode(M::Light, T::Cosmos).bg);
    }
    EXPECT_EQ(&window_style(ui::WindowId{9003}), &fallback_style_stack())
        << "a window that has no record of its own paints with the fallback";
    drop_window_style(light);
    drop_window_style(dark);
    EXPECT_EQ(&window_style(light), &fallback_style_stack());
}

TEST_F(StyleTest, AThemeSwitchChangesTheOneRecordAndEveryWidgetPaintsItNext) {
    const ui::WindowId window{9004};
    ASSERT_TRUE(set_window_style(window, Style::for_mode(M::Light, T::Amber)));
    EXPECT_FALSE(set_window_style(window, Style::for_mode(M::Light, T::Amber)))
        << "the same record asks for no repaint";
    // The reference and the scope are taken once and kept through the loop. The later
    // set_window_style calls must therefore update the record inside this stack for the buttons to
    // see them.
    StyleStack& stack = window_style(window);
    StyleScope scope(stack);
    Button save("Save"), cancel("Cancel");
    save.arrange(ui::Rect{0, 0, 80, 24});
    cancel.arrange(ui::Rect{90, 0, 80, 24});
    const auto before = style_generation();
    // Each pair differs from the record before it, starting from Light/Amber, because setting an
    // equal record returns false and would stop the test at the assertion.
    for (const auto [mode, theme] : {std::pair{M::Dark, T::Amber}, std::pair{M::Light, T::Inkpaint},
                                     std::pair{M::Dark, T::Cyber}}) {
        ASSERT_TRUE(set_window_style(window, Style::for_mode(mode, theme)));
        const Color hover = ThemeColors::for_mode(mode, theme).hover;
        EXPECT_EQ(background_of(save).color, hover);
        EXPECT_EQ(background_of(cancel).color, hover);
    }
    EXPECT_NE(style_generation(), before) << "caches built from the old record can tell";
    drop_window_style(window);
}

}  // namespace
}  // namespace quarn::app::widgets
