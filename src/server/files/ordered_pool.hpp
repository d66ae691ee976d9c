#pragma once
// The threads of one folder walk, borrowed from threads the process keeps for walks: a search pays
// neither for starting threads nor for their first touch of memory. Listing a folder and searching a run of
// its files are tasks; each task has a place in walk order (its key: the indexes of the entries that lead to
// it, compared as a sequence), and idle threads take the earliest pending task first, so the work stays just
// ahead of the consumer, which reads the outcomes in walk order. A walk that ends early (a limit reached near
// the start) has not spent its threads on the far end of the tree.
//
// The consumer never waits for a task nobody has taken: it runs such a task itself, and while a worker
// has the one it waits for, it runs the next ones due instead of sleeping. Workers stop taking
// tasks while the outcomes waiting for the consumer pass a bound, so a consumer that falls behind costs
// at most that much memory.

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <queue>
#include <vector>

namespace quarn::server::files {

// One thread per core the process may run on.
unsigned walk_threads();

using WalkKey = std::vector<std::uint32_t>;

class OrderedPool {
public:
    class Task {
    public:
        virtual ~Task() = default;
        // The work, on a worker or on the consumer's thread; `worker` is that thread's index in the pool
        // (0 for the consumer). Tasks it submits must come after it in walk order.
        virtual void run(OrderedPool& pool, unsigned worker) = 0;
        // What its outcome holds while it waits for the consumer.
        virtual std::size_t held_bytes() const { return 0; }
        // Further work on the same worker once the task counts as done (the consumer may already read
        // its outcome): what it touches must be its own, not the outcome. Not on the consumer's thread.
        virtual void then(OrderedPool&, unsigned) {}

    private:
        friend class OrderedPool;
        enum State : int { Pending, Running, Done };
        std::atomic<int> state_{Pending};
        std::size_t held_ = 0;
    };

    // `threads` in all, the consumer's included: threads - 1 workers (none for 1).
    explicit OrderedPool(unsigned threads);
    // Stops and joins the workers.
    ~OrderedPool();
    OrderedPool(const OrderedPool&) = delete;
    OrderedPool& operator=(const OrderedPool&) = delete;

    unsigned threads() const { return workers_ + 1; }

    // Offers `task` to the workers at its place in walk order. Without workers it waits for the
    // consumer.
    void submit(std::shared_ptr<Task> task, WalkKey key);
    // Consumer: returns once `task` has run, running it here when no worker has taken it.
    void wait(Task& task);
    // Consumer: runs `task` here when no worker has taken it. True once it has run; false, at once,
    // while a worker runs it.
    bool run_unless_taken(Task& task);
    // Consumer: runs the earliest pending task, if there is one and the bound allows.
    bool run_next();
    // Whether `task` has run (its outcome counts against the bound until consumed()).
    static bool done(const Task& task) { return task.state_.load(std::memory_order_acquire) == Task::Done; }
    // From a task on `worker`: runs `task` there unless another thread has taken it. False, running
    // nothing, while the outcomes waiting for the consumer pass the bound or the pool stops.
    bool run_here(Task& task, unsigned worker);
    // Consumer: the task's outcome was taken; it no longer counts against the bound.
    void consumed(Task& task);
    // Drops the pending tasks; running ones see stopping() and end early. Joins the workers.
    void stop();
    bool stopping() const { return stopping_.load(std::memory_order_relaxed); }

    // Outcomes waiting for the consumer beyond which workers pause.
    static constexpr std::size_t kMaxHeldBytes = std::size_t{4} << 20;
    static constexpr std::size_t kMaxHeldTasks = 2048;

private:
    struct Queued {
        WalkKey key;
        std::shared_ptr<Task> task;
    };
    struct Later {
        bool operator()(const Queued& a, const Queued& b) const { return a.key > b.key; }
    };

    void work(unsigned index);
    void execute(Task& task, unsigned worker);
    bool over_bound() const {
        return held_bytes_.load(std::memory_order_relaxed) > kMaxHeldBytes ||
               held_tasks_.load(std::memory_order_relaxed) > kMaxHeldTasks;
    }

    unsigned workers_ = 0;
    std::mutex mutex_;
    std::condition_variable wake_;
    std::condition_variable ended_;
    std::priority_queue<Queued, std::vector<Queued>, Later> queue_;
    // Outcomes waiting for the consumer: counted without the queue's lock, which every thread takes for
    // each task, so that finishing a task and taking its outcome do not meet on it.
    std::atomic<std::size_t> held_bytes_{0};
    std::atomic<std::size_t> held_tasks_{0};
    unsigned running_ = 0;  // workers not yet returned
    std::atomic<bool> stopping_{false};
};

}  // namespace quarn::server::files
