#include "screen/server/platform/power.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spdlog/spdlog.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <xcb/dpms.h>
#include <xcb/xcb.h>

#include <cstdlib>

#include "common/async/thread_name.hpp"
#include "screen/server/logging.hpp"

namespace quarn::screen::server::platform::power {

namespace {

std::atomic<bool> g_dpms_noted{false};
std::atomic<bool> g_inhibit_warned{false};

bool logind_running() {
    struct stat st {};
    return ::stat("/run/systemd/system", &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace

void wake_display(const std::string& reason, const std::string& display) {
    xcb_connection_t* c = xcb_connect(display.empty() ? nullptr : display.c_str(), nullptr);
    if (!c || xcb_connection_has_error(c)) {
        if (c) xcb_disconnect(c);
        if (auto log = logging::log()) log->debug("display wake skipped (no X display): {}", reason);
        return;
    }
    xcb_force_screen_saver(c, XCB_SCREEN_SAVER_RESET);
    const auto* dpms = xcb_get_extension_data(c, &xcb_dpms_id);
    if (dpms && dpms->present) {
        xcb_dpms_force_level(c, XCB_DPMS_DPMS_MODE_ON);
    } else if (!g_dpms_noted.exchange(true)) {
        if (auto log = logging::log()) log->debug("the X server has no DPMS; display power calls skipped");
    }
    // A round trip, so that the requests are done before the connection goes.
    std::free(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr));
    xcb_disconnect(c);
}

pid_t create_assertion(const std::string& what, const std::string& reason) {
    auto fail = [&](int code) -> pid_t {
        if (!g_inhibit_warned.exchange(true))
            if (auto log = logging::log())
                log->warn("IOPMAssertionCreateWithName({}) failed (return {:#x})", what, code);
        return 0;
    };
    if (!logind_running()) return fail(ENOENT);
    // Everything the child needs is made before the fork: it only calls async-signal-safe functions.
    std::string program;
    for (const char* p : {"/usr/bin/systemd-inhibit", "/bin/systemd-inhibit"})
        if (::access(p, X_OK) == 0) program = p;
    if (program.empty()) return fail(ENOENT);
    const std::string why = "--why=" + reason;
    const char* argv[] = {
        program.c_str(), "--what=idle:sleep", "--mode=block", "--who=quarn-screen", why.c_str(),
        "sleep",         "infinity",          nullptr};
    const pid_t parent = ::getpid();
    const pid_t pid = ::fork();
    if (pid < 0) return fail(errno);
    if (pid == 0) {
        // The inhibitor ends with the thread that holds it, even when the server is killed.
        ::prctl(PR_SET_PDEATHSIG, SIGTERM);
        if (::getppid() != parent) ::_exit(0);
        const int null = ::open("/dev/null", O_RDWR);
        if (null >= 0) {
            ::dup2(null, 0);
            ::dup2(null, 1);
            ::dup2(null, 2);
        }
        ::execv(argv[0], const_cast<char* const*>(argv));
        ::_exit(127);
    }
    return pid;
}

DisplaySleepGuard::DisplaySleepGuard(std::string reason, std::string display)
    : reason_(std::move(reason)), display_(std::move(display)) {
    inhibitor_ = create_assertion("PreventUserIdleSystemSleep", reason_);
    if (auto log = logging::log())
        log->debug("display-sleep assertions held (display id {}, system id {}): {}", 0, inhibitor_, reason_);
    waker_ = std::thread([this] {
        ::quarn::common::async::set_current_thread_name("quarn-screen-wake");
        std::unique_lock lock(mutex_);
        while (!stop_) {
            lock.unlock();
            wake_display(reason_, display_);
            lock.lock();
            stop_cv_.wait_for(lock, kWakeEvery, [this] { return stop_; });
        }
    });
}

DisplaySleepGuard::~DisplaySleepGuard() {
    {
        std::lock_guard lock(mutex_);
        stop_ = true;
    }
    stop_cv_.notify_all();
    if (waker_.joinable()) waker_.join();
    if (inhibitor_ > 0) {
        ::kill(inhibitor_, SIGTERM);
        ::waitpid(inhibitor_, nullptr, 0);
    }
}

}  // namespace quarn::screen::server::platform::power
