#pragma once
// The settings dialog: interface language, window theme, light/dark mode and interface font, the
// terminal's font, size and colour theme, and the editor's font, size and tab width, on four pages.
// Every change goes at once to its callback; there is no apply step.

#include <array>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// Widget headers first: inside quarn::app they say `ui::` for the framework, which the namespace
// quarn::app::ui hides once declared (so the include sorter must leave them here).
// clang-format off
#include "app/widgets/dialogs/close_button.hpp"
#include "app/widgets/dialogs/dialog.hpp"
#include "app/widgets/dropdown/select_dropdown.hpp"
#include "app/widgets/paint_util.hpp"
#include "app/widgets/theme/theme.hpp"
// clang-format on

#include "app/app_state/messages.hpp"
#include "app/client_config.hpp"
#include "app/i18n/i18n.hpp"
#include "ui/app.hpp"
#include "ui/uicomponent.hpp"

namespace quarn::app::ui::settings {

using quarn::ui::Rect;
using widgets::SelectDropdown;
using widgets::ThemeColors;

// The terminal colour themes, in option order.
inline constexpr std::array<std::string_view, 10> kTerminalThemes = {
    "Default", "Inkpaint", "Frost", "Amber", "Nebula", "Anime", "Cosmos", "Cyber", "Midnight", "Classic"};
// The window theme options' names and the stored value each stands for.
inline constexpr std::array<std::string_view, 8> kWindowThemeNames = {
    "Default", "Inkpaint", "Frost", "Amber", "Nebula", "Anime", "Cosmos", "Cyber"};
inline constexpr std::array<WindowThemeConfig, 8> kWindowThemeValues = {
    WindowThemeConfig::Amber,  WindowThemeConfig::Inkpaint, WindowThemeConfig::Frost,
    WindowThemeConfig::Aurora, WindowThemeConfig::Nebula,   WindowThemeConfig::Anime,
    WindowThemeConfig::Cosmos, WindowThemeConfig::Cyber};

// The translated label of a theme name.
std::string_view theme_label(std::string_view name);
std::vector<std::string> theme_display_options();
std::vector<std::string> window_theme_display_options();

// The size slider of the terminal and editor pages: 10 to 24 points.
class FontSizeGroup : public quarn::ui::UIComponent {
public:
    explicit FontSizeGroup() {}
    void set_value(std::uint16_t value);
    std::uint16_t value() const { return value_; }
    bool dragging() const { return dragging_; }
    std::optional<std::uint16_t> take_pending_change() {
        return std::exchange(pending_change_, std::nullopt);
    }
    std::uint16_t value_from_x(std::int32_t x) const;
    std::int32_t thumb_x() const;
    Rect track_frame() const;

    // The end of a drag (the group holds the pointer while dragging).
    std::function<void()> on_release;

    quarn::ui::Size measure(const quarn::ui::Constraints& c) override { return c.clamp(c.max_w, 48); }
    void arrange(const Rect& rect) override { set_frame(rect); }
    void paint(quarn::ui::DrawContext& ctx) override;
    quarn::ui::EventResult on_mouse_down(const quarn::ui::MouseEvent& e) override;
    quarn::ui::EventResult on_mouse_move(const quarn::ui::MouseEvent& e) override;
    quarn::ui::EventResult on_mouse_up(const quarn::ui::MouseEvent& e) override;

private:
    void drag_to(std::int32_t x);

    std::uint16_t value_ = 14;
    bool dragging_ = false;
    std::optional<std::uint16_t> pending_change_;
};

class ThemeButton : public quarn::ui::UIComponent {
public:
    ThemeButton(std::string label_key, std::string_view icon)
        : label_key_(std::move(label_key)), icon_(icon) {}
    void set_active(bool active);
    bool active() const { return active_; }

    quarn::ui::Size measure(const quarn::ui::Constraints& c) override { return c.clamp(c.max_w, 56); }
    void arrange(const Rect& rect) override { set_frame(rect); }
    void paint(quarn::ui::DrawContext& ctx) override;
    void on_mouse_enter() override { set_hovered(true); }
    void on_mouse_leave() override { set_hovered(false); }
    quarn::ui::EventResult on_mouse_down(const quarn::ui::MouseEvent&) override {
        return quarn::ui::EventResult::Consume;
    }

private:
    std::string label_key_;
    std::string_view icon_;
    bool active_ = false;
};

// Light, Dark and System.
class ThemeSelector : public quarn::ui::UIComponent {
public:
    explicit ThemeSelector();
    void set_active(ThemeModeConfig mode);
    ThemeModeConfig active() const { return active_; }
    std::optional<ThemeModeConfig> take_pending_choice() {
        return std::exchange(pending_choice_, std::nullopt);
    }
    ThemeButton& button(ThemeModeConfig mode);

    void register_children() override;
    quarn::ui::Size measure(const quarn::ui::Constraints& c) override { return c.clamp(c.max_w, 80); }
    void arrange(const Rect& rect) override;
    void paint(quarn::ui::DrawContext& ctx) override;
    quarn::ui::EventResult on_mouse_up(const quarn::ui::MouseEvent& e) override;

private:
    ThemeModeConfig active_ = ThemeModeConfig::System;
    std::optional<ThemeModeConfig> pending_choice_;
    ThemeButton light_;
    ThemeButton dark_;
    ThemeButton system_;
};

// A page: up to three controls stacked at y 0, 66 and 130 (the theme selector at 132).
class SettingsPage : public quarn::ui::UIComponent {
public:
    quarn::ui::Size measure(const quarn::ui::Constraints& c) override { return c.clamp(390, 304); }
    void arrange(const Rect& rect) override;
    void paint(quarn::ui::DrawContext& ctx) override;

protected:
    struct Slot {
        quarn::ui::UIComponent* control;
        std::int32_t y;
        std::int32_t h;
    };
    std::vector<Slot> slots_;
};

class GeneralSettings : public SettingsPage {
public:
    explicit GeneralSettings();
    void register_children() override;
    SelectDropdown language;
};

class AppearanceSettings : public SettingsPage {
public:
    explicit AppearanceSettings();
    void register_children() override;
    // The position of a stored window theme among the options, 0 when absent.
    static std::size_t window_theme_index(WindowThemeConfig theme);
    void close_popup();
    SelectDropdown window_theme;
    SelectDropdown ui_font;
    ThemeSelector theme;
};

class TerminalSettings : public SettingsPage {
public:
    explicit TerminalSettings();
    void register_children() override;
    // The monospaced system fonts, empty while the font list is not ready.
    static std::vector<std::string> system_terminal_fonts();
    // The first "Cascadia Mono" (ASCII case ignored), else 0.
    static std::size_t default_font_index(const std::vector<std::string>& fonts);
    void fire_terminal_theme_change(std::string_view theme);
    void close_popup();
    SelectDropdown font;
    FontSizeGroup size;
    SelectDropdown color_theme;
    std::function<void(std::string)> on_terminal_theme;
};

class EditorSettings : public SettingsPage {
public:
    explicit EditorSettings();
    void register_children() override;
    // The chosen tab width; an option that does not parse is ignored.
    std::optional<std::uint16_t> take_pending_editor_tab_width();
    void fire_editor_tab_width_change(std::uint16_t width);
    void close_popup();
    SelectDropdown font;
    FontSizeGroup size;
    SelectDropdown tab_width;
    std::function<void(std::uint16_t)> on_tab_width;
};

// The values the dialog opens with.
struct SettingsValues {
    i18n::Locale locale = i18n::Locale::En;
    ThemeModeConfig theme_mode = ThemeModeConfig::System;
    WindowThemeConfig window_theme = WindowThemeConfig::Amber;
    std::string ui_font;
    std::string terminal_font;
    std::uint16_t terminal_font_size = 14;
    std::string terminal_theme;
    std::string editor_font;
    std::uint16_t editor_font_size = 12;
    std::uint16_t editor_tab_width = 4;
};

class SettingsDialog : public quarn::ui::UIComponent {
public:
    static constexpr std::int32_t kWidth = 580;
    static constexpr std::int32_t kHeight = 380;
    static constexpr std::int32_t kHeaderHeight = 44;

    // The drop-downs, each chosen through its pop-up list.
    enum class Control { Language, WindowTheme, UiFont, TerminalFont, ColorTheme, EditorFont, TabWidth };

    explicit SettingsDialog();
    ~SettingsDialog() override;

    // Fills the controls: font lists keeping (or adding) the configured fonts, the theme selector, the
    // window theme, sizes, terminal theme (matched ignoring case), language and tab width.
    void fill(const SettingsValues& values, std::vector<std::string> monospaced_fonts,
              std::vector<std::string> all_fonts);
    void set_open(bool open);
    bool is_open() const { return open_; }
    // Fills, then opens the dialog over the owner window (its rectangle in screen points).
    void show(quarn::ui::WindowId owner, std::int32_t owner_x, std::int32_t owner_y, std::int32_t owner_w,
              std::int32_t owner_h);
    void hide();
    void update_labels();
    void setup_popup_callbacks();
    // Applies option `index` of a drop-down as its pop-up list's choice does.
    void choose(Control control, std::size_t index);
    SelectDropdown& dropdown(Control control);
    std::uint8_t active_page() const { return active_page_; }
    void set_active_page(std::uint8_t page);
    std::uint8_t hovered_nav() const { return hovered_nav_; }
    widgets::Dialog& dialog() { return dialog_; }
    widgets::CloseButton& close_button() { return close_button_; }
    GeneralSettings& general() { return general_; }
    AppearanceSettings& appearance() { return appearance_; }
    TerminalSettings& terminal() { return terminal_; }
    EditorSettings& editor() { return editor_; }

    std::function<void(i18n::Locale)> on_language;
    std::function<void(WindowThemeConfig)> on_window_theme;
    std::function<void(ThemeModeConfig)> on_theme_mode;
    std::function<void(std::string)> on_ui_font;
    std::function<void(std::string)> on_terminal_font;
    std::function<void(std::uint16_t)> on_terminal_font_size;
    std::function<void(std::string)> on_terminal_theme;
    std::function<void(std::string)> on_editor_font;
    std::function<void(std::uint16_t)> on_editor_font_size;
    std::function<void(std::uint16_t)> on_editor_tab_width;

    void register_children() override;
    bool hit_test(std::int32_t x, std::int32_t y) const override;
    quarn::ui::Size measure(const quarn::ui::Constraints& c) override { return c.clamp(kWidth, kHeight); }
    void arrange(const Rect& rect) override;
    void paint(quarn::ui::DrawContext& ctx) override;
    void request_redraw() override { dialog_.request_repaint(); }
    quarn::ui::EventResult on_key_down(const quarn::ui::KeyEvent& e) override;
    quarn::ui::EventResult on_mouse_up(const quarn::ui::MouseEvent& e) override;
    quarn::ui::EventResult on_mouse_move(const quarn::ui::MouseEvent& e) override;
    void on_mouse_leave() override;

private:
    void close_all_popups();
    // The theme choice, font sizes and tab width waiting after a release, each to its callback.
    void take_pending_changes();
    void popup_changed(Control control, bool open);
    std::array<SettingsPage*, 4> pages();

    widgets::Dialog dialog_;
    widgets::CloseButton close_button_;
    GeneralSettings general_;
    AppearanceSettings appearance_;
    TerminalSettings terminal_;
    EditorSettings editor_;
    bool open_ = false;
    bool children_registered_ = false;
    std::uint8_t active_page_ = 0;
    std::uint8_t hovered_nav_ = 4;
};

// Wires every setting to the model: each change posts its request (the model applies it and writes
// client.json on its next turn).
void post_settings_to_model(SettingsDialog& dialog, quarn::ui::Sender<app_state::AppMessage> sender);

}  // namespace quarn::app::ui::settings
