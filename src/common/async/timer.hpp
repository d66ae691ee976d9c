#pragma once
// Sleeping, deadlines and time-outs around any awaitable.

#include <chrono>
#include <string>
#include <type_traits>

#include "common/async/async.hpp"
#include "common/async/select.hpp"
#include "core/expected.hpp"

namespace quarn::common::async {

using Clock = std::chrono::steady_clock;

Async<void> sleep_until(Clock::time_point deadline);
Async<void> sleep_for(Clock::duration duration);

struct TimedOut {
    std::string message() const { return "deadline has elapsed"; }
};

// The operation's value, or TimedOut when the deadline came first (the operation is then cancelled and
// has ended when this returns). An operation that is ready when the deadline is too wins.
template <class T>
Async<quarn::expected<T, TimedOut>> with_deadline(Clock::time_point deadline, Async<T> operation) {
    auto result = co_await select_biased(std::move(operation), sleep_until(deadline));
    if (result.index() == 1) co_return quarn::unexpected(TimedOut{});
    if constexpr (std::is_void_v<T>) {
        co_return quarn::expected<void, TimedOut>{};
    } else {
        co_return std::move(std::get<0>(result));
    }
}

// A time-out too long to be represented as a deadline means no deadline at all.
template <class T, class Rep, class Period>
Async<quarn::expected<T, TimedOut>> with_timeout(std::chrono::duration<Rep, Period> timeout,
                                                 Async<T> operation) {
    const auto now = Clock::now();
    const auto room =
        std::chrono::duration_cast<std::chrono::duration<double>>(Clock::time_point::max() - now);
    if (std::chrono::duration_cast<std::chrono::duration<double>>(timeout) >= room) {
        if constexpr (std::is_void_v<T>) {
            co_await std::move(operation);
            co_return quarn::expected<void, TimedOut>{};
        } else {
            co_return co_await std::move(operation);
        }
    }
    co_return co_await with_deadline(now + std::chrono::duration_cast<Clock::duration>(timeout),
                                     std::move(operation));
}

}  // namespace quarn::common::async
