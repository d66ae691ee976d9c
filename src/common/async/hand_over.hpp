#pragma once
// Wakes that a thread makes while a HandOverScope lives on it are held until the scope ends, and the
// woken coroutines then run at once on this thread where their executors allow it, as a hand-over does
// (see detail::Wake::HandOver), even when the thread runs handed over itself: one level deeper, no more.
// For a producer whose consumers would otherwise wait for another worker to pick them up, such as a
// session's echo on its way to the viewers' writers. The thread holds no locks when the scope ends.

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

}  // namespace quarn::common::async
