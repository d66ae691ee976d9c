#pragma once
// Input injection into the X server through XTest, on a connection of its own: pointer motion,
// buttons, wheel clicks (buttons 4 to 7), keys by their evdev keycode and text typed by keysym. A
// character the current layout lacks is typed through a spare keycode that is remapped to its keysym
// and set back once the typing has been idle for a moment.

#include <memory>
#include <string>

#include "core/expected.hpp"
#include "screen/server/input/injector.hpp"

namespace quarn::screen::server::platform {

// An error text when the display cannot be opened or has no XTEST extension.
quarn::expected<std::unique_ptr<input::Backend>, std::string> open_x11_input();
// The same on `display` (empty: DISPLAY).
quarn::expected<std::unique_ptr<input::Backend>, std::string> open_x11_input_on(const std::string& display);

// The keysym that types a Unicode character: its Latin-1 or legacy keysym when one exists, else
// the Unicode keysym.
std::uint32_t keysym_of(char32_t c);

}  // namespace quarn::screen::server::platform
