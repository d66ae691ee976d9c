#pragma once
// Asynchronous mutex around a value: lock() waits without blocking a runtime thread, waiters are served
// in FIFO order, and the guard gives access to the value until it is destroyed. lock_blocking() serves
// plain threads (blocking-pool jobs) on the same queue.

#include <memory>
#include <optional>
#include <utility>
#include <variant>

#include "common/async/async.hpp"
#include "common/async/semaphore.hpp"

namespace quarn::common::async {

template <class T>
class AsyncMutexGuard {
public:
    AsyncMutexGuard(AsyncMutexGuard&&) noexcept = default;
    AsyncMutexGuard& operator=(AsyncMutexGuard&&) noexcept = default;
    ~AsyncMutexGuard() { unlock(); }

    T& operator*() const noexcept { return *value_; }
    T* operator->() const noexcept { return value_; }
    bool owns_lock() const noexcept { return core_ != nullptr; }
    void unlock() {
        if (auto core = std::move(core_)) core->release();
    }

private:
    template <class>
    friend class AsyncMutex;
    AsyncMutexGuard(std::shared_ptr<detail::PermitCore> core, T* value)
        : core_(std::move(core)), value_(value) {}
    std::shared_ptr<detail::PermitCore> core_;
    T* value_;
};

// The mutex must outlive its guards.
template <class T = std::monostate>
class AsyncMutex {
public:
    template <class... Args>
    explicit AsyncMutex(Args&&... args)
        : core_(std::make_shared<detail::PermitCore>(1)), value_(std::forward<Args>(args)...) {}
    AsyncMutex(const AsyncMutex&) = delete;
    AsyncMutex& operator=(const AsyncMutex&) = delete;

    Async<AsyncMutexGuard<T>> lock() {
        co_await core_->acquire();
        co_return AsyncMutexGuard<T>(core_, &value_);
    }
    std::optional<AsyncMutexGuard<T>> try_lock() {
        if (!core_->try_acquire()) return std::nullopt;
        return AsyncMutexGuard<T>(core_, &value_);
    }
    // For plain threads; never call on a runtime worker.
    AsyncMutexGuard<T> lock_blocking() {
        core_->acquire_blocking();
        return AsyncMutexGuard<T>(core_, &value_);
    }

private:
    std::shared_ptr<detail::PermitCore> core_;
    T value_;
};

}  // namespace quarn::common::async
