/*
 * Hands out counted permits in arrival order. Both waiting acquires go through enqueue_or_take,
 * which takes the permits at once or queues a node to wait on; release and a cancelled waiter then
 * run grant_locked, which deducts a waiter's permits before waking it, so a woken waiter takes
 * nothing itself. One mutex guards the count and the queue.
 */
#include "common/async/semaphore.hpp"

#include <boost/asio/error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/system/system_error.hpp>

#include "common/async/async.hpp"

namespace quarn::common::async {

namespace detail {

// Null means the permits are already taken; otherwise the caller must wait on the returned node.
std::shared_ptr<PermitCore::PermitNode> PermitCore::enqueue_or_take(std::size_t count) {
    std::lock_guard lock(mutex_);
    // Queued waiters go first, so a newcomer never overtakes them even when permits are free.
    if (permits_ >= count && waiters_.empty()) {
        permits_ -= count;
        return nullptr;
    }
    auto node = std::make_shared<PermitNode>();
    node->needed = count;
    // Leaving the queue may unblock the waiters behind this one.
    node->set_cancel_hook([weak = weak_from_this(), n = node.get()] {
        // If the core is already gone there is no queue to leave, and only the wake remains.
        if (auto self = weak.lock()) {
            std::lock_guard lock(self->mutex_);
            self->waiters_.remove(*n);
            self->grant_locked();
        }
        n->wake(asio::error::operation_aborted);
    });
    waiters_.push(node);
    return node;
}

// Call with mutex_ held. With 3 permits free and waiters needing 2, 2 and 1, the first is served
// and the others stay queued, though 1 permit is left.
void PermitCore::grant_locked() {
    while (auto* front = waiters_.front()) {
        auto& node = static_cast<PermitNode&>(*front);
        if (node.needed > permits_) return;
        permits_ -= node.needed;
        waiters_.claim_front()->fire();
    }
}

Async<void> PermitCore::acquire(std::size_t count) {
    throw_if_cancelled(co_await asio::this_coro::cancellation_state);
    auto node = enqueue_or_take(count);
    if (!node) co_return;
    co_await node->wait();
    // Woken means the permits were handed over; a waiter cancelled in the meantime passes them on.
    auto state = co_await asio::this_coro::cancellation_state;
    if (state.cancelled() != asio::cancellation_type::none) {
        release(count);
        throw boost::system::system_error(asio::error::operation_aborted);
    }
}

bool PermitCore::try_acquire(std::size_t count) {
    std::lock_guard lock(mutex_);
    if (permits_ < count || !waiters_.empty()) return false;
    permits_ -= count;
    return true;
}

void PermitCore::acquire_blocking(std::size_t count) {
    if (auto node = enqueue_or_take(count)) node->wait_blocking();
}

void PermitCore::release(std::size_t count) {
    std::lock_guard lock(mutex_);
    permits_ += count;
    grant_locked();
}

std::size_t PermitCore::available() const {
    std::lock_guard lock(mutex_);
    // Only a snapshot: other threads may change the count once the lock is dropped.
    return permits_;
}

}  // namespace detail

Async<SemaphorePermit> Semaphore::acquire() {
    co_await core_->acquire();
    // Wraps the permit just taken without taking another; destroying the wrapper gives it back.
    co_return SemaphorePermit(core_);
}

std::optional<SemaphorePermit> Semaphore::try_acquire() {
    if (!core_->try_acquire()) return std::nullopt;
    return SemaphorePermit(core_);
}

SemaphorePermit Semaphore::acquire_blocking() {
    core_->acquire_blocking();
    return SemaphorePermit(core_);
}

}  // namespace quarn::common::async
