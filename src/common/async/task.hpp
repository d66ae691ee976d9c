#pragma once
// Spawned tasks with a handle that can abort them and await their end. Each task runs on its own strand
// over the given executor, so aborting it (from any thread) is serialised with the task itself; an
// abort cancels whatever the task awaits, and it ends by unwinding like any cancelled Asio operation.
// Dropping a handle detaches the task; it runs on.

#include <atomic>
#include <boost/asio/any_io_executor.hpp>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>

#include "common/async/async.hpp"
#include "common/async/detail/wait_node.hpp"
#include "core/expected.hpp"

namespace quarn::common::async {

struct JoinError {
    enum class Kind { Aborted, Failed };
    Kind kind;
    std::string message;           // "task was aborted" or "task failed: ..."
    std::exception_ptr exception;  // for Failed
};

JoinError aborted_join();
// Failed, with the exception's text.
JoinError failed_join(std::exception_ptr error);

namespace detail {

class TaskStateBase : public std::enable_shared_from_this<TaskStateBase> {
public:
    TaskStateBase();
    virtual ~TaskStateBase();

    void abort();
    bool finished() const;
    // Records how the task body ended and wakes every joiner.
    void finish(std::exception_ptr error);
    // The task's end, as a JoinError when it did not complete normally.
    std::optional<JoinError> outcome() const;
    Async<void> wait_finished();
    void wait_finished_blocking();

    // Set by launch(); the strand is the task's executor.
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

void launch(const asio::any_io_executor& ex, std::shared_ptr<TaskStateBase> state, Async<void> body);

template <class T>
using value_or_monostate = std::conditional_t<std::is_void_v<T>, std::monostate, T>;

template <class T>
class TaskState : public TaskStateBase {
public:
    std::optional<value_or_monostate<T>> value;
};

template <class T>
Async<void> run_and_store(std::shared_ptr<TaskState<T>> state, Async<T> body) {
    if constexpr (std::is_void_v<T>) {
        co_await std::move(body);
        state->value.emplace();
    } else {
        state->value.emplace(co_await std::move(body));
    }
}

template <class T, class F>
Async<void> call_and_store(std::shared_ptr<TaskState<T>> state, F f) {
    // `f` lives in this frame, so a coroutine lambda's captures outlive its body.
    if constexpr (std::is_void_v<T>) {
        co_await f();
        state->value.emplace();
    } else {
        state->value.emplace(co_await f());
    }
}

template <class A>
struct awaitable_value;
template <class T, class E>
struct awaitable_value<asio::awaitable<T, E>> {
    using type = T;
};

}  // namespace detail

template <class T>
class TaskHandle {
public:
    TaskHandle() = default;
    explicit TaskHandle(std::shared_ptr<detail::TaskState<T>> state) : state_(std::move(state)) {}

    // Asks the task to stop: the operation it awaits (or its next one) fails with operation_aborted.
    void abort() const {
        if (state_) state_->abort();
    }
    bool is_finished() const { return state_ && state_->finished(); }
    bool valid() const noexcept { return state_ != nullptr; }

    // Waits for the end of the task: its value, or why it has none. Call once: the value is moved out.
    Async<quarn::expected<T, JoinError>> join() {
        auto state = state_;
        co_await state->wait_finished();
        co_return take(*state);
    }
    // For plain threads; never call on a runtime worker.
    quarn::expected<T, JoinError> join_blocking() {
        state_->wait_finished_blocking();
        return take(*state_);
    }

private:
    static quarn::expected<T, JoinError> take(detail::TaskState<T>& state) {
        if (auto error = state.outcome()) return quarn::unexpected(std::move(*error));
        if constexpr (std::is_void_v<T>) {
            return {};
        } else {
            return std::move(*state.value);
        }
    }
    std::shared_ptr<detail::TaskState<T>> state_;
};

// Starts `body` on a new strand over `ex`.
template <class T>
TaskHandle<T> spawn(const boost::asio::any_io_executor& ex, Async<T> body) {
    auto state = std::make_shared<detail::TaskState<T>>();
    detail::launch(ex, state, detail::run_and_store<T>(state, std::move(body)));
    return TaskHandle<T>(std::move(state));
}

// Starts the coroutine that `f()` returns; `f` (a lambda with captures, say) is kept alive until the
// task ends.
template <class F>
requires std::is_invocable_v<F&>
auto spawn(const boost::asio::any_io_executor& ex, F f) {
    using T = typename detail::awaitable_value<std::invoke_result_t<F&>>::type;
    auto state = std::make_shared<detail::TaskState<T>>();
    detail::launch(ex, state, detail::call_and_store<T, F>(state, std::move(f)));
    return TaskHandle<T>(std::move(state));
}

}  // namespace quarn::common::async
