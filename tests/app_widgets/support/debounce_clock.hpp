#pragma once
// A clock of the test's own for the model's debounced searches: their sends wait here until the test
// moves the time past their delay, so "within 220 ms" means the same on a loaded machine.

#include <algorithm>
#include <chrono>
#include <functional>
#include <utility>
#include <vector>

#include "app/app_state/state/file_explorer.hpp"

namespace quarn::app::test {

class DebounceClock {
public:
    using ms = std::chrono::milliseconds;

    DebounceClock() {
        app_state::set_search_debounce_timer([this](ms delay, std::function<void()> fire) {
            waiting_.emplace_back(now_ + delay, std::move(fire));
        });
    }
    ~DebounceClock() { app_state::set_search_debounce_timer({}); }
    DebounceClock(const DebounceClock&) = delete;
    DebounceClock& operator=(const DebounceClock&) = delete;

    // Moves the time to `t`, firing what fell due on the way, earliest first.
    void advance_to(ms t) {
        for (;;) {
            auto due = std::min_element(waiting_.begin(), waiting_.end(),
                                        [](const auto& a, const auto& b) { return a.first < b.first; });
            if (due == waiting_.end() || due->first > t) break;
            now_ = due->first;
            auto fire = std::move(due->second);
            waiting_.erase(due);
            fire();
        }
        now_ = t;
    }
    ms now() const { return now_; }

private:
    ms now_{0};
    std::vector<std::pair<ms, std::function<void()>>> waiting_;
};

}  // namespace quarn::app::test
