#include "ui/platform/app.hpp"

#include <SDL.h>
#include <SDL_syswm.h>
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/keysym.h>
#include <poll.h>
#include <signal.h>
#include <spdlog/spdlog.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cmath>
#include <csignal>
#include <cstdlib>
#include <mutex>
#include <thread>
#include <utility>

#include "ui/app.hpp"
#include "ui/ime.hpp"
#include "ui/platform/cursor.hpp"
#include "ui/platform/drag_out.hpp"
#include "ui/platform/fonts.hpp"
#include "ui/platform/keys.hpp"
#include "ui/platform/platform_hooks.hpp"
#include "ui/tooltip.hpp"

namespace quarn::ui::platform {

namespace {

std::shared_ptr<quarn::ui::WakeFd> g_wake;
std::atomic<bool> g_started{false};
std::thread::id g_main_thread;
std::string g_display_name;
// SDL's connection as other threads see it (the render thread presents on it).
std::atomic<Display*> g_shared_display{nullptr};

thread_local std::unordered_set<ViewKey> g_raw_key_windows;
thread_local bool g_suppress_text = false;  // the key-down that produced this text went straight
// A straight key-down waits for the text its key produces (SDL reports it right after the key), so
// that it carries the characters with the modifiers applied (AltGr and Option layers).
struct PendingKey {
    ViewKey view = 0;
    KeyEvent event;
};
thread_local std::optional<PendingKey> g_pending_key;

void flush_pending_key() {
    if (!g_pending_key) return;
    PendingKey p = std::move(*g_pending_key);
    g_pending_key.reset();
    dispatch_window_event(p.view, window_event::KeyDown{std::move(p.event)});
}
thread_local std::optional<CurrentMouseEvent> g_current_mouse;
// The last pumped input event when it was a mouse event, kept between turns; any other input clears it.
thread_local std::optional<CurrentMouseEvent> g_last_mouse;
thread_local EscapeHook g_escape_hook;
// Whether the key that SDL reports as the right Alt is held as AltGr (ISO_Level3_Shift or
// Mode_switch in the layout): it selects characters then, it is no shortcut modifier.
thread_local bool g_altgr_down = false;
// The modifiers as of the last key event handled: SDL's own state already holds every key event it
// has pumped, so a release queued behind a click would otherwise count for that click. None until a key
// event arrives, and again once the focus changes, when SDL's state is all there is.
thread_local std::optional<SDL_Keymod> g_key_mods;
// The X server's stamp of the key event that SDL is about to report: its window-manager copy comes
// first in the queue. A press stamp is taken only by a key down, a release stamp by a key up.
struct XKeyStamp {
    bool press = false;
    std::uint32_t ms = 0;
};
thread_local std::optional<XKeyStamp> g_x_key_stamp;
// The stamp of the key event being dispatched.
thread_local std::optional<std::uint32_t> g_current_key_ms;
// SDL's own copy of a press that reached a grabbing window from outside it: SDL clamps its position
// into the window, so it is dropped in favour of the translated one (same pump only).
thread_local std::optional<ViewKey> g_skip_grab_button;
// SDL's copy of a release we sent to keep its button state right (its event comes right after the X one,
// for whichever window SDL has the mouse focus of then): no user's release.
thread_local bool g_skip_sent_release = false;
thread_local Display* g_display = nullptr;

// A failed request (a frame the GL driver could not present while a window changed size, a window that
// went away before a call reached it) costs that request only: it is logged, and the program goes on.
// Xlib's default handler would end the process.
XErrorHandler g_previous_x_error_handler = nullptr;
std::atomic<std::uint64_t> g_x_errors{0};
int log_x_error(Display*, XErrorEvent* e) {
    const std::uint64_t n = g_x_errors.fetch_add(1) + 1;
    if (n <= 20 || n % 1000 == 0)
        spdlog::warn("[ui] X request {}.{} failed with error {} (resource {:#x}, {} so far)",
                     static_cast<int>(e->request_code), static_cast<int>(e->minor_code),
                     static_cast<int>(e->error_code), e->resourceid, n);
    return 0;
}

struct PendingClipboard {
    std::mutex mu;
    std::optional<std::string> text;
};
PendingClipboard& pending_clipboard() {
    static PendingClipboard* p = new PendingClipboard();
    return *p;
}

struct DropCollect {
    ViewKey view = 0;
    std::vector<std::string> files;
    std::string text;
};
thread_local std::optional<DropCollect> g_drop;

Callbacks* entry(ViewKey view) {
    auto& t = callbacks_table();
    auto it = t.find(view);
    return it == t.end() ? nullptr : &it->second;
}

MouseEvent mouse_event(ViewKey view, std::int32_t x, std::int32_t y, MouseButton button, int clicks) {
    MouseEvent me;
    me.button = button;
    me.x = x;
    me.y = y;
    // The event's own point on the screen: SDL's global mouse state is only refreshed by the input
    // events it sees, and stays behind pointer moves it does not (XTest's among them).
    int gx = 0, gy = 0;
    if (SDL_Window* window = SDL_GetWindowFromID(view)) {
        SDL_GetWindowPosition(window, &gx, &gy);
        gx += x;
        gy += y;
    } else {
        SDL_GetGlobalMouseState(&gx, &gy);
    }
    me.screen_x = gx;
    me.screen_y = gy;
    const SDL_Keymod mod = g_key_mods.value_or(SDL_GetModState());
    me.shift = mod & KMOD_SHIFT;
    me.ctrl = mod & KMOD_CTRL;
    me.alt = mod & KMOD_ALT;
    me.is_double_click = clicks > 1;
    (void)view;
    return me;
}

MouseButton button_of(std::uint8_t b) {
    switch (b) {
        case SDL_BUTTON_LEFT:
            return MouseButton::left();
        case SDL_BUTTON_RIGHT:
            return MouseButton::right();
        default:
            return MouseButton::middle();
    }
}

bool in_title_strip(const Callbacks& e, std::int32_t px, std::int32_t py) {
    if (e.style == WindowStyle::Popup || e.title_bar_height <= 0) return false;
    if (py < 0 || py >= e.title_bar_height) return false;
    for (const auto& r : e.interactive_regions) {
        if (r.x <= px && px < r.x + r.w && r.y <= py && py < r.y + r.h) return false;
    }
    return true;
}

constexpr long kMoveResizeMove = 8;  // _NET_WM_MOVERESIZE_MOVE; 0-7 are the sizes from top left, clockwise

// The _NET_WM_MOVERESIZE direction of an edge or corner of the resize band.
std::optional<long> resize_direction(HitTestResult r) {
    switch (r) {
        case HitTestResult::ResizeTopLeft:
            return 0;
        case HitTestResult::ResizeTop:
            return 1;
        case HitTestResult::ResizeTopRight:
            return 2;
        case HitTestResult::ResizeRight:
            return 3;
        case HitTestResult::ResizeBottomRight:
            return 4;
        case HitTestResult::ResizeBottom:
            return 5;
        case HitTestResult::ResizeBottomLeft:
            return 6;
        case HitTestResult::ResizeLeft:
            return 7;
        default:
            return std::nullopt;
    }
}

// SDL captures the pointer during a press only for the window that holds the keyboard. A press in any
// other window keeps just the X server's implicit grab, and SDL ends that itself: each EnterNotify it
// handles ungrabs the pointer (one queued behind the press, or one from coming back into the window during
// the drag), so the release outside went to whatever window was under the pointer. Such a press holds a
// grab of our own on its window until the release; the grab leaves out crossing events, which SDL would
// answer with an ungrab again.
thread_local std::optional<ViewKey> g_press_grab;

bool grab_for_press(const Callbacks& e) {
    return XGrabPointer(g_display, static_cast<::Window>(e.handle), False,
                        ButtonPressMask | ButtonReleaseMask | PointerMotionMask, GrabModeAsync, GrabModeAsync,
                        None, None, CurrentTime) == GrabSuccess;
}

void end_press_grab() {
    if (!std::exchange(g_press_grab, std::nullopt) || !g_display) return;
    if (pointer_grab_view()) return;  // the window's own grab goes on
    XUngrabPointer(g_display, CurrentTime);
    XFlush(g_display);
}

// Whether the first button is still down on the X server.
bool first_button_held() {
    ::Window root = 0, child = 0;
    int rx = 0, ry = 0, wx = 0, wy = 0;
    unsigned mask = 0;
    if (!XQueryPointer(g_display, DefaultRootWindow(g_display), &root, &child, &rx, &ry, &wx, &wy, &mask))
        return true;
    return (mask & Button1Mask) != 0;
}

// Hands the window to the window manager for an interactive move (what a title bar does) or, with an
// edge's direction, a resize, while the press that asks for it is still held. A press read after its
// release (the application lagged) asks for nothing: the window manager would start a move with no
// button down, follow the pointer and take the next press to end it (a double click's second one).
void start_window_move(const Callbacks& e, std::int32_t root_x, std::int32_t root_y,
                       long direction = kMoveResizeMove) {
    if (!g_display || !e.handle) return;
    if (!first_button_held()) return;
    g_press_grab.reset();  // the window manager takes the pointer now
    XUngrabPointer(g_display, CurrentTime);
    XEvent ev{};
    ev.xclient.type = ClientMessage;
    ev.xclient.window = static_cast<::Window>(e.handle);
    ev.xclient.message_type = XInternAtom(g_display, "_NET_WM_MOVERESIZE", False);
    ev.xclient.format = 32;
    ev.xclient.data.l[0] = root_x;
    ev.xclient.data.l[1] = root_y;
    ev.xclient.data.l[2] = direction;
    ev.xclient.data.l[3] = Button1;
    ev.xclient.data.l[4] = 1;
    XSendEvent(g_display, DefaultRootWindow(g_display), False,
               SubstructureRedirectMask | SubstructureNotifyMask, &ev);
    XFlush(g_display);
}

std::size_t char_count(std::string_view s) {
    std::size_t n = 0;
    for (unsigned char c : s)
        n += (c & 0xC0) != 0x80;
    return n;
}

bool is_modifier_key(SDL_Scancode sc) {
    return sc == SDL_SCANCODE_LSHIFT || sc == SDL_SCANCODE_RSHIFT || sc == SDL_SCANCODE_LCTRL ||
           sc == SDL_SCANCODE_RCTRL || sc == SDL_SCANCODE_LALT || sc == SDL_SCANCODE_RALT ||
           sc == SDL_SCANCODE_LGUI || sc == SDL_SCANCODE_RGUI;
}

// Raw key capture: true when the key event was swallowed by the key window's raw-key callback.
bool raw_key_swallowed(const SDL_KeyboardEvent& k) {
    if (g_raw_key_windows.empty()) return false;
    SDL_Window* focus = SDL_GetKeyboardFocus();
    if (!focus) return false;
    const ViewKey view = SDL_GetWindowID(focus);
    if (!g_raw_key_windows.contains(view)) return false;
    const SDL_Scancode sc = k.keysym.scancode;
    RawKeyEvent rk;
    rk.pressed = k.type == SDL_KEYDOWN;
    rk.repeat = rk.pressed && k.repeat != 0;
    rk.key = raw_key_code(sc);
    rk.modifiers = side_modifiers_from_sdl(k.keysym.mod);
    Callbacks* e = entry(view);
    if (!e || !e->on_raw_key) return false;
    RawKeyCallback cb = std::move(e->on_raw_key);
    e->on_raw_key = nullptr;
    const bool pass = cb(rk);
    if ((e = entry(view))) e->on_raw_key = std::move(cb);
    return !pass;
}

void handle_window_event(const SDL_WindowEvent& we) {
    const ViewKey view = we.windowID;
    Callbacks* e = entry(view);
    if (!e) return;
    switch (we.event) {
        case SDL_WINDOWEVENT_SIZE_CHANGED: {
            const std::int32_t w = we.data1, h = we.data2;
            if (w < 1 || h < 1) return;
            const bool layer = e->has_layer;
            if (layer) RenderThread::global().resize_layer(e->handle, w, h, 1.0f);
            dispatch_window_event(view, window_event::Resize{w, h});
            if (layer) {
                // Rendered before the resize completes: the window never shows a stretched frame.
                const bool previous = FORCE_SYNC_FRAMES;
                FORCE_SYNC_FRAMES = true;
                paint_view_now(view);
                FORCE_SYNC_FRAMES = previous;
            }
            break;
        }
        case SDL_WINDOWEVENT_EXPOSED:
            if (e->shown) {
                // Frames show only what changed: an uncovered window needs everything again.
                if (e->has_layer && e->handle) RenderThread::global().invalidate(e->handle);
                paint_view_now(view);
            }
            break;
        case SDL_WINDOWEVENT_FOCUS_GAINED:
            g_key_mods.reset();
            dispatch_window_event(view, window_event::FocusGained{});
            break;
        case SDL_WINDOWEVENT_FOCUS_LOST:
            g_altgr_down = false;  // its release may go to another window
            g_key_mods.reset();
            dispatch_window_event(view, window_event::FocusLost{});
            break;
        case SDL_WINDOWEVENT_ENTER:
            set_cursor(e->cursor);  // the window's chosen cursor wins over cursors set elsewhere
            dispatch_window_event(view, window_event::MouseEnter{});
            break;
        case SDL_WINDOWEVENT_LEAVE:
            dispatch_window_event(view, window_event::MouseLeave{});
            break;
        case SDL_WINDOWEVENT_CLOSE: {
            if (is_view_destroyed(view)) return;
            if (dispatch_window_event(view, window_event::CloseRequested{})) return;  // handled or refused
            close_view(view);
            break;
        }
        default:
            break;
    }
}

// The view that took the latest press of each button.
thread_local std::array<std::optional<ViewKey>, 8> g_pressed_view;

// The X server's latest release of a button (SDL reports it right after): the window it went to and the
// place there.
struct XRelease {
    WindowHandle window = 0;
    unsigned button = 0;
    int x = 0, y = 0;
};
thread_local std::optional<XRelease> g_x_release;

void note_x_release(const XEvent& xe) {
    if (xe.type != ButtonRelease || xe.xbutton.send_event) return;
    g_x_release =
        XRelease{static_cast<WindowHandle>(xe.xbutton.window), xe.xbutton.button, xe.xbutton.x, xe.xbutton.y};
}

// A release belongs to the window that took its press, as X delivers it. SDL reports it for the window it
// holds the mouse focus of instead: its capture of the pointer during a press goes to the keyboard's
// window, so a release over a pop-up (which never takes the keyboard) can come for the window below, and
// one outside a window that lacks the keyboard comes for no window at all (SDL dropped its focus when the
// pointer left). The release goes back to the pressed view, at its place there, while that view is still
// shown.
ViewKey release_view(const SDL_MouseButtonEvent& b, std::int32_t& x, std::int32_t& y) {
    const auto x_release = std::exchange(g_x_release, std::nullopt);
    if (b.button >= g_pressed_view.size()) return b.windowID;
    auto& pressed = g_pressed_view[b.button];
    if (b.type == SDL_MOUSEBUTTONDOWN) {
        pressed = b.windowID;
        return b.windowID;
    }
    const auto took_press = std::exchange(pressed, std::nullopt);
    if (!took_press || *took_press == b.windowID) return b.windowID;
    SDL_Window* to = SDL_GetWindowFromID(*took_press);
    const Callbacks* target = entry(*took_press);
    if (!to || !target || !target->shown) return b.windowID;
    int tx = 0, ty = 0;
    SDL_GetWindowPosition(to, &tx, &ty);
    if (b.windowID == 0) {
        if (x_release && x_release->window == target->handle && x_release->button == b.button) {
            x = x_release->x;
            y = x_release->y;
        } else {
            int gx = 0, gy = 0;
            SDL_GetGlobalMouseState(&gx, &gy);
            x = gx - tx;
            y = gy - ty;
        }
        return *took_press;
    }
    SDL_Window* from = SDL_GetWindowFromID(b.windowID);
    if (!from) return b.windowID;
    int fx = 0, fy = 0;
    SDL_GetWindowPosition(from, &fx, &fy);
    x += fx - tx;
    y += fy - ty;
    return *took_press;
}

// Presses are counted into double and triple clicks by the X server's timestamps. SDL counts by the time it
// reads a press, so a press the window manager held back (its click-to-focus grab freezes the pointer until
// it answers) would split a double click in two.
struct ClickCount {
    ::Window window = 0;
    unsigned button = 0;
    Time time = 0;
    int x = 0, y = 0;
    int count = 0;
};
thread_local ClickCount g_clicks;
thread_local std::optional<ClickCount> g_next_press;

std::uint32_t hint_or(const char* name, std::uint32_t fallback) {
    const char* v = SDL_GetHint(name);
    return v && *v ? static_cast<std::uint32_t>(std::strtoul(v, nullptr, 10)) : fallback;
}

void count_click(const XEvent& xe) {
    if (xe.type != ButtonPress || xe.xbutton.button < Button1 || xe.xbutton.button > Button3) return;
    const XButtonEvent& b = xe.xbutton;
    const auto radius = static_cast<int>(hint_or(SDL_HINT_MOUSE_DOUBLE_CLICK_RADIUS, 32));
    const bool again = g_clicks.count > 0 && b.window == g_clicks.window && b.button == g_clicks.button &&
                       b.time - g_clicks.time <= hint_or(SDL_HINT_MOUSE_DOUBLE_CLICK_TIME, 500) &&
                       std::abs(b.x - g_clicks.x) <= radius && std::abs(b.y - g_clicks.y) <= radius;
    g_clicks =
        ClickCount{b.window, b.button, b.time, b.x, b.y, again ? std::min(g_clicks.count + 1, 255) : 1};
    g_next_press = g_clicks;
}

// Presses are counted by window id alone, and the X server hands a new connection the ids of a closed
// one: a window system started again must not count its first press with the last one of the former.
void forget_clicks() {
    g_clicks = ClickCount{};
    g_next_press.reset();
}

// The count of a press SDL reports: the X server's, when SDL's event follows the press counted last.
int press_clicks(const SDL_MouseButtonEvent& b) {
    if (b.type != SDL_MOUSEBUTTONDOWN) return b.clicks;
    const auto counted = std::exchange(g_next_press, std::nullopt);
    return counted && counted->button == b.button ? counted->count : b.clicks;
}

void handle_mouse_button(const SDL_MouseButtonEvent& b) {
    if (b.type == SDL_MOUSEBUTTONUP && std::exchange(g_skip_sent_release, false)) return;
    if (g_skip_grab_button && *g_skip_grab_button == b.windowID) {
        g_skip_grab_button.reset();
        return;
    }
    std::int32_t bx = b.x, by = b.y;
    const ViewKey view = release_view(b, bx, by);
    Callbacks* e = entry(view);
    const bool down = b.type == SDL_MOUSEBUTTONDOWN;
    if (!down && g_press_grab && SDL_GetMouseState(nullptr, nullptr) == 0) end_press_grab();
    if (!e) return;
    if (down && !SDL_GetKeyboardFocus() && !pointer_grab_view() && e->shown && g_display &&
        grab_for_press(*e))
        g_press_grab = view;
    const int clicks = press_clicks(b);
    MouseEvent me = mouse_event(view, bx, by, button_of(b.button), clicks);
    if (down && b.button == SDL_BUTTON_LEFT) {
        // While a modal window is up, a press elsewhere goes to the modal window instead.
        if (auto modal = active_modal_view(); modal && *modal != view) {
            Callbacks* me_entry = entry(*modal);
            if (me_entry && me_entry->shown) {
                MouseEvent redirected;
                redirected.button = MouseButton::left();
                redirected.x = -1;
                redirected.y = -1;
                redirected.shift = me.shift;
                redirected.ctrl = me.ctrl;
                redirected.alt = me.alt;
                dispatch_window_event(*modal, window_event::MouseDown{redirected});
                return;
            }
        }
        if (e->ignores_mouse) return;
        if (const auto direction = e->hit_test ? resize_direction(e->hit_test(bx, by)) : std::nullopt) {
            start_window_move(*e, me.screen_x, me.screen_y, *direction);
            return;
        }
        if (!e->delivers_title_presses && in_title_strip(*e, bx, by)) {
            if (clicks > 1) {
                dispatch_window_event(view, window_event::MouseDoubleClick{me});
            } else {
                start_window_move(*e, me.screen_x, me.screen_y);
            }
            return;
        }
        g_current_mouse = CurrentMouseEvent{view, true};
        if (clicks > 1) {
            dispatch_window_event(view, window_event::MouseDoubleClick{me});
        } else {
            dispatch_window_event(view, window_event::MouseDown{me});
        }
        g_current_mouse.reset();
        return;
    }
    if (e->ignores_mouse) return;
    if (down) {
        dispatch_window_event(view, window_event::MouseDown{me});
    } else {
        dispatch_window_event(view, window_event::MouseUp{me});
    }
}

// Keeps the grab of a press while its button is down: SDL may have ungrabbed the pointer in this pump (an
// EnterNotify from before the grab, a change of the keyboard focus). A button that went up meanwhile, its
// release sent to another window, ends the press here at the pointer's place, and SDL is sent the release
// it missed: it would keep the button down and drop the next press of it.
Bool note_release(Display*, XEvent* ev, XPointer found) {
    if (ev->type == ButtonRelease) *reinterpret_cast<bool*>(found) = true;
    return False;  // looks only: the queue keeps every event
}

bool release_queued() {
    bool found = false;
    XEvent ev;
    XCheckIfEvent(g_display, &ev, note_release, reinterpret_cast<XPointer>(&found));
    return found;
}

void hold_press_grab() {
    if (!g_press_grab) return;
    const ViewKey view = *g_press_grab;
    Callbacks* e = entry(view);
    const Uint32 held = SDL_GetMouseState(nullptr, nullptr);
    if (!e || !e->shown || held == 0 || pointer_grab_view() || !g_display) {
        end_press_grab();
        return;
    }
    grab_for_press(*e);
    ::Window root = 0, child = 0;
    int rx = 0, ry = 0, wx = 0, wy = 0;
    unsigned mask = 0;
    if (!XQueryPointer(g_display, DefaultRootWindow(g_display), &root, &child, &rx, &ry, &wx, &wy, &mask))
        return;
    // A release the server did send us is queued by now, ahead of the replies: the next pump takes it.
    if (release_queued()) return;
    struct Button {
        Uint8 sdl;
        unsigned x;
        unsigned mask;
    };
    static constexpr Button kButtons[] = {{SDL_BUTTON_LEFT, Button1, Button1Mask},
                                          {SDL_BUTTON_MIDDLE, Button2, Button2Mask},
                                          {SDL_BUTTON_RIGHT, Button3, Button3Mask}};
    int left_x = 0, top_y = 0;
    SDL_GetWindowPosition(e->window, &left_x, &top_y);
    for (const Button& b : kButtons) {
        if (!(held & SDL_BUTTON(b.sdl)) || (mask & b.mask)) continue;
        XEvent ev{};
        ev.xbutton.type = ButtonRelease;
        ev.xbutton.display = g_display;
        ev.xbutton.window = static_cast<::Window>(e->handle);
        ev.xbutton.root = DefaultRootWindow(g_display);
        ev.xbutton.button = b.x;
        ev.xbutton.same_screen = True;
        XSendEvent(g_display, ev.xbutton.window, False, ButtonReleaseMask, &ev);
        g_pressed_view[b.sdl].reset();
        MouseEvent me = mouse_event(view, rx - left_x, ry - top_y, button_of(b.sdl), 1);
        me.screen_x = rx;
        me.screen_y = ry;
        if (!e->ignores_mouse) dispatch_window_event(view, window_event::MouseUp{me});
        if (!(e = entry(view))) break;
    }
    if (!(mask & (Button1Mask | Button2Mask | Button3Mask))) end_press_grab();
}

// The edges' resize shapes, freed before the window system stops: top left and bottom right, top and
// bottom, top right and bottom left, left and right.
SDL_Cursor* g_resize_cursors[4] = {};

void release_resize_cursors() {
    for (SDL_Cursor*& c : g_resize_cursors) {
        if (c) SDL_FreeCursor(c);
        c = nullptr;
    }
}

// Over the resize band the pointer shows the edge's resize shape; leaving it restores the window's own.
void show_resize_cursor(ViewKey view, std::int32_t x, std::int32_t y, bool no_button) {
    Callbacks* e = entry(view);
    if (!e || !e->hit_test) return;
    const auto direction = no_button ? resize_direction(e->hit_test(x, y)) : std::nullopt;
    if (!direction) {
        if (e->in_resize_band) set_cursor(e->cursor);
        e->in_resize_band = false;
        return;
    }
    SDL_Cursor** cursors = g_resize_cursors;
    static constexpr SDL_SystemCursor kShapes[4] = {SDL_SYSTEM_CURSOR_SIZENWSE, SDL_SYSTEM_CURSOR_SIZENS,
                                                    SDL_SYSTEM_CURSOR_SIZENESW, SDL_SYSTEM_CURSOR_SIZEWE};
    const auto slot = static_cast<std::size_t>(*direction % 4);
    if (!cursors[slot]) cursors[slot] = SDL_CreateSystemCursor(kShapes[slot]);
    if (cursors[slot]) SDL_SetCursor(cursors[slot]);
    e->in_resize_band = true;
}

void handle_mouse_motion(const SDL_MouseMotionEvent& m) {
    const ViewKey view = m.windowID;
    Callbacks* e = entry(view);
    if (!e || e->ignores_mouse) return;
    MouseButton button = MouseButton::none();
    if (m.state & SDL_BUTTON_LMASK) {
        button = MouseButton::left();
    } else if (m.state & SDL_BUTTON_RMASK) {
        button = MouseButton::right();
    } else if (m.state & (SDL_BUTTON_MMASK | SDL_BUTTON_X1MASK | SDL_BUTTON_X2MASK)) {
        button = MouseButton::middle();
    }
    const bool left_drag = button == MouseButton::left();
    if (left_drag) g_current_mouse = CurrentMouseEvent{view, true};
    dispatch_window_event(view, window_event::MouseMove{mouse_event(view, m.x, m.y, button, 0)});
    g_current_mouse.reset();
    show_resize_cursor(view, m.x, m.y, button == MouseButton::none());
}

// Line-based wheel: whole lines, a non-zero delta that rounds to 0 counts as one line.
std::int32_t wheel_lines(float d) {
    if (!std::isfinite(d) || d == 0.0f) return 0;
    const long r = std::lround(d);
    if (r == 0) return d > 0 ? 1 : -1;
    return static_cast<std::int32_t>(r);
}

void handle_wheel(const SDL_MouseWheelEvent& w) {
    const ViewKey view = w.windowID;
    Callbacks* e = entry(view);
    if (!e || e->ignores_mouse) return;
    WheelEvent we;
    int x = 0, y = 0;
    SDL_GetMouseState(&x, &y);
    we.x = x;
    we.y = y;
    float dx = w.preciseX, dy = w.preciseY;
    if (w.direction == SDL_MOUSEWHEEL_FLIPPED) {
        dx = -dx;
        dy = -dy;
    }
    we.delta_x = wheel_lines(-dx);  // SDL's positive x is to the right; the view's is to the left
    we.delta_y = wheel_lines(dy);
    dispatch_window_event(view, window_event::Wheel{we});
}

// Dispatches a key event with its server stamp readable meanwhile.
void dispatch_key(ViewKey view, WindowEvent event, std::optional<std::uint32_t> server_ms) {
    const auto outer = std::exchange(g_current_key_ms, server_ms);
    dispatch_window_event(view, std::move(event));
    g_current_key_ms = outer;
}

std::optional<std::uint32_t> take_x_key_stamp(bool press) {
    const auto stamp = std::exchange(g_x_key_stamp, std::nullopt);
    if (!stamp || stamp->press != press) return std::nullopt;
    return stamp->ms;
}

void handle_key(const SDL_KeyboardEvent& k) {
    const auto server_ms = take_x_key_stamp(k.type == SDL_KEYDOWN);
    if (raw_key_swallowed(k)) {
        g_suppress_text = true;
        return;
    }
    const ViewKey view = k.windowID;
    Callbacks* e = entry(view);
    if (!e) return;
    const SDL_Scancode sc = k.keysym.scancode;
    SDL_Keysym sym = k.keysym;
    if (g_altgr_down && (sym.mod & KMOD_RALT) && !(sym.mod & KMOD_LALT)) sym.mod &= ~KMOD_RALT;
    const auto mods = modifiers_from_sdl(sym.mod);
    if (sc == SDL_SCANCODE_CAPSLOCK) return;
    if (is_modifier_key(sc)) {
        KeyEvent ke{"", view_key_code(sc), mods};
        if (k.type == SDL_KEYDOWN) {
            if (!k.repeat) dispatch_key(view, window_event::KeyDown{ke}, server_ms);
        } else {
            dispatch_key(view, window_event::KeyUp{ke}, server_ms);
        }
        return;
    }
    if (k.type == SDL_KEYUP) {
        dispatch_key(view, window_event::KeyUp{KeyEvent{"", straight_key(sym), mods}}, server_ms);
        return;
    }
    if (sc == SDL_SCANCODE_ESCAPE && g_escape_hook) {
        if (auto w = window_for_view(view); w && g_escape_hook(w->id())) {
            g_suppress_text = true;
            return;
        }
    }
    const bool composing = !e->marked_text.empty();
    if (goes_straight(sym, composing)) {
        g_suppress_text = true;
        g_pending_key = PendingKey{view, KeyEvent{straight_text(sym), straight_key(sym), mods}};
    } else {
        g_suppress_text = false;  // the text arrives as text input
    }
}

void handle_text_input(const SDL_TextInputEvent& t) {
    if (g_pending_key && g_pending_key->view == t.windowID && t.text[0] != '\0') {
        g_pending_key->event.text = t.text;
        flush_pending_key();
        return;
    }
    if (g_suppress_text) return;
    const ViewKey view = t.windowID;
    Callbacks* e = entry(view);
    if (!e) return;
    std::string text = t.text;
    if (text.empty()) return;
    e->marked_text.clear();
    quarn::ui::clear_ime_preedit();
    dispatch_window_event(view,
                          window_event::KeyDown{KeyEvent{text, KeyCode::of(Key::TextInput), Modifiers{}}});
}

void handle_text_editing(const SDL_TextEditingEvent& t) {
    const ViewKey view = t.windowID;
    Callbacks* e = entry(view);
    if (!e) return;
    std::string text = t.text;
    if (text.empty()) {
        if (e->marked_text.empty()) return;
        e->marked_text.clear();
        quarn::ui::clear_ime_preedit();
        dispatch_window_event(view, window_event::Compose{ComposeEvent{0, ""}});
        return;
    }
    const auto replaced = static_cast<std::uint32_t>(char_count(e->marked_text));
    e->marked_text = text;
    if (auto w = window_for_view(view)) quarn::ui::set_ime_preedit(text, w->id());
    dispatch_window_event(view, window_event::Compose{ComposeEvent{replaced, text}});
}

void handle_drop(const SDL_DropEvent& d) {
    switch (d.type) {
        case SDL_DROPBEGIN:
            g_drop = DropCollect{d.windowID, {}, {}};
            break;
        case SDL_DROPFILE:
        case SDL_DROPTEXT:
            if (!g_drop) g_drop = DropCollect{d.windowID, {}, {}};
            if (d.file && *d.file) {
                if (d.type == SDL_DROPFILE) {
                    g_drop->files.emplace_back(d.file);
                } else if (g_drop->text.empty()) {
                    g_drop->text = d.file;
                }
            }
            break;
        case SDL_DROPCOMPLETE: {
            if (!g_drop) break;
            DropCollect drop = std::move(*g_drop);
            g_drop.reset();
            const ViewKey view = drop.view ? drop.view : d.windowID;
            Callbacks* e = entry(view);
            if (!e) break;
            std::optional<DndData> data;
            if (!drop.files.empty()) {
                data = DndData::files(std::move(drop.files));
            } else if (!drop.text.empty()) {
                data = DndData::text(std::move(drop.text));
            }
            if (!data) {
                spdlog::info("[ui] dnd: drop with no usable data");
                break;
            }
            int gx = 0, gy = 0, wx = 0, wy = 0;
            SDL_GetGlobalMouseState(&gx, &gy);
            SDL_GetWindowPosition(e->window, &wx, &wy);
            DndInfo info{*data, gx - wx, gy - wy};
            // A drag whose positions were followed has entered already; otherwise enter and drop come
            // together.
            if (!drag_in_take_entered(view, info.x, info.y)) {
                const bool entered = dispatch_window_event(view, window_event::DndEnter{info});
                spdlog::info("[ui] dnd: drag entered at ({}, {}) handled={}", info.x, info.y, entered);
            }
            const bool dropped = dispatch_window_event(view, window_event::DndDrop{info});
            spdlog::info("[ui] dnd: drop performed handled={}", dropped);
            break;
        }
        default:
            break;
    }
}

// SDL reports AltGr as the right Alt key; the raw key events tell which one the layout has there.
void track_key_stamp(const XEvent& xe) {
    if (xe.type != KeyPress && xe.type != KeyRelease) return;
    g_x_key_stamp = XKeyStamp{xe.type == KeyPress, static_cast<std::uint32_t>(xe.xkey.time)};
}

void track_altgr(const XEvent& xe) {
    if (xe.type != KeyPress && xe.type != KeyRelease) return;
    XKeyEvent key = xe.xkey;
    const KeySym sym = XLookupKeysym(&key, 0);
    if (sym == XK_ISO_Level3_Shift || sym == XK_Mode_switch) g_altgr_down = xe.type == KeyPress;
}

// A press or release that the pointer grab brought to a window from outside it (another application's
// window or the desktop): dispatched with its true position, outside the window's bounds.
void grab_outside_button(const XEvent& xe) {
    if (xe.type != ButtonPress && xe.type != ButtonRelease) return;
    // A sent release (ending a grab, or a press whose release went elsewhere) keeps SDL's button state
    // right: not a user's.
    g_skip_sent_release = xe.type == ButtonRelease && xe.xbutton.send_event;
    if (g_skip_sent_release) return;
    const auto grab = pointer_grab_view();
    if (!grab) return;
    Callbacks* e = entry(*grab);
    if (!e || static_cast<WindowHandle>(xe.xbutton.window) != e->handle) return;
    const unsigned xb = xe.xbutton.button;
    if (xb >= 4 && xb <= 7) return;  // wheel notches
    int w = 0, h = 0;
    SDL_GetWindowSize(e->window, &w, &h);
    const int x = xe.xbutton.x, y = xe.xbutton.y;
    if (x >= 0 && y >= 0 && x < w && y < h) return;  // inside: SDL's own event is right
    g_skip_grab_button = *grab;
    MouseEvent me;
    me.button = xb == Button1   ? MouseButton::left()
                : xb == Button3 ? MouseButton::right()
                                : MouseButton::middle();
    me.x = x;
    me.y = y;
    me.screen_x = xe.xbutton.x_root;
    me.screen_y = xe.xbutton.y_root;
    me.shift = xe.xbutton.state & ShiftMask;
    me.ctrl = xe.xbutton.state & ControlMask;
    me.alt = xe.xbutton.state & Mod1Mask;
    if (xe.type == ButtonPress) {
        dispatch_window_event(*grab, window_event::MouseDown{me});
    } else {
        dispatch_window_event(*grab, window_event::MouseUp{me});
    }
}

// Puts the input method's candidate window at the focused field's caret.
void update_text_input_rect() {
    static thread_local Rect last{-1, -1, -1, -1};
    const Rect r = quarn::ui::ime_caret_rect();
    if (r == last) return;
    last = r;
    SDL_Rect sr{r.x, r.y, std::max(r.w, 1), std::max(r.h, 1)};
    SDL_SetTextInputRect(&sr);
}

void remember_last_mouse(const SDL_Event& ev) {
    switch (ev.type) {
        case SDL_MOUSEMOTION:
            g_last_mouse = CurrentMouseEvent{ev.motion.windowID, (ev.motion.state & SDL_BUTTON_LMASK) != 0};
            break;
        case SDL_MOUSEBUTTONDOWN:
        case SDL_MOUSEBUTTONUP:
            g_last_mouse = CurrentMouseEvent{
                ev.button.windowID, ev.type == SDL_MOUSEBUTTONDOWN && ev.button.button == SDL_BUTTON_LEFT};
            break;
        case SDL_MOUSEWHEEL:
        case SDL_KEYDOWN:
        case SDL_KEYUP:
        case SDL_TEXTINPUT:
        case SDL_TEXTEDITING:
            g_last_mouse.reset();
            break;
        default:
            break;
    }
}

void translate(const SDL_Event& ev) {
    if (ev.type != SDL_TEXTINPUT) flush_pending_key();
    remember_last_mouse(ev);
    switch (ev.type) {
        case SDL_WINDOWEVENT:
            handle_window_event(ev.window);
            break;
        case SDL_MOUSEMOTION:
            handle_mouse_motion(ev.motion);
            break;
        case SDL_MOUSEBUTTONDOWN:
        case SDL_MOUSEBUTTONUP:
            handle_mouse_button(ev.button);
            break;
        case SDL_MOUSEWHEEL:
            handle_wheel(ev.wheel);
            break;
        case SDL_KEYDOWN:
        case SDL_KEYUP:
            g_key_mods = static_cast<SDL_Keymod>(ev.key.keysym.mod);
            handle_key(ev.key);
            break;
        case SDL_TEXTINPUT:
            handle_text_input(ev.text);
            break;
        case SDL_TEXTEDITING:
            handle_text_editing(ev.edit);
            break;
        case SDL_DROPBEGIN:
        case SDL_DROPFILE:
        case SDL_DROPTEXT:
        case SDL_DROPCOMPLETE:
            handle_drop(ev.drop);
            break;
        case SDL_SYSWMEVENT:
            if (ev.syswm.msg && ev.syswm.msg->subsystem == SDL_SYSWM_X11) {
                track_key_stamp(ev.syswm.msg->msg.x11.event);
                track_altgr(ev.syswm.msg->msg.x11.event);
                count_click(ev.syswm.msg->msg.x11.event);
                note_x_release(ev.syswm.msg->msg.x11.event);
                grab_outside_button(ev.syswm.msg->msg.x11.event);
                handle_x_event(ev.syswm.msg->msg.x11.event);
            }
            break;
        default:
            break;
    }
}

}  // namespace

void start_view_move(ViewKey view, std::int32_t screen_x, std::int32_t screen_y) {
    if (const Callbacks* e = entry(view)) start_window_move(*e, screen_x, screen_y);
}

// ---------------------------------------------------------------------------------------------------

void close_view(ViewKey view) {
    if (auto w = window_for_view(view)) {
        w->close();
    } else {
        destroy_view_native_resources(view, true);
    }
}

quarn::expected<std::unique_ptr<PlatformApp>, std::string> PlatformApp::start() {
    if (g_started.exchange(true))
        return quarn::unexpected(std::string("The window system is already started."));
    XInitThreads();  // the render thread presents on SDL's X connection
    g_previous_x_error_handler = XSetErrorHandler(log_x_error);
    SDL_SetHint(SDL_HINT_VIDEO_X11_NET_WM_BYPASS_COMPOSITOR, "0");
    SDL_SetHint(SDL_HINT_MOUSE_FOCUS_CLICKTHROUGH, "1");
    // A press keeps the X server's own grab on the window it landed in. SDL's capture grabbed the window
    // it took for the mouse's, the main window after a popup opened under the pointer, and the popup
    // then saw no motion until the release.
    SDL_SetHint(SDL_HINT_MOUSE_AUTO_CAPTURE, "0");
    SDL_SetHint(SDL_HINT_NO_SIGNAL_HANDLERS, "1");
    SDL_SetHint(SDL_HINT_VIDEODRIVER, "x11");
    if (SDL_Init(SDL_INIT_VIDEO) != 0) {
        XSetErrorHandler(g_previous_x_error_handler);
        g_started = false;
        return quarn::unexpected(std::string("Could not start the window system: ") + SDL_GetError());
    }
    SDL_GL_SetAttribute(SDL_GL_CONTEXT_MAJOR_VERSION, 3);
    SDL_GL_SetAttribute(SDL_GL_CONTEXT_MINOR_VERSION, 3);
    SDL_GL_SetAttribute(SDL_GL_CONTEXT_PROFILE_MASK, SDL_GL_CONTEXT_PROFILE_CORE);
    SDL_GL_SetAttribute(SDL_GL_DOUBLEBUFFER, 1);
    SDL_GL_SetAttribute(SDL_GL_DEPTH_SIZE, 0);
    SDL_GL_SetAttribute(SDL_GL_STENCIL_SIZE, 0);
    SDL_EventState(SDL_SYSWMEVENT, SDL_ENABLE);
    SDL_EventState(SDL_DROPFILE, SDL_ENABLE);
    SDL_EventState(SDL_DROPTEXT, SDL_ENABLE);
    SDL_StartTextInput();

    std::unique_ptr<PlatformApp> app(new PlatformApp());
    app->probe_ = SDL_CreateWindow("quarn", 0, 0, 1, 1, SDL_WINDOW_HIDDEN | SDL_WINDOW_BORDERLESS);
    SDL_SysWMinfo info;
    SDL_VERSION(&info.version);
    if (!app->probe_ || !SDL_GetWindowWMInfo(app->probe_, &info) || info.subsystem != SDL_SYSWM_X11) {
        std::string err = std::string("The window system is not X11: ") + SDL_GetError();
        if (app->probe_) SDL_DestroyWindow(app->probe_);
        app->probe_ = nullptr;
        SDL_Quit();
        XSetErrorHandler(g_previous_x_error_handler);
        g_started = false;
        return quarn::unexpected(err);
    }
    app->display_ = info.info.x11.display;
    g_display = app->display_;
    g_display_name = DisplayString(app->display_);
    g_main_thread = std::this_thread::get_id();
    auto wake = quarn::ui::WakeFd::create();
    if (!wake) {
        SDL_DestroyWindow(app->probe_);
        app->probe_ = nullptr;
        SDL_Quit();
        XSetErrorHandler(g_previous_x_error_handler);
        g_started = false;
        return quarn::unexpected(wake.error());
    }
    g_wake = *wake;
    app->wake_fd_ = g_wake->fd();
    app->wake_ = quarn::ui::make_wake_function(g_wake);
    quarn::ui::set_wake_hook(app->wake_);
    g_shared_display = app->display_;

    install_text_measurer();
    install_cursor_overlay_painter();
    install_tooltip_windows();
    set_running(true);
    return app;
}

namespace {

volatile std::sig_atomic_t g_termination = 0;
// The wake-up eventfd for the signal handler: a write is all it may do.
volatile std::sig_atomic_t g_termination_wake_fd = -1;

void on_termination_signal(int) {
    const int saved = errno;
    g_termination = 1;
    const std::uint64_t one = 1;
    if (const int fd = g_termination_wake_fd; fd >= 0) (void)!::write(fd, &one, sizeof one);
    errno = saved;
}

}  // namespace

PlatformApp::~PlatformApp() {
    g_termination_wake_fd = -1;  // the eventfd closes below
    quarn::ui::set_tooltip_windows(nullptr);
    close_all_windows();
    drag_out_shutdown();
    hotkeys_shutdown(display_);
    forget_clicks();
    if (RenderThread::started()) RenderThread::global().shutdown();
    g_shared_display = nullptr;
    if (probe_) SDL_DestroyWindow(probe_);
    release_resize_cursors();
    release_cursors();
    quarn::ui::set_wake_hook(nullptr);
    g_wake.reset();
    g_display = nullptr;
    SDL_Quit();
    XSetErrorHandler(g_previous_x_error_handler);
    g_started = false;
}

std::uint64_t PlatformApp::failed_x_requests() {
    return g_x_errors.load();
}

void PlatformApp::pump_events(std::chrono::milliseconds timeout) {
    {
        auto& p = pending_clipboard();
        std::optional<std::string> text;
        {
            std::lock_guard lock(p.mu);
            text.swap(p.text);
        }
        if (text) SDL_SetClipboardText(text->c_str());
    }
    SDL_PumpEvents();
    const bool ready =
        SDL_HasEvents(SDL_FIRSTEVENT, SDL_LASTEVENT) || XPending(display_) > 0 || drag_out_pending();
    const auto now = std::chrono::steady_clock::now();
    // A running drag follows the pointer by polling the server.
    if (drag_session_active()) quarn::ui::wake_at(now + std::chrono::milliseconds(10));
    // A window still waiting for its repaint (one asked for while painting) gets it by its frame's time.
    if (const auto due = time_until_redraw_due()) quarn::ui::wake_at(now + *due);
    // -1: no limit.
    long long wait_ms = timeout == kNoTimeout ? -1 : std::max<long long>(timeout.count(), 0);
    if (const auto deadline = quarn::ui::take_wake_deadline()) {
        const long long left =
            std::max<long long>(std::chrono::ceil<std::chrono::milliseconds>(*deadline - now).count(), 0);
        wait_ms = wait_ms < 0 ? left : std::min(wait_ms, left);
    }
    if (!ready && wait_ms != 0) {
        pollfd fds[3] = {
            {ConnectionNumber(display_), POLLIN, 0}, {wake_fd_, POLLIN, 0}, {drag_out_fd(), POLLIN, 0}};
        const nfds_t n = fds[2].fd >= 0 ? 3 : 2;
        ::poll(fds, n, static_cast<int>(std::min<long long>(wait_ms, INT_MAX)));
    }
    if (g_wake) g_wake->drain();
    update_text_input_rect();
    SDL_PumpEvents();
    drag_out_pump();
    SDL_Event ev;
    while (SDL_PollEvent(&ev))
        translate(ev);
    flush_pending_key();
    g_skip_grab_button.reset();
    g_skip_sent_release = false;
    hold_press_grab();
    reassert_pointer_grab();
    drag_out_pump();
}

void PlatformApp::catch_termination_signals() {
    g_termination_wake_fd = wake_fd_;
    struct sigaction action {};
    action.sa_handler = on_termination_signal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    for (const int signal : {SIGTERM, SIGINT, SIGHUP})
        ::sigaction(signal, &action, nullptr);
}

bool PlatformApp::termination_requested() {
    return g_termination != 0;
}

void awake() {
    quarn::ui::awake();
}

bool window_system_alive() {
    return g_started.load();
}

std::pair<std::int32_t, std::int32_t> cursor_pos() {
    // Asked of the X server: SDL's cached global state lags moves it has not seen.
    if (g_display) {
        ::Window root = 0, child = 0;
        int x = 0, y = 0, wx = 0, wy = 0;
        unsigned int mask = 0;
        if (XQueryPointer(g_display, DefaultRootWindow(g_display), &root, &child, &x, &y, &wx, &wy, &mask))
            return {x, y};
    }
    int x = 0, y = 0;
    SDL_GetGlobalMouseState(&x, &y);
    return {x, y};
}

bool is_primary_mouse_button_down() {
    if (g_display) {
        ::Window root = 0, child = 0;
        int x = 0, y = 0, wx = 0, wy = 0;
        unsigned int mask = 0;
        if (XQueryPointer(g_display, DefaultRootWindow(g_display), &root, &child, &x, &y, &wx, &wy, &mask))
            return (mask & Button1Mask) != 0;
    }
    return (SDL_GetGlobalMouseState(nullptr, nullptr) & SDL_BUTTON_LMASK) != 0;
}

namespace {

// Reads CLIPBOARD as UTF-8 on a connection of our own (for threads other than the UI thread).
std::optional<std::string> read_clipboard_own_connection() {
    if (g_display_name.empty()) return std::nullopt;
    Display* d = XOpenDisplay(g_display_name.c_str());
    if (!d) return std::nullopt;
    ::Window w = XCreateSimpleWindow(d, DefaultRootWindow(d), 0, 0, 1, 1, 0, 0, 0);
    const Atom clipboard = XInternAtom(d, "CLIPBOARD", False);
    const Atom utf8 = XInternAtom(d, "UTF8_STRING", False);
    const Atom prop = XInternAtom(d, "QUARN_CLIPBOARD", False);
    std::optional<std::string> out;
    if (XGetSelectionOwner(d, clipboard) != None) {
        XConvertSelection(d, clipboard, utf8, prop, w, CurrentTime);
        XFlush(d);
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(1);
        for (;;) {
            XEvent ev;
            if (XCheckTypedWindowEvent(d, w, SelectionNotify, &ev)) {
                if (ev.xselection.property != None) {
                    Atom type = None;
                    int format = 0;
                    unsigned long n = 0, after = 0;
                    unsigned char* data = nullptr;
                    if (XGetWindowProperty(d, w, prop, 0, 1 << 24, True, AnyPropertyType, &type, &format, &n,
                                           &after, &data) == Success &&
                        data && format == 8 && type != XInternAtom(d, "INCR", False)) {
                        out = std::string(reinterpret_cast<char*>(data), n);
                    }
                    if (data) XFree(data);
                }
                break;
            }
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) break;
            pollfd fd{ConnectionNumber(d), POLLIN, 0};
            ::poll(&fd, 1, static_cast<int>(left.count()));
        }
    }
    XDestroyWindow(d, w);
    XCloseDisplay(d);
    return out;
}

}  // namespace

std::optional<std::string> get_clipboard_text() {
    if (!g_started) return std::nullopt;
    if (std::this_thread::get_id() != g_main_thread) return read_clipboard_own_connection();
    if (!SDL_HasClipboardText()) return std::nullopt;
    char* t = SDL_GetClipboardText();
    if (!t) return std::nullopt;
    std::string s(t);
    SDL_free(t);
    return s;
}

quarn::expected<void, std::string> set_clipboard_text(std::string_view text) {
    if (!g_started) return quarn::unexpected(std::string("No display is open to hold the clipboard"));
    std::string s(text);
    if (std::this_thread::get_id() != g_main_thread) {
        // The UI thread owns the selection and answers requests for it: hand the text over.
        {
            auto& p = pending_clipboard();
            std::lock_guard lock(p.mu);
            p.text = std::move(s);
        }
        awake();
        return {};
    }
    if (SDL_SetClipboardText(s.c_str()) != 0)
        return quarn::unexpected("The clipboard refused the text: " + std::string(SDL_GetError()));
    // The selection is ours only when the X server recorded an owner for it.
    if (g_display && XGetSelectionOwner(g_display, XInternAtom(g_display, "CLIPBOARD", False)) == None)
        return quarn::unexpected(std::string("The window system gave the clipboard to no window"));
    return {};
}

void set_escape_hook(EscapeHook hook) {
    g_escape_hook = std::move(hook);
}

void join_raw_key_capture(ViewKey view) {
    g_raw_key_windows.insert(view);
}
void leave_raw_key_capture(ViewKey view) {
    g_raw_key_windows.erase(view);
}

std::optional<CurrentMouseEvent> current_mouse_event() {
    return g_current_mouse;
}

std::optional<std::uint32_t> current_key_server_ms() {
    return g_current_key_ms;
}

std::optional<CurrentMouseEvent> last_mouse_event() {
    return g_last_mouse;
}

Display* ui_display() {
    return g_display;
}

void wake_for_queued_x_events() {
    Display* d = g_shared_display.load();
    if (d != nullptr && XEventsQueued(d, QueuedAlready) > 0) quarn::ui::awake();
}
const std::string& ui_display_name() {
    return g_display_name;
}

}  // namespace quarn::ui::platform
