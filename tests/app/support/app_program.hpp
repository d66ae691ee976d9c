#pragma once
// The application program as a user starts it, for on-screen tests: copies of both programs in a
// private home, processes started with exactly the given variables, their ends, the instance socket's
// state, and closing their windows as a window manager would.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "app/support/servers.hpp"
#include "common/instance_ipc.hpp"
#include "common/test_deadline.hpp"

// Last: its macros would clash with the headers above.
#include <X11/Xlib.h>

namespace quarn::app::test {

namespace program_ipc = ::quarn::common::ipc;
using namespace std::chrono_literals;

// A private home under /tmp (socket paths must stay short) holding both programs under paths of its own.
class AppHome {
public:
    AppHome() {
        char pattern[] = "/tmp/quarn-app-XXXXXX";
        home_ = ::mkdtemp(pattern);
        bin_ = home_ / "bin";
        std::filesystem::create_directories(bin_);
        for (const char* program : {"quarn", "quarn-server"})
            install_program(std::filesystem::path(QUARN_BIN_DIR) / program, bin_ / program);
    }
    ~AppHome() {
        for (const char* program : {"quarn", "quarn-server"}) {
            for (pid_t pid : pids_running(bin_ / program))
                ::kill(pid, SIGKILL);
        }
        // A shell of a killed server may still be writing as it ends: what is left stays behind.
        std::error_code ignored;
        std::filesystem::remove_all(home_, ignored);
    }
    const std::filesystem::path& home() const { return home_; }
    std::filesystem::path program() const { return bin_ / "quarn"; }

private:
    std::filesystem::path home_, bin_;
};

// Runs `argv` with exactly these variables; returns its process id.
inline pid_t spawn_with(const std::vector<std::string>& env, const std::vector<std::string>& argv) {
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::setpgid(0, 0);
        std::vector<char*> a, e;
        for (const auto& s : argv)
            a.push_back(const_cast<char*>(s.c_str()));
        for (const auto& s : env)
            e.push_back(const_cast<char*>(s.c_str()));
        a.push_back(nullptr);
        e.push_back(nullptr);
        ::execve(a[0], a.data(), e.data());
        ::_exit(127);
    }
    return pid;
}

// Waits for the child's end; its exit status, or nothing when it is still running at the limit.
inline std::optional<int> wait_exit(pid_t pid, std::chrono::milliseconds limit = ::quarn::test::kDeadline) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
        int status = 0;
        if (::waitpid(pid, &status, WNOHANG) == pid)
            return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        std::this_thread::sleep_for(20ms);
    }
    return std::nullopt;
}

inline std::optional<program_ipc::InstanceState> query(const std::filesystem::path& home, pid_t pid) {
    auto socket = program_ipc::endpoint_for_pid(static_cast<std::uint32_t>(pid), home);
    if (!socket) return std::nullopt;
    auto state = program_ipc::probe_instance(*socket, static_cast<std::uint32_t>(pid),
                                             std::chrono::steady_clock::now() + 2s);
    return state ? std::optional(*state) : std::nullopt;
}

// Asks the window manager protocol to close one top-level window, as its title bar would.
inline void close_window(Display* display, unsigned long id) {
    XEvent event{};
    event.xclient.type = ClientMessage;
    event.xclient.window = id;
    event.xclient.message_type = XInternAtom(display, "WM_PROTOCOLS", False);
    event.xclient.format = 32;
    event.xclient.data.l[0] = static_cast<long>(XInternAtom(display, "WM_DELETE_WINDOW", False));
    event.xclient.data.l[1] = CurrentTime;
    XSendEvent(display, id, False, NoEventMask, &event);
    XFlush(display);
}

inline void close_window(const std::string& id) {
    Display* display = XOpenDisplay(nullptr);
    ASSERT_NE(display, nullptr);
    close_window(display, std::stoul(id));
    XCloseDisplay(display);
}

// Every top-level window of the process.
inline void close_windows_of(pid_t pid) {
    const auto found = quarn::test::run_process({"xdotool", "search", "--pid", std::to_string(pid)});
    Display* display = XOpenDisplay(nullptr);
    ASSERT_NE(display, nullptr);
    std::istringstream ids(found.out);
    for (unsigned long id; ids >> id;)
        close_window(display, id);
    XCloseDisplay(display);
}

// Runs xdotool with these arguments; a failure fails the test.
inline void xdotool(std::vector<std::string> args) {
    args.insert(args.begin(), "xdotool");
    const auto r = quarn::test::run_process(args);
    ASSERT_EQ(r.exit_code, 0) << "xdotool failed: " << r.err << " for " << ::testing::PrintToString(args);
}

// The program's visible top-level windows.
inline std::vector<std::string> visible_windows(pid_t pid) {
    const auto r =
        quarn::test::run_process({"xdotool", "search", "--onlyvisible", "--pid", std::to_string(pid)});
    std::vector<std::string> ids;
    std::istringstream in(r.out);
    for (std::string id; in >> id;)
        ids.push_back(id);
    return ids;
}

// The window that holds the keyboard focus, as the X server has it.
inline std::string focused_window() {
    std::string id = quarn::test::run_process({"xdotool", "getwindowfocus", "-f"}).out;
    while (!id.empty() && (id.back() == '\n' || id.back() == ' ')) id.pop_back();
    return id;
}

struct Geometry {
    int x = 0, y = 0, w = 0, h = 0;
};

// A window's place and size on the screen, as xdotool reports them.
inline std::optional<Geometry> window_geometry(const std::string& id) {
    const auto r = quarn::test::run_process({"xdotool", "getwindowgeometry", "--shell", id});
    Geometry g;
    int found = 0;
    std::istringstream in(r.out);
    for (std::string line; std::getline(in, line);) {
        const auto eq = line.find('=');
        if (eq == std::string::npos) continue;
        const auto key = line.substr(0, eq);
        const int value = std::atoi(line.c_str() + eq + 1);
        for (auto [name, field] : {std::pair{"X", &g.x}, {"Y", &g.y}, {"WIDTH", &g.w}, {"HEIGHT", &g.h}}) {
            if (key == name) {
                *field = value;
                ++found;
            }
        }
    }
    if (found != 4) return std::nullopt;
    return g;
}

// The one visible window of the program that is not `main`, once there is exactly one; with `focused`,
// once it also holds the keyboard focus (the program maps a dialog before it gives it the focus, and
// keys typed in between would reach the window that had it).
inline std::optional<Geometry> other_window(pid_t pid, const std::string& main, bool focused = false) {
    const auto ids = visible_windows(pid);
    if (ids.size() != 2) return std::nullopt;
    const std::string& id = ids[0] == main ? ids[1] : ids[0];
    if (focused && focused_window() != id) return std::nullopt;
    return window_geometry(id);
}

// The last 60 lines of each log of the application and its local server under `home`, on standard error:
// a failed test shows them, so that a failure on another machine can be read.
inline void print_log_ends(const std::filesystem::path& home) {
    for (const char* program : {"quarn", "quarn-server"}) {
        std::error_code ec;
        for (const auto& entry :
             std::filesystem::directory_iterator(home / ".ostrelterminal" / "logs" / program, ec)) {
            std::ifstream in(entry.path());
            std::vector<std::string> tail;
            for (std::string line; std::getline(in, line);) {
                tail.push_back(std::move(line));
                if (tail.size() > 60) tail.erase(tail.begin());
            }
            std::cerr << "--- the end of " << entry.path().string() << ":\n";
            for (const auto& line : tail)
                std::cerr << line << "\n";
        }
    }
}

// Polls `done` until it holds or the deadline passes.
template <class F>
bool wait_for(F&& done, std::chrono::milliseconds limit = ::quarn::test::kDeadline) {
    for (const auto end = std::chrono::steady_clock::now() + limit; std::chrono::steady_clock::now() < end;) {
        if (done()) return true;
        std::this_thread::sleep_for(100ms);
    }
    return done();
}

}  // namespace quarn::app::test
