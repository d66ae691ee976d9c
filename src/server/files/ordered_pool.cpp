#include "server/files/ordered_pool.hpp"

#include <sched.h>

#include <functional>
#include <string>
#include <thread>
#include <utility>

#include "common/async/thread_name.hpp"

namespace quarn::server::files {

namespace {

// Threads kept between walks. Each waits for a job, runs it and waits again; beyond the threads a
// few walks at once need, a thread ends after its job.
class KeptThreads {
public:
    static KeptThreads& instance() {
        // Never destroyed: kept threads wait on it until the process ends.
        static auto* threads = new KeptThreads;
        return *threads;
    }

    void run(std::function<void()> job) {
        std::unique_lock lock(mutex_);
        if (idle_.empty()) {
            lock.unlock();
            std::thread([this, first = std::move(job)]() mutable { serve(std::move(first)); }).detach();
            return;
        }
        Slot* slot = idle_.back();
        idle_.pop_back();
        slot->job = std::move(job);
        slot->wake.notify_one();
    }

private:
    struct Slot {
        std::condition_variable wake;
        std::function<void()> job;
    };

    void serve(std::function<void()> job) {
        Slot slot;
        for (;;) {
            job();
            job = nullptr;
            std::unique_lock lock(mutex_);
            if (idle_.size() >= 4 * walk_threads()) return;
            idle_.push_back(&slot);
            slot.wake.wait(lock, [&] { return static_cast<bool>(slot.job); });
            job = std::move(slot.job);
            slot.job = nullptr;
        }
    }

    std::mutex mutex_;
    std::vector<Slot*> idle_;
};

}  // namespace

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

OrderedPool::OrderedPool(unsigned threads) : workers_(threads > 1 ? threads - 1 : 0), running_(workers_) {
    for (unsigned i = 1; i <= workers_; ++i)
        KeptThreads::instance().run([this, i] {
            work(i);
            std::lock_guard lock(mutex_);
            if (--running_ == 0) ended_.notify_all();
        });
}

OrderedPool::~OrderedPool() {
    stop();
}

void OrderedPool::submit(std::shared_ptr<Task> task, WalkKey key) {
    if (workers_ == 0) return;
    {
        std::lock_guard lock(mutex_);
        if (stopping()) return;
        queue_.push(Queued{std::move(key), std::move(task)});
    }
    wake_.notify_one();
}

void OrderedPool::execute(Task& task, unsigned worker) {
    task.run(*this, worker);
    task.held_ = task.held_bytes();
    held_bytes_.fetch_add(task.held_, std::memory_order_relaxed);
    held_tasks_.fetch_add(1, std::memory_order_relaxed);
    task.state_.store(Task::Done, std::memory_order_release);
    task.state_.notify_all();
    // The consumer goes back to taking outcomes instead.
    if (worker != 0) task.then(*this, worker);
}

void OrderedPool::wait(Task& task) {
    for (;;) {
        int expected = Task::Pending;
        if (task.state_.compare_exchange_strong(expected, Task::Running, std::memory_order_acquire)) {
            execute(task, 0);
            return;
        }
        if (expected == Task::Done) return;
        // Taken by a worker: rather than sleep until it is done, the consumer runs the next task due.
        if (!run_next()) break;
    }
    for (int state = task.state_.load(std::memory_order_acquire); state != Task::Done;
         state = task.state_.load(std::memory_order_acquire))
        task.state_.wait(state, std::memory_order_acquire);
}

bool OrderedPool::run_unless_taken(Task& task) {
    int expected = Task::Pending;
    if (task.state_.compare_exchange_strong(expected, Task::Running, std::memory_order_acquire)) {
        execute(task, 0);
        return true;
    }
    return expected == Task::Done;
}

bool OrderedPool::run_here(Task& task, unsigned worker) {
    // Held to the same bound as a task taken from the queue.
    if (stopping() || over_bound()) return false;
    int expected = Task::Pending;
    if (task.state_.compare_exchange_strong(expected, Task::Running, std::memory_order_acquire))
        execute(task, worker);
    return true;
}

bool OrderedPool::run_next() {
    std::shared_ptr<Task> next;
    {
        std::lock_guard lock(mutex_);
        while (!next && !queue_.empty() && !over_bound()) {
            next = std::move(const_cast<Queued&>(queue_.top()).task);
            queue_.pop();
            int expected = Task::Pending;
            if (!next->state_.compare_exchange_strong(expected, Task::Running, std::memory_order_acquire))
                next.reset();
        }
    }
    if (!next) return false;
    execute(*next, 0);
    return true;
}

void OrderedPool::consumed(Task& task) {
    // Only the consumer takes from the counts, so each fall below a bound shows here.
    const std::size_t bytes = std::exchange(task.held_, 0);
    const std::size_t bytes_before = held_bytes_.fetch_sub(bytes, std::memory_order_relaxed);
    const std::size_t tasks_before = held_tasks_.fetch_sub(1, std::memory_order_relaxed);
    const bool fell = (bytes_before > kMaxHeldBytes && bytes_before - bytes <= kMaxHeldBytes) ||
                      (tasks_before > kMaxHeldTasks && tasks_before - 1 <= kMaxHeldTasks);
    if (fell && !over_bound()) {
        // Workers test the bound under the lock before they sleep: taking it here means none is
        // between its test and its sleep when the notice goes out.
        { std::lock_guard lock(mutex_); }
        wake_.notify_all();
    }
}

void OrderedPool::stop() {
    std::unique_lock lock(mutex_);
    stopping_.store(true, std::memory_order_relaxed);
    queue_ = {};
    wake_.notify_all();
    ended_.wait(lock, [&] { return running_ == 0; });
}

void OrderedPool::work(unsigned index) {
    common::async::set_current_thread_name("quarn-walk-" + std::to_string(index));
    std::unique_lock lock(mutex_);
    for (;;) {
        wake_.wait(lock, [&] { return stopping() || (!queue_.empty() && !over_bound()); });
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
