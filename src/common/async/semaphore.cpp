#include "common/async/semaphore.hpp"

#include <boost/asio/error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/system/system_error.hpp>

namespace quarn::common::async {

namespace detail {

std::shared_ptr<WaitNode> PermitCore::enqueue_or_take(bool& taken) {
    std::lock_guard lock(mutex_);
    // Queued waiters go first, so a newcomer never overtakes them even when a permit is free.
    if (permits_ > 0 && waiters_.empty()) {
        --permits_;
        taken = true;
        return nullptr;
    }
    auto node = std::make_shared<WaitNode>();
    node->set_cancel_hook(
        make_cancel_hook(shared_from_this(), &PermitCore::mutex_, &PermitCore::waiters_, node.get()));
    waiters_.push(node);
    taken = false;
    return node;
}

asio::awaitable<void> PermitCore::acquire() {
    throw_if_cancelled(co_await asio::this_coro::cancellation_state);
    bool taken = false;
    auto node = enqueue_or_take(taken);
    if (taken) co_return;
    co_await node->wait();
    // Woken means a permit was handed over; a waiter cancelled in the meantime passes it on.
    auto state = co_await asio::this_coro::cancellation_state;
    if (state.cancelled() != asio::cancellation_type::none) {
        release();
        throw boost::system::system_error(asio::error::operation_aborted);
    }
}

bool PermitCore::try_acquire() {
    std::lock_guard lock(mutex_);
    if (permits_ == 0 || !waiters_.empty()) return false;
    --permits_;
    return true;
}

void PermitCore::acquire_blocking() {
    bool taken = false;
    auto node = enqueue_or_take(taken);
    if (!taken) node->wait_blocking();
}

void PermitCore::release(std::size_t count) {
    std::lock_guard lock(mutex_);
    for (; count > 0; --count) {
        auto node = waiters_.claim_front();
        if (!node) {
            permits_ += count;
            return;
        }
        node->fire();
    }
}

std::size_t PermitCore::available() const {
    std::lock_guard lock(mutex_);
    return permits_;
}

}  // namespace detail

boost::asio::awaitable<SemaphorePermit> Semaphore::acquire() {
    co_await core_->acquire();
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
