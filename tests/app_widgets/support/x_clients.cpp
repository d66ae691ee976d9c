#include "app_widgets/support/x_clients.hpp"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <utility>

namespace quarn::app::widgets::testing {

struct ForeignWindow::Impl {
    Display* display = nullptr;
    ::Window window = 0;
    // A running total since the window was created; reading it does not reset it.
    int presses = 0;
};

ForeignWindow::ForeignWindow(int x, int y, int w, int h) : impl_(std::make_unique<Impl>()) {
    Display* d = XOpenDisplay(nullptr);
    if (!d) return;
    impl_->display = d;
    XSetWindowAttributes attrs{};
    attrs.background_pixel = WhitePixel(d, DefaultScreen(d));
    attrs.event_mask = ButtonPressMask | StructureNotifyMask;
    impl_->window =
        XCreateWindow(d, DefaultRootWindow(d), x, y, static_cast<unsigned>(w), static_cast<unsigned>(h), 0,
                      CopyFromParent, InputOutput, CopyFromParent, CWBackPixel | CWEventMask, &attrs);
    XMapRaised(d, impl_->window);
    XSync(d, False);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    // Mapping is asynchronous and may pass through a window manager, so the state is polled every
    // 5 ms until the window is viewable. After five seconds the constructor returns either way;
    // ok() reports only the connection.
    while (std::chrono::steady_clock::now() < deadline) {
        XWindowAttributes wa;
        if (XGetWindowAttributes(d, impl_->window, &wa) && wa.map_state == IsViewable) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

ForeignWindow::~ForeignWindow() {
    if (!impl_->display) return;
    XDestroyWindow(impl_->display, impl_->window);
    XCloseDisplay(impl_->display);
}

bool ForeignWindow::ok() const {
    return impl_->display != nullptr;
}

int ForeignWindow::presses() {
    if (!impl_->display) return 0;
    // XPending does not block, so this takes just what has arrived. Events other than presses,
    // such as the structure notifications selected above, are dropped.
    while (XPending(impl_->display) > 0) {
        XEvent ev;
        XNextEvent(impl_->display, &ev);
        if (ev.type == ButtonPress) ++impl_->presses;
    }
    return impl_->presses;
}

// Uses a short-lived connection; the id stays valid after it closes because the root window
// belongs to the server. Returns 0 when the display cannot be opened.
std::uint64_t root_window_id() {
    Display* d = XOpenDisplay(nullptr);
    if (!d) return 0;
    const auto root = static_cast<std::uint64_t>(DefaultRootWindow(d));
    XCloseDisplay(d);
    return root;
}

struct RootListener::Impl {
    Display* display = nullptr;
    Atom move_resize = 0, wm_state = 0;
    std::vector<MoveResizeRequest> moves;
    std::vector<StateRequest> states;

    // Sorts what arrived into the two queues.
    void drain() {
        if (!display) return;
        // The round trip brings in every event the server produced for this connection so far, so
        // a request it has already handled is not missed.
        XSync(display, False);
        while (XPending(display) > 0) {
            XEvent ev;
            XNextEvent(display, &ev);
            if (ev.type != ClientMessage) continue;
            const auto window = static_cast<std::uint64_t>(ev.xclient.window);
            if (ev.xclient.message_type == move_resize) {
                // The first three data values are the root position and the direction: 300, 200, 8
                // asks for a move with the pointer at (300, 200).
                moves.push_back({window, ev.xclient.data.l[0], ev.xclient.data.l[1], ev.xclient.data.l[2]});
            } else if (ev.xclient.message_type == wm_state) {
                std::string name;
                // The message carries the state as an atom; its name is allocated by Xlib and must
                // be freed after copying. Without a name the request is still recorded, with an
                // empty string.
                if (char* atom = XGetAtomName(display, static_cast<Atom>(ev.xclient.data.l[1]))) {
                    name = atom;
                    XFree(atom);
                }
                states.push_back({window, ev.xclient.data.l[0], std::move(name)});
            }
        }
    }
};

RootListener::RootListener() : impl_(std::make_unique<Impl>()) {
    Display* d = XOpenDisplay(nullptr);
    if (!d) return;
    impl_->display = d;
    impl_->move_resize = XInternAtom(d, "_NET_WM_MOVERESIZE", False);
    impl_->wm_state = XInternAtom(d, "_NET_WM_STATE", False);
    // Requests go to the root with the redirect and notify masks: the notify mask is enough to see
    // them without taking the window manager's place.
    XSelectInput(d, DefaultRootWindow(d), SubstructureNotifyMask);
    // Puts the selection in force before the constructor returns, so requests sent from then on
    // are seen.
    XSync(d, False);
}

RootListener::~RootListener() {
    if (impl_->display) XCloseDisplay(impl_->display);
}

bool RootListener::ok() const {
    return impl_->display != nullptr;
}

std::vector<MoveResizeRequest> RootListener::move_resize_requests() {
    impl_->drain();
    // Hands the queue over and leaves it empty. Draining fills both queues, so asking for one kind
    // keeps the other for its own getter.
    return std::exchange(impl_->moves, {});
}

std::vector<StateRequest> RootListener::state_requests() {
    impl_->drain();
    return std::exchange(impl_->states, {});
}

namespace {
// A global because an Xlib error handler is a plain function with no user data. BadAccess is the
// server's answer when another client already holds the redirect on the root.
bool g_redirect_refused = false;
int redirect_error_handler(Display*, XErrorEvent* e) {
    if (e->error_code == BadAccess) g_redirect_refused = true;
    return 0;
}
}  // namespace

struct StandInWindowManager::Impl {
    Display* display = nullptr;
    ::Window check = 0;
    // A pipe that wakes the thread's poll when the object is destroyed.
    int stop[2] = {-1, -1};
    std::thread thread;

    void run() {
        const Atom active = XInternAtom(display, "_NET_ACTIVE_WINDOW", False);
        const int fd = ConnectionNumber(display);
        for (;;) {
            // Empties Xlib's own queue before polling: events already read from the socket no
            // longer make it readable, and poll would sleep on them.
            while (XPending(display) > 0) {
                XEvent ev;
                XNextEvent(display, &ev);
                if (ev.type == MapRequest) {
                    // The redirect turns other clients' map calls into requests, so nothing
                    // appears until this maps it. Mapping comes first because the server rejects
                    // focus on a window that is not viewable.
                    XMapWindow(display, ev.xmaprequest.window);
                    XSetInputFocus(display, ev.xmaprequest.window, RevertToPointerRoot, CurrentTime);
                } else if (ev.type == ConfigureRequest) {
                    const auto& r = ev.xconfigurerequest;
                    // All fields are copied, but value_mask selects those that apply: a request
                    // for width and height alone leaves the position as it was.
                    XWindowChanges changes{r.x, r.y, r.width, r.height, r.border_width, r.above, r.detail};
                    XConfigureWindow(display, r.window, static_cast<unsigned>(r.value_mask), &changes);
                } else if (ev.type == ClientMessage && ev.xclient.message_type == active) {
                    XSetInputFocus(display, ev.xclient.window, RevertToPointerRoot, CurrentTime);
                }
                XFlush(display);
            }
            // Waits for X traffic or the stop pipe, at most 100 ms at a time. Anything on the stop
            // pipe ends the thread; the byte itself is not read.
            pollfd fds[2] = {{fd, POLLIN, 0}, {stop[0], POLLIN, 0}};
            ::poll(fds, 2, 100);
            if (fds[1].revents != 0) return;
        }
    }
};

StandInWindowManager::StandInWindowManager() : impl_(std::make_unique<Impl>()) {
    Display* d = XOpenDisplay(nullptr);
    if (!d) return;
    const ::Window root = DefaultRootWindow(d);
    g_redirect_refused = false;
    // Flushes out errors of earlier requests while the previous handler is still in place, so they
    // are not taken for a refusal.
    XSync(d, False);
    auto* previous = XSetErrorHandler(redirect_error_handler);
    XSelectInput(d, root, SubstructureRedirectMask | SubstructureNotifyMask);
    // XSelectInput reports nothing itself; a refusal arrives as an error during this round trip,
    // so the handler must stay installed until it is over.
    XSync(d, False);
    XSetErrorHandler(previous);
    // The display is still null in impl_ here, so ok() is false and the destructor does nothing.
    // The pipe is created only once the redirect is granted.
    if (g_redirect_refused || ::pipe(impl_->stop) != 0) {
        XCloseDisplay(d);
        return;
    }
    impl_->display = d;
    // Announced the way such managers announce themselves: a child window named on the root and on
    // itself, and the requests it supports.
    impl_->check = XCreateSimpleWindow(d, root, -10, -10, 1, 1, 0, 0, 0);
    const Atom check_atom = XInternAtom(d, "_NET_SUPPORTING_WM_CHECK", False);
    // Both properties hold the child's id, so a client can tell a live manager from a property
    // left on the root by one that is gone. Format 32 makes Xlib read unsigned longs, which is
    // what Window and Atom are.
    for (::Window w : {root, impl_->check})
        XChangeProperty(d, w, check_atom, XA_WINDOW, 32, PropModeReplace,
                        reinterpret_cast<const unsigned char*>(&impl_->check), 1);
    const Atom supported = XInternAtom(d, "_NET_ACTIVE_WINDOW", False);
    XChangeProperty(d, root, XInternAtom(d, "_NET_SUPPORTED", False), XA_ATOM, 32, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(&supported), 1);
    // The announcement is complete before the thread starts; from then on the thread alone uses
    // this connection, until the destructor joins it.
    XSync(d, False);
    impl_->thread = std::thread([this] { impl_->run(); });
}

StandInWindowManager::~StandInWindowManager() {
    if (!impl_->display) return;
    (void)::write(impl_->stop[1], "x", 1);
    // Joining comes before the Xlib calls below, so two threads never use the connection at once.
    impl_->thread.join();
    Display* d = impl_->display;
    const ::Window root = DefaultRootWindow(d);
    // Both properties sit on the root, which outlives this connection; left there, they would go
    // on announcing a manager.
    XDeleteProperty(d, root, XInternAtom(d, "_NET_SUPPORTING_WM_CHECK", False));
    XDeleteProperty(d, root, XInternAtom(d, "_NET_SUPPORTED", False));
    XDestroyWindow(d, impl_->check);
    XCloseDisplay(d);
    ::close(impl_->stop[0]);
    ::close(impl_->stop[1]);
}

bool StandInWindowManager::ok() const {
    return impl_->display != nullptr;
}

}  // namespace quarn::app::widgets::testing
