#pragma once
// Wakes that a thread makes while a HandOverScope lives on it are held until the scope ends, and the
// woken coroutines then run at once on this thread where their executors allow it, as a hand-over does
// (see detail::Wake::HandOver), even when the thread runs handed over itself: one level deeper, no more.
// For a producer whose consumers would otherwise wait for another worker to pick them up, such as a
// session's echo on its way to the viewers' writers. The thread holds no locks when the scope ends.

#include <functional>
#include <vector>

namespace quarn::common::async {

namespace detail {
struct HeldWake;
}

class HandOverScope {
public:
    HandOverScope();
    ~HandOverScope();
    HandOverScope(const HandOverScope&) = delete;
    HandOverScope& operator=(const HandOverScope&) = delete;

private:
    std::vector<detail::HeldWake> held_;
    std::vector<detail::HeldWake>* outer_;
};

// Whether this thread runs a wake that a HandOverScope released.
bool in_hand_over();

// For an operation started inside such a wake whose result is known at once (a write the socket took
// whole): `done` runs on this thread once the wake has returned, instead of through an executor's
// queue, where another worker may pick it up late. Only when in_hand_over().
void complete_after_hand_over(std::move_only_function<void()> done);

}  // namespace quarn::common::async
