#pragma once
// A queue from the receive thread to one consumer that never blocks the sender: bounded in entries and in
// bytes. Over a bound it drops the oldest entries the owner marked droppable; when that does not make
// room the new entry is refused. Drops and refusals are counted.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <limits>
#include <mutex>
#include <optional>

namespace quarn::screen::common::client {

enum class SendResult { Sent, Full, Closed };

template <typename T>
class Channel {
public:
    using Cost = std::function<std::size_t(const T&)>;
    using Droppable = std::function<bool(const T&)>;

    Channel(std::size_t max_entries, std::size_t max_bytes, Cost cost = {}, Droppable droppable = {})
        : max_entries_(max_entries),
          max_bytes_(max_bytes),
          cost_(std::move(cost)),
          droppable_(std::move(droppable)) {}

    SendResult send(T value) {
        {
            std::lock_guard lock(mutex_);
            if (closed_) return SendResult::Closed;
            const std::size_t n = cost_ ? cost_(value) : 0;
            if (!fits(n) && droppable_) {
                for (auto it = queue_.begin(); it != queue_.end() && !fits(n);) {
                    if (!droppable_(it->value)) {
                        ++it;
                        continue;
                    }
                    bytes_ -= it->cost;
                    it = queue_.erase(it);
                    ++dropped_;
                }
            }
            if (!fits(n)) {
                ++refused_;
                return SendResult::Full;
            }
            bytes_ += n;
            queue_.push_back({std::move(value), n});
        }
        ready_.notify_one();
        return SendResult::Sent;
    }

    // The next entry, waiting at most `limit`.
    std::optional<T> receive(std::chrono::milliseconds limit) {
        std::unique_lock lock(mutex_);
        if (!ready_.wait_for(lock, limit, [&] { return !queue_.empty(); })) return std::nullopt;
        Entry e = std::move(queue_.front());
        queue_.pop_front();
        bytes_ -= e.cost;
        return std::move(e.value);
    }

    // The receiver is gone: later sends are refused and what waits is released.
    void close() {
        std::lock_guard lock(mutex_);
        closed_ = true;
        queue_.clear();
        bytes_ = 0;
    }

    std::size_t size() const {
        std::lock_guard lock(mutex_);
        return queue_.size();
    }
    std::size_t bytes() const {
        std::lock_guard lock(mutex_);
        return bytes_;
    }
    // Entries dropped to make room, and new entries refused.
    std::uint64_t dropped() const {
        std::lock_guard lock(mutex_);
        return dropped_;
    }
    std::uint64_t refused() const {
        std::lock_guard lock(mutex_);
        return refused_;
    }

private:
    struct Entry {
        T value;
        std::size_t cost = 0;
    };
    bool fits(std::size_t n) const { return queue_.size() < max_entries_ && bytes_ + n <= max_bytes_; }

    mutable std::mutex mutex_;
    std::condition_variable ready_;
    std::deque<Entry> queue_;
    std::size_t max_entries_;
    std::size_t max_bytes_;
    std::size_t bytes_ = 0;
    Cost cost_;
    Droppable droppable_;
    bool closed_ = false;
    std::uint64_t dropped_ = 0;
    std::uint64_t refused_ = 0;
};

inline constexpr std::size_t kUnbounded = std::numeric_limits<std::size_t>::max();

}  // namespace quarn::screen::common::client
