#pragma once
// A flag that ends one waiter's wait early, set from any thread. It replaces a select() against a timer
// or a watch on a hot path: a watchdog coroutine that wakes rarely triggers it, and the busy coroutine
// waits with no extra branches, timers or coroutine frames per wait.
//
// Triggering is sticky: a wait that starts after trigger() ends at once, until reset().

#include <memory>
#include <mutex>
#include <utility>

#include "common/async/detail/wait_node.hpp"

namespace quarn::common::async {

// What an interruptible wait returns when the Interrupt ended it.
struct Interrupted {};

class Interrupt {
public:
    // Ends the current interruptible wait, or the next one.
    void trigger() {
        std::shared_ptr<detail::WaitNode> node;
        {
            std::lock_guard lock(mutex_);
            triggered_ = true;
            node = std::move(node_);
            node_.reset();
        }
        if (node) node->cancel();
    }

    bool triggered() const {
        std::lock_guard lock(mutex_);
        return triggered_;
    }

    // Clears the flag; returns whether it was set.
    bool reset() {
        std::lock_guard lock(mutex_);
        return std::exchange(triggered_, false);
    }

    // For waits: registers the parked node; false when already triggered (the node is then not kept).
    bool attach(std::shared_ptr<detail::WaitNode> node) {
        std::lock_guard lock(mutex_);
        if (triggered_) return false;
        node_ = std::move(node);
        return true;
    }
    void detach() {
        std::lock_guard lock(mutex_);
        node_.reset();
    }

private:
    mutable std::mutex mutex_;
    bool triggered_ = false;
    std::shared_ptr<detail::WaitNode> node_;
};

}  // namespace quarn::common::async
