#pragma once
// Runs a blocking function on a blocking pool and awaits its result. spawn_blocking rethrows the
// function's exception to the awaiting coroutine; spawn_blocking_expected hands it back as a JoinError,
// as TaskHandle::join does (Failed, or Aborted when the pool refuses the function). Cancelling the await
// does not stop the function: it runs to its end and its result is dropped.
//
// GCC 12 destroys a lambda with non-trivial captures twice when it is a temporary inside a co_await
// expression: name such a lambda first, then pass it with std::move.

#include <boost/asio/error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/system/system_error.hpp>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <type_traits>
#include <variant>

#include "common/async/async.hpp"
#include "common/async/blocking_pool.hpp"
#include "common/async/detail/wait_node.hpp"
#include "common/async/task.hpp"

namespace quarn::common::async {

namespace detail {

template <class R>
struct ResultNode : WaitNode {
    std::optional<std::conditional_t<std::is_void_v<R>, std::monostate, R>> value;
    std::exception_ptr error;
};

// Queues `f` on the pool; null when the pool refuses it.
template <class F, class R = std::invoke_result_t<F&>>
std::shared_ptr<ResultNode<R>> submit_blocking(BlockingPool& pool, F f) {
    auto node = std::make_shared<ResultNode<R>>();
    const bool accepted = pool.execute([node, f = std::move(f)]() mutable {
        try {
            if constexpr (std::is_void_v<R>) {
                f();
                node->value.emplace();
            } else {
                node->value.emplace(f());
            }
        } catch (...) {
            node->error = std::current_exception();
        }
        node->wake();
    });
    if (!accepted) return nullptr;
    return node;
}

}  // namespace detail

template <class F>
Async<std::invoke_result_t<F&>> spawn_blocking(BlockingPool& pool, F f) {
    detail::throw_if_cancelled(co_await boost::asio::this_coro::cancellation_state);
    auto node = detail::submit_blocking(pool, std::move(f));
    if (!node) throw boost::system::system_error(boost::asio::error::operation_aborted);
    co_await node->wait();
    if (node->error) std::rethrow_exception(node->error);
    if constexpr (!std::is_void_v<std::invoke_result_t<F&>>) co_return std::move(*node->value);
}

template <class F>
Async<quarn::expected<std::invoke_result_t<F&>, JoinError>> spawn_blocking_expected(BlockingPool& pool, F f) {
    detail::throw_if_cancelled(co_await boost::asio::this_coro::cancellation_state);
    auto node = detail::submit_blocking(pool, std::move(f));
    if (!node) co_return quarn::unexpected(aborted_join());
    co_await node->wait();
    if (node->error) co_return quarn::unexpected(failed_join(node->error));
    if constexpr (std::is_void_v<std::invoke_result_t<F&>>) {
        co_return quarn::expected<void, JoinError>{};
    } else {
        co_return std::move(*node->value);
    }
}

// On the blocking pool of the runtime that runs the awaiting coroutine (or the process-wide one).
template <class F>
Async<std::invoke_result_t<F&>> spawn_blocking(F f) {
    co_return co_await spawn_blocking(current_blocking_pool(), std::move(f));
}

template <class F>
Async<quarn::expected<std::invoke_result_t<F&>, JoinError>> spawn_blocking_expected(F f) {
    co_return co_await spawn_blocking_expected(current_blocking_pool(), std::move(f));
}

}  // namespace quarn::common::async
