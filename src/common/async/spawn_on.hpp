#pragma once
// Runs a coroutine on another executor (a stream's strand) and awaits its result, passing the
// caller's cancellation on to it.
//
// co_spawn with use_awaitable does the same, but Boost 1.81 hands a cancellation over to the other
// executor holding a raw pointer into the caller's cancellation slot; when the spawned coroutine ends
// before that hand-over runs, the caller has already cleared its slot and the pointer dangles (a crash
// when a task is aborted while it awaits a write). Here the hand-over owns what it points to and is
// skipped once the spawned coroutine has ended.

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <memory>
#include <utility>

#include "common/async/async.hpp"

namespace quarn::common::async {

namespace detail {

struct SpawnOnState {
    boost::asio::cancellation_signal signal;
    bool ended = false;  // touched only on the target executor
};

// Marks the end when the spawned frame unwinds, on the target executor.
struct SpawnOnEnd {
    std::shared_ptr<SpawnOnState> state;
    ~SpawnOnEnd() { state->ended = true; }
};

template <class T>
Async<T> spawn_on_body(std::shared_ptr<SpawnOnState> state, Async<T> body) {
    SpawnOnEnd end{std::move(state)};
    co_return co_await std::move(body);
}

}  // namespace detail

template <class T, class Executor>
Async<T> spawn_on(Executor executor, Async<T> body) {
    namespace asio = boost::asio;
    auto state = std::make_shared<detail::SpawnOnState>();
    asio::cancellation_state caller_state = co_await asio::this_coro::cancellation_state;
    asio::cancellation_slot caller = caller_state.slot();
    if (caller.is_connected()) {
        caller.assign([state, executor](asio::cancellation_type type) {
            asio::dispatch(executor, [state, type] {
                if (!state->ended) state->signal.emit(type);
            });
        });
    }
    struct ClearSlot {
        asio::cancellation_slot slot;
        ~ClearSlot() {
            if (slot.is_connected()) slot.clear();
        }
    } clear{caller};
    auto spawned = asio::co_spawn(executor, detail::spawn_on_body(state, std::move(body)),
                                  asio::bind_cancellation_slot(state->signal.slot(), asio::use_awaitable));
    co_return co_await std::move(spawned);
}

}  // namespace quarn::common::async
