// Keystroke-to-pixel latency and screen output time of the terminal pane against Debian's xterm (and,
// for reference, st), all on one private Xvfb in the same run, same font (DejaVu Sans Mono 14), same
// grid (200 x 60), same shell (/bin/sh with PS1='$ '), measured in alternating halves:
//
//  1. key: XTest presses a letter; time until the window's first damage and the read back of the
//     damaged area (XGetImage). The letter is then erased with BackSpace. Median, p95 and p99. With
//     --line=N the letters go at the end of a line of N typed characters (erased after with Control+U);
//     for the pane the summary adds the time from the press to its window's key event.
//  2. screen: Enter on `cat` of one 200 x 60 screen with a 256-colour foreground and background per
//     cell; time until the last damage (the window quiet for a while after it). Median.
//  3. screens: the same for many such screens in one file. Median.
//
// The pane runs in a window of its own on the real model, connected to a quarn-server of this build,
// in a loop like the application's (platform events, then the model's messages, then painting).
// With --hops, latency logging is on and the summary adds the keystroke's hop table: the application's
// own hops and the server's, from its log.
//
//   terminal_latency [--samples=300] [--screens=200] [--rounds=5] [--line=0] [--server=PATH] [--hops]

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <fstream>
#include <thread>

#include "common/latency.hpp"
#include "support/flags.hpp"
#include "support/hop_table.hpp"
#include "support/pane_window.hpp"
#include "support/samples.hpp"
#include "support/work_dir.hpp"
#include "support/xvfb.hpp"
#include "ui/platform/app.hpp"

// Last: Xlib's macros (None, Always, ...) would clash with names in the headers above.
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <X11/extensions/Xdamage.h>
#include <X11/keysym.h>

extern char** environ;

namespace {

using namespace quarn;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

constexpr std::uint16_t kRows = 60;
constexpr std::uint16_t kCols = 200;
constexpr const char* kFont = "DejaVu Sans Mono";
constexpr int kFontSize = 14;

struct Settings {
    std::string server = QUARN_SERVER_BINARY;
    int samples = 300;
    int screens = 200;
    int rounds = 5;
    int line = 0;
    bool hops = false;
} settings;

double ms(Clock::duration d) {
    return std::chrono::duration<double, std::milli>(d).count();
}
using quarn::bench::percentile;

pid_t spawn(const std::vector<std::string>& argv) {
    std::vector<char*> args;
    for (const auto& a : argv)
        args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
    pid_t pid = -1;
    const int rc = posix_spawnp(&pid, args[0], &fa, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    return rc == 0 ? pid : -1;
}
void run(const std::vector<std::string>& argv) {
    const pid_t pid = spawn(argv);
    if (pid > 0) ::waitpid(pid, nullptr, 0);
}

// The measuring client: a connection of its own that presses keys with XTest and sees a window's
// damage.
class Observer {
public:
    Observer() : d_(XOpenDisplay(nullptr)) {
        int error = 0, major = 0, minor = 0;
        // The DAMAGE extension serves a client only after it negotiated its version.
        if (!d_ || !XDamageQueryExtension(d_, &damage_event_, &error) ||
            !XDamageQueryVersion(d_, &major, &minor) ||
            !XTestQueryExtension(d_, &error, &error, &major, &minor))
            throw std::runtime_error("the X server lacks DAMAGE or XTEST");
    }
    ~Observer() {
        if (damage_) XDamageDestroy(d_, damage_);
        XCloseDisplay(d_);
    }

    // The top-level window whose name is `title`, once it is viewable.
    Window find(const std::string& title, std::chrono::seconds limit = 30s) {
        const auto deadline = Clock::now() + limit;
        while (Clock::now() < deadline) {
            if (Window w = search(DefaultRootWindow(d_), title)) {
                XWindowAttributes a;
                if (XGetWindowAttributes(d_, w, &a) && a.map_state == IsViewable) return w;
            }
            std::this_thread::sleep_for(50ms);
        }
        throw std::runtime_error("no window named " + title);
    }
    // Watches the window that draws: the largest descendant (xterm draws in a child of its shell).
    void watch(Window w) {
        top_ = w;
        for (;;) {
            Window root, parent, *children = nullptr;
            unsigned n = 0;
            Window largest = 0;
            long area = 0;
            if (XQueryTree(d_, w, &root, &parent, &children, &n)) {
                for (unsigned i = 0; i < n; ++i) {
                    XWindowAttributes a;
                    if (XGetWindowAttributes(d_, children[i], &a) && a.map_state == IsViewable &&
                        long(a.width) * a.height > area)
                        largest = children[i], area = long(a.width) * a.height;
                }
            }
            if (children) XFree(children);
            if (!largest) break;
            w = largest;
        }
        if (damage_) XDamageDestroy(d_, damage_);
        window_ = w;
        damage_ = XDamageCreate(d_, w, XDamageReportRawRectangles);
        XWindowAttributes a;
        XGetWindowAttributes(d_, w, &a);
        Window child;
        XTranslateCoordinates(d_, w, DefaultRootWindow(d_), a.width / 2, a.height / 2, &centre_x_, &centre_y_,
                              &child);
        XSync(d_, False);
    }
    // Points at the window, clicks it and gives it the keyboard.
    void point_at_window() {
        XTestFakeMotionEvent(d_, -1, centre_x_, centre_y_, 0);
        XTestFakeButtonEvent(d_, 1, True, 0);
        XTestFakeButtonEvent(d_, 1, False, 0);
        // Without a window manager a client may have taken the focus for itself: give it to this one.
        XSetInputFocus(d_, top_, RevertToPointerRoot, CurrentTime);
        XSync(d_, False);
    }
    void key(KeySym sym, bool control = false) {
        const KeyCode code = XKeysymToKeycode(d_, sym);
        const KeyCode ctrl = XKeysymToKeycode(d_, XK_Control_L);
        if (control) XTestFakeKeyEvent(d_, ctrl, True, 0);
        XTestFakeKeyEvent(d_, code, True, 0);
        XTestFakeKeyEvent(d_, code, False, 0);
        if (control) XTestFakeKeyEvent(d_, ctrl, False, 0);
        XFlush(d_);
    }
    // Damage after now, until `deadline`; the first one's time and its area.
    std::optional<std::pair<Clock::time_point, XRectangle>> next_damage(Clock::time_point deadline) {
        for (;;) {
            while (XPending(d_)) {
                XEvent e;
                XNextEvent(d_, &e);
                if (e.type == damage_event_ + XDamageNotify) {
                    const auto* n = reinterpret_cast<XDamageNotifyEvent*>(&e);
                    return std::pair{Clock::now(), n->area};
                }
            }
            const auto left = deadline - Clock::now();
            if (left <= 0s) return std::nullopt;
            pollfd p{ConnectionNumber(d_), POLLIN, 0};
            ::poll(&p, 1,
                   static_cast<int>(
                       std::max<long>(1, std::chrono::ceil<std::chrono::milliseconds>(left).count())));
        }
    }
    // The time of the last damage before the window stays quiet for `quiet`.
    std::optional<Clock::time_point> last_damage(Clock::duration quiet, Clock::duration limit) {
        std::optional<Clock::time_point> last;
        const auto deadline = Clock::now() + limit;
        while (auto d = next_damage(std::min(deadline, Clock::now() + quiet)))
            last = d->first;
        return last;
    }
    void settle() {
        while (next_damage(Clock::now() + 150ms)) {
        }
    }
    void read_back(const XRectangle& r) {
        if (XImage* image = XGetImage(d_, window_, r.x, r.y, std::max<unsigned>(r.width, 1),
                                      std::max<unsigned>(r.height, 1), AllPlanes, ZPixmap))
            XDestroyImage(image);
    }

private:
    Window search(Window w, const std::string& title) {
        // WM_NAME in whatever encoding the client set (st sets UTF8_STRING, which XFetchName refuses).
        XTextProperty name{};
        if (XGetWMName(d_, w, &name) && name.value) {
            const bool match =
                title == std::string_view(reinterpret_cast<const char*>(name.value), name.nitems);
            XFree(name.value);
            if (match) return w;
        }
        Window root, parent, *children = nullptr;
        unsigned n = 0;
        if (!XQueryTree(d_, w, &root, &parent, &children, &n)) return 0;
        Window found = 0;
        for (unsigned i = 0; i < n && !found; ++i)
            found = search(children[i], title);
        if (children) XFree(children);
        return found;
    }

    Display* d_;
    int damage_event_ = 0;
    Damage damage_ = 0;
    Window window_ = 0;
    Window top_ = 0;
    int centre_x_ = 0, centre_y_ = 0;
};

// Types a command line with xdotool into the window under the pointer (not timed).
void type_line(const std::string& text) {
    run({"xdotool", "type", "--delay", "2", text});
}

// When the pane's window took the key being timed (steady clock ticks; 0 before it has), so that
// the summary can tell the window system's part of a key's road from the application's.
std::atomic<Clock::rep> g_pane_key_at{0};

struct Figures {
    std::vector<double> key;       // ms
    std::vector<double> delivery;  // ms from the press to the pane's window event
    std::vector<double> screen;    // ms
    std::vector<double> screens;   // ms
};

// One terminal's measurements; the windows lie side by side.
void measure(Observer& o, Window w, const fs::path& one, const fs::path& many, Figures& f) {
    o.watch(w);
    o.point_at_window();
    o.settle();
    if (settings.line > 0) {
        type_line(std::string(static_cast<std::size_t>(settings.line), 'a'));
        o.settle();
    }
    for (int i = 0; i < settings.samples; ++i) {
        o.settle();
        g_pane_key_at = 0;
        const auto start = Clock::now();
        o.key(XK_x);
        auto d = o.next_damage(start + 5s);
        if (!d)
            throw std::runtime_error("no damage after a key (window " + std::to_string(w) + ", sample " +
                                     std::to_string(i) + ")");
        o.read_back(d->second);
        f.key.push_back(ms(Clock::now() - start));
        if (const auto at = g_pane_key_at.load())
            f.delivery.push_back(ms(Clock::time_point(Clock::duration(at)) - start));
        o.settle();
        o.key(XK_BackSpace);
        o.last_damage(100ms, 5s);
    }
    if (settings.line > 0) {
        o.key(XK_u, true);  // the terminal's line kill
        o.settle();
    }
    auto output = [&](const fs::path& file, std::vector<double>& into, Clock::duration quiet) {
        type_line("clear; cat " + file.string());
        o.settle();
        const auto start = Clock::now();
        o.key(XK_Return);
        auto last = o.last_damage(quiet, 600s);
        if (!last) throw std::runtime_error("no damage after cat");
        into.push_back(ms(*last - start));
    };
    for (int r = 0; r < settings.rounds; ++r)
        output(one, f.screen, 500ms);
    for (int r = 0; r < std::max(1, settings.rounds / 2); ++r)
        output(many, f.screens, 1500ms);
    type_line("clear");
    o.key(XK_Return);
    o.settle();
}

void report(const char* name, const Figures& f) {
    std::printf(
        "%-6s key to pixels: median %.2f ms, p95 %.2f ms, p99 %.2f ms (%zu samples); one screen: median "
        "%.1f ms; %d screens: median %.0f ms\n",
        name, percentile(f.key, 0.5), percentile(f.key, 0.95), percentile(f.key, 0.99), f.key.size(),
        percentile(f.screen, 0.5), settings.screens, percentile(f.screens, 0.5));
    if (!f.delivery.empty())
        std::printf(
            "%-6s press to the window's key event (X server and event loop): median %.2f ms, p95 %.2f ms\n",
            name, percentile(f.delivery, 0.5), percentile(f.delivery, 0.95));
}

// The keystrokes' hops: the application's, then the server's from its log.
void report_hops(const fs::path& server_log) {
    bench::HopTable app;
    for (const auto& trace : common::latency::take_app_traces())
        app.add_line(common::latency::app_hop_line(trace));
    app.print("application");
    bench::HopTable server;
    for (const auto& line : bench::hop_lines(server_log))
        server.add_line(line);
    server.print("server");
}

}  // namespace

int main(int argc, char** argv) {
    bench::take_flags(argc, argv,
                      {{"--samples=", [](const std::string& v) { settings.samples = std::stoi(v); }},
                       {"--screens=", [](const std::string& v) { settings.screens = std::stoi(v); }},
                       {"--rounds=", [](const std::string& v) { settings.rounds = std::stoi(v); }},
                       {"--line=", [](const std::string& v) { settings.line = std::stoi(v); }},
                       {"--server=", [](const std::string& v) { settings.server = v; }},
                       {"--hops", [](const std::string&) { settings.hops = true; }}});
    // Before the probes are first used; the server inherits it.
    if (settings.hops) ::setenv(common::latency::kSwitchVariable, "1", 1);
    try {
        const fs::path& dir = bench::work_dir("terminal-latency");
        const fs::path one = dir / "screen.txt", many = dir / "screens.txt";
        std::ofstream(one) << bench::colour_screen(0, kRows, kCols);
        {
            std::ofstream out(many);
            for (int i = 0; i < settings.screens; ++i)
                out << bench::colour_screen(i, kRows, kCols) << "\n";
        }
        std::printf("one screen: %ju bytes; %d screens: %ju bytes\n",
                    static_cast<std::uintmax_t>(fs::file_size(one)), settings.screens,
                    static_cast<std::uintmax_t>(fs::file_size(many)));
        bench::Xvfb xvfb("5280x1100x24");
        auto app = ui::platform::PlatformApp::start();
        if (!app) throw std::runtime_error(app.error());
        bench::PaneWindow pane(**app, dir,
                               {settings.server, kRows, kCols, kFont, kFontSize, "quarn-latency-pane", {}, [] {
                                    Clock::rep none = 0;
                                    g_pane_key_at.compare_exchange_strong(
                                        none, Clock::now().time_since_epoch().count());
                                }});

        // xterm with the same font, grid and shell.
        const pid_t xterm = spawn({"env", "PS1=$ ", "xterm", "-T", "quarn-latency-xterm", "-fa", kFont, "-fs",
                                   std::to_string(kFontSize), "-geometry", "200x60+1760+0", "-e", "/bin/sh"});
        // st, for reference.
        const pid_t st = spawn({"env", "PS1=$ ", "st", "-t", "quarn-latency-st", "-f",
                                std::string(kFont) + ":size=" + std::to_string(kFontSize), "-g",
                                "200x60+3520+0", "-e", "/bin/sh"});

        std::atomic<bool> done{false};
        std::string failure;
        Figures ours, theirs, st_figures;
        std::thread measuring([&] {
            try {
                Observer o;
                const Window pane_window = o.find("quarn-latency-pane");
                const Window xterm_window = o.find("quarn-latency-xterm");
                const Window st_window = o.find("quarn-latency-st");
                // Alternating halves, so that load changes touch both alike.
                const int samples = settings.samples;
                const int rounds = settings.rounds;
                settings.samples = samples / 2;
                settings.rounds = std::max(1, rounds / 2);
                for (int half = 0; half < 2; ++half) {
                    measure(o, pane_window, one, many, ours);
                    measure(o, xterm_window, one, many, theirs);
                    measure(o, st_window, one, many, st_figures);
                }
            } catch (const std::exception& e) {
                failure = e.what();
            }
            done = true;
        });
        while (!done)
            pane.turn();
        measuring.join();
        for (const pid_t anchor : {xterm, st}) {
            if (anchor <= 0) continue;
            ::kill(anchor, SIGTERM);
            ::waitpid(anchor, nullptr, 0);
        }
        if (!failure.empty()) throw std::runtime_error(failure);
        report("quarn", ours);
        report("xterm", theirs);
        report("st", st_figures);
        const auto ratio = [](const std::vector<double>& a, const std::vector<double>& b, double p) {
            const double x = percentile(b, p);
            return x > 0 ? percentile(a, p) / x : 0.0;
        };
        std::printf(
            "quarn / xterm: key median %.2fx (target <= 1.5x), key p95 %.2fx (target <= 2x), key p99 %.2fx, "
            "one screen %.2fx (target <= 1x), %d screens %.2fx (target <= 0.1x)\n",
            ratio(ours.key, theirs.key, 0.5), ratio(ours.key, theirs.key, 0.95),
            ratio(ours.key, theirs.key, 0.99), ratio(ours.screen, theirs.screen, 0.5), settings.screens,
            ratio(ours.screens, theirs.screens, 0.5));
        std::printf("quarn / st: key median %.2fx, key p95 %.2fx, one screen %.2fx, %d screens %.2fx\n",
                    ratio(ours.key, st_figures.key, 0.5), ratio(ours.key, st_figures.key, 0.95),
                    ratio(ours.screen, st_figures.screen, 0.5), settings.screens,
                    ratio(ours.screens, st_figures.screens, 0.5));
        if (settings.hops) report_hops(pane.server_log());
    } catch (const std::exception& e) {
        std::fprintf(stderr, "terminal_latency: %s\n", e.what());
        return 1;
    }
    return 0;
}
