/*
 * Lets coroutines wait for a cancel flag, with one mutex guarding both the flag's setting and the
 * waiter list.
 */
#include "agent/llm_client.hpp"

#include <boost/asio/this_coro.hpp>

namespace quarn::agent {

namespace detail = common::async::detail;

void CancellationToken::cancel() {
    std::lock_guard lock(mutex_);
    cancelled_.store(true);
    waiters_.wake_all();
}

Async<void> CancellationToken::cancelled() {
    detail::throw_if_cancelled(co_await boost::asio::this_coro::cancellation_state);
    auto node = std::make_shared<detail::WaitNode>();
    {
        std::lock_guard lock(mutex_);
        // Checked under the lock that also covers the push, so cancel() cannot slip in between and
        // miss this waiter.
        if (cancelled_.load()) co_return;
        node->set_cancel_hook(detail::make_cancel_hook(shared_from_this(), &CancellationToken::mutex_,
                                                       &CancellationToken::waiters_, node.get()));
        waiters_.push(node);
    }
    co_await node->wait();
}

}  // namespace quarn::agent
