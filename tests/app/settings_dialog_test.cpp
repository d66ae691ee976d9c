// The settings dialog headless: filling it from the configuration, the choices of its drop-downs,
// sliders and theme buttons with the callbacks they reach, navigation and relabelling, and the
// requests they post reaching client.json through the model.

#include <gtest/gtest.h>

// Widget headers first: inside quarn::app they say `ui::` for the framework, which the namespace
// quarn::app::ui hides once declared (so the include sorter must leave them here).
// clang-format off
#include "app_widgets/support/fixed_measurer.hpp"
// clang-format on

#include "app/support/fixtures.hpp"
#include "app/support/model.hpp"
#include "app/ui/settings/settings_dialog.hpp"
#include "ui/draw_context.hpp"

namespace quarn::app::ui::settings {
namespace {

using Control = SettingsDialog::Control;

const widgets::ThemeColors kColors =
    widgets::ThemeColors::for_mode(widgets::ThemeModeConfig::Dark, widgets::WindowThemeConfig::Frost);

// Fixture that drives the dialog through its own root, as a window would, with no window open. The
// callbacks append a line of text to the log, so a test can compare which of them ran, with what
// value and in what order.
class Settings : public widgets::testing::FixedMeasurerTest {
protected:
    void SetUp() override {
        FixedMeasurerTest::SetUp();
        // The locale is set before the dialog is built, so the texts the tests look for do not
        // depend on what was current earlier.
        i18n::set_current_locale(i18n::Locale::En);
        d = std::make_unique<SettingsDialog>();
        d->dialog().root().register_child(d.get());
        d->register_children();
        d->on_terminal_theme = [this](std::string t) { log.push_back("terminal_theme " + t); };
        d->on_window_theme = [this](WindowThemeConfig t) {
            // Enum values are logged as their integers; the expected strings are built with the
            // same cast, so the tests do not depend on the numbers themselves.
            log.push_back("window_theme " + std::to_string(static_cast<int>(t)));
        };
        d->on_theme_mode = [this](ThemeModeConfig m) {
            log.push_back("mode " + std::to_string(static_cast<int>(m)));
        };
        d->on_terminal_font_size = [this](std::uint16_t s) {
            log.push_back("terminal_size " + std::to_string(s));
        };
        d->on_editor_font_size = [this](std::uint16_t s) {
            log.push_back("editor_size " + std::to_string(s));
        };
        d->on_editor_tab_width = [this](std::uint16_t w) { log.push_back("tab " + std::to_string(w)); };
        d->on_terminal_font = [this](std::string f) { log.push_back("terminal_font " + f); };
        d->on_language = [this](i18n::Locale l) {
            log.push_back("language " + std::string(i18n::locale_code(l)));
        };
        d->set_open(true);
        // Nothing is painted here: the frames the tests click on come from this layout.
        d->dialog().root().arrange(quarn::ui::Rect{0, 0, SettingsDialog::kWidth, SettingsDialog::kHeight});
    }
    void TearDown() override {
        d.reset();
        // The current locale outlives the fixture and one test switches it to German, so English
        // is put back for whatever runs next.
        i18n::set_current_locale(i18n::Locale::En);
        FixedMeasurerTest::TearDown();
    }
    static quarn::ui::MouseEvent at(std::int32_t x, std::int32_t y) {
        quarn::ui::MouseEvent e;
        e.button = quarn::ui::MouseButton::left();
        e.x = x;
        e.y = y;
        return e;
    }
    // Sends a move without a button, then press and release at one point, so the target has seen
    // the pointer before it is pressed.
    void click(std::int32_t x, std::int32_t y) {
        auto& root = d->dialog().root();
        auto move = at(x, y);
        move.button = quarn::ui::MouseButton::none();
        root.on_mouse_move(move);
        root.on_mouse_down(at(x, y));
        root.on_mouse_up(at(x, y));
    }
    std::vector<quarn::ui::DrawCommand> paint() {
        auto ctx = *quarn::ui::DrawContext::begin_recording(1.0f);
        d->dialog().root().paint(ctx);
        return std::move(ctx).finish_recording();
    }
    // Paints afresh on each call, so it sees the dialog's present state. The whole string of a
    // DrawText command must match; a longer text that contains it does not count.
    bool draws_text(std::string_view text) {
        for (const auto& c : paint()) {
            if (const auto* t = std::get_if<quarn::ui::cmd::DrawText>(&c); t && t->text == text) return true;
        }
        return false;
    }

    std::unique_ptr<SettingsDialog> d;
    std::vector<std::string> log;
};

TEST_F(Settings, FillingKeepsTheConfiguredValues) {
    struct Case {
        std::uint16_t tab_width;
        std::size_t index;
    };
    // The options start at width 1, so the index is the width minus one: 4 gives 3. Widths outside
    // 1 to 8 land on the nearest end, 0 on index 0 and 12 on index 7.
    for (const auto& c : {Case{0, 0}, Case{1, 0}, Case{4, 3}, Case{8, 7}, Case{12, 7}}) {
        SettingsValues v;
        v.editor_tab_width = c.tab_width;
        d->fill(v, {"DejaVu Sans Mono"}, {"DejaVu Sans"});
        EXPECT_EQ(d->editor().tab_width.selected_index(), c.index) << c.tab_width;
    }
    SettingsValues v;
    v.terminal_font = "Not Installed Mono";
    v.editor_font = "DejaVu Sans";
    // Theme names match without regard to case or surrounding spaces, so this selects option 2.
    v.terminal_theme = "  frost ";
    v.window_theme = WindowThemeConfig::Aurora;
    v.theme_mode = ThemeModeConfig::Dark;
    // Above the slider's upper end, so it is shown as 24.
    v.terminal_font_size = 30;
    v.locale = i18n::Locale::De;
    d->fill(v, {"DejaVu Sans Mono", "Liberation Mono"}, {"DejaVu Sans", "Liberation Sans"});
    // A configured font the system lacks is added and selected.
    EXPECT_EQ(d->terminal().font.value(), "Not Installed Mono");
    EXPECT_EQ(d->terminal().font.options().size(), 3u);
    EXPECT_EQ(d->editor().font.value(), "DejaVu Sans");
    EXPECT_EQ(d->terminal().color_theme.selected_index(), 2u);
    EXPECT_EQ(d->appearance().window_theme.selected_index(), 3u) << "Aurora is the option \"Amber\"";
    EXPECT_TRUE(d->appearance().theme.button(ThemeModeConfig::Dark).active());
    EXPECT_EQ(d->terminal().size.value(), 24);
    // The selected index equals the enum value, so the language options have to stay in the order
    // of i18n::Locale.
    EXPECT_EQ(d->general().language.selected_index(), static_cast<std::size_t>(i18n::Locale::De));
    // A colour theme is shown as the one the terminal is painted in: "warm" is Amber, and a name no
    // theme has is painted as Default, whatever was shown before.
    for (const auto& [stored, shown] : {std::pair{" Warm", 3u}, {"Solarized", 0u}}) {
        v.terminal_theme = stored;
        d->fill(v, {"DejaVu Sans Mono"}, {"DejaVu Sans"});
        EXPECT_EQ(d->terminal().color_theme.selected_index(), shown) << stored;
    }
    // The match ignores case and the first hit in list order wins: index 1, although index 2 is
    // spelled exactly.
    EXPECT_EQ(TerminalSettings::default_font_index({"Menlo", "CASCADIA MONO", "Cascadia Mono"}), 1u);
    EXPECT_EQ(TerminalSettings::default_font_index({"Cascadia Mono PL"}), 0u);
}

TEST_F(Settings, WindowThemeChoicesCarryTheTerminalTheme) {
    d->choose(Control::WindowTheme, 3);  // "Amber"
    // One choice makes two reports, the terminal theme first. Option labels and enum names differ
    // here: "Amber" stands for Aurora, and "Default" below for WindowThemeConfig::Amber.
    EXPECT_EQ(log, (std::vector<std::string>{
                       "terminal_theme Amber",
                       "window_theme " + std::to_string(static_cast<int>(WindowThemeConfig::Aurora))}));
    EXPECT_EQ(d->terminal().color_theme.selected_index(), 3u);
    log.clear();
    d->choose(Control::WindowTheme, 0);  // "Default"
    EXPECT_EQ(log.front(), "terminal_theme Default");
    EXPECT_EQ(log.back(), "window_theme " + std::to_string(static_cast<int>(WindowThemeConfig::Amber)));
    log.clear();
    // A colour theme chosen by itself leaves the window theme alone, so it adds a single line to
    // the log.
    d->choose(Control::ColorTheme, 8);
    d->choose(Control::TabWidth, 1);
    // The font options come from this fill, which must precede the font choice. The log compared
    // below has no line for it: filling reports nothing through the callbacks.
    d->fill({}, {"Mono A", "Mono B"}, {});
    d->choose(Control::TerminalFont, 1);
    EXPECT_EQ(log, (std::vector<std::string>{"terminal_theme Midnight", "tab 2", "terminal_font Mono B"}));
    EXPECT_EQ(theme_label(" WARM "), "Amber");
    EXPECT_EQ(theme_label("solarized"), "Default");
}

TEST_F(Settings, ALanguageChoiceRelabelsTheOpenDialog) {
    // The label is drawn only while its page is showing.
    d->set_active_page(0);
    EXPECT_TRUE(draws_text("Language"));
    const std::string deutsch(i18n::kLocaleNames[static_cast<std::size_t>(i18n::Locale::De)]);
    const auto index = d->general().language.option_index(deutsch);
    ASSERT_TRUE(index);
    d->choose(Control::Language, *index);
    // The test's callback merely logs, so it is the dialog itself that switched the locale.
    EXPECT_EQ(i18n::current_locale(), i18n::Locale::De);
    EXPECT_EQ(log, std::vector<std::string>{"language De"});
    EXPECT_TRUE(draws_text("Sprache"));
    EXPECT_FALSE(draws_text("Language"));
}

TEST_F(Settings, NavigationSlidersAndThemeButtons) {
    // The third navigation row opens the terminal page.
    click(60, 56 + 60 + 10);
    EXPECT_EQ(d->active_page(), 2);
    TerminalSettings& t = d->terminal();
    ASSERT_FALSE(t.size.frame().is_empty());
    // Pages other than the active one have empty frames, so they cannot be hit by a click.
    EXPECT_TRUE(d->appearance().frame().is_empty());
    // Dragging the thumb past either end of the track gives 24 and 10; the release reports it.
    const auto track = t.size.track_frame();
    auto& root = d->dialog().root();
    root.on_mouse_down(at(t.size.thumb_x(), t.size.frame().y + 38));
    auto drag = at(track.x + track.w + 80, t.size.frame().y + 38);
    root.on_mouse_move(drag);
    EXPECT_EQ(t.size.value(), 24);
    root.on_mouse_up(drag);
    drag = at(track.x - 60, t.size.frame().y + 38);
    // The thumb's position is read again because the first drag left it at the right end.
    root.on_mouse_down(at(t.size.thumb_x(), t.size.frame().y + 38));
    root.on_mouse_move(drag);
    root.on_mouse_up(drag);
    EXPECT_EQ(t.size.value(), 10);
    // One line per drag: the value already follows the pointer during the move, but is not
    // reported then.
    EXPECT_EQ(log, (std::vector<std::string>{"terminal_size 24", "terminal_size 10"}));
    // Halfway along the track: 10 + (24 - 10) / 2 = 17.
    EXPECT_EQ(t.size.value_from_x(track.x + track.w / 2), 17);

    // Appearance: a theme button other than the active mode is chosen on release.
    log.clear();
    // Navigation rows are 30 pixels apart from y 56, so y 96 lies 10 pixels into the second row,
    // page 1.
    click(60, 56 + 30 + 10);
    ASSERT_EQ(d->active_page(), 1);
    // Makes sure Dark is not the active mode, since a click on the active one reports nothing.
    // Setting the mode this way is not logged either.
    d->appearance().theme.set_active(ThemeModeConfig::System);
    const auto dark = d->appearance().theme.button(ThemeModeConfig::Dark).frame();
    click(dark.x + 5, dark.y + 5);
    EXPECT_EQ(log,
              std::vector<std::string>{"mode " + std::to_string(static_cast<int>(ThemeModeConfig::Dark))});
    EXPECT_TRUE(d->appearance().theme.button(ThemeModeConfig::Dark).active());
    click(dark.x + 5, dark.y + 5);
    EXPECT_EQ(log.size(), 1u) << "the active mode is not chosen again";

    // The close button hides the dialog.
    click(555, 20);
    EXPECT_FALSE(d->is_open());
}

TEST(SettingsModel, ChoicesReachClientJson) {
    test::TempHome home;
    // Both helpers are declared before the model and so outlive it; client.json is read from this
    // temporary home.
    test::PinnedMachineId machine;
    test::Model model;
    SettingsDialog dialog;
    // Choices are only queued as messages on the channel; the model's state changes once the loop
    // below handles them.
    post_settings_to_model(dialog, model.channel.first.clone());
    dialog.fill({}, {"Mono A"}, {"Sans A"});
    // The terminal theme is not chosen separately; it becomes "Frost" along with the window theme.
    dialog.choose(Control::WindowTheme, 2);  // Frost
    // Index 5 is a width of 6.
    dialog.choose(Control::TabWidth, 5);
    for (auto& message : model.channel.second.drain())
        model.state.handle_app_message(std::move(message));
    EXPECT_EQ(model.state.window_theme, WindowTheme::Frost);
    EXPECT_EQ(model.state.terminal_theme, "Frost");
    EXPECT_EQ(model.state.editor_tab_width, 6);
    const std::string written = test::read_file(home.config_dir() / "client.json");
    const auto key = written.find("\"editor_tab_width\"");
    ASSERT_NE(key, std::string::npos) << written;
    // The first digit after the key must be a 6, which holds whatever spacing the writer puts
    // between key and value.
    EXPECT_EQ(written.substr(key).find_first_of("0123456789"), written.substr(key).find('6')) << written;
}

}  // namespace
}  // namespace quarn::app::ui::settings
