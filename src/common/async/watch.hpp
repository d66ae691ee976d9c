#pragma once
// Watch channel: one sender publishes the latest value, any number of receivers read it and wait for
// the next change. Receivers see only the newest value, never a backlog.

#include <atomic>
#include <boost/asio/this_coro.hpp>
#include <cstdint>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <utility>

#include "common/async/async.hpp"
#include "common/async/detail/wait_node.hpp"

namespace quarn::common::async {

namespace detail {

template <class T>
struct WatchCore : std::enable_shared_from_this<WatchCore<T>> {
    template <class U>
    explicit WatchCore(U&& initial) : value(std::forward<U>(initial)) {}

    // The value and its version change together under value_mutex; waiters live under `mutex`.
    std::shared_mutex value_mutex;
    T value;
    std::atomic<std::uint64_t> version{0};

    std::mutex mutex;
    bool sender_alive = true;
    std::size_t receivers = 0;
    WaitQueue waiters;

    void notify() {
        std::lock_guard lock(mutex);
        waiters.wake_all();
    }
};

}  // namespace detail

// Read access to the current value; holds a shared lock, so keep it short.
template <class T>
class WatchRef {
public:
    const T& operator*() const noexcept { return *value_; }
    const T* operator->() const noexcept { return value_; }

private:
    template <class>
    friend class WatchReceiver;
    template <class>
    friend class WatchSender;
    WatchRef(std::shared_mutex& mutex, const T& value) : lock_(mutex), value_(&value) {}
    std::shared_lock<std::shared_mutex> lock_;
    const T* value_;
};

template <class T>
class WatchReceiver {
public:
    WatchReceiver() = default;
    explicit WatchReceiver(std::shared_ptr<detail::WatchCore<T>> core) : core_(std::move(core)) {
        std::lock_guard lock(core_->mutex);
        ++core_->receivers;
        seen_ = core_->version.load();
    }
    WatchReceiver(const WatchReceiver& other) : core_(other.core_), seen_(other.seen_) {
        if (!core_) return;
        std::lock_guard lock(core_->mutex);
        ++core_->receivers;
    }
    WatchReceiver(WatchReceiver&& other) noexcept : core_(std::move(other.core_)), seen_(other.seen_) {}
    WatchReceiver& operator=(WatchReceiver other) noexcept {
        std::swap(core_, other.core_);
        std::swap(seen_, other.seen_);
        return *this;
    }
    ~WatchReceiver() {
        if (!core_) return;
        std::lock_guard lock(core_->mutex);
        --core_->receivers;
    }

    WatchRef<T> borrow() const { return WatchRef<T>(core_->value_mutex, core_->value); }
    // Reads the value and marks it seen.
    WatchRef<T> borrow_and_update() {
        WatchRef<T> ref(core_->value_mutex, core_->value);
        seen_ = core_->version.load();
        return ref;
    }
    bool has_changed() const { return core_->version.load() != seen_; }

    // Waits until a value newer than the last one seen is published and marks it seen: true. False when
    // the sender is gone and nothing new remains.
    Async<bool> changed() {
        auto core = core_;
        for (;;) {
            detail::throw_if_cancelled(co_await boost::asio::this_coro::cancellation_state);
            std::shared_ptr<detail::WaitNode> node;
            {
                std::lock_guard lock(core->mutex);
                const auto version = core->version.load();
                if (version != seen_) {
                    seen_ = version;
                    co_return true;
                }
                if (!core->sender_alive) co_return false;
                node = std::make_shared<detail::WaitNode>();
                node->set_cancel_hook(detail::make_cancel_hook(core, &detail::WatchCore<T>::mutex,
                                                               &detail::WatchCore<T>::waiters, node.get()));
                core->waiters.push(node);
            }
            co_await node->wait();
        }
    }

private:
    std::shared_ptr<detail::WatchCore<T>> core_;
    std::uint64_t seen_ = 0;
};

template <class T>
class WatchSender {
public:
    WatchSender() = default;
    explicit WatchSender(std::shared_ptr<detail::WatchCore<T>> core) : core_(std::move(core)) {}
    WatchSender(WatchSender&&) noexcept = default;
    WatchSender& operator=(WatchSender&& other) noexcept {
        if (this != &other) {
            close();
            core_ = std::move(other.core_);
        }
        return *this;
    }
    WatchSender(const WatchSender&) = delete;
    WatchSender& operator=(const WatchSender&) = delete;
    ~WatchSender() { close(); }

    // Publishes a value and wakes every waiting receiver, also when there is none yet: later
    // subscribers start from it.
    void send(T value) {
        send_modify([&](T& current) { current = std::move(value); });
    }
    template <class F>
    void send_modify(F&& modify) {
        {
            std::unique_lock lock(core_->value_mutex);
            std::forward<F>(modify)(core_->value);
            core_->version.fetch_add(1);
        }
        core_->notify();
    }
    // Like send_modify, but publishes only when `modify` returns true.
    template <class F>
    bool send_if_modified(F&& modify) {
        {
            std::unique_lock lock(core_->value_mutex);
            if (!std::forward<F>(modify)(core_->value)) return false;
            core_->version.fetch_add(1);
        }
        core_->notify();
        return true;
    }

    WatchRef<T> borrow() const { return WatchRef<T>(core_->value_mutex, core_->value); }
    WatchReceiver<T> subscribe() const { return WatchReceiver<T>(core_); }
    std::size_t receiver_count() const {
        std::lock_guard lock(core_->mutex);
        return core_->receivers;
    }

private:
    void close() {
        auto core = std::move(core_);
        if (!core) return;
        std::lock_guard lock(core->mutex);
        core->sender_alive = false;
        core->waiters.wake_all();
    }
    std::shared_ptr<detail::WatchCore<T>> core_;
};

template <class T>
std::pair<WatchSender<T>, WatchReceiver<T>> make_watch(T initial) {
    auto core = std::make_shared<detail::WatchCore<T>>(std::move(initial));
    return {WatchSender<T>(core), WatchReceiver<T>(core)};
}

}  // namespace quarn::common::async
