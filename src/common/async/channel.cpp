#include "common/async/channel.hpp"

namespace quarn::common::async::detail {

void Backlog::clear() {
    over.store(false, std::memory_order_relaxed);
    std::lock_guard lock(mutex);
    waiters.wake_all();
}

Async<void> wait_backlog_cleared(std::shared_ptr<Backlog> backlog) {
    if (!backlog) co_return;
    throw_if_cancelled(co_await boost::asio::this_coro::cancellation_state);
    std::shared_ptr<WaitNode> node;
    {
        // A clear that stores `over` before this lock is seen here; one after it finds the node queued.
        std::lock_guard lock(backlog->mutex);
        if (!backlog->over.load(std::memory_order_relaxed)) co_return;
        node = std::make_shared<WaitNode>();
        node->set_cancel_hook(make_cancel_hook(backlog, &Backlog::mutex, &Backlog::waiters, node.get()));
        backlog->waiters.push(node);
    }
    co_await node->wait();
}

}  // namespace quarn::common::async::detail
