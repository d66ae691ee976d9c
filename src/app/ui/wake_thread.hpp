#pragma once
// The small threads that keep the UI loop turning while something on screen changes with time (a
// toast's end, a spinner). Such a thread holds only its stop flag and the wake function; it is never
// joined, and ends at its next check once the flag is set.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

namespace quarn::app::ui {

using StopFlag = std::shared_ptr<std::atomic<bool>>;
using WakeFn = std::function<void()>;
using Clock = std::function<std::chrono::steady_clock::time_point()>;

// The main loop's wake-up (quarn::ui::awake) and the steady clock: the defaults of the panels.
WakeFn default_wake();
Clock default_clock();

// Sleeps `delay`, then wakes once unless stopped.
StopFlag start_one_shot_wake(std::string name, std::chrono::milliseconds delay, WakeFn wake);
// Wakes every `period` until stopped.
StopFlag start_periodic_wake(std::string name, std::chrono::milliseconds period, WakeFn wake);

// Sets the flag and forgets it; nothing when empty.
void stop_wake(StopFlag& flag);

// A periodic wake owned by one panel: its thread is woken by stop() at once and joined, so it never
// outlives its owner and costs no wait on the UI thread.
class JoinedTicker {
public:
    JoinedTicker() = default;
    ~JoinedTicker() { stop(); }
    JoinedTicker(const JoinedTicker&) = delete;
    JoinedTicker& operator=(const JoinedTicker&) = delete;

    // Nothing while it runs.
    void start(std::string name, std::chrono::milliseconds period, WakeFn wake);
    void stop();
    bool running() const { return thread_.joinable(); }

private:
    std::mutex mutex_;
    std::condition_variable stop_signal_;
    bool stopping_ = false;
    std::thread thread_;
};

}  // namespace quarn::app::ui
