#pragma once
// The bytes of request bodies the MCP port holds at once, per connection and in all: a body is taken
// only while its bytes fit both budgets, so peers that start many bodies and never finish them cost at
// most the budget, never the server's memory.

#include <atomic>
#include <cstddef>
#include <utility>

namespace quarn::server::mcp {

// Request bodies of one HTTP/2 connection, and of every MCP connection together.
inline constexpr std::size_t kConnectionBodyBudget = std::size_t{16} << 20;
inline constexpr std::size_t kBodyBudget = std::size_t{64} << 20;

class BodyBudget {
public:
    explicit BodyBudget(std::size_t limit) : limit_(limit) {}
    BodyBudget(const BodyBudget&) = delete;
    BodyBudget& operator=(const BodyBudget&) = delete;

    // False, taking nothing, when `bytes` more would pass the limit.
    bool take(std::size_t bytes) {
        std::size_t used = used_.load();
        do {
            if (bytes > limit_ - used) return false;
        } while (!used_.compare_exchange_weak(used, used + bytes));
        return true;
    }
    void give(std::size_t bytes) { used_.fetch_sub(bytes); }
    std::size_t used() const { return used_.load(); }

private:
    const std::size_t limit_;
    std::atomic<std::size_t> used_{0};
};

// The process-wide budget of the MCP port.
inline BodyBudget& body_budget() {
    static auto* budget = new BodyBudget(kBodyBudget);
    return *budget;
}

// Bytes held from the process-wide budget and, when given, a connection's own; given back when dropped.
class BodyHold {
public:
    BodyHold() = default;
    explicit BodyHold(BodyBudget* connection) : connection_(connection) {}
    BodyHold(BodyHold&& other) noexcept
        : connection_(std::exchange(other.connection_, nullptr)), bytes_(std::exchange(other.bytes_, 0)) {}
    BodyHold& operator=(BodyHold&& other) noexcept {
        if (this != &other) {
            release();
            connection_ = std::exchange(other.connection_, nullptr);
            bytes_ = std::exchange(other.bytes_, 0);
        }
        return *this;
    }
    ~BodyHold() { release(); }

    // False, holding no more, when either budget has no room for `bytes`.
    bool add(std::size_t bytes) {
        if (!body_budget().take(bytes)) return false;
        if (connection_ && !connection_->take(bytes)) {
            body_budget().give(bytes);
            return false;
        }
        bytes_ += bytes;
        return true;
    }
    void release() {
        if (bytes_ == 0) return;
        body_budget().give(bytes_);
        if (connection_) connection_->give(bytes_);
        bytes_ = 0;
    }
    std::size_t bytes() const { return bytes_; }

private:
    BodyBudget* connection_ = nullptr;
    std::size_t bytes_ = 0;
};

}  // namespace quarn::server::mcp
