#pragma once
// Keeps the X display lit and the machine awake while a display is streamed, and lights a display
// that has blanked. The screen saver is reset (and DPMS forced on where the server has DPMS) at the
// start and at least once a second while a guard lives; system sleep and idle are held off by a logind
// inhibitor (a `systemd-inhibit` child) for the guard's life.

#include <sys/types.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>

namespace quarn::screen::server::platform::power {

// Resets the screen saver and forces DPMS on, on `display` (empty: DISPLAY); never fails its caller.
void wake_display(const std::string& reason, const std::string& display = {});

// The inhibitor's process id, 0 when none could be started (no logind).
pid_t create_assertion(const std::string& what, const std::string& reason);

// Held by a display stream's capture thread: the inhibitor and a wake at least once a second.
class DisplaySleepGuard {
public:
    static constexpr std::chrono::milliseconds kWakeEvery{900};
    explicit DisplaySleepGuard(std::string reason, std::string display = {});
    ~DisplaySleepGuard();
    DisplaySleepGuard(const DisplaySleepGuard&) = delete;
    DisplaySleepGuard& operator=(const DisplaySleepGuard&) = delete;
    pid_t inhibitor() const { return inhibitor_; }

private:
    std::string reason_;
    std::string display_;
    pid_t inhibitor_ = 0;
    std::mutex mutex_;
    std::condition_variable stop_cv_;
    bool stop_ = false;
    std::thread waker_;
};

}  // namespace quarn::screen::server::platform::power
