#pragma once
// Presenting part of a window: copies a rectangle of the current GL drawable's back buffer to its
// front buffer through GLX_MESA_copy_sub_buffer. Kept apart from the renderer so that Xlib's macros
// stay out of it.

namespace quarn::ui::platform {

// Whether the current context's display offers the copy; false without a current GLX context.
bool can_copy_sub_buffer();

// Copies the rectangle (GL window coordinates, origin at the bottom left) to the front buffer.
// Returns false when the copy is not available; the caller then swaps the whole buffer.
bool copy_sub_buffer(int x, int y, int width, int height);

}  // namespace quarn::ui::platform
