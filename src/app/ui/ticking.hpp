#pragma once
// What changes on screen with time (a toast's end, a spinner, a pulse) keeps no thread of its own: a view
// reports when it next needs a turn of the loop, and the window's tick asks its views in one walk.

#include <algorithm>
#include <chrono>
#include <functional>
#include <optional>

namespace quarn::ui {
void wake_at(std::chrono::steady_clock::time_point at);
}  // namespace quarn::ui

namespace quarn::app::ui {

using TimePoint = std::chrono::steady_clock::time_point;
using WakeFn = std::function<void()>;
using Clock = std::function<TimePoint()>;

// The main loop's wake-up from another thread (quarn::ui::awake) and the steady clock: the defaults of
// the panels.
WakeFn default_wake();
Clock default_clock();

// The earlier of two deadlines; nothing only when both are nothing.
inline std::optional<TimePoint> earliest(std::optional<TimePoint> a, std::optional<TimePoint> b) {
    if (!a) return b;
    if (!b) return a;
    return std::min(*a, *b);
}

// Asks the loop, from the UI thread, for a turn at `at`: for a deadline armed outside a tick (a toast
// queued by an event), which the loop would otherwise sleep through.
inline void wake_loop_at(TimePoint at) {
    ::quarn::ui::wake_at(at);
}

// A view whose picture changes with time.
class Ticking {
public:
    // Brings the view to `now`; when it next needs a tick, nothing while nothing on it moves.
    virtual std::optional<TimePoint> tick(TimePoint now) = 0;

protected:
    ~Ticking() = default;
};

}  // namespace quarn::app::ui
