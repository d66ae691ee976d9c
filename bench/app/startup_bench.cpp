// Launch to prompt: from exec to the first screen update that shows the shell's prompt, found by
// XDamage on the root window and a pixel check of the prompt's marker colour. Measured for quarn with
// its local server already running, for quarn starting the server itself, and for Debian's xterm in the
// same harness and run as the anchor. Starts its own Xvfb.
//
//     startup_bench [--runs N]

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/Xdamage.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// Used both to create the screen and to read it back. XGetImage fails for a rectangle that reaches
// outside the root window, so the two must agree.
constexpr int kScreenWidth = 1280;
constexpr int kScreenHeight = 800;
// The prompt starts with four cells of this background; a frame showing enough of it shows the prompt.
constexpr int kMarkerR = 255, kMarkerG = 0, kMarkerB = 255;
// Low enough for small fonts: four cells of 6 x 13 pixels cover 312 pixels, about twice this.
constexpr std::size_t kMarkerPixels = 150;

// Runs argv[0] by its path, without a PATH search, and with exactly the given environment: nothing
// is inherited from this process. A non-negative fd3 becomes descriptor 3 of the child. Returns -1
// if the program could not be started.
pid_t spawn(const std::vector<std::string>& argv, const std::vector<std::string>& env, int fd3 = -1) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    if (fd3 >= 0) posix_spawn_file_actions_adddup2(&actions, fd3, 3);
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);  // a group of its own, killed whole
    // These arrays point into the strings of argv and env, which must outlive the posix_spawn
    // call; both lists end with a null pointer, as exec expects.
    std::vector<char*> a, e;
    for (const auto& s : argv)
        a.push_back(const_cast<char*>(s.c_str()));
    for (const auto& s : env)
        e.push_back(const_cast<char*>(s.c_str()));
    a.push_back(nullptr);
    e.push_back(nullptr);
    pid_t pid = -1;
    if (posix_spawn(&pid, a[0], &actions, &attributes, a.data(), e.data()) != 0) pid = -1;
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    return pid;
}

// The guard matters: kill() with 0 would signal this process's own group, and negating -1 would
// address process 1. The negative id reaches the whole group that spawn() made, and waitpid then
// reaps its leader.
void kill_group(pid_t pid) {
    if (pid <= 0) return;
    ::kill(-pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
}

// Processes running this executable (the servers quarn starts are not our children).
std::vector<pid_t> pids_running(const fs::path& program) {
    std::vector<pid_t> pids;
    for (const auto& entry : fs::directory_iterator("/proc")) {
        const auto name = entry.path().filename().string();
        // Process directories have purely numeric names; entries such as "self" or "meminfo" are
        // skipped.
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        std::error_code error;
        // A process that has just exited, or whose link may not be read, yields an empty path and
        // so does not match.
        if (fs::read_symlink(entry.path() / "exe", error) == program) pids.push_back(std::stoi(name));
    }
    return pids;
}

void kill_program(const fs::path& program) {
    for (const pid_t pid : pids_running(program))
        ::kill(pid, SIGKILL);
    // waitpid works for children only, so the end of these processes is seen by scanning /proc
    // again, for at most 10 seconds.
    for (auto end = Clock::now() + 10s; !pids_running(program).empty() && Clock::now() < end;)
        std::this_thread::sleep_for(10ms);
}

// Binding to port 0 makes the kernel choose a port, which getsockname then reads back in network
// byte order.
std::uint16_t free_port() {
    const int s = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    socklen_t length = sizeof address;
    ::bind(s, reinterpret_cast<sockaddr*>(&address), sizeof address);
    ::getsockname(s, reinterpret_cast<sockaddr*>(&address), &length);
    ::close(s);
    return ntohs(address.sin_port);
}

// A completed connection to the loopback address means that something is listening there; main()
// polls this to learn when the server is up.
bool accepts(std::uint16_t port) {
    const int s = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const bool ok = ::connect(s, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    ::close(s);
    return ok;
}

// A private Xvfb with a black root; its display name, or nothing.
std::optional<std::string> start_xvfb(pid_t& pid) {
    int fds[2];
    if (::pipe(fds) != 0) return std::nullopt;
    const std::string size = std::to_string(kScreenWidth) + "x" + std::to_string(kScreenHeight) + "x24";
    // With -displayfd the server picks a free display number itself and writes it, followed by a
    // newline, to descriptor 3 once it is ready. So the number doubles as the signal that clients
    // may connect.
    pid = spawn({"/usr/bin/Xvfb", "-displayfd", "3", "-screen", "0", size, "-br", "-nolisten", "tcp", "+extension",
                 "GLX", "-noreset"},
                {}, fds[1]);
    ::close(fds[1]);
    std::string number;
    pollfd p{fds[0], POLLIN, 0};
    char buffer[16];
    // The number may arrive in pieces, so reading goes on until the newline. Since this process
    // has closed its write end, an Xvfb that dies causes an end of file here instead of a 20
    // second wait.
    while (number.find('\n') == std::string::npos && ::poll(&p, 1, 20000) > 0) {
        const ssize_t n = ::read(fds[0], buffer, sizeof buffer);
        if (n <= 0) break;
        number.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(fds[0]);
    while (!number.empty() && number.back() == '\n')
        number.pop_back();
    if (pid <= 0 || number.empty()) return std::nullopt;
    return ":" + number;
}

// Watches the whole screen over a connection of its own. The display may be null after
// construction, so ok() must be checked before wait_marker() is called.
class RootWatch {
public:
    explicit RootWatch(const std::string& name) : display_(XOpenDisplay(name.c_str())) {
        int error_base = 0;
        if (display_ == nullptr || !XDamageQueryExtension(display_, &damage_event_, &error_base)) return;
        root_ = DefaultRootWindow(display_);
        // In this mode an event comes when the damage goes from empty to non-empty, and no more
        // follow until it is subtracted. XSync makes sure the server has the damage object before
        // any program is launched.
        damage_ = XDamageCreate(display_, root_, XDamageReportNonEmpty);
        XSync(display_, False);
        ok_ = true;
    }
    ~RootWatch() {
        if (display_ != nullptr) XCloseDisplay(display_);
    }
    bool ok() const { return ok_; }

    // Waits for a screen update after which the marker is shown (`shown`) or gone; the time of the
    // check that saw it, or nothing at the limit.
    std::optional<Clock::time_point> wait_marker(bool shown, std::chrono::milliseconds limit) {
        const auto end = Clock::now() + limit;
        bool changed = true;  // check once before the first update too
        while (Clock::now() < end) {
            // Takes in all waiting events first, so a burst of updates costs one look at the
            // pixels.
            while (XPending(display_) > 0) {
                XEvent event;
                XNextEvent(display_, &event);
                if (event.type == damage_event_ + XDamageNotify) changed = true;
            }
            if (changed) {
                // Must come before the pixels are read: a change drawn during the check then
                // raises a new event. Subtracting afterwards could discard an update that the
                // image had missed.
                XDamageSubtract(display_, damage_, None, None);
                changed = false;
                if ((marker_pixels() >= kMarkerPixels) == shown) return Clock::now();
            }
            // Events that Xlib already queued while waiting for the image reply do not wake this
            // poll. The 5 ms limit bounds that delay and also lets the loop notice its deadline.
            pollfd p{ConnectionNumber(display_), POLLIN, 0};
            ::poll(&p, 1, 5);
        }
        return std::nullopt;
    }

private:
    std::size_t marker_pixels() {
        // Fetches the whole screen, so the marker is found wherever the window is placed. A failed
        // fetch counts as no marker.
        XImage* image = XGetImage(display_, root_, 0, 0, kScreenWidth, kScreenHeight, AllPlanes, ZPixmap);
        if (image == nullptr) return 0;
        std::size_t count = 0;
        for (int y = 0; y < kScreenHeight; ++y) {
            for (int x = 0; x < kScreenWidth; ++x) {
                const unsigned long pixel = XGetPixel(image, x, y);
                // The shifts rely on the 24-bit depth requested in start_xvfb(), with red in the
                // high byte and blue in the low one.
                const int r = static_cast<int>((pixel >> 16) & 0xff), g = static_cast<int>((pixel >> 8) & 0xff),
                          b = static_cast<int>(pixel & 0xff);
                // Allows a deviation of 8 per channel: (250, 3, 255) counts, (240, 0, 255) does
                // not.
                if (std::abs(r - kMarkerR) <= 8 && std::abs(g - kMarkerG) <= 8 && std::abs(b - kMarkerB) <= 8)
                    ++count;
            }
        }
        XDestroyImage(image);
        return count;
    }

    Display* display_;
    Window root_ = 0;
    Damage damage_ = 0;
    int damage_event_ = 0;
    bool ok_ = false;
};

struct Series {
    std::string name;
    std::vector<double> ms;
    // Launches whose prompt did not appear within the limit, including programs that could not be
    // started; they add nothing to ms.
    int failed = 0;
    // Sorts a copy, leaving the runs in their order. With an even count the middle two are
    // averaged: 10, 20, 30, 50 gives 25. No runs give 0, which main() takes as no result.
    double median() const {
        if (ms.empty()) return 0;
        auto sorted = ms;
        std::sort(sorted.begin(), sorted.end());
        return sorted.size() % 2 ? sorted[sorted.size() / 2]
                                 : (sorted[sorted.size() / 2 - 1] + sorted[sorted.size() / 2]) / 2;
    }
    void print() const {
        if (ms.empty()) {
            std::printf("%-40s no run showed the prompt (%d failed)\n", name.c_str(), failed);
            return;
        }
        std::printf("%-40s median %7.1f ms  min %7.1f  max %7.1f  (%zu runs, %d failed)\n", name.c_str(), median(),
                    *std::min_element(ms.begin(), ms.end()), *std::max_element(ms.begin(), ms.end()), ms.size(),
                    failed);
    }
};

// One launch: exec, wait for the prompt, end the program and wait until its window is gone.
void measure(RootWatch& screen, const std::vector<std::string>& argv, const std::vector<std::string>& env,
             Series* series, const std::function<void()>& after = {}) {
    // A prompt left over from the previous launch would end the next wait at once, so the clock
    // starts after the marker has gone. If it stays for 10 seconds, this is reported and the
    // launch goes ahead.
    if (!screen.wait_marker(false, 10s)) std::fprintf(stderr, "%s: the screen still shows a prompt\n", argv[0].c_str());
    // Read before spawn(), so creating the process is part of the time.
    const auto begin = Clock::now();
    const pid_t pid = spawn(argv, env);
    const auto shown = screen.wait_marker(true, 60s);
    kill_group(pid);
    // Runs whether or not the prompt appeared, and for unmeasured launches too, so the next launch
    // finds the state it expects.
    if (after) after();
    if (series == nullptr) return;
    if (shown) {
        series->ms.push_back(std::chrono::duration<double, std::milli>(*shown - begin).count());
    } else {
        ++series->failed;
    }
}

}  // namespace

int main(int argc, char** argv) {
    int runs = 10;
    // Stops one short of the end so that the value after --runs exists. Text that is not a number
    // becomes 0 and is raised to 1.
    for (int i = 1; i + 1 < argc; ++i) {
        if (std::strcmp(argv[i], "--runs") == 0) runs = std::max(1, std::atoi(argv[i + 1]));
    }
    const fs::path bin = QUARN_BIN_DIR;
    char pattern[] = "/tmp/quarn-startup-bench-XXXXXX";
    if (::mkdtemp(pattern) == nullptr) return 1;
    const fs::path home = pattern;
    fs::create_directories(home / "bin");
    // Running private copies gives them paths of their own, so kill_program() does not touch a
    // quarn or server running from another place.
    for (const char* program : {"quarn", "quarn-server"})
        fs::copy_file(bin / program, home / "bin" / program);
    const fs::path quarn = home / "bin/quarn", server = home / "bin/quarn-server";

    // The shell of both terminals: a prompt whose first four cells carry the marker colour.
    const fs::path shell = home / "prompt.sh";
    // The colour in the escape sequence must match kMarkerR, kMarkerG and kMarkerB, or no launch
    // would be recognised. The temporary stream closes at the end of the statement, so the script
    // is complete before it is run.
    std::ofstream(shell) << "#!/bin/sh\nPS1=\"$(printf '\\033[48;2;255;0;255m    \\033[0m$ ')\"\nexport PS1\n"
                            "exec /bin/sh -i\n";
    fs::permissions(shell, fs::perms::owner_all);

    pid_t xvfb = -1;
    const auto display = start_xvfb(xvfb);
    if (!display) {
        std::fprintf(stderr, "Xvfb could not be started\n");
        return 1;
    }
    int status = 0;
    {
        // The inner block closes this connection before Xvfb is killed below; Xlib's default
        // reaction to a lost server is to exit the process, which would skip the cleanup.
        RootWatch screen(*display);
        if (!screen.ok()) {
            std::fprintf(stderr, "no XDamage on %s\n", display->c_str());
            status = 1;
        } else {
            const std::uint16_t port = free_port();
            fs::create_directories(home / ".ostrelterminal");
            fs::permissions(home / ".ostrelterminal", fs::perms::owner_all, fs::perm_options::replace);
            std::ofstream(home / ".ostrelterminal/server.json")
                << R"({"server": {"relay_port": )" << port
                << R"(, "secret_key": "startup-bench-42", "log_to_file": false}})";
            // This is the children's entire environment. HOME keeps their files in the temporary
            // directory, and the last entry makes Mesa render in software.
            const std::vector<std::string> env = {"HOME=" + home.string(),
                                                  "DISPLAY=" + *display,
                                                  "PATH=/usr/local/bin:/usr/bin:/bin",
                                                  "SHELL=" + shell.string(),
                                                  "PORT=" + std::to_string(port),
                                                  "CONFIG_PORT=" + std::to_string(free_port()),
                                                  "LIBGL_ALWAYS_SOFTWARE=1"};
            const std::vector<std::string> xterm = {"/usr/bin/xterm", "-geometry", "100x30+0+0", "-e",
                                                    shell.string()};
            Series anchor{"xterm launch to prompt"}, running{"quarn launch to prompt, server running"},
                spawning{"quarn launch to prompt, starting the server"};

            // Each program once unmeasured (caches, the server's first configuration and CA).
            measure(screen, xterm, env, nullptr);
            // This launch leaves a server running outside quarn's process group, so it is ended by
            // its path.
            measure(screen, {quarn.string()}, env, nullptr, [&] { kill_program(server); });
            // The server stays up from here; quarn attaches to its session on every launch.
            const pid_t server_pid = spawn({server.string()}, env);
            // Without this wait the first measured launch could meet a server that is still
            // starting. It gives up after 30 seconds.
            for (auto end = Clock::now() + 30s; !accepts(port) && Clock::now() < end;)
                std::this_thread::sleep_for(20ms);
            // Alternating the two programs spreads changes in the machine's load over both series.
            for (int i = 0; i < runs; ++i) {
                measure(screen, xterm, env, &anchor);
                measure(screen, {quarn.string()}, env, &running);
            }
            // Reaps the server started above, then ends any other instance, so that the next
            // series begins with none running.
            kill_group(server_pid);
            kill_program(server);
            for (int i = 0; i < runs; ++i)
                measure(screen, {quarn.string()}, env, &spawning, [&] { kill_program(server); });

            anchor.print();
            running.print();
            spawning.print();
            // Needs a result on both sides, which also rules out a division by zero. As an
            // example, 400 ms against 160 ms prints 2.50x. A missed target is printed but leaves
            // the exit status alone.
            if (anchor.median() > 0 && running.median() > 0) {
                const double ratio = running.median() / anchor.median();
                std::printf("quarn (server running) / xterm median: %.2fx (target at most 4x)%s\n", ratio,
                            ratio <= 4.0 ? "" : "  MISSED");
            }
            if (anchor.median() > 0 && spawning.median() > 0)
                std::printf("quarn (starting the server) / xterm median: %.2fx\n", spawning.median() / anchor.median());
        }
    }
    // Must precede the removal of the directory: once an executable is deleted, Linux adds "
    // (deleted)" to its /proc link and the path comparison no longer matches.
    kill_program(quarn);
    kill_program(server);
    kill_group(xvfb);
    fs::remove_all(home);
    return status;
}
