#pragma once
// Photographs of the displays for a region screenshot: the displays' bounds as the window layer
// reports them, and their pixels read from the X server's root window.

#include <string>
#include <vector>

#include "core/expected.hpp"
#include "ui/platform/screenshot.hpp"
#include "ui/types.hpp"

namespace quarn::app::ui::screenshot {

// The active displays' bounds in global points (UI thread).
std::vector<quarn::ui::Rect> display_bounds();

// One snapshot a display, RGBA with alpha 255; the first failure ends it. Runs on any thread: it
// opens its own connection to the X server named by DISPLAY.
expected<std::vector<quarn::ui::platform::DisplaySnapshot>, std::string> capture_displays(
    const std::vector<quarn::ui::Rect>& bounds);

}  // namespace quarn::app::ui::screenshot
