#include "app/ui/settings/settings_dialog.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>

#include "app/platform/desktop.hpp"
#include "app/widgets/dialogs/dialog_dropdown.hpp"
#include "app/widgets/paint_util.hpp"
#include "ui/draw_context.hpp"

namespace quarn::app::ui::settings {

namespace {

using quarn::ui::EventResult;
using quarn::ui::MouseEvent;

constexpr std::string_view kSunIcon =
    R"(<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 24 24" fill="none" stroke="currentColor" )"
    R"(stroke-width="1.6" stroke-linecap="round"><circle cx="12" cy="12" r="4"/><path d="M12 2v2M12 20v2M2 )"
    R"(12h2M20 12h2M4.9 4.9l1.4 1.4M17.7 17.7l1.4 1.4M4.9 19.1l1.4-1.4M17.7 6.3l1.4-1.4"/></svg>)";
constexpr std::string_view kMoonIcon =
    R"(<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 24 24" fill="none" stroke="currentColor" )"
    R"(stroke-width="1.6" stroke-linejoin="round"><path d="M20 14.5A8 8 0 1 1 9.5 4a6.5 6.5 0 0 0 10.5 )"
    R"(10.5z"/></svg>)";
constexpr std::string_view kMonitorIcon =
    R"(<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 24 24" fill="none" stroke="currentColor" )"
    R"(stroke-width="1.6" stroke-linecap="round"><rect x="3" y="4" width="18" height="12" rx="2"/><path )"
    R"(d="M8 20h8M12 16v4"/></svg>)";
// Navigation: general, appearance, terminal, editor.
constexpr std::array<std::string_view, 4> kNavIcons = {
    R"(<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 16 16" fill="none" stroke="currentColor" )"
    R"(stroke-width="1.3"><circle cx="8" cy="8" r="2.2"/><path d="M8 1.5v2M8 12.5v2M1.5 8h2M12.5 8h2"/></svg>)",
    R"(<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 16 16" fill="none" stroke="currentColor" )"
    R"(stroke-width="1.3"><circle cx="8" cy="8" r="6"/><path d="M8 2a6 6 0 0 0 0 12z" fill="currentColor"/></svg>)",
    R"(<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 16 16" fill="none" stroke="currentColor" )"
    R"(stroke-width="1.3" stroke-linecap="round"><rect x="1.5" y="2.5" width="13" height="11" rx="1.5"/>)"
    R"(<path d="M4.5 6l2 2-2 2M8 10h3.5"/></svg>)",
    R"(<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 16 16" fill="none" stroke="currentColor" )"
    R"(stroke-width="1.3" stroke-linecap="round"><path d="M10.5 2.5l3 3L6 13H3v-3z"/></svg>)"};
constexpr std::array<std::string_view, 4> kNavKeys = {"settings.nav.general", "settings.nav.appearance",
                                                      "settings.nav.terminal", "settings.nav.editor"};

std::string lower_trimmed(std::string_view s) {
    while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front())))
        s.remove_prefix(1);
    while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back())))
        s.remove_suffix(1);
    std::string out(s);
    for (char& c : out)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

std::vector<std::string> tab_width_options() {
    std::vector<std::string> out;
    for (int i = 1; i <= 8; ++i)
        out.push_back(std::to_string(i));
    return out;
}

std::vector<std::string> language_options() {
    return {i18n::kLocaleNames.begin(), i18n::kLocaleNames.end()};
}

std::string tr(std::string_view key) {
    return std::string(i18n::t(key));
}

}  // namespace

std::string_view theme_label(std::string_view name) {
    const std::string n = lower_trimmed(name);
    if (n == "amber" || n == "warm") return i18n::t("settings.theme.amber");
    for (std::string_view theme :
         {"inkpaint", "frost", "nebula", "anime", "cosmos", "cyber", "midnight", "classic"}) {
        if (n == theme) return i18n::t("settings.theme." + std::string(theme));
    }
    return i18n::t("settings.theme.default");
}

std::vector<std::string> theme_display_options() {
    std::vector<std::string> out;
    for (auto name : kTerminalThemes)
        out.emplace_back(theme_label(name));
    return out;
}

std::vector<std::string> window_theme_display_options() {
    std::vector<std::string> out;
    for (auto name : kWindowThemeNames)
        out.emplace_back(theme_label(name));
    return out;
}

// ---- FontSizeGroup -----------------------------------------------------------------------------------

void FontSizeGroup::set_value(std::uint16_t value) {
    value_ = std::clamp<std::uint16_t>(value, 10, 24);
    invalidate();
}

Rect FontSizeGroup::track_frame() const {
    const Rect f = frame();
    return Rect{f.x, f.y + 36, std::max(f.w - 48, 0), 4};
}

std::int32_t FontSizeGroup::thumb_x() const {
    const Rect f = frame();
    return f.x + static_cast<std::int32_t>(std::lround((value_ - 10) / 14.0 * (f.w - 48)));
}

std::uint16_t FontSizeGroup::value_from_x(std::int32_t x) const {
    const Rect f = frame();
    const double ratio = f.w > 48 ? std::clamp(static_cast<double>(x - f.x) / (f.w - 48), 0.0, 1.0) : 0.0;
    return static_cast<std::uint16_t>(std::lround(ratio * 14 + 10));
}

void FontSizeGroup::paint(quarn::ui::DrawContext& ctx) {
    const Rect f = frame();
    if (f.is_empty()) return widgets::finish_paint(*this);
    const Rect track = track_frame();
    const std::int32_t tx = thumb_x();
    ctx.fill_rect(track, widgets::colors().active);
    ctx.fill_rect(Rect{track.x, track.y, tx - track.x, track.h}, widgets::colors().accent);
    ctx.fill_circle(tx, f.y + 38, 8, widgets::colors().accent);
    ctx.fill_circle(tx, f.y + 38, 5, widgets::colors().bg_elevated);
    ctx.set_font(std::nullopt, widgets::metrics().font_size, false);
    ctx.set_text_color(widgets::colors().text_secondary);
    ctx.draw_text_ex(i18n::t("settings.font_size"), Rect{f.x, f.y, f.w, 16}, 0);
    const std::string value = std::to_string(value_) + "px";
    const std::int32_t w = widgets::text_width(ctx, value, widgets::metrics().font_size);
    ctx.set_text_color(widgets::colors().text);
    ctx.draw_text_ex(value, Rect{f.x + f.w - w, f.y + 30, w, 16}, 0);
    widgets::finish_paint(*this);
}

void FontSizeGroup::drag_to(std::int32_t x) {
    const std::uint16_t v = value_from_x(x);
    if (v == value_) return;
    value_ = v;
    pending_change_ = v;
    invalidate();
}

EventResult FontSizeGroup::on_mouse_down(const MouseEvent& e) {
    const Rect f = frame();
    const bool on_thumb = std::abs(e.x - thumb_x()) <= 16 && std::abs(e.y - (f.y + 38)) <= 16;
    const bool on_track = e.x >= f.x - 8 && e.x < f.x + f.w - 40 && e.y >= f.y + 28 && e.y < f.y + 48;
    if (!on_thumb && !on_track) return EventResult::Bubble;
    dragging_ = true;
    set_dragged(true);
    drag_to(e.x);
    return EventResult::Consume;
}

EventResult FontSizeGroup::on_mouse_move(const MouseEvent& e) {
    if (!dragging_) return EventResult::Bubble;
    drag_to(e.x);
    return EventResult::Consume;
}

EventResult FontSizeGroup::on_mouse_up(const MouseEvent&) {
    if (!dragging_) return EventResult::Bubble;
    dragging_ = false;
    set_dragged(false);
    // While it held the pointer the release came here alone: the dialog takes the change now.
    if (on_release) on_release();
    return EventResult::Consume;
}

// ---- ThemeButton, ThemeSelector ----------------------------------------------------------------------

void ThemeButton::set_active(bool active) {
    if (active_ == active) return;
    active_ = active;
    invalidate();
}

void ThemeButton::paint(quarn::ui::DrawContext& ctx) {
    const Rect f = frame();
    if (f.is_empty()) return widgets::finish_paint(*this);
    ctx.fill_rounded_rect(f, widgets::metrics().radius,
                          active_     ? widgets::colors().accent_subtle
                          : hovered() ? widgets::colors().hover
                                      : widgets::colors().bg_elevated);
    ctx.stroke_rounded_rect(f, widgets::metrics().radius,
                            active_ ? widgets::colors().accent : widgets::colors().border);
    const auto fg = active_ ? widgets::colors().accent_strong : widgets::colors().text;
    ctx.draw_svg_tint(icon_, Rect{f.x + (f.w - 24) / 2, f.y + 8, 24, 24}, fg);
    ctx.set_font(std::nullopt, widgets::metrics().font_size, false);
    ctx.set_text_color(fg);
    const std::string_view label = i18n::t(label_key_);
    const std::int32_t w = widgets::text_width(ctx, label, widgets::metrics().font_size);
    ctx.draw_text_centered(label, Rect{f.x + (f.w - w) / 2, f.y + 36, w, 12});
    widgets::finish_paint(*this);
}

ThemeSelector::ThemeSelector()
    : light_("settings.theme.light", kSunIcon),
      dark_("settings.theme.dark", kMoonIcon),
      system_("settings.theme.system", kMonitorIcon) {
    set_active(ThemeModeConfig::System);
}

void ThemeSelector::register_children() {
    register_child(&light_);
    register_child(&dark_);
    register_child(&system_);
}

ThemeButton& ThemeSelector::button(ThemeModeConfig mode) {
    return mode == ThemeModeConfig::Light ? light_ : mode == ThemeModeConfig::Dark ? dark_ : system_;
}

void ThemeSelector::set_active(ThemeModeConfig mode) {
    active_ = mode;
    light_.set_active(mode == ThemeModeConfig::Light);
    dark_.set_active(mode == ThemeModeConfig::Dark);
    system_.set_active(mode == ThemeModeConfig::System);
    invalidate();
}

void ThemeSelector::arrange(const Rect& rect) {
    set_frame(rect);
    const std::int32_t bw = (rect.w - 16) / 3;
    light_.arrange(rect.is_empty() ? Rect{} : Rect{rect.x, rect.y + 24, bw, 56});
    dark_.arrange(rect.is_empty() ? Rect{} : Rect{rect.x + bw + 8, rect.y + 24, bw, 56});
    system_.arrange(rect.is_empty() ? Rect{} : Rect{rect.x + 2 * (bw + 8), rect.y + 24, bw, 56});
}

void ThemeSelector::paint(quarn::ui::DrawContext& ctx) {
    const Rect f = frame();
    if (f.is_empty()) return widgets::finish_paint(*this);
    ctx.set_font(std::nullopt, widgets::metrics().font_size, false);
    ctx.set_text_color(widgets::colors().text_secondary);
    ctx.draw_text_ex(i18n::t("settings.theme"), Rect{f.x, f.y, f.w, 16}, 0);
    light_.paint(ctx);
    dark_.paint(ctx);
    system_.paint(ctx);
    widgets::finish_paint(*this);
}

EventResult ThemeSelector::on_mouse_up(const MouseEvent& e) {
    for (ThemeModeConfig mode : {ThemeModeConfig::Light, ThemeModeConfig::Dark, ThemeModeConfig::System}) {
        ThemeButton& b = button(mode);
        if (b.frame().contains(e.x, e.y) && mode != active_) {
            pending_choice_ = mode;
            break;
        }
    }
    return EventResult::Bubble;
}

// ---- Pages -------------------------------------------------------------------------------------------

void SettingsPage::arrange(const Rect& rect) {
    set_frame(rect);
    for (const Slot& s : slots_)
        s.control->arrange(rect.is_empty() ? Rect{} : Rect{rect.x, rect.y + s.y, rect.w, s.h});
}

void SettingsPage::paint(quarn::ui::DrawContext& ctx) {
    if (!frame().is_empty()) {
        for (const Slot& s : slots_)
            s.control->paint(ctx);
    }
    widgets::finish_paint(*this);
}

GeneralSettings::GeneralSettings() : language(tr("settings.language"), language_options(), 0) {
    slots_ = {{&language, 0, 50}};
}

void GeneralSettings::register_children() {
    register_child(&language);
    language.register_children();
}

AppearanceSettings::AppearanceSettings()
    : window_theme(tr("settings.window_theme"), window_theme_display_options(), 0),
      ui_font(tr("settings.ui_font"), {}, 0),
      theme() {
    slots_ = {{&window_theme, 0, 50}, {&ui_font, 66, 50}, {&theme, 132, 82}};
}

void AppearanceSettings::register_children() {
    for (quarn::ui::UIComponent* c :
         std::initializer_list<quarn::ui::UIComponent*>{&window_theme, &ui_font, &theme}) {
        register_child(c);
        c->register_children();
    }
}

std::size_t AppearanceSettings::window_theme_index(WindowThemeConfig theme) {
    const auto it = std::find(kWindowThemeValues.begin(), kWindowThemeValues.end(), theme);
    return it == kWindowThemeValues.end() ? 0 : static_cast<std::size_t>(it - kWindowThemeValues.begin());
}

void AppearanceSettings::close_popup() {
    window_theme.close_popup();
    ui_font.close_popup();
}

TerminalSettings::TerminalSettings()
    : font(tr("settings.font"), {}, 0),
      size(),
      color_theme(tr("settings.color_theme"), theme_display_options(), 0) {
    slots_ = {{&font, 0, 50}, {&size, 66, 48}, {&color_theme, 130, 50}};
}

void TerminalSettings::register_children() {
    for (quarn::ui::UIComponent* c :
         std::initializer_list<quarn::ui::UIComponent*>{&font, &size, &color_theme}) {
        register_child(c);
        c->register_children();
    }
}

std::vector<std::string> TerminalSettings::system_terminal_fonts() {
    return utils::system_terminal_fonts();
}

std::size_t TerminalSettings::default_font_index(const std::vector<std::string>& fonts) {
    for (std::size_t i = 0; i < fonts.size(); ++i) {
        const std::string_view name = fonts[i];
        constexpr std::string_view wanted = "cascadia mono";
        if (name.size() == wanted.size() &&
            std::equal(name.begin(), name.end(), wanted.begin(),
                       [](char a, char b) { return std::tolower(static_cast<unsigned char>(a)) == b; }))
            return i;
    }
    return 0;
}

void TerminalSettings::fire_terminal_theme_change(std::string_view theme) {
    if (on_terminal_theme) on_terminal_theme(std::string(theme));
}

void TerminalSettings::close_popup() {
    font.close_popup();
    color_theme.close_popup();
}

EditorSettings::EditorSettings()
    : font(tr("settings.editor_font"), {}, 0),
      size(),
      tab_width(tr("settings.editor_tab_width"), tab_width_options(), 3) {
    slots_ = {{&font, 0, 50}, {&size, 66, 48}, {&tab_width, 130, 50}};
}

void EditorSettings::register_children() {
    for (quarn::ui::UIComponent* c :
         std::initializer_list<quarn::ui::UIComponent*>{&font, &size, &tab_width}) {
        register_child(c);
        c->register_children();
    }
}

std::optional<std::uint16_t> EditorSettings::take_pending_editor_tab_width() {
    const auto index = tab_width.take_pending_change();
    if (!index) return std::nullopt;
    const auto text = tab_width.option_text(*index);
    std::uint16_t width = 0;
    if (!text || std::from_chars(text->data(), text->data() + text->size(), width).ec != std::errc{})
        return std::nullopt;
    return width;
}

void EditorSettings::fire_editor_tab_width_change(std::uint16_t width) {
    if (on_tab_width) on_tab_width(width);
}

void EditorSettings::close_popup() {
    font.close_popup();
    tab_width.close_popup();
}

// ---- SettingsDialog ----------------------------------------------------------------------------------

SettingsDialog::SettingsDialog() : general_(), terminal_() {
    terminal_.on_terminal_theme = [this](std::string theme) {
        if (on_terminal_theme) on_terminal_theme(std::move(theme));
    };
    editor_.on_tab_width = [this](std::uint16_t width) {
        if (on_editor_tab_width) on_editor_tab_width(width);
    };
    setup_popup_callbacks();
    terminal_.size.on_release = [this] { take_pending_changes(); };
    editor_.size.on_release = [this] { take_pending_changes(); };
    set_frame(Rect{0, 0, kWidth, kHeight});
    arrange(Rect{0, 0, kWidth, kHeight});
}

SettingsDialog::~SettingsDialog() {
    dialog_.root().state().remove_child_ptr(this);
}

std::array<SettingsPage*, 4> SettingsDialog::pages() {
    return {&general_, &appearance_, &terminal_, &editor_};
}

void SettingsDialog::register_children() {
    if (children_registered_) return;
    children_registered_ = true;
    register_child(&close_button_);
    for (SettingsPage* p : pages()) {
        register_child(p);
        p->register_children();
    }
}

SelectDropdown& SettingsDialog::dropdown(Control control) {
    switch (control) {
        case Control::Language:
            return general_.language;
        case Control::WindowTheme:
            return appearance_.window_theme;
        case Control::UiFont:
            return appearance_.ui_font;
        case Control::TerminalFont:
            return terminal_.font;
        case Control::ColorTheme:
            return terminal_.color_theme;
        case Control::EditorFont:
            return editor_.font;
        case Control::TabWidth:
            return editor_.tab_width;
    }
    return general_.language;
}

void SettingsDialog::fill(const SettingsValues& v, std::vector<std::string> monospaced_fonts,
                          std::vector<std::string> all_fonts) {
    terminal_.font.set_options_preserving_selection(monospaced_fonts, v.terminal_font);
    editor_.font.set_options_preserving_selection(all_fonts, v.editor_font);
    appearance_.ui_font.set_options_preserving_selection(std::move(all_fonts), v.ui_font);
    appearance_.theme.set_active(v.theme_mode);
    appearance_.window_theme.set_selected_index(AppearanceSettings::window_theme_index(v.window_theme));
    terminal_.size.set_value(v.terminal_font_size);
    editor_.size.set_value(v.editor_font_size);
    for (SelectDropdown* d : {&terminal_.font, &editor_.font, &appearance_.ui_font}) {
        const std::string& configured = d == &terminal_.font ? v.terminal_font
                                        : d == &editor_.font ? v.editor_font
                                                             : v.ui_font;
        if (!configured.empty()) d->ensure_option(configured);
    }
    // The theme the terminal is painted in: "warm" is Amber, a name no theme has is drawn as Default.
    std::string wanted = lower_trimmed(v.terminal_theme);
    if (wanted == "warm") wanted = "amber";
    std::size_t theme = 0;
    for (std::size_t i = 0; i < kTerminalThemes.size(); ++i) {
        if (lower_trimmed(kTerminalThemes[i]) == wanted) theme = i;
    }
    terminal_.color_theme.set_selected_index(theme);
    general_.language.set_selected_index(static_cast<std::size_t>(v.locale));
    editor_.tab_width.set_selected_index(
        v.editor_tab_width == 0 ? 0 : std::min<std::size_t>(v.editor_tab_width, 8) - 1);
    update_labels();
}

void SettingsDialog::update_labels() {
    general_.language.set_label(tr("settings.language"));
    appearance_.window_theme.set_label(tr("settings.window_theme"));
    appearance_.ui_font.set_label(tr("settings.ui_font"));
    terminal_.font.set_label(tr("settings.font"));
    terminal_.color_theme.set_label(tr("settings.color_theme"));
    editor_.font.set_label(tr("settings.editor_font"));
    editor_.tab_width.set_label(tr("settings.editor_tab_width"));
    appearance_.window_theme.set_option_texts(window_theme_display_options());
    terminal_.color_theme.set_option_texts(theme_display_options());
    invalidate();
}

void SettingsDialog::setup_popup_callbacks() {
    for (Control c : {Control::Language, Control::WindowTheme, Control::UiFont, Control::TerminalFont,
                      Control::ColorTheme, Control::EditorFont, Control::TabWidth})
        dropdown(c).set_on_popup_change([this, c](bool open) { popup_changed(c, open); });
}

void SettingsDialog::popup_changed(Control control, bool open) {
    widgets::lend_modality(dialog_, open);
    if (open) return;
    if (control == Control::TabWidth) {
        if (const auto width = editor_.take_pending_editor_tab_width())
            editor_.fire_editor_tab_width_change(*width);
        return;
    }
    if (const auto index = dropdown(control).take_pending_change()) choose(control, *index);
}

void SettingsDialog::choose(Control control, std::size_t index) {
    SelectDropdown& d = dropdown(control);
    d.set_selected_index(index);
    const auto text = d.option_text(index);
    if (!text) return;
    switch (control) {
        case Control::TerminalFont:
            if (on_terminal_font) on_terminal_font(*text);
            break;
        case Control::EditorFont:
            if (on_editor_font) on_editor_font(*text);
            break;
        case Control::UiFont:
            if (on_ui_font) on_ui_font(*text);
            break;
        case Control::ColorTheme:
            if (index < kTerminalThemes.size()) terminal_.fire_terminal_theme_change(kTerminalThemes[index]);
            break;
        case Control::TabWidth: {
            std::uint16_t width = 0;
            if (std::from_chars(text->data(), text->data() + text->size(), width).ec == std::errc{})
                editor_.fire_editor_tab_width_change(width);
            break;
        }
        case Control::Language: {
            const i18n::Locale locale = i18n::locale_from_name(*text);
            i18n::set_current_locale(locale);
            update_labels();
            if (on_language) on_language(locale);
            break;
        }
        case Control::WindowTheme: {
            if (index >= kWindowThemeValues.size()) break;
            const WindowThemeConfig theme = kWindowThemeValues[index];
            // The terminal's colour theme follows the window theme's name.
            const std::size_t terminal_index = AppearanceSettings::window_theme_index(theme);
            terminal_.color_theme.set_selected_index(terminal_index);
            terminal_.fire_terminal_theme_change(kTerminalThemes[terminal_index]);
            if (on_window_theme) on_window_theme(theme);
            break;
        }
    }
    invalidate();
}

void SettingsDialog::close_all_popups() {
    general_.language.close_popup();
    appearance_.close_popup();
    terminal_.close_popup();
    editor_.close_popup();
}

void SettingsDialog::set_open(bool open) {
    open_ = open;
    if (!open) close_all_popups();
    arrange(Rect{0, 0, kWidth, kHeight});
    state().damage = frame();
    state().dirty = true;
    invalidate();
}

void SettingsDialog::show(quarn::ui::WindowId owner, std::int32_t owner_x, std::int32_t owner_y,
                          std::int32_t owner_w, std::int32_t owner_h) {
    dialog_.show_body(
        *this, {kWidth, kHeight, kHeaderHeight, Rect{544, 8, 28, 28}}, &ThemeColors::bg_elevated,
        [this] {
            update_labels();
            set_open(true);
        },
        [this] {
            if (open_) set_open(false);
        },
        owner, owner_x, owner_y, owner_w, owner_h);
}

void SettingsDialog::hide() {
    set_open(false);
    dialog_.hide();
}

bool SettingsDialog::hit_test(std::int32_t x, std::int32_t y) const {
    return open_ && x >= 0 && x < kWidth && y >= 0 && y < kHeight;
}

void SettingsDialog::set_active_page(std::uint8_t page) {
    active_page_ = page;
    arrange(Rect{0, 0, kWidth, kHeight});
    invalidate();
}

void SettingsDialog::arrange(const Rect& rect) {
    set_frame(Rect{rect.x, rect.y, kWidth, kHeight});
    close_button_.arrange(Rect{544, 8, 28, 28});
    const std::uint8_t shown = active_page_ > 3 ? 0 : active_page_;
    auto all = pages();
    for (std::size_t i = 0; i < all.size(); ++i)
        all[i]->arrange(i == shown && open_ ? Rect{170, 60, 390, 304} : Rect{});
}

void SettingsDialog::paint(quarn::ui::DrawContext& ctx) {
    if (!open_) return widgets::finish_paint(*this);
    ctx.push_clip(Rect{-1, -1, kWidth + 2, kHeight + 2});
    ctx.fill_rounded_rect(Rect{-1, -1, kWidth + 2, kHeight + 2}, widgets::metrics().panel_radius + 1,
                          widgets::colors().border);
    ctx.fill_rounded_rect(Rect{0, 0, kWidth, kHeight}, widgets::metrics().panel_radius,
                          widgets::colors().bg_elevated);
    ctx.fill_rounded_rect(Rect{0, 0, kWidth, 56}, widgets::metrics().panel_radius,
                          widgets::colors().bg_elevated);
    ctx.fill_rect(Rect{0, 32, kWidth, 12}, widgets::colors().bg_elevated);
    const std::string_view title = i18n::t("settings.title");
    ctx.set_font(std::nullopt, widgets::metrics().title_font_size, true);
    ctx.set_text_color(widgets::colors().text);
    const std::int32_t w = widgets::text_width(ctx, title, widgets::metrics().title_font_size, true);
    ctx.draw_text_centered(title, Rect{(kWidth - w) / 2, 0, w, 44});
    ctx.draw_line(0, 44, kWidth, 44, widgets::colors().border_subtle);
    ctx.draw_line(150, 44, 150, kHeight, widgets::colors().border_subtle);
    close_button_.paint(ctx);
    const std::uint8_t active = active_page_ > 3 ? 0 : active_page_;
    for (std::uint8_t i = 0; i < 4; ++i) {
        const Rect row{8, 56 + 30 * i, 134, 28};
        auto fg = widgets::colors().text_secondary;
        if (i == active) {
            ctx.fill_rounded_rect(row, widgets::metrics().radius, widgets::colors().accent_subtle);
            fg = widgets::colors().accent_strong;
        } else if (i == hovered_nav_) {
            ctx.fill_rounded_rect(row, widgets::metrics().radius, widgets::colors().hover);
            fg = widgets::colors().text;
        }
        ctx.draw_svg_tint(kNavIcons[i], Rect{16, 62 + 30 * i, 16, 16}, fg);
        ctx.set_font(std::nullopt, widgets::metrics().font_size, false);
        ctx.set_text_color(fg);
        ctx.draw_text_ex(i18n::t(kNavKeys[i]), Rect{40, 56 + 30 * i, 102, 28}, 0);
    }
    pages()[active]->paint(ctx);
    ctx.pop_clip();
    widgets::finish_paint(*this);
}

EventResult SettingsDialog::on_key_down(const quarn::ui::KeyEvent& e) {
    if (e.key == quarn::ui::KeyCode::of(quarn::ui::Key::Escape)) {
        for (SelectDropdown* d :
             {&terminal_.font, &terminal_.color_theme, &appearance_.window_theme, &appearance_.ui_font,
              &general_.language, &editor_.font, &editor_.tab_width}) {
            if (!d->is_popup_open()) continue;
            d->close_popup();
            if (auto window = dialog_.window()) {
                window->show();
                window->redraw();
            }
            break;
        }
    }
    for (quarn::ui::UIComponent* c : children()) {
        if (c->on_key_down(e) == EventResult::Consume) return EventResult::Consume;
    }
    return EventResult::Bubble;
}

EventResult SettingsDialog::on_mouse_up(const MouseEvent& e) {
    for (std::uint8_t i = 0; i < 4; ++i) {
        if (e.x >= 8 && e.x <= 141 && e.y >= 56 + 30 * i && e.y < 84 + 30 * i && i != active_page_) {
            close_all_popups();
            set_active_page(i);
            return EventResult::Consume;
        }
    }
    for (quarn::ui::UIComponent* c : children()) {
        if (c->hit_test(e.x, e.y) && c->enabled()) c->on_mouse_up(e);
    }
    if (close_button_.take_action()) {
        hide();
        return EventResult::Consume;
    }
    take_pending_changes();
    return EventResult::Consume;
}

void SettingsDialog::take_pending_changes() {
    if (const auto mode = appearance_.theme.take_pending_choice()) {
        appearance_.theme.set_active(*mode);
        if (on_theme_mode) on_theme_mode(*mode);
    }
    if (const auto size = terminal_.size.take_pending_change(); size && on_terminal_font_size)
        on_terminal_font_size(*size);
    if (const auto size = editor_.size.take_pending_change(); size && on_editor_font_size)
        on_editor_font_size(*size);
    if (const auto width = editor_.take_pending_editor_tab_width())
        editor_.fire_editor_tab_width_change(*width);
    invalidate();
}

EventResult SettingsDialog::on_mouse_move(const MouseEvent& e) {
    std::uint8_t hovered = 4;
    for (std::uint8_t i = 0; i < 4; ++i) {
        if (e.x >= 8 && e.x <= 141 && e.y >= 56 + 30 * i && e.y < 84 + 30 * i) hovered = i;
    }
    if (hovered != hovered_nav_) {
        hovered_nav_ = hovered;
        invalidate();
    }
    return dispatch_mouse_move(e);
}

void SettingsDialog::on_mouse_leave() {
    if (hovered_nav_ != 4) {
        hovered_nav_ = 4;
        invalidate();
    }
    quarn::ui::UIComponent::on_mouse_leave();
}

void post_settings_to_model(SettingsDialog& dialog, quarn::ui::Sender<app_state::AppMessage> sender) {
    namespace um = app_state::ui_message;
    auto post = [sender](auto message) {
        (void)sender.send(
            app_state::AppMessage{app_state::AppMessage::Ui{app_state::UiMessage{std::move(message)}}});
    };
    dialog.on_language = [post](i18n::Locale locale) { post(um::SetLanguage{locale}); };
    dialog.on_window_theme = [post](WindowThemeConfig theme) {
        post(um::SetWindowTheme{window_theme_from_config(theme)});
    };
    dialog.on_theme_mode = [post](ThemeModeConfig mode) { post(um::SetThemeMode{mode}); };
    dialog.on_ui_font = [post](std::string font) { post(um::SetFont{std::move(font)}); };
    dialog.on_terminal_font = [post](std::string font) { post(um::SetTerminalFont{std::move(font)}); };
    dialog.on_terminal_font_size = [post](std::uint16_t size) { post(um::SetTerminalFontSize{size}); };
    dialog.on_terminal_theme = [post](std::string theme) { post(um::SetTerminalTheme{std::move(theme)}); };
    dialog.on_editor_font = [post](std::string font) { post(um::SetEditorFont{std::move(font)}); };
    dialog.on_editor_font_size = [post](std::uint16_t size) { post(um::SetEditorFontSize{size}); };
    dialog.on_editor_tab_width = [post](std::uint16_t width) { post(um::SetEditorTabWidth{width}); };
}

}  // namespace quarn::app::ui::settings
