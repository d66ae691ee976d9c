#pragma once
// A blocking job of the file service on the blocking pool; the job's failure (or the pool's refusal)
// becomes its error text.

#include <string>
#include <type_traits>

#include "common/async/async.hpp"
#include "common/async/spawn_blocking.hpp"
#include "core/expected.hpp"

namespace quarn::server::features {

template <class F>
Async<expected<std::invoke_result_t<F&>, std::string>> run_blocking(F job) {
    auto ran = co_await common::async::spawn_blocking_expected(std::move(job));
    if (!ran) co_return unexpected(std::move(ran.error().message));
    co_return std::move(*ran);
}

}  // namespace quarn::server::features
