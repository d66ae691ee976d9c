#pragma once
// A small diagnostic for slow connection phases: a detached thread "quarn-connect-watch-<phase>" warns
// 2, 5, 15, 30 and 60 seconds after the phase began unless the phase has finished by then.

#include <chrono>
#include <memory>
#include <string>

namespace quarn::common::ws {

struct PhaseWatch;

std::shared_ptr<PhaseWatch> spawn_slow_phase_logger(const char* phase, std::string label,
                                                    std::chrono::steady_clock::time_point started);
// Marks the phase finished; the watcher thread ends at once.
void finish_phase_logger(std::shared_ptr<PhaseWatch>& watch);

// Finishes the watch when it goes out of scope.
class PhaseGuard {
public:
    PhaseGuard(const char* phase, std::string label,
               std::chrono::steady_clock::time_point started = std::chrono::steady_clock::now())
        : watch_(spawn_slow_phase_logger(phase, std::move(label), started)) {}
    PhaseGuard(const PhaseGuard&) = delete;
    PhaseGuard& operator=(const PhaseGuard&) = delete;
    ~PhaseGuard() { finish(); }
    void finish() { finish_phase_logger(watch_); }

private:
    std::shared_ptr<PhaseWatch> watch_;
};

}  // namespace quarn::common::ws
