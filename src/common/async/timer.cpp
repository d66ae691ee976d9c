/*
 * Suspends the awaiting coroutine on a steady_timer held in its own frame and run on its own
 * executor; cancelling the await ends the wait early with an operation_aborted exception.
 */
#include "common/async/timer.hpp"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "common/async/async.hpp"

namespace quarn::common::async {

Async<void> sleep_until(Clock::time_point deadline) {
    // A deadline already in the past completes without delay.
    boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, deadline);
    co_await timer.async_wait(boost::asio::use_awaitable);
}

Async<void> sleep_for(Clock::duration duration) {
    boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, duration);
    co_await timer.async_wait(boost::asio::use_awaitable);
}

}  // namespace quarn::common::async
