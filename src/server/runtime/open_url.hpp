#pragma once
// Opens an address with the desktop's URL opener (xdg-open) without waiting for it.

#include <string>

#include "core/expected.hpp"

namespace quarn::server::runtime {

// Starts "xdg-open {address}" (the address is one argument, no shell) and reaps it on a detached thread.
// An error when the opener cannot be started.
expected<void, std::string> open_url(const std::string& address);

// Opens an address that carries a sign-in ticket through a private forwarding page (0600, in the
// per-user runtime folder), so that the ticket never stands on a command line, where every user of the
// machine can read it. An error when the page cannot be written or the opener cannot be started.
expected<void, std::string> open_url_privately(const std::string& address);

// True when a graphical session is reachable (DISPLAY or WAYLAND_DISPLAY set).
bool display_available();

}  // namespace quarn::server::runtime
