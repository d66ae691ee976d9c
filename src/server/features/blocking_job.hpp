#pragma once
// A blocking job of the file service on the blocking pool, its exception (the job failed, or the pool
// would not take it) turned into its error text.

#include <exception>
#include <string>
#include <type_traits>

#include "common/async/async.hpp"
#include "common/async/spawn_blocking.hpp"
#include "core/expected.hpp"

namespace quarn::server::features {

template <class F>
Async<expected<std::invoke_result_t<F&>, std::string>> run_blocking(F job) {
    try {
        co_return co_await common::async::spawn_blocking(std::move(job));
    } catch (const std::exception& error) {
        co_return unexpected(std::string(error.what()));
    }
}

}  // namespace quarn::server::features
