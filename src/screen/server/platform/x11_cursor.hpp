#pragma once
// The cursor of the X display through XFixes, on a connection of its own: the pointer position, and
// the cursor image (premultiplied ARGB) read again only after a cursor-notify event.

#include <memory>
#include <string>

#include "core/expected.hpp"
#include "screen/server/cursor/cursor.hpp"

namespace quarn::screen::server::platform {

// An error text when the display cannot be opened or has no XFIXES extension.
quarn::expected<std::unique_ptr<cursor::CursorSource>, std::string> open_x11_cursor();

}  // namespace quarn::screen::server::platform
