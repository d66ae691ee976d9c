/*
 * Gives the on-screen tests an X server, child programs and pictures to compare. ensure_xvfb has
 * to run first: it sets DISPLAY, which the later XOpenDisplay(nullptr) calls and the started
 * programs depend on. The functions that wait for a program call the pump between short checks,
 * because the program may itself need an answer from this process. Window contents and PNG files
 * are brought into one RGBA layout, so that differing_pixels can compare them.
 */
#include "x_display.hpp"

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <cairo.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <thread>

#include "common/test_deadline.hpp"

extern char** environ;

namespace quarn::ui::platform::testing {

namespace {

// Process id of the running server, or -1. stop_xvfb checks for a positive value because kill()
// gives 0 and negative ids a wider meaning than one process.
pid_t g_xvfb = -1;

// Runs at process exit. The waitpid after the signal reaps the server, so it is gone before this
// process ends.
void stop_xvfb() {
    if (g_xvfb > 0) {
        kill(g_xvfb, SIGTERM);
        waitpid(g_xvfb, nullptr, 0);
        g_xvfb = -1;
    }
}

// Returns the first executable match on PATH, or an empty string. With "/a:/b" the first round
// tries "/a/name" and sets start to 3, the second tries "/b/name" and sets start to 6, which is
// past the size of 5 and ends the loop.
std::string find_program(const std::string& name) {
    const char* path = std::getenv("PATH");
    std::string p = path ? path : "/usr/bin:/bin";
    std::size_t start = 0;
    while (start <= p.size()) {
        std::size_t end = p.find(':', start);
        if (end == std::string::npos) end = p.size();
        std::string candidate = p.substr(start, end - start) + "/" + name;
        if (access(candidate.c_str(), X_OK) == 0) return candidate;
        start = end + 1;
    }
    return {};
}

// Time left as a poll() timeout. Rounding up keeps a remaining 0.4 ms from becoming 0, and the
// clamp matters because a negative timeout makes poll() wait without limit.
int left_ms(std::chrono::steady_clock::time_point deadline) {
    const auto left =
        std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    return static_cast<int>(std::max<std::int64_t>(left.count(), 0));
}

// Returns the child's id, or -1 when the program is not found or cannot be started. argv must hold
// at least the program name. The pointers in args borrow the strings of argv, which outlive the
// posix_spawn call.
pid_t spawn(const std::vector<std::string>& argv, int stdin_fd, int stdout_fd, int extra_fd = -1) {
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    // A negative descriptor leaves that stream inherited. The duplicates made by dup2 lose the
    // close-on-exec flag, so the child keeps 0 and 1 while the O_CLOEXEC originals close.
    if (stdin_fd >= 0) posix_spawn_file_actions_adddup2(&fa, stdin_fd, 0);
    if (stdout_fd >= 0) posix_spawn_file_actions_adddup2(&fa, stdout_fd, 1);
    (void)extra_fd;
    std::vector<char*> args;
    for (const auto& a : argv)
        args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    pid_t pid = -1;
    // posix_spawn does not search PATH, so a bare name is resolved here; a name with a slash is
    // used as it is.
    const std::string prog = argv[0].find('/') == std::string::npos ? find_program(argv[0]) : argv[0];
    if (prog.empty() || posix_spawn(&pid, prog.c_str(), &fa, nullptr, args.data(), environ) != 0) pid = -1;
    posix_spawn_file_actions_destroy(&fa);
    return pid;
}

}  // namespace

std::optional<std::string> ensure_xvfb() {
    // The static initializer runs once, and its outcome is kept: after a failure, later calls
    // return the same error text without trying again.
    static std::optional<std::string> result = []() -> std::optional<std::string> {
        const std::string xvfb = find_program("Xvfb");
        if (xvfb.empty()) return std::string("Xvfb is not installed");
        int fds[2];
        if (pipe2(fds, O_CLOEXEC) != 0) return std::string("pipe failed");
        // -displayfd picks a free display and writes its number to the descriptor. The server's other
        // outputs go nowhere: a test process that dies must not leave it holding CTest's output pipe,
        // and it dies with that process (the main thread, which starts it and runs the tests).
        const int devnull = open("/dev/null", O_RDWR | O_CLOEXEC);
        const pid_t parent = ::getpid();
        const pid_t pid = ::fork();
        // In the child, dup2 onto 3 yields a descriptor that survives exec. When the pipe end
        // already is 3, dup2 would change nothing and leave close-on-exec set, so that case clears
        // the flag by hand.
        if (pid == 0) {
            ::prctl(PR_SET_PDEATHSIG, SIGTERM);
            // The parent may have died before prctl took effect, and then no death signal would
            // come. A changed parent id reveals this.
            if (::getppid() != parent) ::_exit(127);
            if (fds[1] == 3)
                ::fcntl(3, F_SETFD, 0);
            else
                ::dup2(fds[1], 3);
            ::dup2(devnull, 0);
            ::dup2(devnull, 1);
            ::dup2(devnull, 2);
            ::execl(xvfb.c_str(), xvfb.c_str(), "-displayfd", "3", "-screen", "0", "1024x768x24", "-nolisten",
                    "tcp", "+extension", "GLX", "-noreset", static_cast<char*>(nullptr));
            ::_exit(127);
        }
        // With the parent's copy of the write end closed, a server that exits without reporting
        // gives end of file, and the loop below stops before the deadline.
        close(fds[1]);
        close(devnull);
        if (pid < 0) {
            close(fds[0]);
            return std::string("Xvfb could not be started");
        }
        g_xvfb = pid;
        // Registered before the wait for the display number, so a server that never reports one is
        // stopped at exit too.
        std::atexit(stop_xvfb);
        std::string num;
        pollfd p{fds[0], POLLIN, 0};
        const auto deadline = std::chrono::steady_clock::now() + ::quarn::test::kDeadline;
        // The number may arrive in pieces, so reading goes on until the newline: "9" and then
        // "9\n" give "99\n", which is trimmed and becomes DISPLAY ":99".
        while (::poll(&p, 1, left_ms(deadline)) > 0) {
            char buf[32];
            ssize_t n = read(fds[0], buf, sizeof buf);
            if (n <= 0) break;
            num.append(buf, static_cast<std::size_t>(n));
            if (num.find('\n') != std::string::npos) break;
        }
        close(fds[0]);
        while (!num.empty() && (num.back() == '\n' || num.back() == ' '))
            num.pop_back();
        if (num.empty()) return std::string("Xvfb did not report a display");
        setenv("DISPLAY", (":" + num).c_str(), 1);
        // Keeps libraries that prefer Wayland from connecting to a desktop session instead of this
        // server.
        unsetenv("WAYLAND_DISPLAY");
        return std::nullopt;
    }();
    return result;
}

void reset_input_focus() {
    Display* d = XOpenDisplay(nullptr);
    if (!d) return;
    XSetInputFocus(d, PointerRoot, RevertToPointerRoot, CurrentTime);
    // Waits until the server has handled the focus request, so the change is in effect when the
    // function returns.
    XSync(d, False);
    XCloseDisplay(d);
}

// Without input text the child reads from /dev/null. With text, closing the write end afterwards
// gives the child its end of file. The caller has to reap the returned id, for example with
// wait_program.
int spawn_program(const std::vector<std::string>& argv, const std::string& stdin_text) {
    int in[2] = {-1, -1};
    if (!stdin_text.empty() && pipe2(in, O_CLOEXEC) != 0) return -1;
    int devnull = open("/dev/null", O_RDWR | O_CLOEXEC);
    pid_t pid = spawn(argv, stdin_text.empty() ? devnull : in[0], devnull);
    close(devnull);
    if (!stdin_text.empty()) {
        close(in[0]);
        [[maybe_unused]] auto n = write(in[1], stdin_text.data(), stdin_text.size());
        close(in[1]);
    }
    return pid;
}

// pid must be the positive id of a child that has not been waited for yet. A child that misses the
// timeout is killed and reaped, so the id is used up in both outcomes.
bool wait_program(int pid, const std::function<void()>& pump, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
        int status = 0;
        if (waitpid(pid, &status, WNOHANG) == pid) return true;
        pump();
    }
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    return false;
}

// status stays -1 when the program cannot start, is ended by a signal or runs out of time; only a
// normal exit sets it to the exit code. Output read before a timeout is still returned.
RunResult run_program(const std::vector<std::string>& argv, const std::function<void()>& pump,
                      std::chrono::milliseconds timeout, const std::string& stdin_text) {
    RunResult r;
    int out[2];
    if (pipe2(out, O_CLOEXEC) != 0) return r;
    int in[2] = {-1, -1};
    if (!stdin_text.empty() && pipe2(in, O_CLOEXEC) != 0) return r;
    int devnull = open("/dev/null", O_RDONLY | O_CLOEXEC);
    pid_t pid = spawn(argv, stdin_text.empty() ? devnull : in[0], out[1]);
    close(devnull);
    close(out[1]);
    if (!stdin_text.empty()) {
        close(in[0]);
        [[maybe_unused]] auto n = write(in[1], stdin_text.data(), stdin_text.size());
        close(in[1]);
    }
    if (pid < 0) {
        close(out[0]);
        return r;
    }
    // A read from an empty pipe must return at once; a blocking one would stop the pumping that
    // the child may be waiting for.
    fcntl(out[0], F_SETFL, O_NONBLOCK);
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    bool exited = false;
    while (std::chrono::steady_clock::now() < deadline) {
        char buf[4096];
        ssize_t n;
        // Emptying the pipe in each round keeps a child with much output from blocking on a full
        // pipe and so never exiting.
        while ((n = read(out[0], buf, sizeof buf)) > 0)
            r.out.append(buf, static_cast<std::size_t>(n));
        int status = 0;
        if (waitpid(pid, &status, WNOHANG) == pid) {
            // The child may have written more between the last read and its exit. That data is
            // still in the pipe, so it is read once more.
            while ((n = read(out[0], buf, sizeof buf)) > 0)
                r.out.append(buf, static_cast<std::size_t>(n));
            r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
            exited = true;
            break;
        }
        pump();
    }
    if (!exited) {
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
    }
    close(out[0]);
    return r;
}

// The condition is tested before the clock, so one that already holds succeeds even with a zero
// timeout, and the last pump is still followed by a test.
bool pump_until(const std::function<bool()>& done, const std::function<void()>& pump,
                std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!done()) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        pump();
    }
    return true;
}

std::optional<Image> grab_window(std::uint64_t xid) {
    Display* d = XOpenDisplay(nullptr);
    if (!d) return std::nullopt;
    XWindowAttributes attrs;
    if (!XGetWindowAttributes(d, static_cast<::Window>(xid), &attrs)) {
        XCloseDisplay(d);
        return std::nullopt;
    }
    XImage* img = XGetImage(d, static_cast<::Window>(xid), 0, 0, static_cast<unsigned>(attrs.width),
                            static_cast<unsigned>(attrs.height), AllPlanes, ZPixmap);
    std::optional<Image> out;
    if (img) {
        Image im;
        im.width = attrs.width;
        im.height = attrs.height;
        im.rgba.resize(static_cast<std::size_t>(im.width) * im.height * 4);
        for (int y = 0; y < im.height; ++y) {
            for (int x = 0; x < im.width; ++x) {
                unsigned long p = XGetPixel(img, x, y);
                std::uint8_t* o = &im.rgba[(static_cast<std::size_t>(y) * im.width + x) * 4];
                // Red is taken from bits 16 to 23, green from 8 to 15 and blue from 0 to 7:
                // 0x12abef gives 0x12, 0xab, 0xef. Alpha is set to opaque.
                o[0] = static_cast<std::uint8_t>((p >> 16) & 0xff);
                o[1] = static_cast<std::uint8_t>((p >> 8) & 0xff);
                o[2] = static_cast<std::uint8_t>(p & 0xff);
                o[3] = 255;
            }
        }
        XDestroyImage(img);
        out = std::move(im);
    }
    XCloseDisplay(d);
    return out;
}

std::optional<Image> read_png(const std::string& path) {
    cairo_surface_t* s = cairo_image_surface_create_from_png(path.c_str());
    if (cairo_surface_status(s) != CAIRO_STATUS_SUCCESS) {
        // Cairo returns a surface object even on failure, so the error path has to release it as
        // well.
        cairo_surface_destroy(s);
        return std::nullopt;
    }
    Image im;
    im.width = cairo_image_surface_get_width(s);
    im.height = cairo_image_surface_get_height(s);
    im.rgba.resize(static_cast<std::size_t>(im.width) * im.height * 4);
    const int stride = cairo_image_surface_get_stride(s);
    const unsigned char* data = cairo_image_surface_get_data(s);
    for (int y = 0; y < im.height; ++y) {
        // Rows are found by the stride, which may be larger than width × 4. Reading whole 32-bit
        // values and shifting gives the same channels on either byte order.
        const auto* row =
            reinterpret_cast<const std::uint32_t*>(data + static_cast<std::ptrdiff_t>(y) * stride);
        for (int x = 0; x < im.width; ++x) {
            std::uint8_t* o = &im.rgba[(static_cast<std::size_t>(y) * im.width + x) * 4];
            o[0] = static_cast<std::uint8_t>((row[x] >> 16) & 0xff);
            o[1] = static_cast<std::uint8_t>((row[x] >> 8) & 0xff);
            o[2] = static_cast<std::uint8_t>(row[x] & 0xff);
            o[3] = 255;
        }
    }
    cairo_surface_destroy(s);
    return im;
}

bool write_png(const std::string& path, const Image& im) {
    cairo_surface_t* s = cairo_image_surface_create(CAIRO_FORMAT_RGB24, im.width, im.height);
    const int stride = cairo_image_surface_get_stride(s);
    unsigned char* data = cairo_image_surface_get_data(s);
    for (int y = 0; y < im.height; ++y) {
        auto* row = reinterpret_cast<std::uint32_t*>(data + static_cast<std::ptrdiff_t>(y) * stride);
        for (int x = 0; x < im.width; ++x) {
            const std::uint8_t* p = im.at(x, y);
            // RGB24 leaves the top byte unused, so the alpha of the image is not written.
            row[x] = (std::uint32_t{p[0]} << 16) | (std::uint32_t{p[1]} << 8) | p[2];
        }
    }
    // Cairo must be told that the pixels were changed directly, past its own drawing calls.
    cairo_surface_mark_dirty(s);
    const bool ok = cairo_surface_write_to_png(s, path.c_str()) == CAIRO_STATUS_SUCCESS;
    cairo_surface_destroy(s);
    return ok;
}

// Images of different size give the largest size_t, which exceeds any sensible limit. Otherwise
// alpha is ignored and the largest channel difference counts: (10, 20, 30) against (12, 20, 25) is
// 5, so the pixel counts at tolerance 4 but not at 5.
std::size_t differing_pixels(const Image& a, const Image& b, int tol) {
    if (a.width != b.width || a.height != b.height) return static_cast<std::size_t>(-1);
    std::size_t n = 0;
    for (std::size_t i = 0; i < a.rgba.size(); i += 4) {
        int m = 0;
        for (int k = 0; k < 3; ++k)
            m = std::max(m, std::abs(int{a.rgba[i + k]} - int{b.rgba[i + k]}));
        if (m > tol) ++n;
    }
    return n;
}

}  // namespace quarn::ui::platform::testing
