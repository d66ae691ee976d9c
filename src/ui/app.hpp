#pragma once
// The way background threads reach the UI thread: an unbounded channel whose sender wakes the main
// loop after every message, and awake() for changes made without a message. On Linux the wake-up
// is an eventfd that the platform layer's main loop polls next to its display connection.

#include <chrono>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/expected.hpp"

namespace quarn::ui {

using WakeFunction = std::function<void()>;

// Installs the process-wide wake hook used by awake() (replacing an earlier one); null removes it.
void set_wake_hook(std::shared_ptr<const WakeFunction> hook);
// Calls the wake hook when one is installed. Any thread.
void awake();

// Asks this thread's loop to take a turn no later than `at`. The loop waits for events until the
// earliest time asked for since its last wait and then forgets it, so whoever needs a later turn (a
// tick with a deadline, a repaint kept to the frame rate) asks again in that turn.
void wake_at(std::chrono::steady_clock::time_point at);
// The earliest time asked for on this thread since the last call, which forgets it.
std::optional<std::chrono::steady_clock::time_point> take_wake_deadline();

// An eventfd counter: wake() makes it readable, drain() resets it. Any thread may wake; one thread
// (the main loop) drains and waits.
class WakeFd {
public:
    static quarn::expected<std::shared_ptr<WakeFd>, std::string> create();
    ~WakeFd();
    WakeFd(const WakeFd&) = delete;
    WakeFd& operator=(const WakeFd&) = delete;

    int fd() const { return fd_; }
    void wake() const;
    // Clears pending wake-ups; true when there was at least one.
    bool drain() const;
    // Waits until woken or the timeout passes, then drains; true when woken.
    bool wait(std::chrono::milliseconds timeout) const;

private:
    explicit WakeFd(int fd) : fd_(fd) {}
    int fd_;
};

// A wake function that wakes `fd`; the same function serves as the wake hook and every Sender's wake.
std::shared_ptr<const WakeFunction> make_wake_function(std::shared_ptr<WakeFd> fd);

namespace detail {

template <class T>
struct Channel {
    std::mutex mutex;
    std::deque<T> queue;
    bool receiver_alive = true;
    bool senders_alive = true;
};

// Shared by all clones of a sender: when the last clone goes, the receiver sees the channel closed.
template <class T>
struct SenderLife {
    std::shared_ptr<Channel<T>> channel;
    ~SenderLife() {
        std::lock_guard lock(channel->mutex);
        channel->senders_alive = false;
    }
};

}  // namespace detail

template <class T>
class Sender;
template <class T>
class Receiver;
template <class T>
std::pair<Sender<T>, Receiver<T>> make_channel(std::shared_ptr<const WakeFunction> wake);

template <class T>
class Sender {
public:
    // Queues the message (never blocks) and wakes the main loop. When the receiver is gone the
    // message comes back as the error and nothing is woken.
    quarn::expected<void, T> send(T message) const {
        {
            std::lock_guard lock(channel_->mutex);
            if (!channel_->receiver_alive) return quarn::unexpected(std::move(message));
            channel_->queue.push_back(std::move(message));
        }
        if (wake_ && *wake_) (*wake_)();
        return {};
    }
    // One more sender on the channel, sharing the wake function.
    Sender clone() const { return *this; }

private:
    template <class U>
    friend std::pair<Sender<U>, Receiver<U>> make_channel(std::shared_ptr<const WakeFunction> wake);
    Sender(std::shared_ptr<detail::Channel<T>> channel, std::shared_ptr<const WakeFunction> wake)
        : channel_(channel),
          life_(std::make_shared<detail::SenderLife<T>>(detail::SenderLife<T>{channel})),
          wake_(std::move(wake)) {}

    std::shared_ptr<detail::Channel<T>> channel_;
    std::shared_ptr<detail::SenderLife<T>> life_;
    std::shared_ptr<const WakeFunction> wake_;
};

template <class T>
class Receiver {
public:
    Receiver(Receiver&&) noexcept = default;
    Receiver& operator=(Receiver&&) noexcept = default;
    ~Receiver() {
        if (!channel_) return;
        std::deque<T> dropped;
        std::lock_guard lock(channel_->mutex);
        channel_->receiver_alive = false;
        dropped.swap(channel_->queue);
    }

    std::optional<T> try_recv() {
        std::lock_guard lock(channel_->mutex);
        if (channel_->queue.empty()) return std::nullopt;
        T message = std::move(channel_->queue.front());
        channel_->queue.pop_front();
        return message;
    }
    // Everything queued now, in order.
    std::vector<T> drain() {
        std::deque<T> taken;
        {
            std::lock_guard lock(channel_->mutex);
            taken.swap(channel_->queue);
        }
        return std::vector<T>(std::make_move_iterator(taken.begin()), std::make_move_iterator(taken.end()));
    }
    // Every sender is gone and nothing is left to receive.
    bool is_disconnected() const {
        std::lock_guard lock(channel_->mutex);
        return !channel_->senders_alive && channel_->queue.empty();
    }

private:
    template <class U>
    friend std::pair<Sender<U>, Receiver<U>> make_channel(std::shared_ptr<const WakeFunction> wake);
    explicit Receiver(std::shared_ptr<detail::Channel<T>> channel) : channel_(std::move(channel)) {}
    std::shared_ptr<detail::Channel<T>> channel_;
};

// An unbounded multi-producer, single-consumer channel into the UI thread.
template <class T>
std::pair<Sender<T>, Receiver<T>> make_channel(std::shared_ptr<const WakeFunction> wake) {
    auto channel = std::make_shared<detail::Channel<T>>();
    return {Sender<T>(channel, std::move(wake)), Receiver<T>(channel)};
}

}  // namespace quarn::ui
