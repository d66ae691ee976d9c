// Reference images of the settings dialog on a private Xvfb: each of its four pages, one per look
// (light Amber, dark Cosmos). Compared with PNGs in tests/app/reference within a tolerance; regenerate
// them with QUARN_UPDATE_UI_REFERENCE=1 after an intended change of the look.

// Widget headers first: inside quarn::app they say `ui::` for the framework, which the namespace
// quarn::app::ui hides once declared (so the include sorter must leave them here).
// clang-format off
#include "app_widgets/support/reference_image.hpp"
// clang-format on

#include "app/ui/settings/settings_dialog.hpp"

namespace quarn::app::ui::settings {
namespace {

class SettingsReference : public widgets::testing::ReferenceOnScreen {
protected:
    void TearDown() override {
        i18n::set_current_locale(i18n::Locale::En);
        ReferenceOnScreen::TearDown();
    }
};

TEST_P(SettingsReference, EachPageMatchesItsReferenceImage) {
    const auto colors = look().colors();
    i18n::set_current_locale(i18n::Locale::En);
    // Keep the pointer off the dialog: nothing hovered.
    pointer(1000, 740);
    widgets::testing::HostWindow owner(0, 0, SettingsDialog::kWidth, SettingsDialog::kHeight, colors);
    ASSERT_TRUE(wait([&] { return owner.window.is_shown(); }));

    SettingsDialog dialog;
    SettingsValues values;
    values.theme_mode = look().dark ? ThemeModeConfig::Dark : ThemeModeConfig::Light;
    values.window_theme = look().theme;
    values.ui_font = "DejaVu Sans";
    values.terminal_font = "DejaVu Sans Mono";
    values.terminal_font_size = 13;
    values.terminal_theme = "Frost";
    values.editor_font = "DejaVu Sans Mono";
    values.editor_font_size = 15;
    values.editor_tab_width = 2;
    dialog.fill(values, {"DejaVu Sans Mono", "Noto Sans Mono CJK SC"}, {"DejaVu Sans", "DejaVu Serif"});
    dialog.show(owner.id(), 0, 0, SettingsDialog::kWidth, SettingsDialog::kHeight);
    ASSERT_TRUE(wait([&] { return dialog.dialog().is_open(); }));

    for (const auto& [page, name] : {std::pair<std::uint8_t, const char*>{0, "settings-general"},
                                     {1, "settings-appearance"},
                                     {2, "settings-terminal"},
                                     {3, "settings-editor"}}) {
        SCOPED_TRACE(name);
        dialog.set_active_page(page);
        expect_screen(SettingsDialog::kWidth, SettingsDialog::kHeight, QUARN_APP_REFERENCE_DIR,
                      look().file_name(name));
    }
    if (widgets::testing::updating_references()) GTEST_SKIP() << "reference images written";
    dialog.hide();
}

TEST_P(SettingsReference, AThemeSwitchedWhileOpenRepaintsTheCornersToo) {
    const auto colors = look().colors();
    const widgets::testing::Look other{!look().dark,
                                       look().dark ? widgets::WindowThemeConfig::Amber : look().theme};
    i18n::set_current_locale(i18n::Locale::En);
    pointer(1000, 740);
    widgets::testing::HostWindow owner(0, 0, SettingsDialog::kWidth, SettingsDialog::kHeight, other.colors());
    ASSERT_TRUE(wait([&] { return owner.window.is_shown(); }));
    // Opened in the other look, then switched (as its theme buttons do).
    SettingsDialog dialog;
    dialog.fill(SettingsValues{}, {}, {});
    dialog.show(owner.id(), 0, 0, SettingsDialog::kWidth, SettingsDialog::kHeight);
    ASSERT_TRUE(wait([&] { return dialog.dialog().is_open(); }));
    widgets::set_window_style(owner.id(), widgets::Style::with_colors(colors));
    dialog.force_invalidate();
    dialog.request_redraw();

    expect_screen(SettingsDialog::kWidth, SettingsDialog::kHeight, QUARN_APP_REFERENCE_DIR,
                  look().file_name("settings-general"));
    // The rounded corners show the new look's surface, not the old one's.
    const auto shot = widgets::testing::grab_screen_top(SettingsDialog::kWidth, SettingsDialog::kHeight);
    ASSERT_TRUE(shot.has_value());
    for (const auto& [x, y] : {std::pair{0, 0}, std::pair{SettingsDialog::kWidth - 1, 0},
                               std::pair{0, SettingsDialog::kHeight - 1},
                               std::pair{SettingsDialog::kWidth - 1, SettingsDialog::kHeight - 1}}) {
        const std::uint8_t* p = shot->at(x, y);
        EXPECT_EQ(std::vector<int>(p, p + 3),
                  (std::vector<int>{colors.bg_elevated.r(), colors.bg_elevated.g(), colors.bg_elevated.b()}))
            << x << "," << y;
    }
    dialog.hide();
}

INSTANTIATE_TEST_SUITE_P(Looks, SettingsReference,
                         widgets::testing::looks(widgets::WindowThemeConfig::Cosmos),
                         widgets::testing::look_test_name);

}  // namespace
}  // namespace quarn::app::ui::settings
