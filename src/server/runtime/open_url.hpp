#pragma once
// Opens an address with the desktop's URL opener (xdg-open) without waiting for it.

#include <string>

#include "core/expected.hpp"

namespace quarn::server::runtime {

// Starts "xdg-open {address}" (the address is one argument, no shell) and reaps it on a detached thread.
// An error when the opener cannot be started.
expected<void, std::string> open_url(const std::string& address);

// True when a graphical session is reachable (DISPLAY or WAYLAND_DISPLAY set).
bool display_available();

}  // namespace quarn::server::runtime
