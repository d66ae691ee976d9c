#pragma once
// Multi-producer, single-consumer channels. A bounded channel makes senders wait (asynchronously) while
// it holds `capacity` values; an unbounded channel never makes them wait. The receiver can wait as a
// coroutine or, for plain threads such as the PTY writer, block. When every sender is gone the receiver
// drains what is queued and then sees the channel closed; when the receiver is gone sends fail and hand
// the value back. A weighed unbounded channel bounds what it holds by the values' total weight instead
// (make_weighed_channel): past it the channel overflows, drops what it held and closes both ways. A
// weighed channel may also have a backlog mark: its senders can see when the receiver is that far behind
// and wait for it to catch up.
//
// Cancellation is safe on both sides: a cancelled receive never takes a value, a cancelled send never
// delivers one.

#include <boost/asio/error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/system/system_error.hpp>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <deque>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "common/async/async.hpp"
#include "common/async/detail/wait_node.hpp"
#include "common/async/interrupt.hpp"
#include "core/expected.hpp"

namespace quarn::common::async {

template <class T>
struct SendError {
    T value;  // the value that could not be delivered: the receiver is gone
};

enum class TrySendErrorKind { Full, Closed };

template <class T>
struct TrySendError {
    TrySendErrorKind kind;
    T value;
};

// Empty also reports a timed-out blocking receive.
enum class TryReceiveError { Empty, Closed };

namespace detail {

// Whether a weighed channel holds more than its backlog mark, and the senders waiting for it to drain.
// `over` changes under the channel's lock; the waiters have their own.
struct Backlog {
    explicit Backlog(std::size_t mark_weight) : mark(mark_weight) {}

    // Under the channel's lock, after its weight changed.
    void weighed(std::size_t weight) {
        if (weight > mark) {
            if (!over.load(std::memory_order_relaxed)) over.store(true, std::memory_order_relaxed);
        } else if (over.load(std::memory_order_relaxed)) {
            clear();
        }
    }
    // Not backlogged any more (drained, or closed): wakes the waiters.
    void clear();

    const std::size_t mark;
    std::atomic<bool> over{false};
    std::mutex mutex;
    WaitQueue waiters;
};

// Ends once `backlog` is clear (at once when null); `backlog` shares the channel's ownership.
Async<void> wait_backlog_cleared(std::shared_ptr<Backlog> backlog);

template <class T>
struct ChannelCore : std::enable_shared_from_this<ChannelCore<T>> {
    explicit ChannelCore(std::size_t cap) : capacity(cap) {}

    std::mutex mutex;
    std::deque<T> buffer;
    std::size_t capacity;
    std::size_t reserved = 0;  // slots handed to woken senders that have not filled them yet
    std::size_t senders = 1;
    bool receiver_alive = true;
    // Weighed channels only: what the queued values weigh, and the bound past which the channel overflows.
    std::function<std::size_t(const T&)> weigh;
    std::size_t weight = 0;
    std::size_t weight_limit = std::numeric_limits<std::size_t>::max();
    bool overflowed = false;
    std::function<void(std::size_t)> on_overflow;
    std::unique_ptr<Backlog> backlog;  // weighed channels with a backlog mark only
    WaitQueue receive_waiters;
    WaitQueue send_waiters;

    // A sender parked on a full channel; `reserved` is set when a slot was handed to it.
    struct SendNode : WaitNode {
        bool reserved = false;
    };

    bool has_room_locked() const { return send_waiters.empty() && buffer.size() + reserved < capacity; }

    // Senders fail once the receiver is gone or the channel overflowed.
    bool closed_to_senders_locked() const { return !receiver_alive || overflowed; }
    bool closed_to_receiver_locked() const { return senders == 0 || overflowed; }

    void add_weight_locked(const T& value) {
        if (!weigh) return;
        weight += weigh(value);
        if (backlog) backlog->weighed(weight);
    }

    void push_locked(T value) {
        add_weight_locked(value);
        buffer.push_back(std::move(value));
        receive_waiters.wake_all();
    }

    // Like push_locked, but hands the waiting receiver (claimed, not yet woken) to the caller, which
    // wakes it once the lock is released.
    std::shared_ptr<WaitNode> push_claiming_locked(T value) {
        add_weight_locked(value);
        buffer.push_back(std::move(value));
        auto receiver = receive_waiters.claim_front();
        receive_waiters.wake_all();
        return receiver;
    }

    // Whether `value` would take a weighed channel past its bound. A value alone in the channel always
    // fits, so that one large value cannot overflow a channel that keeps up.
    bool overflows_locked(const T& value) const {
        if (!weigh || buffer.empty()) return false;
        const std::size_t w = weigh(value);
        return w > weight_limit || weight > weight_limit - w;
    }

    // Drops what the channel holds and closes it both ways; the caller destroys `dropped` outside the lock.
    void overflow_locked(std::deque<T>& dropped) {
        overflowed = true;
        dropped.swap(buffer);
        weight = 0;
        receive_waiters.wake_all();
        send_waiters.wake_all();
        if (backlog) backlog->clear();
    }

    // Hands a free slot to the longest-waiting sender.
    void grant_slot_locked() {
        while (buffer.size() + reserved < capacity) {
            auto node = send_waiters.claim_front();
            if (!node) return;
            static_cast<SendNode&>(*node).reserved = true;
            ++reserved;
            node->fire();
        }
    }

    std::optional<T> pop_locked() {
        if (buffer.empty()) return std::nullopt;
        std::optional<T> value(std::move(buffer.front()));
        buffer.pop_front();
        if (weigh) {
            weight -= weigh(*value);
            if (backlog) backlog->weighed(weight);
        }
        grant_slot_locked();
        return value;
    }

    void add_sender() {
        std::lock_guard lock(mutex);
        ++senders;
    }

    void drop_sender() {
        std::lock_guard lock(mutex);
        if (--senders == 0) receive_waiters.wake_all();
    }

    void drop_receiver() {
        std::deque<T> dropped;
        {
            std::lock_guard lock(mutex);
            receiver_alive = false;
            dropped.swap(buffer);
            send_waiters.wake_all();
            if (backlog) backlog->clear();
        }
        // Values are destroyed outside the lock: one may hold a sender of this very channel.
    }

    std::shared_ptr<WaitNode> park_receiver_locked() {
        auto node = std::make_shared<WaitNode>();
        node->set_cancel_hook(make_cancel_hook(this->shared_from_this(), &ChannelCore::mutex,
                                               &ChannelCore::receive_waiters, node.get()));
        receive_waiters.push(node);
        return node;
    }
};

}  // namespace detail

template <class T>
class Receiver {
public:
    Receiver() = default;
    Receiver(Receiver&& other) noexcept = default;
    Receiver& operator=(Receiver&& other) noexcept {
        if (this != &other) {
            reset();
            core_ = std::move(other.core_);
        }
        return *this;
    }
    Receiver(const Receiver&) = delete;
    Receiver& operator=(const Receiver&) = delete;
    ~Receiver() { reset(); }

    // The next value, or nothing once every sender is gone and the queue is empty.
    Async<std::optional<T>> receive() {
        auto core = core_;
        for (;;) {
            detail::throw_if_cancelled(co_await boost::asio::this_coro::cancellation_state);
            std::shared_ptr<detail::WaitNode> node;
            std::optional<T> value;
            bool closed = false;
            {
                std::lock_guard lock(core->mutex);
                value = core->pop_locked();
                if (!value) {
                    if (core->closed_to_receiver_locked()) {
                        closed = true;
                    } else {
                        node = core->park_receiver_locked();
                    }
                }
            }
            if (value) co_return value;
            if (closed) co_return std::nullopt;
            co_await node->wait();
        }
    }

    // Like receive(), but ends with Interrupted once `interrupt` is triggered, taking nothing; a triggered
    // interrupt wins over a queued value. One waiter per Interrupt at a time.
    Async<quarn::expected<std::optional<T>, Interrupted>> receive(Interrupt& interrupt) {
        auto core = core_;
        for (;;) {
            detail::throw_if_cancelled(co_await boost::asio::this_coro::cancellation_state);
            if (interrupt.triggered()) co_return quarn::unexpected(Interrupted{});
            std::shared_ptr<detail::WaitNode> node;
            std::optional<T> value;
            bool closed = false;
            {
                std::lock_guard lock(core->mutex);
                value = core->pop_locked();
                if (!value) {
                    if (core->closed_to_receiver_locked()) {
                        closed = true;
                    } else {
                        node = core->park_receiver_locked();
                    }
                }
            }
            if (value) co_return value;
            if (closed) co_return std::optional<T>{};
            if (!interrupt.attach(node)) node->cancel();
            bool aborted = false;
            try {
                co_await node->wait();
            } catch (const boost::system::system_error& error) {
                if (error.code() != boost::asio::error::operation_aborted) throw;
                aborted = true;
            }
            interrupt.detach();
            if (aborted) {
                // Our own cancellation goes on as one; the interrupt's is reported at the top.
                detail::throw_if_cancelled(co_await boost::asio::this_coro::cancellation_state);
                if (!interrupt.triggered())
                    throw boost::system::system_error(boost::asio::error::operation_aborted);
            }
        }
    }

    quarn::expected<T, TryReceiveError> try_receive() {
        std::lock_guard lock(core_->mutex);
        if (auto value = core_->pop_locked()) return std::move(*value);
        return quarn::unexpected(core_->closed_to_receiver_locked() ? TryReceiveError::Closed
                                                                   : TryReceiveError::Empty);
    }

    // For plain threads; never call on a runtime worker.
    std::optional<T> receive_blocking() {
        for (;;) {
            std::shared_ptr<detail::WaitNode> node;
            {
                std::lock_guard lock(core_->mutex);
                if (auto value = core_->pop_locked()) return value;
                if (core_->closed_to_receiver_locked()) return std::nullopt;
                node = core_->park_receiver_locked();
            }
            node->wait_blocking();
        }
    }

    // Empty when nothing arrived within `timeout`.
    template <class Rep, class Period>
    quarn::expected<T, TryReceiveError> receive_blocking_for(std::chrono::duration<Rep, Period> timeout) {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        for (;;) {
            std::shared_ptr<detail::WaitNode> node;
            {
                std::lock_guard lock(core_->mutex);
                if (auto value = core_->pop_locked()) return std::move(*value);
                if (core_->closed_to_receiver_locked()) return quarn::unexpected(TryReceiveError::Closed);
                if (std::chrono::steady_clock::now() >= deadline)
                    return quarn::unexpected(TryReceiveError::Empty);
                node = core_->park_receiver_locked();
            }
            node->wait_blocking_until(deadline);
        }
    }

    std::size_t size() const {
        std::lock_guard lock(core_->mutex);
        return core_->buffer.size();
    }

    // A weighed channel: whether it overflowed, and what its queued values weigh now.
    bool overflowed() const {
        std::lock_guard lock(core_->mutex);
        return core_->overflowed;
    }
    std::size_t weight() const {
        std::lock_guard lock(core_->mutex);
        return core_->weight;
    }

    // Built by make_channel / make_unbounded_channel.
    explicit Receiver(std::shared_ptr<detail::ChannelCore<T>> core) : core_(std::move(core)) {}

private:
    void reset() {
        if (auto core = std::move(core_)) core->drop_receiver();
    }
    std::shared_ptr<detail::ChannelCore<T>> core_;
};

namespace detail {

// What both sender kinds share: counting, closing and identity.
template <class T>
class SenderBase {
public:
    SenderBase(const SenderBase& other) : core_(other.core_) {
        if (core_) core_->add_sender();
    }
    SenderBase(SenderBase&& other) noexcept = default;
    SenderBase& operator=(const SenderBase& other) {
        if (this != &other) {
            SenderBase copy(other);
            *this = std::move(copy);
        }
        return *this;
    }
    SenderBase& operator=(SenderBase&& other) noexcept {
        if (this != &other) {
            reset();
            core_ = std::move(other.core_);
        }
        return *this;
    }
    ~SenderBase() { reset(); }

    // True once the receiver is gone (or a weighed channel overflowed).
    bool is_closed() const {
        std::lock_guard lock(core_->mutex);
        return core_->closed_to_senders_locked();
    }
    // Senders compare by the channel they feed, never by content.
    bool same_channel(const SenderBase& other) const noexcept { return core_ == other.core_; }
    const void* channel_id() const noexcept { return core_.get(); }

    SenderBase() = default;
    explicit SenderBase(std::shared_ptr<ChannelCore<T>> core) : core_(std::move(core)) {}

protected:
    void reset() {
        if (auto core = std::move(core_)) core->drop_sender();
    }
    std::shared_ptr<ChannelCore<T>> core_;
};

}  // namespace detail

template <class T>
class Sender : public detail::SenderBase<T> {
public:
    // Waits while the channel is full. Fails, handing the value back, when the receiver is gone.
    Async<quarn::expected<void, SendError<T>>> send(T value) {
        return deliver(std::move(value), detail::Wake::Post);
    }

    // Like send(), but a receiver waiting for this value runs at once on this thread, before this
    // returns, until it waits again (see detail::Wake::HandOver), instead of on whichever worker is free.
    // For a caller that holds no locks and has nothing else to do meanwhile, such as a socket reader.
    Async<quarn::expected<void, SendError<T>>> send_and_hand_over(T value) {
        return deliver(std::move(value), detail::Wake::HandOver);
    }

    // Never waits: Full when the channel holds `capacity` values (or senders are already waiting).
    quarn::expected<void, TrySendError<T>> try_send(T value) {
        std::lock_guard lock(this->core_->mutex);
        if (this->core_->closed_to_senders_locked()) {
            return quarn::unexpected(TrySendError<T>{TrySendErrorKind::Closed, std::move(value)});
        }
        if (!this->core_->has_room_locked()) {
            return quarn::unexpected(TrySendError<T>{TrySendErrorKind::Full, std::move(value)});
        }
        this->core_->push_locked(std::move(value));
        return {};
    }

    using detail::SenderBase<T>::SenderBase;

private:
    Async<quarn::expected<void, SendError<T>>> deliver(T value, detail::Wake how) {
        auto core = this->core_;
        detail::throw_if_cancelled(co_await boost::asio::this_coro::cancellation_state);
        std::shared_ptr<typename detail::ChannelCore<T>::SendNode> node;
        std::shared_ptr<detail::WaitNode> receiver;
        {
            std::lock_guard lock(core->mutex);
            if (core->closed_to_senders_locked()) co_return quarn::unexpected(SendError<T>{std::move(value)});
            if (core->has_room_locked()) {
                receiver = core->push_claiming_locked(std::move(value));
            } else {
                node = std::make_shared<typename detail::ChannelCore<T>::SendNode>();
                node->set_cancel_hook(detail::make_cancel_hook(
                    core, &detail::ChannelCore<T>::mutex, &detail::ChannelCore<T>::send_waiters, node.get()));
                core->send_waiters.push(node);
            }
        }
        if (node) {
            co_await node->wait();
            auto state = co_await boost::asio::this_coro::cancellation_state;
            std::lock_guard lock(core->mutex);
            if (node->reserved) --core->reserved;
            if (state.cancelled() != boost::asio::cancellation_type::none) {
                core->grant_slot_locked();
                detail::throw_if_cancelled(state);
            }
            if (core->closed_to_senders_locked()) co_return quarn::unexpected(SendError<T>{std::move(value)});
            receiver = core->push_claiming_locked(std::move(value));
        }
        // Outside the lock: a handed-over receiver runs inside this call.
        if (receiver) receiver->fire({}, how);
        co_return quarn::expected<void, SendError<T>>{};
    }
};

template <class T>
class UnboundedSender : public detail::SenderBase<T> {
public:
    // Never waits. Fails, handing the value back, when the receiver is gone, or when this value takes a
    // weighed channel past its bound (the channel then overflows: see make_weighed_channel).
    quarn::expected<void, SendError<T>> send(T value) {
        auto& core = *this->core_;
        std::deque<T> dropped;
        std::function<void(std::size_t)> report;
        std::size_t weight = 0;
        {
            std::lock_guard lock(core.mutex);
            if (core.closed_to_senders_locked()) return quarn::unexpected(SendError<T>{std::move(value)});
            if (!core.overflows_locked(value)) {
                core.push_locked(std::move(value));
                return {};
            }
            weight = core.weight;
            core.overflow_locked(dropped);
            report = std::move(core.on_overflow);
        }
        // Outside the lock: the values may hold senders of this channel, the report may send elsewhere.
        dropped.clear();
        if (report) report(weight);
        return quarn::unexpected(SendError<T>{std::move(value)});
    }

    // Like send(), for a wake that is not urgent: a receiver waiting for the value resumes on this
    // thread once its current handler returns, when this thread is one of the receiver's workers,
    // instead of waking another worker; from any other thread it is queued as send() queues it. Not for
    // weighed channels.
    quarn::expected<void, SendError<T>> send_deferred(T value) {
        std::shared_ptr<detail::WaitNode> receiver;
        {
            std::lock_guard lock(this->core_->mutex);
            if (this->core_->closed_to_senders_locked()) return quarn::unexpected(SendError<T>{std::move(value)});
            receiver = this->core_->push_claiming_locked(std::move(value));
        }
        if (receiver) receiver->fire({}, detail::Wake::Defer);
        return {};
    }

    // A channel made with a backlog mark: whether what it holds weighs more than the mark. False once
    // it is closed, and always without a mark.
    bool backlogged() const noexcept {
        return this->core_->backlog && this->core_->backlog->over.load(std::memory_order_relaxed);
    }

    // Ends once the channel is not backlogged: its receiver took it down to the mark, or it closed.
    Async<void> backlog_cleared() const {
        return detail::wait_backlog_cleared(
            std::shared_ptr<detail::Backlog>(this->core_, this->core_->backlog.get()));
    }

    using detail::SenderBase<T>::SenderBase;
};

// A channel that holds at most `capacity` values (at least 1).
template <class T>
std::pair<Sender<T>, Receiver<T>> make_channel(std::size_t capacity) {
    auto core = std::make_shared<detail::ChannelCore<T>>(capacity == 0 ? 1 : capacity);
    return {Sender<T>(core), Receiver<T>(core)};
}

template <class T>
std::pair<UnboundedSender<T>, Receiver<T>> make_unbounded_channel() {
    auto core = std::make_shared<detail::ChannelCore<T>>(std::numeric_limits<std::size_t>::max());
    return {UnboundedSender<T>(core), Receiver<T>(core)};
}

// An unbounded channel whose queued values may weigh `limit` in all (`weigh` gives a value's weight).
// A send that would take it past the limit overflows it: the queued values are dropped, that send and
// every later one fail, the receiver sees the channel closed (overflowed() tells why), and `on_overflow`
// runs once, on the overflowing sender's thread, with the weight that was queued. With a
// `backlog_mark`, senders see the channel backlogged while it holds more than that (see
// UnboundedSender::backlogged).
template <class T>
std::pair<UnboundedSender<T>, Receiver<T>> make_weighed_channel(
    std::size_t limit, std::function<std::size_t(const T&)> weigh,
    std::function<void(std::size_t)> on_overflow = {},
    std::optional<std::size_t> backlog_mark = std::nullopt) {
    auto core = std::make_shared<detail::ChannelCore<T>>(std::numeric_limits<std::size_t>::max());
    core->weigh = std::move(weigh);
    core->weight_limit = limit;
    core->on_overflow = std::move(on_overflow);
    if (backlog_mark) core->backlog = std::make_unique<detail::Backlog>(*backlog_mark);
    return {UnboundedSender<T>(core), Receiver<T>(core)};
}

}  // namespace quarn::common::async
