#pragma once
// Decides on every pointer move in a main window or dialog which tooltip the window shows: the
// nearest component under the pointer (or above it) with a tooltip text, shown at once next to it.
// The framework's tooltip layer lays the text out, places and paints the window.

#include <functional>

#include "app/widgets/theme/theme.hpp"
#include "ui/uicomponent.hpp"

namespace quarn::app::widgets {

// The current window colours: the application installs its theme settings here; until then
// tooltips use the light Amber palette.
void set_tooltip_theme_source(std::function<ThemeColors()> source);

void update_tooltip(ui::UIComponent& root, ui::WindowId window, std::int32_t x, std::int32_t y);

}  // namespace quarn::app::widgets
