#include "common/ws/phase_watch.hpp"

#include <array>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "common/async/thread_name.hpp"
#include "common/ws/client_log.hpp"

namespace quarn::common::ws {

struct PhaseWatch {
    std::mutex mutex;
    std::condition_variable cv;
    bool finished = false;
};

std::shared_ptr<PhaseWatch> spawn_slow_phase_logger(const char* phase, std::string label,
                                                    std::chrono::steady_clock::time_point started) {
    auto watch = std::make_shared<PhaseWatch>();
    try {
        std::thread([watch, phase, label = std::move(label), started] {
            common::async::set_current_thread_name(std::string("quarn-connect-watch-") + phase);
            static constexpr std::array<int, 5> kMarks{2, 5, 15, 30, 60};
            const auto watch_start = std::chrono::steady_clock::now();
            for (const int mark : kMarks) {
                std::unique_lock lock(watch->mutex);
                if (watch->cv.wait_until(lock, watch_start + std::chrono::seconds(mark),
                                         [&] { return watch->finished; }))
                    return;
                lock.unlock();
                const double seconds =
                    std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
                client_log()->warn("Streaming connection phase '{}' for {} still running after {:.3f}s",
                                   phase, label, seconds);
            }
        }).detach();
    } catch (const std::system_error&) {
        // No thread, no warnings: the phase itself goes on.
    }
    return watch;
}

void finish_phase_logger(std::shared_ptr<PhaseWatch>& watch) {
    if (!watch) return;
    {
        std::lock_guard lock(watch->mutex);
        watch->finished = true;
    }
    watch->cv.notify_all();
    watch.reset();
}

}  // namespace quarn::common::ws
