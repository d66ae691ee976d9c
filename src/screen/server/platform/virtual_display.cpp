#include "screen/server/platform/virtual_display.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spdlog/spdlog.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>
#include <xcb/randr.h>
#include <xcb/xcb.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <future>
#include <memory>
#include <shared_mutex>
#include <utility>
#include <vector>

#include "common/async/thread_name.hpp"
#include "screen/server/logging.hpp"

namespace quarn::screen::server::platform::virtual_display {

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

std::shared_mutex g_records_mutex;
std::optional<ClientDisplay> g_client;
std::optional<ClientDisplay> g_applied;
std::vector<std::pair<std::string, double>> g_scales;  // this process's virtual displays

// Forks every virtual display server from one thread that lives as long as the process: a child's
// parent-death signal is sent when the thread that forked it ends, not the process.
class Spawner {
public:
    static Spawner& instance() {
        static auto* spawner = new Spawner;  // never destroyed: its thread must outlive every child
        return *spawner;
    }

    // The child's pid, or the errno of the failed fork or exec. `keep_fd` stays open in the child.
    quarn::expected<pid_t, int> spawn(std::vector<std::string> argv, int keep_fd) {
        auto request = std::make_shared<Request>();
        request->argv = std::move(argv);
        request->keep_fd = keep_fd;
        auto result = request->result.get_future();
        {
            std::lock_guard lock(mutex_);
            queue_.push_back(request);
        }
        cv_.notify_one();
        return result.get();
    }

private:
    struct Request {
        std::vector<std::string> argv;
        int keep_fd = -1;
        std::promise<quarn::expected<pid_t, int>> result;
    };

    Spawner() {
        std::thread([this] {
            ::quarn::common::async::set_current_thread_name("quarn-vdisplay-spawn");
            for (;;) {
                std::shared_ptr<Request> r;
                {
                    std::unique_lock lock(mutex_);
                    cv_.wait(lock, [&] { return !queue_.empty(); });
                    r = queue_.front();
                    queue_.pop_front();
                }
                r->result.set_value(fork_exec(*r));
            }
        }).detach();
    }

    static quarn::expected<pid_t, int> fork_exec(const Request& r) {
        std::vector<char*> args;
        for (const auto& a : r.argv)
            args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        int report[2];
        if (::pipe2(report, O_CLOEXEC) != 0) return quarn::unexpected(errno);
        const pid_t parent = ::getpid();
        const pid_t pid = ::fork();
        if (pid < 0) {
            const int e = errno;
            ::close(report[0]);
            ::close(report[1]);
            return quarn::unexpected(e);
        }
        if (pid == 0) {
            // Only async-signal-safe calls from here on.
            ::prctl(PR_SET_PDEATHSIG, SIGKILL);
            if (::getppid() != parent) ::_exit(127);
            ::fcntl(r.keep_fd, F_SETFD, 0);
            const int null = ::open("/dev/null", O_RDWR);
            if (null >= 0) {
                ::dup2(null, 0);
                ::dup2(null, 1);
                ::dup2(null, 2);
            }
            ::execvp(args[0], args.data());
            const int e = errno;
            (void)!::write(report[1], &e, sizeof e);
            ::_exit(127);
        }
        ::close(report[1]);
        int e = 0;
        ssize_t n;
        do {
            n = ::read(report[0], &e, sizeof e);
        } while (n < 0 && errno == EINTR);
        ::close(report[0]);
        if (n == sizeof e) {
            ::waitpid(pid, nullptr, 0);
            return quarn::unexpected(e);
        }
        return pid;
    }

    std::mutex mutex_;
    std::condition_variable cv_;
    std::deque<std::shared_ptr<Request>> queue_;
};

void stop_child(pid_t pid) {
    if (pid <= 0) return;
    ::kill(pid, SIGTERM);
    const auto until = Clock::now() + 2s;
    while (Clock::now() < until) {
        if (::waitpid(pid, nullptr, WNOHANG) != 0) return;
        std::this_thread::sleep_for(20ms);
    }
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
}

// Starts the X server and reads the display number it reports.
quarn::expected<std::pair<pid_t, std::string>, Error> start_server(const std::string& program,
                                                                   std::uint32_t width, std::uint32_t height,
                                                                   bool hidpi) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return quarn::unexpected(Error::io(errno));
    std::vector<std::string> argv{
        program,     "-displayfd", std::to_string(fds[1]),
        "-screen",   "0",          std::to_string(width) + "x" + std::to_string(height) + "x24",
        "-nolisten", "tcp",        "-noreset"};
    if (hidpi) argv.insert(argv.end(), {"-dpi", "192"});
    auto pid = Spawner::instance().spawn(std::move(argv), fds[1]);
    ::close(fds[1]);
    if (!pid) {
        ::close(fds[0]);
        if (pid.error() == ENOENT)
            return quarn::unexpected(
                Error::capture("virtual display unavailable: " + program + " is not installed"));
        return quarn::unexpected(Error::capture("virtual display unavailable: cannot start " + program +
                                                ": " + std::strerror(pid.error())));
    }
    std::string number;
    const auto until = Clock::now() + 20s;
    while (number.find('\n') == std::string::npos && Clock::now() < until) {
        pollfd p{fds[0], POLLIN, 0};
        if (::poll(&p, 1, 200) <= 0) continue;
        char buffer[32];
        const auto n = ::read(fds[0], buffer, sizeof buffer);
        if (n <= 0) break;
        number.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(fds[0]);
    const auto end = number.find('\n');
    if (end == std::string::npos || end == 0 || number.find_first_not_of("0123456789") < end) {
        stop_child(*pid);
        return quarn::unexpected(
            Error::capture("virtual display unavailable: " + program + " did not report its display"));
    }
    return std::pair{*pid, ":" + number.substr(0, end)};
}

void register_display(const std::string& display, double scale) {
    std::unique_lock lock(g_records_mutex);
    g_scales.emplace_back(display, scale);
}

void unregister_display(const std::string& display) {
    std::unique_lock lock(g_records_mutex);
    std::erase_if(g_scales, [&](const auto& e) { return e.first == display; });
}

}  // namespace

void set_client_display(std::uint32_t width, std::uint32_t height, std::uint16_t scale) {
    std::unique_lock lock(g_records_mutex);
    if (width > 1 && height > 1)
        g_client = ClientDisplay{width, height, scale};
    else
        g_client.reset();
}

std::optional<ClientDisplay> client_display() {
    std::shared_lock lock(g_records_mutex);
    return g_client;
}

std::optional<ClientDisplay> applied_client() {
    std::shared_lock lock(g_records_mutex);
    return g_applied;
}

void set_applied_client(std::optional<ClientDisplay> client) {
    std::unique_lock lock(g_records_mutex);
    g_applied = client;
}

std::optional<double> scale_of(const std::string& display) {
    std::shared_lock lock(g_records_mutex);
    for (const auto& [name, scale] : g_scales)
        if (name == display) return scale;
    return std::nullopt;
}

ModeCheck enforce_mode(const std::string& display, std::uint32_t pixel_width, std::uint32_t pixel_height) {
    int number = 0;
    xcb_connection_t* c = xcb_connect(display.c_str(), &number);
    struct Closer {
        xcb_connection_t* c;
        ~Closer() { xcb_disconnect(c); }
    } closer{c};
    if (xcb_connection_has_error(c)) return ModeCheck::Unchanged;  // a dead server is the next pass's
    const auto* ext = xcb_get_extension_data(c, &xcb_randr_id);
    if (!ext || !ext->present) return ModeCheck::Unchanged;  // no modes to drift
    auto it = xcb_setup_roots_iterator(xcb_get_setup(c));
    for (; number > 0 && it.rem; --number)
        xcb_screen_next(&it);
    if (!it.rem) return ModeCheck::Failed;
    std::free(xcb_randr_query_version_reply(c, xcb_randr_query_version(c, 1, 2), nullptr));
    std::unique_ptr<xcb_randr_get_screen_resources_current_reply_t, decltype(&std::free)> res(
        xcb_randr_get_screen_resources_current_reply(
            c, xcb_randr_get_screen_resources_current(c, it.data->root), nullptr),
        &std::free);
    if (!res) return ModeCheck::Failed;
    const auto* outputs = xcb_randr_get_screen_resources_current_outputs(res.get());
    const int output_count = xcb_randr_get_screen_resources_current_outputs_length(res.get());
    const auto* crtcs = xcb_randr_get_screen_resources_current_crtcs(res.get());
    if (output_count < 1 || xcb_randr_get_screen_resources_current_crtcs_length(res.get()) < 1)
        return ModeCheck::Unchanged;
    const xcb_randr_crtc_t crtc = crtcs[0];
    std::unique_ptr<xcb_randr_get_crtc_info_reply_t, decltype(&std::free)> info(
        xcb_randr_get_crtc_info_reply(c, xcb_randr_get_crtc_info(c, crtc, res->config_timestamp), nullptr),
        &std::free);
    if (!info) return ModeCheck::Failed;
    if (info->width == pixel_width && info->height == pixel_height) return ModeCheck::Unchanged;
    const auto* modes = xcb_randr_get_screen_resources_current_modes(res.get());
    const int mode_count = xcb_randr_get_screen_resources_current_modes_length(res.get());
    for (int i = 0; i < mode_count; ++i) {
        if (modes[i].width != pixel_width || modes[i].height != pixel_height) continue;
        std::unique_ptr<xcb_randr_set_crtc_config_reply_t, decltype(&std::free)> set(
            xcb_randr_set_crtc_config_reply(
                c,
                xcb_randr_set_crtc_config(c, crtc, XCB_CURRENT_TIME, res->config_timestamp, 0, 0, modes[i].id,
                                          XCB_RANDR_ROTATION_ROTATE_0, 1, outputs),
                nullptr),
            &std::free);
        return set && set->status == XCB_RANDR_SET_CONFIG_SUCCESS ? ModeCheck::Reselected : ModeCheck::Failed;
    }
    return ModeCheck::Vanished;
}

std::vector<std::string> own_displays() {
    std::shared_lock lock(g_records_mutex);
    std::vector<std::string> out;
    for (const auto& [name, scale] : g_scales)
        out.push_back(name);
    return out;
}

std::optional<std::pair<std::uint32_t, std::uint32_t>> fit_within(std::uint32_t w, std::uint32_t h,
                                                                  std::uint32_t max_w, std::uint32_t max_h) {
    if (w < 2 || h < 2) return std::nullopt;
    const double scale = std::min({static_cast<double>(max_w) / w, static_cast<double>(max_h) / h, 1.0});
    auto side = [&](std::uint32_t v) {
        const auto scaled = static_cast<std::uint32_t>(static_cast<double>(v) * scale);
        return std::max<std::uint32_t>(scaled / 2 * 2, 2);
    };
    return std::pair{side(w), side(h)};
}

quarn::expected<SizePlan, Error> plan_size(
    std::optional<ClientDisplay> client, std::pair<std::uint32_t, std::uint32_t> max,
    std::optional<std::pair<std::uint32_t, std::uint32_t>> main_points) {
    SizePlan plan;
    std::pair<std::uint32_t, std::uint32_t> pixels;
    const auto fitted =
        client ? fit_within(client->width, client->height, max.first, max.second) : std::nullopt;
    if (fitted) {
        pixels = *fitted;
        plan.hidpi = client->scale == 0 || client->scale >= 142;
        plan.applied = client;
    } else {
        const std::pair half{max.first / 2, max.second / 2};
        std::optional<std::pair<std::uint32_t, std::uint32_t>> points;
        if (main_points)
            points = fit_within(main_points->first, main_points->second, half.first, half.second);
        if (points) {
            plan.capped = *points != *main_points;
        } else {
            points = half;
            plan.headless = true;
        }
        pixels = {points->first * 2, points->second * 2};
        plan.hidpi = true;
    }
    plan.points_width = plan.hidpi ? pixels.first / 2 : pixels.first;
    plan.points_height = plan.hidpi ? pixels.second / 2 : pixels.second;
    if (plan.points_width == 0 || plan.points_height == 0)
        return quarn::unexpected(Error::capture("virtual display has zero points"));
    return plan;
}

quarn::expected<std::unique_ptr<VirtualDisplay>, Error> VirtualDisplay::create(std::uint32_t points_width,
                                                                               std::uint32_t points_height,
                                                                               bool hidpi,
                                                                               std::string program) {
    if (points_width == 0 || points_height == 0)
        return quarn::unexpected(Error::capture("virtual display has zero points"));
    std::unique_ptr<VirtualDisplay> d(new VirtualDisplay);
    d->program_ = std::move(program);
    d->points_width_ = points_width;
    d->points_height_ = points_height;
    d->hidpi_ = hidpi;
    auto started = start_server(d->program_, d->pixel_width(), d->pixel_height(), hidpi);
    if (!started) return quarn::unexpected(started.error());
    d->pid_ = started->first;
    d->display_ = started->second;
    register_display(d->display_, hidpi ? 2.0 : 1.0);
    if (auto log = logging::log())
        log->info("virtual display created display={} points={}x{} pixels={}x{} hidpi={}", d->display_,
                  points_width, points_height, d->pixel_width(), d->pixel_height(), hidpi);
    d->watchdog_ = std::thread([raw = d.get()] {
        ::quarn::common::async::set_current_thread_name("quarn-vdisplay-watchdog");
        raw->watch();
    });
    return d;
}

// Closely for the first 8 seconds, then every 2: a server that died is started again at the same size.
void VirtualDisplay::watch() {
    for (int pass = 0;; ++pass) {
        std::unique_lock lock(mutex_);
        if (stop_cv_.wait_for(lock, pass < 40 ? 200ms : 2s, [&] { return stop_; })) return;
        if (pid_ > 0 && ::waitpid(pid_, nullptr, WNOHANG) == 0) {
            const auto display = display_;
            const pid_t pid = pid_;
            lock.unlock();
            keep_mode(display, pid);
            continue;
        }
        const auto old = display_;
        pid_ = 0;
        lock.unlock();
        if (auto log = logging::log())
            log->warn("virtual display server exited display={}; starting it again", old);
        auto started = start_server(program_, pixel_width(), pixel_height(), hidpi_);
        lock.lock();
        if (!started) {
            if (auto log = logging::log())
                log->warn("virtual display restart failed: {}", started.error().message());
            continue;
        }
        if (stop_) {
            lock.unlock();
            stop_child(started->first);
            return;
        }
        pid_ = started->first;
        display_ = started->second;
        unregister_display(old);
        register_display(display_, hidpi_ ? 2.0 : 1.0);
    }
}

void VirtualDisplay::keep_mode(const std::string& display, pid_t pid) {
    auto log = logging::log();
    switch (enforce_mode(display, pixel_width(), pixel_height())) {
        case ModeCheck::Unchanged:
            return;
        case ModeCheck::Reselected:
            if (log)
                log->info("virtual display mode (re)selected display={} mode={}x{} hidpi={}", display,
                          pixel_width(), pixel_height(), hidpi_);
            return;
        case ModeCheck::Failed:
            if (log) log->warn("failed to select the virtual display mode display={}", display);
            return;
        case ModeCheck::Vanished:
            // The server is started again with its configured size on the next pass.
            if (log)
                log->info("configured mode vanished - re-applied virtual display settings display={}",
                          display);
            ::kill(pid, SIGKILL);
            return;
    }
}

VirtualDisplay::~VirtualDisplay() {
    {
        std::lock_guard lock(mutex_);
        stop_ = true;
    }
    stop_cv_.notify_all();
    if (!watchdog_.joinable()) return;  // creation failed before the server ran
    watchdog_.join();
    // Withdrawn first: once its server stops, the name is free for any other X server to take.
    unregister_display(display_);
    stop_child(pid_);
    if (auto log = logging::log()) log->info("virtual display destroyed display={}", display_);
}

std::string VirtualDisplay::display() const {
    std::lock_guard lock(mutex_);
    return display_;
}

pid_t VirtualDisplay::pid() const {
    std::lock_guard lock(mutex_);
    return pid_;
}

}  // namespace quarn::screen::server::platform::virtual_display
