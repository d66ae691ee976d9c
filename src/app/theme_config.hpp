#pragma once
// The two settings that choose the window's colours, shared by client.json and the widget kit.

#include <cstdint>

namespace quarn::app {

// client.json's "theme_mode"; "system" reads as light.
enum class ThemeModeConfig : std::uint8_t { System, Light, Dark };
// client.json's "window_theme", in the file's order.
enum class WindowThemeConfig : std::uint8_t { Amber, Frost, Aurora, Nebula, Anime, Cosmos, Cyber, Inkpaint };

}  // namespace quarn::app
