#include "ui/platform/window.hpp"

#include <SDL.h>
#include <SDL_syswm.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <deque>
#include <mutex>

#include "ui/platform/app.hpp"
#include "ui/platform/platform_hooks.hpp"
#include "ui/tooltip.hpp"

namespace quarn::ui::platform {

struct WindowInner {
    SDL_Window* sdl = nullptr;
    ViewKey view = 0;
    WindowHandle handle = 0;
    bool has_layer = false;
    WindowStyle style = WindowStyle::Standard;
    std::int32_t title_bar_height = 0;
    bool screenshot_overlay = false;
    bool has_shadow = false;
    bool modal = false;
    bool destroyed = false;
    std::optional<WindowId> cached_owner;

    void destroy_native_resources();
    ~WindowInner();
};

namespace {

thread_local std::unordered_map<ViewKey, Callbacks> g_callbacks;
thread_local std::unordered_set<ViewKey> g_destroyed_views;
thread_local std::unordered_map<WindowId, Window> g_window_registry;
thread_local std::unordered_map<ViewKey, WindowId> g_view_ids;
thread_local std::optional<ViewKey> g_active_modal;
thread_local bool g_running = false;
thread_local std::optional<ViewKey> g_dispatching;
thread_local std::deque<std::pair<ViewKey, WindowEvent>> g_dispatch_queue;
thread_local std::optional<ViewKey> g_pointer_grab;

void release_pointer_grab(ViewKey view) {
    if (!g_pointer_grab || *g_pointer_grab != view) return;
    g_pointer_grab.reset();
    Display* d = ui_display();
    if (!d) return;
    // A button still held goes up in whatever window is under the pointer then, often another
    // application's: SDL would keep it down and drop the next press of it. Its release is sent to
    // the grabbing window now (the event translation drops SDL's copy of it).
    const Uint32 held = SDL_GetMouseState(nullptr, nullptr);
    auto it = g_callbacks.find(view);
    if (held != 0 && it != g_callbacks.end() && it->second.handle != 0) {
        const auto window = static_cast<::Window>(it->second.handle);
        const unsigned buttons[] = {Button1, Button2, Button3};
        const Uint32 masks[] = {SDL_BUTTON_LMASK, SDL_BUTTON_MMASK, SDL_BUTTON_RMASK};
        for (int i = 0; i < 3; ++i) {
            if (!(held & masks[i])) continue;
            XEvent ev{};
            ev.xbutton.type = ButtonRelease;
            ev.xbutton.display = d;
            ev.xbutton.window = window;
            ev.xbutton.root = DefaultRootWindow(d);
            ev.xbutton.button = buttons[i];
            ev.xbutton.same_screen = True;
            XSendEvent(d, window, False, ButtonReleaseMask, &ev);
        }
    }
    XUngrabPointer(d, CurrentTime);
    XFlush(d);
}

struct HandleRegistry {
    std::mutex mu;
    std::unordered_map<WindowHandle, WindowId> by_handle;
    std::unordered_map<WindowId, WindowHandle> by_id;
};
HandleRegistry& handle_registry() {
    static HandleRegistry* r = new HandleRegistry();
    return *r;
}

void unregister_handle(WindowHandle handle) {
    auto& r = handle_registry();
    std::lock_guard lock(r.mu);
    if (auto it = r.by_handle.find(handle); it != r.by_handle.end()) {
        r.by_id.erase(it->second);
        r.by_handle.erase(it);
    }
}

bool deliver(ViewKey view, const WindowEvent& event) {
    auto it = g_callbacks.find(view);
    if (it == g_callbacks.end() || !it->second.on_event) return false;
    // Taken out while it runs, so a re-entrant event for this view cannot reach it.
    EventCallback cb = std::move(it->second.on_event);
    it->second.on_event = nullptr;
    const bool handled = cb(event);
    auto again = g_callbacks.find(view);
    if (again != g_callbacks.end() && !again->second.on_event) again->second.on_event = std::move(cb);
    return handled;
}

}  // namespace

std::unordered_map<ViewKey, Callbacks>& callbacks_table() {
    return g_callbacks;
}

void close_all_windows() {
    std::vector<Window> open;
    for (auto& [id, w] : g_window_registry)
        open.push_back(w);
    for (auto& w : open)
        w.close();
    g_callbacks.clear();
    g_window_registry.clear();
    g_view_ids.clear();
    g_destroyed_views.clear();
    g_active_modal.reset();
    g_dispatch_queue.clear();
}

std::optional<Window> window_for_view(ViewKey view) {
    auto it = g_view_ids.find(view);
    if (it == g_view_ids.end()) return std::nullopt;
    return Window::by_id(it->second);
}
bool is_view_destroyed(ViewKey view) {
    return g_destroyed_views.contains(view);
}
bool is_running() {
    return g_running;
}
void set_running(bool running) {
    g_running = running;
}
std::optional<ViewKey> active_modal_view() {
    return g_active_modal;
}
std::optional<ViewKey> pointer_grab_view() {
    return g_pointer_grab;
}

bool has_live_standard_windows() {
    for (const auto& [view, cb] : g_callbacks) {
        if (cb.style == WindowStyle::Standard && !cb.screenshot_overlay && cb.shown &&
            !is_view_destroyed(view))
            return true;
    }
    return false;
}

bool dispatch_window_event(ViewKey view, WindowEvent event) {
    if (g_dispatching && *g_dispatching == view) {
        g_dispatch_queue.emplace_back(view, std::move(event));
        return false;
    }
    const auto outer = g_dispatching;
    g_dispatching = view;
    const bool handled = deliver(view, event);
    // Only the outermost dispatch drains the queue: an inner one for another view would find the
    // outer view's callback taken out and lose its queued events.
    if (!outer) {
        while (!g_dispatch_queue.empty()) {
            auto [v, e] = std::move(g_dispatch_queue.front());
            g_dispatch_queue.pop_front();
            g_dispatching = v;
            deliver(v, e);
        }
    }
    g_dispatching = outer;
    return handled;
}

void paint_view_now(ViewKey view) {
    auto it = g_callbacks.find(view);
    if (it == g_callbacks.end()) return;
    it->second.redraw_pending = false;
    int w = 0, h = 0;
    SDL_GetWindowSize(it->second.window, &w, &h);
    if (w < 1 || h < 1) return;
    if (it->second.on_paint) {
        PaintCallback cb = std::move(it->second.on_paint);
        it->second.on_paint = nullptr;
        cb(PaintRequest{std::nullopt, w, h, 1.0f});
        auto again = g_callbacks.find(view);
        if (again != g_callbacks.end() && !again->second.on_paint) again->second.on_paint = std::move(cb);
    }
    if (auto again = g_callbacks.find(view); again != g_callbacks.end())
        again->second.first_paint_done = true;
}

namespace {
constexpr auto kFrameInterval = std::chrono::milliseconds(8);
std::chrono::steady_clock::time_point g_last_paint;
}  // namespace

std::optional<std::chrono::milliseconds> time_until_redraw_due() {
    const bool pending = std::any_of(g_callbacks.begin(), g_callbacks.end(),
                                     [](const auto& e) { return e.second.redraw_pending; });
    if (!pending) return std::nullopt;
    const auto left = g_last_paint + kFrameInterval - std::chrono::steady_clock::now();
    return std::max(std::chrono::ceil<std::chrono::milliseconds>(left), std::chrono::milliseconds(0));
}

void paint_pending_windows() {
    std::vector<ViewKey> views;
    for (const auto& [view, cb] : g_callbacks) {
        if (cb.redraw_pending) views.push_back(view);
    }
    if (!views.empty()) g_last_paint = std::chrono::steady_clock::now();
    for (ViewKey v : views)
        paint_view_now(v);
}

void destroy_view_native_resources(ViewKey view, bool close_native) {
    bool was_standard = false;
    SDL_Window* sdl = nullptr;
    WindowHandle handle = 0;
    bool has_layer = false;
    if (auto it = g_callbacks.find(view); it != g_callbacks.end()) {
        was_standard = it->second.style == WindowStyle::Standard && !it->second.screenshot_overlay;
        sdl = it->second.window;
        handle = it->second.handle;
        has_layer = it->second.has_layer;
        g_callbacks.erase(it);
    }
    leave_raw_key_capture(view);
    if (has_layer && RenderThread::started()) RenderThread::global().release_window_sync(handle);
    if (sdl && !close_native) SDL_HideWindow(sdl);
    unregister_handle(handle);
    std::optional<WindowId> id;
    if (auto it = g_view_ids.find(view); it != g_view_ids.end()) {
        id = it->second;
        g_window_registry.erase(it->second);
        g_view_ids.erase(it);
    }
    if (id) quarn::ui::tooltip::close_for_window(*id);
    if (was_standard && !has_live_standard_windows()) g_running = false;
}

void WindowInner::destroy_native_resources() {
    if (destroyed || g_destroyed_views.contains(view)) {
        destroyed = true;
        return;
    }
    destroyed = true;
    g_destroyed_views.insert(view);
    release_pointer_grab(view);
    if (cached_owner) {
        if (auto owner = Window::by_id(*cached_owner)) {
            if (auto it = g_callbacks.find(owner->view_key()); it != g_callbacks.end())
                it->second.ignores_mouse = false;
        }
        cached_owner.reset();
    }
    if (g_active_modal && *g_active_modal == view) g_active_modal.reset();
    destroy_view_native_resources(view, true);
    if (sdl) {
        SDL_DestroyWindow(sdl);
        sdl = nullptr;
    }
}

WindowInner::~WindowInner() {
    // A handle that outlives the window system has nothing left to release.
    if (!window_system_alive()) return;
    destroy_native_resources();
    if (sdl) SDL_DestroyWindow(sdl);
}

namespace {

Callbacks* entry_of(ViewKey view) {
    auto it = g_callbacks.find(view);
    return it == g_callbacks.end() ? nullptr : &it->second;
}

}  // namespace

// ---------------------------------------------------------------------------------------------------

quarn::expected<Window, std::string> WindowBuilder::build() {
    auto inner = std::make_shared<WindowInner>();
    inner->style = style;
    inner->title_bar_height = title_bar_height;
    inner->screenshot_overlay = screenshot_overlay;
    inner->has_shadow = has_shadow;

    std::uint32_t flags = SDL_WINDOW_HIDDEN | SDL_WINDOW_BORDERLESS;
    if (screenshot_overlay) {
        flags |= SDL_WINDOW_ALWAYS_ON_TOP | SDL_WINDOW_SKIP_TASKBAR;
    } else if (style == WindowStyle::Standard) {
        if (resizable) flags |= SDL_WINDOW_RESIZABLE;
    } else if (style == WindowStyle::Popup) {
        // Override-redirect: pop-ups never take keyboard focus and float over their owner.
        flags |= SDL_WINDOW_POPUP_MENU | SDL_WINDOW_SKIP_TASKBAR;
    }
    auto [x, y] = position.value_or(std::make_pair(100, 100));
    if (screenshot_overlay) {
        SDL_Rect b{};
        if (SDL_GetDisplayBounds(0, &b) == 0) {
            x += b.x;
            y += b.y;
        }
    }
    SDL_Window* w = SDL_CreateWindow(title.c_str(), x, y, std::max(width, 1), std::max(height, 1),
                                     flags | SDL_WINDOW_OPENGL);
    if (w) {
        inner->has_layer = true;
    } else {
        // No GL: the window still works, it just has nothing that renders into it.
        w = SDL_CreateWindow(title.c_str(), x, y, std::max(width, 1), std::max(height, 1), flags);
    }
    if (!w) return quarn::unexpected(std::string("Failed to create window: ") + SDL_GetError());
    inner->sdl = w;
    inner->view = SDL_GetWindowID(w);
    SDL_SysWMinfo info;
    SDL_VERSION(&info.version);
    if (SDL_GetWindowWMInfo(w, &info) && info.subsystem == SDL_SYSWM_X11) {
        inner->handle = static_cast<WindowHandle>(info.info.x11.window);
    } else {
        inner->handle = inner->view;
    }
    g_destroyed_views.erase(inner->view);
    int cw = 0, ch = 0;
    SDL_GetWindowSize(w, &cw, &ch);
    if (inner->has_layer) RenderThread::global().add_window(inner->handle, w, 1.0f, cw, ch);

    Callbacks cb;
    cb.has_layer = inner->has_layer;
    cb.style = style;
    cb.title_bar_height = title_bar_height;
    cb.window = w;
    cb.handle = inner->handle;
    cb.screenshot_overlay = screenshot_overlay;
    cb.interactive_regions.reserve(64);
    g_callbacks[inner->view] = std::move(cb);

    const WindowId id = quarn::ui::next_window_id();
    {
        auto& r = handle_registry();
        std::lock_guard lock(r.mu);
        r.by_handle[inner->handle] = id;
        r.by_id[id] = inner->handle;
    }
    Window window(inner, id);
    g_window_registry[id] = window;
    g_view_ids[inner->view] = id;
    return window;
}

std::optional<Window> Window::by_id(WindowId id) {
    auto it = g_window_registry.find(id);
    if (it == g_window_registry.end()) return std::nullopt;
    return it->second;
}

ViewKey Window::view_key() const {
    return inner_ ? inner_->view : 0;
}
WindowHandle Window::render_handle() const {
    return inner_ ? inner_->handle : 0;
}
SDL_Window* Window::sdl_window() const {
    return inner_ && !inner_->destroyed ? inner_->sdl : nullptr;
}

void Window::set_title(const std::string& title) {
    if (auto* w = sdl_window()) SDL_SetWindowTitle(w, title.c_str());
}

void Window::show() {
    SDL_Window* w = sdl_window();
    if (!w) return;
    Callbacks* e = entry_of(inner_->view);
    if (e && !e->first_paint_done) {
        int cw = 0, ch = 0;
        SDL_GetWindowSize(w, &cw, &ch);
        if (cw >= 1 && ch >= 1 && e->on_paint) {
            PaintCallback cb = std::move(e->on_paint);
            e->on_paint = nullptr;
            cb(PaintRequest{std::nullopt, cw, ch, 1.0f});
            if ((e = entry_of(inner_->view)) && !e->on_paint) e->on_paint = std::move(cb);
        }
        if ((e = entry_of(inner_->view))) e->first_paint_done = true;
    }
    const bool popup = inner_->style == WindowStyle::Popup && !inner_->screenshot_overlay;
    // Without a window manager SDL focuses every window it maps; a pop-up never takes the keyboard,
    // so the focus goes back where it was.
    Display* d = popup ? ui_display() : nullptr;
    ::Window focus = 0;
    int revert = RevertToParent;
    if (d) XGetInputFocus(d, &focus, &revert);
    SDL_ShowWindow(w);
    if (!popup) {
        SDL_RaiseWindow(w);
        SDL_SetWindowInputFocus(w);
    } else if (d && focus > PointerRoot) {
        ::Window now = 0;
        int now_revert = 0;
        XGetInputFocus(d, &now, &now_revert);
        if (now != focus) {
            XSetInputFocus(d, focus, RevertToParent, CurrentTime);
            XFlush(d);
        }
    }
    if ((e = entry_of(inner_->view))) e->shown = true;
}

void Window::hide() {
    if (inner_) quarn::ui::tooltip::hide_for_window(id_);
    SDL_Window* w = sdl_window();
    if (!w) return;
    Callbacks* e = entry_of(inner_->view);
    bool counted = false;
    if (e) {
        counted = e->shown && !inner_->screenshot_overlay && inner_->style == WindowStyle::Standard;
        e->shown = false;
    }
    release_pointer_grab(inner_->view);
    SDL_HideWindow(w);
    if (counted && !has_live_standard_windows()) g_running = false;
}

namespace {

bool grab_pointer(Display* d, WindowHandle handle) {
    return XGrabPointer(
               d, static_cast<::Window>(handle), True,
               ButtonPressMask | ButtonReleaseMask | PointerMotionMask | EnterWindowMask | LeaveWindowMask,
               GrabModeAsync, GrabModeAsync, None, None, CurrentTime) == GrabSuccess;
}

}  // namespace

void Window::set_pointer_grab(bool on) {
    SDL_Window* s = sdl_window();
    Display* d = ui_display();
    if (!s || !d) return;
    if (!on) {
        release_pointer_grab(inner_->view);
        return;
    }
    // A window that was just mapped may not be viewable yet: wait for the server briefly.
    for (int attempt = 0; attempt < 50; ++attempt) {
        XSync(d, False);
        if (grab_pointer(d, inner_->handle)) {
            g_pointer_grab = inner_->view;
            return;
        }
        SDL_Delay(2);
    }
    spdlog::warn(
        "[ui] could not grab the pointer for window {}; presses in other applications will not reach it.",
        debug_string(id_));
}

void reassert_pointer_grab() {
    if (!g_pointer_grab) return;
    // SDL captures the mouse for each press of its own and ungrabs on the release, which ends our
    // grab too: take it back once no button is held.
    if (SDL_GetMouseState(nullptr, nullptr) != 0) return;
    auto it = g_callbacks.find(*g_pointer_grab);
    Display* d = ui_display();
    if (it == g_callbacks.end() || !it->second.shown || !d) return;
    grab_pointer(d, it->second.handle);
}

void Window::close() {
    if (!inner_) return;
    const ViewKey view = inner_->view;
    inner_->destroy_native_resources();
    unregister_handle(inner_->handle);
    if (auto it = g_view_ids.find(view); it != g_view_ids.end()) {
        g_window_registry.erase(it->second);
        g_view_ids.erase(it);
    }
    g_window_registry.erase(id_);
}

bool Window::is_shown() const {
    SDL_Window* w = sdl_window();
    return w && (SDL_GetWindowFlags(w) & SDL_WINDOW_SHOWN);
}

bool Window::is_destroyed() const {
    return !inner_ || inner_->destroyed || is_view_destroyed(inner_->view);
}

void Window::set_on_paint(PaintCallback cb) {
    if (Callbacks* e = inner_ ? entry_of(inner_->view) : nullptr) e->on_paint = std::move(cb);
}
void Window::set_on_event(EventCallback cb) {
    if (Callbacks* e = inner_ ? entry_of(inner_->view) : nullptr) e->on_event = std::move(cb);
}
void Window::set_on_zoom(std::function<void()> cb) {
    if (Callbacks* e = inner_ ? entry_of(inner_->view) : nullptr) e->on_zoom = std::move(cb);
}
void Window::set_hit_test(HitTestCallback cb) {
    if (Callbacks* e = inner_ ? entry_of(inner_->view) : nullptr) e->hit_test = std::move(cb);
}

void Window::redraw() {
    if (is_destroyed()) return;
    Callbacks* e = entry_of(inner_->view);
    if (!e || !e->shown) return;
    e->redraw_pending = true;
}

Size Window::size() const {
    int w = 0, h = 0;
    if (auto* s = sdl_window()) SDL_GetWindowSize(s, &w, &h);
    return Size{w, h};
}

float Window::scale() const {
    return 1.0f;
}  // X11 reports no backing scale

Size Window::screen_size() const {
    SDL_Rect r{};
    const int display = sdl_window() ? SDL_GetWindowDisplayIndex(sdl_window()) : 0;
    if (SDL_GetDisplayUsableBounds(std::max(display, 0), &r) != 0) return Size{0, 0};
    return Size{r.w, r.h};
}

std::pair<std::int32_t, std::int32_t> Window::position() const {
    int x = 0, y = 0;
    if (auto* s = sdl_window()) SDL_GetWindowPosition(s, &x, &y);
    return {x, y};
}

void Window::resize(std::int32_t x, std::int32_t y, std::int32_t w, std::int32_t h) {
    SDL_Window* s = sdl_window();
    if (!s) return;
    SDL_SetWindowPosition(s, x, y);
    set_size(w, h);
}

void Window::set_size(std::int32_t w, std::int32_t h) {
    SDL_Window* s = sdl_window();
    if (!s) return;
    SDL_SetWindowSize(s, std::max(w, 1), std::max(h, 1));
    if (inner_->has_layer)
        RenderThread::global().resize_layer(inner_->handle, std::max(w, 1), std::max(h, 1), 1.0f);
}

std::pair<std::int32_t, std::int32_t> Window::client_to_screen(std::int32_t x, std::int32_t y) const {
    auto [wx, wy] = position();
    return {wx + x, wy + y};
}

std::pair<std::int32_t, std::int32_t> Window::screen_to_client(std::int32_t x, std::int32_t y) const {
    auto [wx, wy] = position();
    return {x - wx, y - wy};
}

bool Window::is_maximized() const {
    auto* s = sdl_window();
    return s && (SDL_GetWindowFlags(s) & SDL_WINDOW_MAXIMIZED);
}

bool Window::is_fullscreen() const {
    auto* s = sdl_window();
    return s && (SDL_GetWindowFlags(s) & SDL_WINDOW_FULLSCREEN_DESKTOP) == SDL_WINDOW_FULLSCREEN_DESKTOP;
}

void Window::set_fullscreen(bool on) {
    SDL_Window* s = sdl_window();
    if (!s || on == is_fullscreen()) return;
    // Children are detached first; entering full screen also detaches the window from its owner.
    for (auto& [id, child] : g_window_registry) {
        if (child.inner_ && child.inner_->cached_owner && *child.inner_->cached_owner == id_ &&
            child.sdl_window()) {
            SDL_SetWindowModalFor(child.sdl_window(), child.sdl_window());
            child.inner_->cached_owner.reset();
        }
    }
    if (on && inner_->cached_owner) {
        SDL_SetWindowModalFor(s, s);
        inner_->cached_owner.reset();
    }
    SDL_SetWindowFullscreen(s, on ? SDL_WINDOW_FULLSCREEN_DESKTOP : 0);
}

void Window::make_modal(bool modal, bool hand_back) {
    SDL_Window* s = sdl_window();
    if (!s) return;
    inner_->modal = modal;
    if (modal) {
        g_active_modal = inner_->view;
    } else if (g_active_modal && *g_active_modal == inner_->view) {
        g_active_modal.reset();
    }
    std::optional<Window> owner = inner_->cached_owner ? Window::by_id(*inner_->cached_owner) : std::nullopt;
    if (!owner) {
        if (modal) {
            SDL_RaiseWindow(s);
        }
        return;
    }
    // The owner takes no mouse input while its child is modal (the dispatcher drops it).
    if (Callbacks* oe = entry_of(owner->view_key())) oe->ignores_mouse = modal;
    if (modal) {
        SDL_RaiseWindow(s);
    } else if (hand_back && owner->sdl_window()) {
        // The keyboard goes back to the owner: without a window manager it would stay with the
        // dialog, which is hidden next.
        SDL_RaiseWindow(owner->sdl_window());
        if (owner->is_shown()) SDL_SetWindowInputFocus(owner->sdl_window());
    }
}

void Window::set_owner_by_id(WindowId owner_id) {
    SDL_Window* s = sdl_window();
    if (!s || owner_id == id_) return;
    auto owner = Window::by_id(owner_id);
    if (!owner || !owner->sdl_window()) return;
    if (inner_->cached_owner && *inner_->cached_owner == owner_id) return;  // already attached
    if (inner_->cached_owner && inner_->modal) {
        if (auto old = Window::by_id(*inner_->cached_owner)) {
            if (Callbacks* oe = entry_of(old->view_key())) oe->ignores_mouse = false;
        }
    }
    SDL_SetWindowModalFor(s, owner->sdl_window());
    inner_->cached_owner = owner_id;
    if (inner_->modal) {
        if (Callbacks* oe = entry_of(owner->view_key())) oe->ignores_mouse = true;
    }
}

void Window::set_cursor(CursorIcon icon) {
    if (is_destroyed()) return;
    Callbacks* e = entry_of(inner_->view);
    if (!e) return;
    e->cursor = icon;
    // The window's own cursor wins while the pointer is over it.
    if (SDL_GetMouseFocus() == inner_->sdl) platform::set_cursor(icon);
}

void Window::set_immediate_render(bool on) {
    (void)on;  // every GL window already swaps without waiting for vertical blank
}

void Window::sync_title_bar_height(std::int32_t h) {
    // Main windows and dialogs move by their title strip; pop-ups never do.
    if (is_destroyed() || inner_->style == WindowStyle::Popup) return;
    if (Callbacks* e = entry_of(inner_->view)) e->title_bar_height = h;
}

void Window::set_title_presses_delivered(bool on) {
    if (is_destroyed()) return;
    if (Callbacks* e = entry_of(inner_->view)) e->delivers_title_presses = on;
}

void Window::start_move(std::int32_t screen_x, std::int32_t screen_y) {
    if (is_destroyed()) return;
    start_view_move(inner_->view, screen_x, screen_y);
}

void Window::add_interactive_region(Rect r) {
    if (is_destroyed()) return;
    Callbacks* e = entry_of(inner_->view);
    if (!e || e->interactive_regions.size() >= 64) return;
    e->interactive_regions.push_back(
        InteractiveRegion{static_cast<std::uint16_t>(r.x), static_cast<std::uint16_t>(r.y),
                          static_cast<std::uint16_t>(r.w), static_cast<std::uint16_t>(r.h)});
}

void Window::clear_interactive_regions() {
    if (is_destroyed()) return;
    if (Callbacks* e = entry_of(inner_->view)) e->interactive_regions.clear();
}

void Window::perform_caption_action(CaptionButtonAction action) {
    SDL_Window* s = sdl_window();
    if (!s) return;
    switch (action) {
        case CaptionButtonAction::Minimize:
            SDL_MinimizeWindow(s);
            break;
        case CaptionButtonAction::ToggleMaximize:
            if (is_maximized()) {
                SDL_RestoreWindow(s);
            } else {
                SDL_MaximizeWindow(s);
            }
            break;
        case CaptionButtonAction::Close:
            if (!dispatch_window_event(inner_->view, window_event::CloseRequested{})) close();
            break;
    }
}

void Window::capture_raw_keys(RawKeyCallback cb) {
    if (is_destroyed()) return;
    Callbacks* e = entry_of(inner_->view);
    if (!e) return;
    e->on_raw_key = std::move(cb);
    join_raw_key_capture(inner_->view);
}

void Window::submit_frame(std::vector<DrawCommand> commands, std::int32_t width, std::int32_t height) {
    if (is_destroyed() || !inner_->has_layer) return;
    // A frame the full queue refused is made again on a later turn.
    if (!RenderThread::global().submit_frame(inner_->handle, width, height, std::move(commands))) redraw();
}

}  // namespace quarn::ui::platform
