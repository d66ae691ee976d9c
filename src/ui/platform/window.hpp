#pragma once
// Top-level windows on SDL2/X11: creation with styles, the per-view callback table, showing, hiding,
// closing, modal and owner relations, full screen, coordinates, title-bar regions and caption actions.
// Main (UI) thread only; the window tables are thread-local to it.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "core/expected.hpp"
#include "ui/draw_command.hpp"
#include "ui/event.hpp"
#include "ui/key_code.hpp"
#include "ui/platform/cursor.hpp"
#include "ui/platform/render_thread.hpp"
#include "ui/types.hpp"
#include "ui/window_id.hpp"

struct SDL_Window;

namespace quarn::ui::platform {

enum class WindowStyle : std::uint8_t { Standard = 0, Dialog = 1, Popup = 2 };
enum class CaptionButtonAction : std::uint8_t { Minimize = 0, ToggleMaximize = 1, Close = 2 };
// What a point of a window is, for the platform: the edges and corners start a resize on a press.
enum class HitTestResult : std::uint8_t {
    Client,
    Caption,
    Other,
    ResizeTopLeft,
    ResizeTop,
    ResizeTopRight,
    ResizeRight,
    ResizeBottomRight,
    ResizeBottom,
    ResizeBottomLeft,
    ResizeLeft,
};

// What a window's paint callback receives: no area means the whole window.
struct PaintRequest {
    std::optional<Rect> area;
    std::int32_t width = 1, height = 1;  // content size in points, at least 1
    float scale = 1.0f;
};

// A key seen by raw key capture, per side.
struct RawKeyEvent {
    quarn::ui::KeyCode key;
    bool pressed = false;
    bool repeat = false;
    quarn::ui::Modifiers modifiers;
};

struct InteractiveRegion {
    std::uint16_t x = 0, y = 0, w = 0, h = 0;
};

using PaintCallback = std::function<void(const PaintRequest&)>;
using EventCallback = std::function<bool(const WindowEvent&)>;
using RawKeyCallback = std::function<bool(const RawKeyEvent&)>;
using HitTestCallback = std::function<HitTestResult(std::int32_t, std::int32_t)>;

// One entry per live view (window content), keyed by the view key.
struct Callbacks {
    bool has_layer = false;  // the window has a GL surface the render thread draws
    CursorIcon cursor = CursorIcon::of(CursorIcon::Kind::Arrow);
    std::string marked_text;
    std::vector<InteractiveRegion> interactive_regions;
    WindowStyle style = WindowStyle::Standard;
    std::int32_t title_bar_height = 0;
    PaintCallback on_paint;
    EventCallback on_event;
    HitTestCallback hit_test;
    std::function<void()> on_zoom;
    RawKeyCallback on_raw_key;
    SDL_Window* window = nullptr;
    WindowHandle handle = 0;
    bool screenshot_overlay = false;
    bool redraw_pending = false;
    bool first_paint_done = false;
    bool shown = false;
    bool ignores_mouse = false;           // the owner of a modal window takes no mouse input
    bool delivers_title_presses = false;  // title-strip presses reach on_event, which starts moves itself
    bool in_resize_band = false;          // the pointer shows a resize shape over the edge band
};

using ViewKey = std::uint32_t;  // the SDL window id

// Main-thread tables.
std::unordered_map<ViewKey, Callbacks>& callbacks_table();
bool is_view_destroyed(ViewKey view);
bool is_running();
void set_running(bool running);
bool has_live_standard_windows();
std::optional<ViewKey> active_modal_view();
// The window that holds the pointer grab, if any.
std::optional<ViewKey> pointer_grab_view();

struct WindowInner;

class Window {
public:
    Window() = default;
    Window(std::shared_ptr<WindowInner> inner, WindowId id) : inner_(std::move(inner)), id_(id) {}

    static std::optional<Window> by_id(WindowId id);
    WindowId id() const { return id_; }
    ViewKey view_key() const;
    WindowHandle render_handle() const;
    SDL_Window* sdl_window() const;

    void set_title(const std::string& title);
    void show();
    void hide();
    void close();
    bool is_shown() const;
    bool is_destroyed() const;
    void set_on_paint(PaintCallback cb);
    void set_on_event(EventCallback cb);
    void set_on_zoom(std::function<void()> cb);
    void set_hit_test(HitTestCallback cb);
    void redraw();
    Size size() const;
    float scale() const;
    Size screen_size() const;
    std::pair<std::int32_t, std::int32_t> position() const;
    void resize(std::int32_t x, std::int32_t y, std::int32_t w, std::int32_t h);
    // Resizes in place: a move made by the user or the window manager that has not reached the
    // program yet is kept.
    void set_size(std::int32_t w, std::int32_t h);
    std::pair<std::int32_t, std::int32_t> client_to_screen(std::int32_t x, std::int32_t y) const;
    std::pair<std::int32_t, std::int32_t> screen_to_client(std::int32_t x, std::int32_t y) const;
    bool is_maximized() const;
    bool is_fullscreen() const;
    void set_fullscreen(bool on);
    // A window that stops being modal hands the keyboard and the top of the stack back to its owner,
    // unless `hand_back` is false (a dialog lending its modality to its own pop-up stays in front).
    void make_modal(bool modal, bool hand_back = true);
    void set_owner_by_id(WindowId owner);
    void set_cursor(CursorIcon icon);
    void set_immediate_render(bool on);
    void sync_title_bar_height(std::int32_t h);
    // Presses in the title strip go to the event callback instead of moving the window at once; the
    // callback calls start_move for the presses that should move it.
    void set_title_presses_delivered(bool on);
    // Hands the window to the window manager for an interactive move from a pressed button.
    void start_move(std::int32_t screen_x, std::int32_t screen_y);
    // While on, presses anywhere on the screen reach this window: presses in other applications
    // arrive as mouse-downs outside its bounds, with their true position (a modal pop-up closes on
    // them). Released when the window hides or closes.
    void set_pointer_grab(bool on);
    void add_interactive_region(Rect r);
    void clear_interactive_regions();
    void perform_caption_action(CaptionButtonAction action);
    // Takes part in raw key capture with this callback (true lets the key continue to the view).
    void capture_raw_keys(RawKeyCallback cb);

    // Hands a recorded frame of the window's current size to the render thread.
    void submit_frame(std::vector<DrawCommand> commands, std::int32_t width, std::int32_t height);

    explicit operator bool() const { return inner_ != nullptr; }

private:
    std::shared_ptr<WindowInner> inner_;
    WindowId id_;
};

struct WindowBuilder {
    std::string title;
    WindowStyle style = WindowStyle::Standard;
    std::int32_t title_bar_height = 0;
    std::optional<std::pair<std::int32_t, std::int32_t>> position;  // none = (100, 100)
    std::int32_t width = 100, height = 100;
    bool resizable = false;
    bool has_shadow = false;
    bool screenshot_overlay = false;

    quarn::expected<Window, std::string> build();
};

// Calls the view's paint callback at once with its full size (and marks the first paint done).
void paint_view_now(ViewKey view);
// Paints every window that asked for a redraw since the last turn.
void paint_pending_windows();
// How long an event wait may last before a requested redraw is due: none when the last paint is at
// least one frame interval old, the rest of that interval otherwise (so that a window redrawing all
// the time paints at most about 120 times a second); nullopt when no window waits for a redraw.
std::optional<std::chrono::milliseconds> time_until_redraw_due();

// Hands an event to the view's event callback through the re-entrancy-safe dispatcher; returns the
// callback's handled flag (false when the view has no callback or is busy with an earlier event).
bool dispatch_window_event(ViewKey view, WindowEvent event);

// An interactive move of the view's window from a pressed button at a screen point.
void start_view_move(ViewKey view, std::int32_t screen_x, std::int32_t screen_y);

// Releases a view's resources (callbacks, render state, registries); closes the native window when
// asked to.
void destroy_view_native_resources(ViewKey view, bool close_native);

}  // namespace quarn::ui::platform
