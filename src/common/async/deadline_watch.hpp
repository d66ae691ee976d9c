#pragma once
// Waits for a channel's next value until a deadline, with no timer and no select per wait. A watch
// coroutine beside the waiter wakes at the deadlines it is given (once per deadline that passes, not
// once per value) and interrupts the wait whose deadline has passed; a wait whose deadline comes before
// the watch would wake starts a new watch. For a loop that takes a stream of values and would otherwise
// race every wait against a timer in a select, whose losing branches unwind.
//
// One waiter at a time. Dropping the watch stops its coroutine.

#include <boost/asio/any_io_executor.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "common/async/async.hpp"
#include "common/async/channel.hpp"
#include "common/async/interrupt.hpp"
#include "common/async/task.hpp"
#include "common/async/timer.hpp"
#include "core/expected.hpp"

namespace quarn::common::async {

class DeadlineWatch {
public:
    using Clock = std::chrono::steady_clock;

    explicit DeadlineWatch(boost::asio::any_io_executor executor) : executor_(std::move(executor)) {}
    ~DeadlineWatch() {
        if (task_) task_->abort();
    }
    DeadlineWatch(const DeadlineWatch&) = delete;
    DeadlineWatch& operator=(const DeadlineWatch&) = delete;

    // The next value of `receiver`; nothing once its senders are gone and it is drained; Interrupted
    // once `deadline` has passed first.
    template <class T>
    Async<quarn::expected<std::optional<T>, Interrupted>> receive_until(Receiver<T>& receiver,
                                                                        Clock::time_point deadline) {
        const auto state = state_;
        std::optional<std::uint64_t> start;
        {
            std::lock_guard lock(state->mutex);
            state->interrupt.reset();  // a trigger meant for an earlier wait
            state->deadline = deadline;
            state->waiting = true;
            // A watch that sleeps past this deadline is replaced.
            if (!state->watch_wakes || deadline < *state->watch_wakes) {
                start = ++state->generation;
                state->watch_wakes = deadline;
            }
        }
        if (start) {
            if (task_) task_->abort();
            task_ = spawn(executor_, watch(state, *start));
        }
        struct Done {
            std::shared_ptr<State> state;
            ~Done() {
                std::lock_guard lock(state->mutex);
                state->waiting = false;
            }
        } done{state};
        co_return co_await receiver.receive(state->interrupt);
    }

private:
    struct State {
        std::mutex mutex;
        Interrupt interrupt;
        Clock::time_point deadline;
        bool waiting = false;                          // a wait is under way
        std::uint64_t generation = 0;                  // of the live watch
        std::optional<Clock::time_point> watch_wakes;  // when the live watch wakes; none: no watch
    };

    // Sleeps to the current wait's deadline and interrupts that wait once it has passed. It ends then,
    // when it wakes to find no wait under way, or once a newer watch has replaced it. Every decision is
    // taken under the state's lock, so a wait that starts meanwhile is either seen by this watch or
    // starts its own.
    static Async<void> watch(std::shared_ptr<State> state, std::uint64_t generation) {
        for (;;) {
            Clock::time_point due;
            {
                std::lock_guard lock(state->mutex);
                if (state->generation != generation) co_return;
                if (!state->waiting) {
                    state->watch_wakes.reset();
                    co_return;
                }
                due = state->deadline;
                if (Clock::now() >= due) {
                    state->interrupt.trigger();
                    state->watch_wakes.reset();
                    co_return;
                }
                state->watch_wakes = due;
            }
            co_await sleep_until(due);
        }
    }

    boost::asio::any_io_executor executor_;
    std::shared_ptr<State> state_ = std::make_shared<State>();
    std::optional<TaskHandle<void>> task_;
};

}  // namespace quarn::common::async
