#pragma once
// Threads for blocking work (git, file listing, parsing, waits on child processes), so that the async
// runtime's workers never block. Threads are started on demand up to a limit and leave after sitting
// idle for `keep_alive`; jobs beyond the limit queue in order.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <list>
#include <mutex>
#include <string>
#include <thread>

namespace quarn::common::async {

class BlockingPool {
public:
    struct Options {
        std::size_t max_threads = 512;
        std::chrono::milliseconds keep_alive = std::chrono::seconds(10);
        std::string thread_name = "quarn-blocking";
    };

    BlockingPool();
    explicit BlockingPool(Options options);
    BlockingPool(const BlockingPool&) = delete;
    BlockingPool& operator=(const BlockingPool&) = delete;
    // Drains: runs every queued job, then joins the threads.
    ~BlockingPool();

    // False once the pool is shut down; the job is then dropped without running.
    bool execute(std::move_only_function<void()> job);
    // Stops taking jobs, runs what is queued and joins every thread. Idempotent.
    void shutdown();
    std::size_t thread_count() const;

private:
    void worker(std::list<std::thread>::iterator self);
    void join_retired(std::unique_lock<std::mutex>& lock);

    Options options_;
    mutable std::mutex mutex_;
    std::condition_variable cv_;
    std::deque<std::move_only_function<void()>> jobs_;
    std::list<std::thread> threads_;
    std::list<std::thread> retired_;
    std::size_t idle_ = 0;
    bool shutting_down_ = false;
};

// The pool of the runtime whose worker calls this, else a process-wide pool.
BlockingPool& current_blocking_pool();

}  // namespace quarn::common::async
