#include "ui/platform/screenshot.hpp"

#include <SDL_syswm.h>
#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/keysym.h>
#include <spdlog/spdlog.h>

#include <atomic>
#include <map>
#include <mutex>

#include "ui/platform/platform_hooks.hpp"

namespace quarn::ui::platform {

namespace {

std::atomic<std::uint32_t> g_next_hotkey_id{1};

struct HotkeyTable {
    std::mutex mu;
    std::map<std::uint32_t, std::shared_ptr<HotkeyCallback>> callbacks;
    bool grabbed = false;
    bool chord_down = false;
    unsigned keycode = 0;
};
HotkeyTable& hotkey_callbacks() {
    static HotkeyTable* t = new HotkeyTable();
    return *t;
}

constexpr unsigned kChord = ShiftMask | Mod4Mask;  // Super+Shift
// Caps Lock and Num Lock must not defeat the grab.
constexpr unsigned kLockVariants[] = {0, LockMask, Mod2Mask, LockMask | Mod2Mask};

bool g_grab_failed = false;
int grab_error_handler(Display*, XErrorEvent* e) {
    if (e->error_code == BadAccess) g_grab_failed = true;
    return 0;
}

bool grab(Display* d, unsigned keycode) {
    g_grab_failed = false;
    XSync(d, False);
    auto* previous = XSetErrorHandler(grab_error_handler);
    for (unsigned v : kLockVariants) {
        XGrabKey(d, static_cast<int>(keycode), kChord | v, DefaultRootWindow(d), False, GrabModeAsync,
                 GrabModeAsync);
    }
    XSync(d, False);
    XSetErrorHandler(previous);
    if (g_grab_failed) {
        for (unsigned v : kLockVariants)
            XUngrabKey(d, static_cast<int>(keycode), kChord | v, DefaultRootWindow(d));
        XSync(d, False);
        return false;
    }
    return true;
}

void ungrab(Display* d, unsigned keycode) {
    for (unsigned v : kLockVariants)
        XUngrabKey(d, static_cast<int>(keycode), kChord | v, DefaultRootWindow(d));
    XFlush(d);
}

void call_all() {
    std::vector<std::shared_ptr<HotkeyCallback>> cbs;
    {
        auto& t = hotkey_callbacks();
        std::lock_guard lock(t.mu);
        for (auto& [id, cb] : t.callbacks)
            cbs.push_back(cb);
    }
    for (auto& cb : cbs) {
        try {
            (*cb)();
        } catch (...) {
            // A failing callback must not take the event loop down; the key press is consumed anyway.
        }
    }
}

}  // namespace

std::optional<ScreenshotHotkey> register_capture_hotkey(HotkeyCallback callback) {
    const std::uint32_t id = g_next_hotkey_id.fetch_add(1);
    auto& t = hotkey_callbacks();
    {
        std::lock_guard lock(t.mu);
        t.callbacks[id] = std::make_shared<HotkeyCallback>(std::move(callback));
    }
    Display* d = ui_display();
    bool ok = d != nullptr;
    if (ok) {
        std::lock_guard lock(t.mu);
        if (!t.grabbed) {
            t.keycode = XKeysymToKeycode(d, XK_a);
            ok = t.keycode != 0 && grab(d, t.keycode);
            t.grabbed = ok;
        }
    }
    if (!ok) {
        std::lock_guard lock(t.mu);
        t.callbacks.erase(id);
        spdlog::info("[ui] screenshot hotkey is unavailable");
        return std::nullopt;
    }
    return ScreenshotHotkey(id);
}

ScreenshotHotkey::~ScreenshotHotkey() {
    if (id_ == 0) return;
    auto& t = hotkey_callbacks();
    std::lock_guard lock(t.mu);
    t.callbacks.erase(id_);
    if (t.callbacks.empty() && t.grabbed) {
        if (Display* d = ui_display()) ungrab(d, t.keycode);
        t.grabbed = false;
    }
}

int handle_hotkey(std::uint32_t id) {
    std::shared_ptr<HotkeyCallback> cb;
    {
        auto& t = hotkey_callbacks();
        std::lock_guard lock(t.mu);
        if (auto it = t.callbacks.find(id); it != t.callbacks.end()) cb = it->second;
    }
    if (!cb) return 0;
    try {
        (*cb)();
    } catch (...) {
    }
    return 0;
}

std::size_t hotkey_callback_count() {
    auto& t = hotkey_callbacks();
    std::lock_guard lock(t.mu);
    return t.callbacks.size();
}

namespace {

// The focus the overlay took, to hand back when it lets the keyboard go.
struct SavedFocus {
    bool held = false;
    ::Window window = None;
};
SavedFocus g_saved_focus;

bool g_window_gone = false;
int window_gone_handler(Display*, XErrorEvent* e) {
    if (e->error_code == BadWindow || e->error_code == BadMatch) g_window_gone = true;
    return 0;
}

// Whether `w` still exists and is mapped, so that it can take the focus.
bool viewable(Display* d, ::Window w) {
    g_window_gone = false;
    XSync(d, False);
    auto* previous = XSetErrorHandler(window_gone_handler);
    XWindowAttributes attributes{};
    const bool ok = XGetWindowAttributes(d, w, &attributes) != 0;
    XSync(d, False);
    XSetErrorHandler(previous);
    return ok && !g_window_gone && attributes.map_state == IsViewable;
}

void restore_focus(Display* d) {
    if (!g_saved_focus.held) return;
    g_saved_focus.held = false;
    const ::Window w = g_saved_focus.window;
    // A window that went away meanwhile, or a focus that was nowhere, becomes focus-follows-pointer:
    // keys must reach some window, and the root's key grabs must see them again.
    const bool to_window = w != None && w != PointerRoot && viewable(d, w);
    g_window_gone = false;
    auto* previous = XSetErrorHandler(window_gone_handler);
    XSetInputFocus(d, to_window ? w : PointerRoot, RevertToPointerRoot, CurrentTime);
    XSync(d, False);
    XSetErrorHandler(previous);
}

}  // namespace

void note_keyboard_focus() {
    Display* d = ui_display();
    if (!d || g_saved_focus.held) return;
    ::Window focus = None;
    int revert = 0;
    XGetInputFocus(d, &focus, &revert);
    g_saved_focus = SavedFocus{true, focus};
}

bool grab_keyboard(SDL_Window* window) {
    Display* d = ui_display();
    SDL_SysWMinfo info;
    SDL_VERSION(&info.version);
    if (!d || !window || !SDL_GetWindowWMInfo(window, &info) || info.subsystem != SDL_SYSWM_X11) return false;
    // The window layer routes keys to its focused window: the overlay takes the focus, and the grab
    // keeps the keys coming to it.
    SDL_SetWindowInputFocus(window);
    const int status =
        XGrabKeyboard(d, info.info.x11.window, False, GrabModeAsync, GrabModeAsync, CurrentTime);
    XFlush(d);
    if (status != GrabSuccess) spdlog::info("[ui] keyboard grab refused status={}", status);
    return status == GrabSuccess;
}

void release_keyboard() {
    if (Display* d = ui_display()) {
        XUngrabKeyboard(d, CurrentTime);
        // The overlay took the focus with no way back: without this the keys would go nowhere once it
        // is gone, and the root's hot key with them.
        restore_focus(d);
        XFlush(d);
    }
}

void hotkeys_shutdown(_XDisplay* display) {
    auto& t = hotkey_callbacks();
    std::lock_guard lock(t.mu);
    if (t.grabbed && display) ungrab(display, t.keycode);
    t.grabbed = false;
}

void handle_x_event(const _XEvent& raw) {
    const XEvent& ev = reinterpret_cast<const XEvent&>(raw);
    if (ev.type == MotionNotify || ev.type == ButtonRelease) {
        drag_out_pointer_event(raw);
        return;
    }
    if (ev.type == ClientMessage) {
        drag_in_client_message(raw);
        return;
    }
    if (ev.type != KeyPress && ev.type != KeyRelease) return;
    auto& t = hotkey_callbacks();
    bool fire = false;
    {
        std::lock_guard lock(t.mu);
        if (!t.grabbed || ev.xkey.keycode != t.keycode || ev.xkey.window != ev.xkey.root) return;
        if (ev.type == KeyPress) {
            t.chord_down = (ev.xkey.state & kChord) == kChord;
        } else if (t.chord_down) {
            // Acts on release: holding the chord does nothing until it is let go.
            t.chord_down = false;
            fire = true;
        }
    }
    if (fire) call_all();
}

}  // namespace quarn::ui::platform
