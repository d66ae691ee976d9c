#pragma once
// How far a client connection's reader is behind the terminal output sent to it, by the connection's
// outgoing channel (the viewer a session sends to). Sessions count the output they queue for a viewer,
// the connection's writer counts the output it takes from the queue; a viewer whose difference passes a
// quarter of its queue's bound lags, and the session's output road waits a while for it to catch up
// rather than let its queue overflow.

#include <atomic>
#include <cstddef>
#include <map>
#include <memory>
#include <mutex>

namespace quarn::server::session {

class ViewerLag {
public:
    explicit ViewerLag(std::size_t queue_limit) : mark_(queue_limit / 4) {}

    void queued(std::size_t bytes) { queued_.fetch_add(bytes, std::memory_order_relaxed); }
    void taken(std::size_t bytes) { taken_.fetch_add(bytes, std::memory_order_relaxed); }
    bool lagging() const {
        const auto taken = taken_.load(std::memory_order_relaxed);
        const auto queued = queued_.load(std::memory_order_relaxed);
        return queued > taken && queued - taken > mark_;
    }

private:
    std::size_t mark_;
    std::atomic<std::size_t> queued_{0};
    std::atomic<std::size_t> taken_{0};
};

// The gauges of the connections that are open, by outgoing channel.
class ViewerLags {
public:
    static ViewerLags& global() {
        static ViewerLags lags;
        return lags;
    }

    // Keeps the gauge findable by its channel while the returned registration lives.
    std::shared_ptr<void> add(const void* channel, std::shared_ptr<ViewerLag> lag) {
        {
            std::lock_guard lock(mutex_);
            table_.insert_or_assign(channel, lag);
        }
        return std::shared_ptr<void>(nullptr, [this, channel, lag](void*) {
            std::lock_guard lock(mutex_);
            if (auto it = table_.find(channel); it != table_.end() && it->second == lag) table_.erase(it);
        });
    }
    std::shared_ptr<ViewerLag> find(const void* channel) const {
        std::lock_guard lock(mutex_);
        auto it = table_.find(channel);
        return it == table_.end() ? nullptr : it->second;
    }

private:
    mutable std::mutex mutex_;
    std::map<const void*, std::shared_ptr<ViewerLag>> table_;
};

}  // namespace quarn::server::session
