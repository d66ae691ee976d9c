#pragma once
// Async<T>: the one spelling of a coroutine that yields a T, across the code base.

#include <boost/asio/awaitable.hpp>

namespace quarn {

template <class T>
using Async = boost::asio::awaitable<T>;

}  // namespace quarn
