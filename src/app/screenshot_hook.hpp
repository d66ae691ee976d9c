#pragma once
// The screenshot hot key for start-up, kept apart from the screenshot headers (whose namespace
// quarn::app::ui would hide the UI framework's `ui::` from start-up's code).

#include <functional>
#include <memory>

#include "ui/app.hpp"

namespace quarn::app {

// Registers the hot key (a refusal is logged; the application runs on without it) and returns what
// the main loop runs on each turn to handle the screenshot messages.
std::function<void()> install_screenshot_actions(std::shared_ptr<const quarn::ui::WakeFunction> wake);

}  // namespace quarn::app
