#pragma once
// Broadcast channel: every receiver sees every value sent after it subscribed. The channel keeps the
// last `capacity` values; a receiver that falls further behind learns how many it missed (Lagged) and
// continues with the oldest value still kept.

#include <boost/asio/this_coro.hpp>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "common/async/async.hpp"
#include "common/async/detail/wait_node.hpp"
#include "core/expected.hpp"

namespace quarn::common::async {

struct BroadcastReceiveError {
    enum class Kind { Closed, Lagged, Empty };
    Kind kind;
    std::uint64_t skipped = 0;  // for Lagged: values this receiver missed
};

namespace detail {

template <class T>
struct BroadcastCore : std::enable_shared_from_this<BroadcastCore<T>> {
    explicit BroadcastCore(std::size_t cap) : capacity(cap == 0 ? 1 : cap) {}

    std::mutex mutex;
    std::deque<T> ring;
    std::uint64_t head_seq = 0;  // sequence number of ring.front()
    std::uint64_t next_seq = 0;  // sequence number of the next value sent
    std::size_t capacity;
    std::size_t senders = 1;
    std::size_t receivers = 0;
    WaitQueue waiters;

    // With a value or an error; Empty when nothing new is there yet.
    quarn::expected<T, BroadcastReceiveError> try_take_locked(std::uint64_t& next) {
        if (next < head_seq) {
            const auto skipped = head_seq - next;
            next = head_seq;
            return quarn::unexpected(BroadcastReceiveError{BroadcastReceiveError::Kind::Lagged, skipped});
        }
        if (next < next_seq) return ring[static_cast<std::size_t>(next++ - head_seq)];
        if (senders == 0)
            return quarn::unexpected(BroadcastReceiveError{BroadcastReceiveError::Kind::Closed});
        return quarn::unexpected(BroadcastReceiveError{BroadcastReceiveError::Kind::Empty});
    }
};

}  // namespace detail

template <class T>
class BroadcastReceiver {
public:
    BroadcastReceiver() = default;
    BroadcastReceiver(std::shared_ptr<detail::BroadcastCore<T>> core, std::uint64_t next)
        : core_(std::move(core)), next_(next) {}
    // A copy continues from the same position.
    BroadcastReceiver(const BroadcastReceiver& other) : core_(other.core_), next_(other.next_) {
        if (!core_) return;
        std::lock_guard lock(core_->mutex);
        ++core_->receivers;
    }
    BroadcastReceiver(BroadcastReceiver&& other) noexcept
        : core_(std::move(other.core_)), next_(other.next_) {}
    BroadcastReceiver& operator=(BroadcastReceiver other) noexcept {
        std::swap(core_, other.core_);
        std::swap(next_, other.next_);
        return *this;
    }
    ~BroadcastReceiver() {
        if (!core_) return;
        std::lock_guard lock(core_->mutex);
        --core_->receivers;
    }

    // The next value; Lagged (with the count missed) when values were overwritten before this receiver
    // read them; Closed once every sender is gone and everything was read.
    Async<quarn::expected<T, BroadcastReceiveError>> receive() {
        auto core = core_;
        for (;;) {
            detail::throw_if_cancelled(co_await boost::asio::this_coro::cancellation_state);
            std::shared_ptr<detail::WaitNode> node;
            {
                std::lock_guard lock(core->mutex);
                auto result = core->try_take_locked(next_);
                if (result || result.error().kind != BroadcastReceiveError::Kind::Empty) co_return result;
                node = std::make_shared<detail::WaitNode>();
                node->set_cancel_hook(detail::make_cancel_hook(
                    core, &detail::BroadcastCore<T>::mutex, &detail::BroadcastCore<T>::waiters, node.get()));
                core->waiters.push(node);
            }
            co_await node->wait();
        }
    }

    quarn::expected<T, BroadcastReceiveError> try_receive() {
        std::lock_guard lock(core_->mutex);
        return core_->try_take_locked(next_);
    }

private:
    std::shared_ptr<detail::BroadcastCore<T>> core_;
    std::uint64_t next_ = 0;
};

template <class T>
class BroadcastSender {
public:
    BroadcastSender() = default;
    explicit BroadcastSender(std::shared_ptr<detail::BroadcastCore<T>> core) : core_(std::move(core)) {}
    BroadcastSender(const BroadcastSender& other) : core_(other.core_) {
        if (!core_) return;
        std::lock_guard lock(core_->mutex);
        ++core_->senders;
    }
    BroadcastSender(BroadcastSender&& other) noexcept = default;
    BroadcastSender& operator=(BroadcastSender other) noexcept {
        std::swap(core_, other.core_);
        return *this;
    }
    ~BroadcastSender() {
        if (!core_) return;
        std::lock_guard lock(core_->mutex);
        if (--core_->senders == 0) core_->waiters.wake_all();
    }

    // Returns how many receivers will see the value; with none the value is dropped.
    std::size_t send(T value) {
        std::optional<T> evicted;  // destroyed after the lock is released
        std::lock_guard lock(core_->mutex);
        if (core_->receivers == 0) return 0;
        core_->ring.push_back(std::move(value));
        ++core_->next_seq;
        if (core_->ring.size() > core_->capacity) {
            evicted.emplace(std::move(core_->ring.front()));
            core_->ring.pop_front();
            ++core_->head_seq;
        }
        core_->waiters.wake_all();
        return core_->receivers;
    }

    // A receiver that sees values sent from now on.
    BroadcastReceiver<T> subscribe() const {
        std::lock_guard lock(core_->mutex);
        ++core_->receivers;
        return BroadcastReceiver<T>(core_, core_->next_seq);
    }
    std::size_t receiver_count() const {
        std::lock_guard lock(core_->mutex);
        return core_->receivers;
    }

private:
    std::shared_ptr<detail::BroadcastCore<T>> core_;
};

template <class T>
std::pair<BroadcastSender<T>, BroadcastReceiver<T>> make_broadcast(std::size_t capacity) {
    auto core = std::make_shared<detail::BroadcastCore<T>>(capacity);
    BroadcastSender<T> sender(core);
    auto receiver = sender.subscribe();
    return {std::move(sender), std::move(receiver)};
}

}  // namespace quarn::common::async
