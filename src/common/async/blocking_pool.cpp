#include "common/async/blocking_pool.hpp"

#include <spdlog/spdlog.h>

#include <exception>

#include "common/async/runtime.hpp"
#include "common/async/thread_name.hpp"

namespace quarn::common::async {

BlockingPool::BlockingPool() : BlockingPool(Options{}) {}

BlockingPool::BlockingPool(Options options) : options_(std::move(options)) {
    if (options_.max_threads == 0) options_.max_threads = 1;
}

BlockingPool::~BlockingPool() {
    shutdown();
}

bool BlockingPool::execute(std::move_only_function<void()> job) {
    std::unique_lock lock(mutex_);
    if (shutting_down_) return false;
    jobs_.push_back(std::move(job));
    if (jobs_.size() > idle_ && threads_.size() < options_.max_threads) {
        auto it = threads_.emplace(threads_.end());
        *it = std::thread([this, it] { worker(it); });
    } else {
        cv_.notify_one();
    }
    join_retired(lock);
    return true;
}

void BlockingPool::join_retired(std::unique_lock<std::mutex>& lock) {
    if (retired_.empty()) return;
    auto retired = std::move(retired_);
    retired_.clear();
    lock.unlock();
    for (auto& thread : retired)
        thread.join();
    lock.lock();
}

void BlockingPool::worker(std::list<std::thread>::iterator self) {
    set_current_thread_name(options_.thread_name);
    std::unique_lock lock(mutex_);
    for (;;) {
        if (jobs_.empty()) {
            if (shutting_down_) break;
            ++idle_;
            const bool woken =
                cv_.wait_for(lock, options_.keep_alive, [&] { return !jobs_.empty() || shutting_down_; });
            --idle_;
            if (!woken) break;
            continue;
        }
        auto job = std::move(jobs_.front());
        jobs_.pop_front();
        lock.unlock();
        try {
            job();
        } catch (const std::exception& e) {
            spdlog::error("[async] A blocking job failed: {}", e.what());
        } catch (...) {
            spdlog::error("[async] A blocking job failed with an unknown exception");
        }
        job = nullptr;
        lock.lock();
    }
    // The thread cannot join itself: it hands its handle over for the next caller to join.
    if (!shutting_down_) retired_.splice(retired_.end(), threads_, self);
}

void BlockingPool::shutdown() {
    std::unique_lock lock(mutex_);
    shutting_down_ = true;
    cv_.notify_all();
    auto threads = std::move(threads_);
    threads_.clear();
    auto retired = std::move(retired_);
    retired_.clear();
    lock.unlock();
    for (auto& thread : threads)
        thread.join();
    for (auto& thread : retired)
        thread.join();
}

std::size_t BlockingPool::thread_count() const {
    std::lock_guard lock(mutex_);
    return threads_.size();
}

BlockingPool& current_blocking_pool() {
    if (auto* runtime = Runtime::current()) return runtime->blocking_pool();
    // Never destroyed: blocking jobs may still be running while the process exits.
    static auto* pool = new BlockingPool();
    return *pool;
}

}  // namespace quarn::common::async
