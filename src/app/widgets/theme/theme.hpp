#pragma once
// The colour record every widget paints from, the two settings that choose it, and the tab status
// the model shares with the tab strip.

#include <cstdint>
#include <optional>
#include <string_view>

#include "app/theme_config.hpp"
#include "ui/types.hpp"

namespace quarn::app::widgets {

using ui::Color;

using ::quarn::app::ThemeModeConfig;
using ::quarn::app::WindowThemeConfig;
inline constexpr std::size_t kWindowThemeCount = 8;

// "system", "light", "dark" and "Amber" ... "Inkpaint": the names client.json stores.
std::string_view theme_mode_name(ThemeModeConfig mode);
std::optional<ThemeModeConfig> theme_mode_from_name(std::string_view name);
std::string_view window_theme_name(WindowThemeConfig theme);
std::optional<WindowThemeConfig> window_theme_from_name(std::string_view name);

enum class TabStatus : std::uint8_t { Idle = 0, Done = 1, Busy = 2, Attention = 3 };

// "#rrggbb" (any number of leading '#') to an opaque colour; a pair that is not hexadecimal gives 0.
Color hex_to_color(std::string_view hex);

struct ThemeColors {
    bool is_dark = false;
    WindowThemeConfig theme = WindowThemeConfig::Amber;
    Color bg;
    Color bg_secondary;
    Color bg_elevated;
    Color bg_sunken;
    Color hover;
    Color active;
    Color border;
    Color border_subtle;
    Color border_strong;
    Color text;
    Color text_secondary;
    Color text_muted;
    Color text_on_accent;
    Color accent;
    Color accent_hover;
    Color accent_subtle;
    Color accent_strong;
    Color error;
    Color success;
    Color warning;
    Color info;

    // "dark" picks the dark table; "light" and "system" the light one.
    static ThemeColors for_mode(ThemeModeConfig mode, WindowThemeConfig theme);

    friend bool operator==(const ThemeColors&, const ThemeColors&) = default;
};

// A colour named by its role in the record (`&ThemeColors::bg_elevated`), resolved when painting.
using ColorRole = Color ThemeColors::*;

// A role of the record, or a fixed colour (white text on the accent).
class ThemeColor {
public:
    constexpr ThemeColor(ColorRole role) : role_(role) {}
    constexpr ThemeColor(Color fixed) : fixed_(fixed) {}
    Color of(const ThemeColors& colors) const { return role_ != nullptr ? colors.*role_ : fixed_; }

private:
    ColorRole role_ = nullptr;
    Color fixed_{};
};

}  // namespace quarn::app::widgets
