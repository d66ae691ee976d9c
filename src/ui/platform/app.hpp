#pragma once
// The application object of the Linux layer: starts SDL2 on X11, installs the platform services the
// UI core needs (text measurement, the remote-pointer overlay, tooltip windows, the wake hook), pumps
// window-system events into the windows' views, and stops the render thread when dropped. Also the
// pointer and clipboard queries.
//
// The application's main loop, in outline:
//
//   auto app = PlatformApp::start();                        // on the UI thread
//   auto [tx, rx] = ui::make_channel<AppMessage>(app->wake_function());
//   window.set_on_paint([window](const PaintRequest& r) {
//       auto ctx = ui::DrawContext::begin_recording(r.scale);
//       root.paint(*ctx);
//       ui::draw_ime_preedit_overlay(*ctx, window.id());
//       window.submit_frame(std::move(*ctx).finish_recording(), r.width, r.height);
//   });
//   while (is_running()) {
//       app->pump_events(kNoTimeout);  // waits for X events, a wake-up or a wake_at() time
//       ...drain rx, run ticks (a tick with a deadline calls ui::wake_at)...
//       paint_pending_windows();       // windows that asked for redraw(), with what rx brought
//   }

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "core/expected.hpp"
#include "ui/platform/window.hpp"

struct _XDisplay;

namespace quarn::ui::platform {

class PlatformApp {
public:
    // Starts the window system (SDL video on X11) on the calling thread, which becomes the UI thread,
    // and sets the main loop running.
    static quarn::expected<std::unique_ptr<PlatformApp>, std::string> start();
    ~PlatformApp();
    PlatformApp(const PlatformApp&) = delete;
    PlatformApp& operator=(const PlatformApp&) = delete;

    // No limit but the wake-ups.
    static constexpr std::chrono::milliseconds kNoTimeout = std::chrono::milliseconds::max();

    // Waits for window-system events, a wake-up or the earliest time asked for with ui::wake_at (a
    // redraw asks for its frame's due time), at most `timeout`; then translates and dispatches
    // everything pending.
    void pump_events(std::chrono::milliseconds timeout);

    // SDL's own X connection, for what SDL2 lacks.
    _XDisplay* display() const { return display_; }
    // Requests the X server refused since start-up; each is logged and costs only itself.
    static std::uint64_t failed_x_requests();
    // The wake function of the main loop (also the UI core's wake hook): give it to every Sender.
    std::shared_ptr<const std::function<void()>> wake_function() const { return wake_; }

    // SIGTERM, SIGINT and SIGHUP from now on only wake the main loop and mark the request: the
    // application saves what the user would lose before it ends (see termination_requested).
    void catch_termination_signals();
    // Whether one of those signals arrived since start-up.
    static bool termination_requested();

private:
    PlatformApp() = default;
    _XDisplay* display_ = nullptr;
    SDL_Window* probe_ = nullptr;  // hidden window that gives access to SDL's X connection
    int wake_fd_ = -1;
    std::shared_ptr<const std::function<void()>> wake_;
};

// Wakes the main loop's wait from any thread (the UI core's awake()).
void awake();

// Pointer in screen points, origin top-left of the first screen.
std::pair<std::int32_t, std::int32_t> cursor_pos();
bool is_primary_mouse_button_down();

// The clipboard's plain text; none when there is none or on any failure. Callable from any thread.
std::optional<std::string> get_clipboard_text();
// Replaces the clipboard with one plain text; fails when no window can take the selection. Callable
// from any thread: other threads hand the text to the UI thread, which owns the selection, and learn
// only that it was handed over.
quarn::expected<void, std::string> set_clipboard_text(std::string_view text);

// Called with the window an Escape key was pressed in, before the window sees the key; true swallows
// the key. The widget kit installs it so that Escape first closes the window's open pop-up.
using EscapeHook = std::function<bool(WindowId)>;
void set_escape_hook(EscapeHook hook);

// Raw key capture membership (the window layer keeps the per-view callback).
void join_raw_key_capture(ViewKey view);
void leave_raw_key_capture(ViewKey view);

// The view whose translated events are being dispatched right now, with the kind of event, so that
// drag starts can check that a left press or drag is in progress.
struct CurrentMouseEvent {
    ViewKey view = 0;
    bool left_down_or_drag = false;
};
std::optional<CurrentMouseEvent> current_mouse_event();
// The last input event pumped, when it was a mouse event (kept after its dispatch, between turns).
std::optional<CurrentMouseEvent> last_mouse_event();
// The display server's stamp of the key event being dispatched right now, when it has one (see
// KeyTime).
std::optional<std::uint32_t> current_key_server_ms();

}  // namespace quarn::ui::platform
