#include "common/async/select.hpp"

#include <algorithm>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <exception>
#include <memory>
#include <numeric>
#include <random>

#include "common/async/async.hpp"
#include "common/async/detail/wait_node.hpp"

namespace quarn::common::async::detail {

namespace {

// Touched only on the strand, except `done`, which is thread-safe.
struct SelectState {
    SelectState(asio::strand<asio::any_io_executor> s, std::size_t n)
        : strand(std::move(s)), signals(n), finished(n, false), remaining(n) {}

    void cancel_others(std::optional<std::size_t> except) {
        for (std::size_t i = 0; i < signals.size(); ++i) {
            if (i != except && !finished[i]) signals[i].emit(asio::cancellation_type::terminal);
        }
    }

    asio::strand<asio::any_io_executor> strand;
    std::vector<asio::cancellation_signal> signals;
    std::vector<bool> finished;
    std::size_t remaining;
    std::optional<std::size_t> winner;
    std::exception_ptr error;
    std::shared_ptr<WaitNode> done = std::make_shared<WaitNode>();
};

// The winner is decided inside the branch, the moment its awaitable ends, and the others are cancelled
// right away; a branch that has not started by then never starts its operation.
Async<void> run_branch(std::shared_ptr<SelectState> state, std::size_t index, Async<void> branch) {
    if (state->winner) co_return;
    std::exception_ptr error;
    try {
        co_await std::move(branch);
    } catch (...) {
        error = std::current_exception();
    }
    if (!state->winner) {
        state->winner = index;
        state->error = error;
        state->cancel_others(index);
    }
}

std::vector<std::size_t> start_order(std::size_t n, bool biased) {
    std::vector<std::size_t> order(n);
    std::iota(order.begin(), order.end(), std::size_t{0});
    if (!biased) {
        thread_local std::minstd_rand rng{std::random_device{}()};
        std::shuffle(order.begin(), order.end(), rng);
    }
    return order;
}

}  // namespace

Async<std::size_t> select_engine(std::vector<Async<void>> branches, bool biased) {
    throw_if_cancelled(co_await asio::this_coro::cancellation_state);
    // A caller that already runs on a strand (every spawn()ed task does) shares it with its branches;
    // anyone else gets a fresh one.
    auto ex = co_await asio::this_coro::executor;
    const auto* own_strand = ex.target<asio::strand<asio::any_io_executor>>();
    auto state =
        std::make_shared<SelectState>(own_strand ? *own_strand : asio::make_strand(ex), branches.size());

    // Cancelling the select cancels every branch; the select still waits for all of them to end.
    state->done->set_cancel_hook([weak = std::weak_ptr<SelectState>(state)] {
        if (auto s = weak.lock()) {
            asio::post(s->strand, [s] { s->cancel_others(std::nullopt); });
        }
    });

    // Branches are started from the strand itself, so no branch can end (and emit cancellations) while
    // another one's cancellation slot is being connected. On the caller's own strand that is right here.
    auto start = [state, biased, branches = std::move(branches)]() mutable {
        for (std::size_t index : start_order(branches.size(), biased)) {
            asio::co_spawn(state->strand, run_branch(state, index, std::move(branches[index])),
                           asio::bind_cancellation_slot(state->signals[index].slot(),
                                                        [state, index](std::exception_ptr) {
                                                            state->finished[index] = true;
                                                            if (--state->remaining == 0) state->done->wake();
                                                        }));
        }
    };
    if (own_strand) {
        start();
    } else {
        asio::post(state->strand, std::move(start));
    }

    // From here on the select must not throw before its branches are done, even when cancelled.
    const bool throw_if_cancelled_before = co_await asio::this_coro::throw_if_cancelled();
    co_await asio::this_coro::throw_if_cancelled(false);
    co_await state->done->wait();
    co_await asio::this_coro::throw_if_cancelled(throw_if_cancelled_before);

    if (state->error) std::rethrow_exception(state->error);
    co_return *state->winner;
}

}  // namespace quarn::common::async::detail
