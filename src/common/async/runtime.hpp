#pragma once
// The server's async runtime: a multi-threaded io_context run by N worker threads, and a blocking pool
// beside it. Shutting down aborts every task spawned on it (through spawn()), waits for them to unwind,
// stops the workers and drains the blocking pool.

#include <boost/asio/any_io_executor.hpp>
#include <chrono>
#include <cstddef>
#include <exception>
#include <memory>
#include <stdexcept>
#include <type_traits>

#include "common/async/async.hpp"
#include "common/async/blocking_pool.hpp"
#include "common/async/task.hpp"

namespace quarn::common::async {

class Runtime {
public:
    struct Options {
        unsigned worker_threads = 0;  // 0: one per CPU the process may run on
        BlockingPool::Options blocking;
    };

    Runtime();
    explicit Runtime(Options options);
    Runtime(const Runtime&) = delete;
    Runtime& operator=(const Runtime&) = delete;
    ~Runtime();

    boost::asio::any_io_executor executor() const;
    BlockingPool& blocking_pool();
    unsigned worker_count() const;

    template <class T>
    TaskHandle<T> spawn(Async<T> body) {
        return async::spawn(executor(), std::move(body));
    }
    template <class F>
    requires std::is_invocable_v<F&>
    auto spawn(F f) { return async::spawn(executor(), std::move(f)); }

    // Runs `body` to its end and returns its value (or rethrows its exception) to a plain thread. Never
    // call it on one of this runtime's workers.
    template <class T>
    T block_on(Async<T> body) {
        if (current() == this) throw std::logic_error("block_on called on one of the runtime's own workers");
        auto result = spawn(std::move(body)).join_blocking();
        if (!result) {
            if (result.error().exception) std::rethrow_exception(result.error().exception);
            throw std::runtime_error(result.error().message);
        }
        if constexpr (!std::is_void_v<T>) return std::move(*result);
    }

    // Aborts every task, waits for them to end, stops the workers and drains the blocking pool. Never
    // call it on one of this runtime's workers. Idempotent; the destructor calls it.
    void shutdown();

    // The runtime whose worker is calling, or null.
    static Runtime* current() noexcept;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace quarn::common::async
