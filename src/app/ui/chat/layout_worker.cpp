/*
 * Queues message layouts for a single background thread and hands the finished ones back to the
 * view that asked. mutex_ guards the queues, the registered ids, the counters, the stop flag and
 * the hook; run() parses and renders with it released, so a long message does not block callers. A
 * view has to register before it sends, since jobs with an unknown id are dropped. Generation,
 * index and width pass unchanged from job to result.
 */
#include "app/ui/chat/layout_worker.hpp"

#include <pthread.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <cstdlib>
#include <system_error>

#include "app/ui/chat/measure_memory.hpp"
#include "app/ui/markdown/diagram_bridge.hpp"
#include "ui/app.hpp"

namespace quarn::app::ui::chat {

LayoutWorker& LayoutWorker::instance() {
    static LayoutWorker worker;
    return worker;
}

LayoutWorker::LayoutWorker() {
    // The logger outlives the worker, whose thread may log until it is joined.
    spdlog::default_logger_raw();
    try {
        thread_ = std::thread([this] { run(); });
    } catch (const std::system_error&) {
        spdlog::critical("[chat] failed to spawn chat layout worker");
        std::abort();
    }
    pthread_setname_np(thread_.native_handle(), "chat-layout");
}

LayoutWorker::~LayoutWorker() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
        // Queued jobs are discarded, but a render already running is finished: run() sees
        // stopping_ the next time it waits, and the join below lasts until then.
        jobs_.clear();
    }
    job_ready_.notify_all();
    if (thread_.joinable()) thread_.join();
}

std::uint64_t LayoutWorker::register_view() {
    std::lock_guard lock(mutex_);
    const std::uint64_t id = next_view_id_++;
    views_.insert(id);
    return id;
}

void LayoutWorker::unregister_view(std::uint64_t view_id) {
    std::lock_guard lock(mutex_);
    views_.erase(view_id);
    std::erase_if(jobs_, [&](const LayoutJob& j) { return j.view_id == view_id; });
    // A job of this view that is being rendered now is in neither queue; run() drops its result
    // when it finds the id gone.
    std::erase_if(results_, [&](const LayoutResult& r) { return r.view_id == view_id; });
}

bool LayoutWorker::send(LayoutJob job) {
    {
        std::lock_guard lock(mutex_);
        if (stopping_ || !views_.contains(job.view_id)) return false;
        jobs_.push_back(std::move(job));
    }
    job_ready_.notify_one();
    return true;
}

void LayoutWorker::send_all(std::vector<LayoutJob> jobs) {
    if (jobs.empty()) return;
    {
        std::lock_guard lock(mutex_);
        if (stopping_) return;
        for (LayoutJob& job : jobs)
            if (views_.contains(job.view_id)) jobs_.push_back(std::move(job));
    }
    job_ready_.notify_one();
}

std::vector<std::size_t> LayoutWorker::retain(std::uint64_t view_id, std::uint64_t generation,
                                              std::size_t first, std::size_t end) {
    std::vector<std::size_t> dropped;
    std::lock_guard lock(mutex_);
    std::erase_if(jobs_, [&](const LayoutJob& j) {
        if (j.view_id != view_id) return false;
        // Jobs of another generation go without being reported; the returned indices are for slots
        // of the current one.
        if (j.generation != generation) return true;
        if (j.index >= first && j.index < end) return false;
        dropped.push_back(j.index);
        return true;
    });
    return dropped;
}

std::vector<LayoutResult> LayoutWorker::take_results(std::uint64_t view_id) {
    std::vector<LayoutResult> taken;
    std::lock_guard lock(mutex_);
    std::erase_if(results_, [&](LayoutResult& r) {
        if (r.view_id != view_id) return false;
        taken.push_back(std::move(r));
        return true;
    });
    return taken;
}

std::size_t LayoutWorker::pending_count() const {
    std::lock_guard lock(mutex_);
    return jobs_.size() + in_progress_ + results_.size();
}

void LayoutWorker::set_result_hook(std::function<void()> hook) {
    std::lock_guard lock(mutex_);
    result_hook_ = std::move(hook);
}

void LayoutWorker::run() {
    measure_without_memory_on_this_thread();
    // Off the UI thread: a message's diagrams are laid out with it, within their budget.
    const markdown::DiagramWaitScope wait_for_diagrams;
    for (;;) {
        LayoutJob job;
        {
            std::unique_lock lock(mutex_);
            job_ready_.wait(lock, [&] { return stopping_ || !jobs_.empty(); });
            // Tested before the queue, so stopping wins over jobs that are still waiting.
            if (stopping_) return;
            job = std::move(jobs_.front());
            jobs_.pop_front();
            ++in_progress_;
        }
        if (job.parse_blocks) job.message.parse_shown_blocks();
        LayoutResult result{job.message.id, job.message.render(job.width, job.font),
                            job.view_id,    job.generation,
                            job.index,      job.width};
        std::function<void()> hook;
        {
            std::lock_guard lock(mutex_);
            // The count drops under the same lock that queues the result, so pending_count() never
            // sees a finished job in neither place.
            --in_progress_;
            // A view that went away while its job ran takes nothing any more.
            if (views_.contains(result.view_id)) results_.push_back(std::move(result));
            // Copied so that it runs after the lock is released: a hook that calls back into the
            // worker, say take_results(), would otherwise deadlock on mutex_.
            hook = result_hook_;
        }
        quarn::ui::awake();
        if (hook) hook();
    }
}

}  // namespace quarn::app::ui::chat
