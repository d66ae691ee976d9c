#pragma once
// How long a test waits for what it needs (a line, a frame, a window, a file, a message) before it
// fails. Generous: CI shares its cores with other builds, and a healthy run never comes near it.

#include <chrono>
#include <thread>

namespace quarn::test {

inline constexpr std::chrono::seconds kDeadline{60};

// Checks `done` every `step` until it holds; false when `limit` passes first.
template <class Done>
bool poll_until(Done&& done, std::chrono::milliseconds limit = kDeadline,
                std::chrono::milliseconds step = std::chrono::milliseconds(20)) {
    for (const auto end = std::chrono::steady_clock::now() + limit; !done();) {
        if (std::chrono::steady_clock::now() >= end) return false;
        std::this_thread::sleep_for(step);
    }
    return true;
}

}  // namespace quarn::test
