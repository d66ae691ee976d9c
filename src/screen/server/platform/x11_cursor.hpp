#pragma once
// The cursor of the X display through XFixes, on a connection of its own: the pointer position, and
// the cursor image (premultiplied ARGB) read again only after a cursor-notify event.

#include <memory>
#include <string>

#include "core/expected.hpp"
#include "screen/server/cursor/cursor.hpp"

namespace quarn::screen::server::platform {

// On `display` (empty: DISPLAY). An error text when it cannot be opened or has no XFIXES extension.
quarn::expected<std::unique_ptr<cursor::CursorSource>, std::string> open_x11_cursor(
    const std::string& display = {});

}  // namespace quarn::screen::server::platform
