#pragma once
// Decides on every pointer move in a main window or dialog which tooltip the window shows: the
// nearest component under the pointer (or above it) with a tooltip text, shown at once next to it.
// The framework's tooltip layer lays the text out, places and paints the window.

#include "ui/uicomponent.hpp"

namespace quarn::app::widgets {

// The tooltip is painted in the colours of the window's style.
void update_tooltip(ui::UIComponent& root, ui::WindowId window, std::int32_t x, std::int32_t y);

}  // namespace quarn::app::widgets
