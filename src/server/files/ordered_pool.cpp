#include "server/files/ordered_pool.hpp"

#include <sched.h>

#include <string>

#include "common/async/thread_name.hpp"

namespace quarn::server::files {

unsigned walk_threads() {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (::sched_getaffinity(0, sizeof set, &set) == 0) {
        const int count = CPU_COUNT(&set);
        if (count > 0) return static_cast<unsigned>(count);
    }
    const unsigned cores = std::thread::hardware_concurrency();
    return cores == 0 ? 1 : cores;
}

OrderedPool::OrderedPool(unsigned threads) {
    for (unsigned i = 1; i < threads; ++i)
        workers_.emplace_back([this, i] { work(i); });
}

OrderedPool::~OrderedPool() {
    stop();
}

void OrderedPool::submit(std::shared_ptr<Task> task, WalkKey key) {
    if (workers_.empty()) return;
    {
        std::lock_guard lock(mutex_);
        if (stopping()) return;
        queue_.push(Queued{std::move(key), std::move(task)});
    }
    wake_.notify_one();
}

void OrderedPool::execute(Task& task, unsigned worker) {
    task.run(*this, worker);
    const std::size_t held = task.held_bytes();
    {
        std::lock_guard lock(mutex_);
        task.held_ = held;
        held_bytes_ += held;
        ++held_tasks_;
    }
    task.state_.store(Task::Done, std::memory_order_release);
    task.state_.notify_all();
}

void OrderedPool::wait(Task& task) {
    int expected = Task::Pending;
    if (task.state_.compare_exchange_strong(expected, Task::Running, std::memory_order_acquire)) {
        execute(task, 0);
        return;
    }
    for (int state = task.state_.load(std::memory_order_acquire); state != Task::Done;
         state = task.state_.load(std::memory_order_acquire))
        task.state_.wait(state, std::memory_order_acquire);
}

void OrderedPool::consumed(Task& task) {
    bool resume = false;
    {
        std::lock_guard lock(mutex_);
        const bool over = held_bytes_ > kMaxHeldBytes || held_tasks_ > kMaxHeldTasks;
        held_bytes_ -= task.held_;
        task.held_ = 0;
        --held_tasks_;
        resume = over && held_bytes_ <= kMaxHeldBytes && held_tasks_ <= kMaxHeldTasks;
    }
    if (resume) wake_.notify_all();
}

void OrderedPool::stop() {
    {
        std::lock_guard lock(mutex_);
        stopping_.store(true, std::memory_order_relaxed);
        queue_ = {};
    }
    wake_.notify_all();
    for (auto& worker : workers_)
        if (worker.joinable()) worker.join();
}

void OrderedPool::work(unsigned index) {
    common::async::set_current_thread_name("quarn-walk-" + std::to_string(index));
    std::unique_lock lock(mutex_);
    for (;;) {
        wake_.wait(lock, [&] {
            return stopping() ||
                   (!queue_.empty() && held_bytes_ <= kMaxHeldBytes && held_tasks_ <= kMaxHeldTasks);
        });
        if (stopping()) return;
        auto task = std::move(const_cast<Queued&>(queue_.top()).task);
        queue_.pop();
        int expected = Task::Pending;
        if (!task->state_.compare_exchange_strong(expected, Task::Running, std::memory_order_acquire))
            continue;  // the consumer ran it
        lock.unlock();
        execute(*task, index);
        task.reset();
        lock.lock();
    }
}

}  // namespace quarn::server::files
