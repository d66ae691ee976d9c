#pragma once
// Asynchronous read-write lock around a value: many readers or one writer. Waiters are served in
// arrival order, so a waiting writer holds back readers that come after it. The blocking forms serve
// plain threads on the same queue.

#include <cstddef>
#include <memory>
#include <optional>
#include <utility>

#include "common/async/async.hpp"
#include "common/async/semaphore.hpp"

namespace quarn::common::async {

namespace detail {
// A reader takes one permit, a writer all of them.
inline constexpr std::size_t kRwLockPermits = std::size_t{1} << 30;
}  // namespace detail

template <class T, bool Write>
class RwLockGuard {
public:
    using Value = std::conditional_t<Write, T, const T>;

    RwLockGuard(RwLockGuard&&) noexcept = default;
    RwLockGuard& operator=(RwLockGuard&& other) noexcept {
        if (this != &other) {
            unlock();
            core_ = std::move(other.core_);
            value_ = other.value_;
        }
        return *this;
    }
    ~RwLockGuard() { unlock(); }

    Value& operator*() const noexcept { return *value_; }
    Value* operator->() const noexcept { return value_; }
    void unlock() {
        if (auto core = std::move(core_)) core->release(Write ? detail::kRwLockPermits : 1);
    }

private:
    template <class>
    friend class AsyncRwLock;
    RwLockGuard(std::shared_ptr<detail::PermitCore> core, Value* value)
        : core_(std::move(core)), value_(value) {}
    std::shared_ptr<detail::PermitCore> core_;
    Value* value_;
};

template <class T>
using ReadGuard = RwLockGuard<T, false>;
template <class T>
using WriteGuard = RwLockGuard<T, true>;

// The lock must outlive its guards.
template <class T>
class AsyncRwLock {
public:
    template <class... Args>
    explicit AsyncRwLock(Args&&... args)
        : core_(std::make_shared<detail::PermitCore>(detail::kRwLockPermits)),
          value_(std::forward<Args>(args)...) {}
    AsyncRwLock(const AsyncRwLock&) = delete;
    AsyncRwLock& operator=(const AsyncRwLock&) = delete;

    Async<ReadGuard<T>> read() {
        co_await core_->acquire(1);
        co_return ReadGuard<T>(core_, &value_);
    }
    Async<WriteGuard<T>> write() {
        co_await core_->acquire(detail::kRwLockPermits);
        co_return WriteGuard<T>(core_, &value_);
    }
    std::optional<ReadGuard<T>> try_read() {
        if (!core_->try_acquire(1)) return std::nullopt;
        return ReadGuard<T>(core_, &value_);
    }
    std::optional<WriteGuard<T>> try_write() {
        if (!core_->try_acquire(detail::kRwLockPermits)) return std::nullopt;
        return WriteGuard<T>(core_, &value_);
    }
    // For plain threads; never call on a runtime worker.
    ReadGuard<T> read_blocking() {
        core_->acquire_blocking(1);
        return ReadGuard<T>(core_, &value_);
    }
    WriteGuard<T> write_blocking() {
        core_->acquire_blocking(detail::kRwLockPermits);
        return WriteGuard<T>(core_, &value_);
    }

private:
    std::shared_ptr<detail::PermitCore> core_;
    T value_;
};

}  // namespace quarn::common::async
