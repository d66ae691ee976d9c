#pragma once
// Counting semaphore with RAII permits. Waiters are served strictly in arrival order, whether they are
// coroutines or blocking threads; a cancelled waiter leaves the queue without taking a permit.

#include <cstddef>
#include <memory>
#include <optional>

#include "common/async/async.hpp"
#include "common/async/detail/wait_node.hpp"

namespace quarn::common::async {

namespace detail {

// Permits handed out strictly in arrival order: a waiter that needs more permits than are free holds
// back everyone behind it (so a writer of a read-write lock is not starved by a stream of readers).
class PermitCore : public std::enable_shared_from_this<PermitCore> {
public:
    explicit PermitCore(std::size_t permits) : permits_(permits) {}
    Async<void> acquire(std::size_t count = 1);
    bool try_acquire(std::size_t count = 1);
    void acquire_blocking(std::size_t count = 1);
    void release(std::size_t count = 1);
    std::size_t available() const;

private:
    struct PermitNode : WaitNode {
        std::size_t needed = 1;
    };
    std::shared_ptr<PermitNode> enqueue_or_take(std::size_t count);
    void grant_locked();

    mutable std::mutex mutex_;
    std::size_t permits_;
    WaitQueue waiters_;
};

}  // namespace detail

// One permit of a Semaphore; released when destroyed. Holds the semaphore's state, so a permit may
// outlive the Semaphore object.
class SemaphorePermit {
public:
    SemaphorePermit() = default;
    SemaphorePermit(SemaphorePermit&&) noexcept = default;
    SemaphorePermit& operator=(SemaphorePermit&& other) noexcept {
        if (this != &other) {
            release();
            core_ = std::move(other.core_);
        }
        return *this;
    }
    ~SemaphorePermit() { release(); }

    bool valid() const noexcept { return core_ != nullptr; }
    void release() {
        if (auto core = std::move(core_)) core->release();
    }

private:
    friend class Semaphore;
    explicit SemaphorePermit(std::shared_ptr<detail::PermitCore> core) : core_(std::move(core)) {}
    std::shared_ptr<detail::PermitCore> core_;
};

class Semaphore {
public:
    explicit Semaphore(std::size_t permits) : core_(std::make_shared<detail::PermitCore>(permits)) {}
    Semaphore(const Semaphore&) = delete;
    Semaphore& operator=(const Semaphore&) = delete;

    // Waits for a permit in FIFO order.
    Async<SemaphorePermit> acquire();
    std::optional<SemaphorePermit> try_acquire();
    // For plain threads; never call on a runtime worker.
    SemaphorePermit acquire_blocking();
    std::size_t available_permits() const { return core_->available(); }
    void add_permits(std::size_t count) { core_->release(count); }

private:
    std::shared_ptr<detail::PermitCore> core_;
};

}  // namespace quarn::common::async
