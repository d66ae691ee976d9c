#pragma once
// Waits for the first of several awaitables. Every branch runs as its own coroutine; the first to end
// wins, the others are cancelled and select() returns only after all of them have ended, so no branch
// outlives the frame that started it. With several branches ready at once, the winner is chosen at
// random (select) or by argument order (select_biased).
//
// Kit operations (channel receives, locks, semaphore acquires, spawn_blocking) are cancel-safe: a losing
// branch takes nothing. A branch that throws first wins with its exception, which select() rethrows.

#include <cstddef>
#include <optional>
#include <tuple>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "common/async/async.hpp"

namespace quarn::common::async {

template <class T>
using select_value_t = std::conditional_t<std::is_void_v<T>, std::monostate, T>;

namespace detail {

// Runs the branches and returns the index of the winner, or rethrows the winner's exception.
Async<std::size_t> select_engine(std::vector<Async<void>> branches, bool biased);

template <class T>
Async<void> store_into(Async<T> branch, std::optional<select_value_t<T>>& slot) {
    if constexpr (std::is_void_v<T>) {
        co_await std::move(branch);
        slot.emplace();
    } else {
        slot.emplace(co_await std::move(branch));
    }
}

template <class... Ts, std::size_t... Is>
Async<std::variant<select_value_t<Ts>...>> select_impl(bool biased, std::index_sequence<Is...>,
                                                       Async<Ts>... branches) {
    using Result = std::variant<select_value_t<Ts>...>;
    // The slots live in this frame, which outlives every branch.
    std::tuple<std::optional<select_value_t<Ts>>...> slots;
    std::vector<Async<void>> wrapped;
    wrapped.reserve(sizeof...(Ts));
    (wrapped.push_back(store_into<Ts>(std::move(branches), std::get<Is>(slots))), ...);
    const std::size_t winner = co_await select_engine(std::move(wrapped), biased);
    std::optional<Result> result;
    ((winner == Is ? (void)result.emplace(std::in_place_index<Is>, std::move(*std::get<Is>(slots)))
                   : (void)0),
     ...);
    co_return std::move(*result);
}

}  // namespace detail

// The result's index tells which branch won; a void branch yields std::monostate.
template <class... Ts>
Async<std::variant<select_value_t<Ts>...>> select(Async<Ts>... branches) {
    return detail::select_impl<Ts...>(false, std::index_sequence_for<Ts...>{}, std::move(branches)...);
}

template <class... Ts>
Async<std::variant<select_value_t<Ts>...>> select_biased(Async<Ts>... branches) {
    return detail::select_impl<Ts...>(true, std::index_sequence_for<Ts...>{}, std::move(branches)...);
}

// Any number of branches alike: the index of the first to end (by order when several are ready).
inline Async<std::size_t> select_first(std::vector<Async<void>> branches) {
    return detail::select_engine(std::move(branches), true);
}

}  // namespace quarn::common::async
