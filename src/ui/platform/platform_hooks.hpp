#pragma once
// Internal seams between the pieces of the Linux layer (not for use outside ui/platform).

#include <optional>
#include <string>
#include <string_view>

#include "ui/platform/window.hpp"

union _XEvent;
struct _XDisplay;

namespace quarn::ui::platform {

std::optional<Window> window_for_view(ViewKey view);
// Closes every window and empties the window tables (the application object is going away).
void close_all_windows();
// False before PlatformApp::start and after the application object is gone.
bool window_system_alive();
// Frees the cursors built so far; called before the window system stops, which would free them behind
// the caches' backs.
void release_cursors();
// Closes a view's window as its close button does when the close request is not handled.
void close_view(ViewKey view);

// SDL's X connection and its name (for connections of our own).
_XDisplay* ui_display();
const std::string& ui_display_name();

// Another thread's request on SDL's connection reads whatever events have arrived into Xlib's queue, where
// the event loop's wait on the connection's socket cannot see them: after its requests, that thread calls
// this, which wakes the loop when events wait in the queue. Any thread.
void wake_for_queued_x_events();

// Raw X events SDL passes through (hot keys on the root window).
void handle_x_event(const _XEvent& ev);

// Drag-out runs on an X connection of its own; the pump polls it.
int drag_out_fd();
bool drag_out_pending();
void drag_out_pump();
void drag_out_shutdown();
// Pointer motion and button release of SDL's connection while a drag runs.
void drag_out_pointer_event(const _XEvent& ev);

void hotkeys_shutdown(_XDisplay* display);

// Takes the pointer grab back for the window that holds it after SDL's own capture released it.
void reassert_pointer_grab();

// Gives the UI core's tooltips their windows.
void install_tooltip_windows();

// Our own X connection and its (unmapped) window: the drag source and the drag-in data requests.
std::optional<std::pair<_XDisplay*, unsigned long>> own_x_connection();

// Drag-in: SDL takes the drop itself but reports no positions, so the view follows the XDND
// messages that reach its windows and fetches the offered data early on our own connection.
bool drag_in_client_message(const _XEvent& ev);
void drag_in_selection_notify(const _XEvent& ev);
// SDL's drop arrived: true when the view already entered (only the drop is left to dispatch). (x, y)
// become the last position the source reported, if any, entered or not.
bool drag_in_take_entered(ViewKey view, std::int32_t& x, std::int32_t& y);

}  // namespace quarn::ui::platform
