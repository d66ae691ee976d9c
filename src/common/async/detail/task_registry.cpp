/*
 * Keeps weak references to tasks under one mutex, so that shutdown can refuse newcomers, abort
 * what still lives and then block until the last entry is removed.
 */
#include "common/async/detail/task_registry.hpp"

#include <vector>

#include "common/async/task.hpp"

namespace quarn::common::async::detail {

bool TaskRegistry::add(const std::shared_ptr<TaskStateBase>& task) {
    std::lock_guard lock(mutex_);
    // Checked under the lock that sets `closed_`, so a task is either refused here or seen by the
    // abort sweep.
    if (closed_) return false;
    tasks_.emplace(task.get(), task);
    return true;
}

void TaskRegistry::remove(TaskStateBase* task) {
    std::lock_guard lock(mutex_);
    tasks_.erase(task);
    if (tasks_.empty()) empty_.notify_all();
}

void TaskRegistry::close_and_abort_all() {
    std::vector<std::shared_ptr<TaskStateBase>> live;
    {
        std::lock_guard lock(mutex_);
        closed_ = true;
        for (auto& [key, weak] : tasks_) {
            if (auto task = weak.lock()) live.push_back(std::move(task));
        }
    }
    // Outside the lock, since an abort that reached remove() on this thread would deadlock; `live`
    // keeps each task alive meanwhile.
    for (auto& task : live)
        task->abort();
}

void TaskRegistry::wait_until_empty() {
    std::unique_lock lock(mutex_);
    // Aborting erases nothing: only remove() shrinks the map.
    empty_.wait(lock, [&] { return tasks_.empty(); });
}

std::size_t TaskRegistry::size() const {
    std::lock_guard lock(mutex_);
    return tasks_.size();
}

}  // namespace quarn::common::async::detail
