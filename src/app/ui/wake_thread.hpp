#pragma once
// The small threads that keep the UI loop turning while something on screen changes with time (a
// toast's end, a spinner). Such a thread holds only its stop flag and the wake function; it is never
// joined, and ends at its next check once the flag is set.

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>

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

}  // namespace quarn::app::ui
