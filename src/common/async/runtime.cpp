/*
 * Runs one io_context on a fixed set of threads and ties its lifetime to the Runtime object. The
 * constructor starts the workers, which stay in run() because a work guard keeps the context busy
 * even with nothing queued. Each worker records its runtime in a thread-local, which is how
 * shutdown() recognises a call from one of its own threads. Shutdown goes from tasks to workers to
 * blocking pool, since each stage may still need the next one.
 */
#include "common/async/runtime.hpp"

#include <sched.h>
#include <spdlog/spdlog.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "common/async/detail/task_registry.hpp"
#include "common/async/thread_name.hpp"

namespace quarn::common::async {

namespace {
thread_local Runtime* current_runtime = nullptr;
}

struct Runtime::Impl {
    explicit Impl(Options options)
        : io(static_cast<int>(workers_for(options))), blocking(std::move(options.blocking)) {}

    // Gives both the io_context's concurrency hint and the thread count, so the two agree: with
    // worker_threads 0 and an affinity mask of 4 CPUs, both are 4.
    static unsigned workers_for(const Options& options) {
        if (options.worker_threads > 0) return options.worker_threads;
        // The CPUs this process may run on, not the machine's: more workers than CPUs only hand work to
        // each other.
        cpu_set_t allowed;
        CPU_ZERO(&allowed);
        if (::sched_getaffinity(0, sizeof allowed, &allowed) == 0 && CPU_COUNT(&allowed) > 0)
            return static_cast<unsigned>(CPU_COUNT(&allowed));
        // hardware_concurrency() may return 0 when the count is unknown; at least one worker must
        // exist to run handlers.
        return std::max(1u, std::thread::hardware_concurrency());
    }

    boost::asio::io_context io;
    // Declared after io because its initializer uses io's executor.
    std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> work{
        io.get_executor()};
    BlockingPool blocking;
    std::vector<std::thread> workers;
    std::mutex shutdown_mutex;
    bool stopped = false;
};

Runtime::Runtime() : Runtime(Options{}) {}

Runtime::Runtime(Options options) : impl_(std::make_unique<Impl>(options)) {
    const unsigned count = Impl::workers_for(options);
    for (unsigned i = 0; i < count; ++i) {
        impl_->workers.emplace_back([this] {
            set_current_thread_name("quarn-worker");
            current_runtime = this;
            // A handler that throws must not take the worker down with it.
            for (;;) {
                // An exception leaves run() without stopping the context, so the loop can enter it
                // again with no restart(). A normal return means the context was stopped or ran
                // out of work, and ends the thread.
                try {
                    impl_->io.run();
                    break;
                } catch (const std::exception& e) {
                    spdlog::error("[async] A runtime handler failed: {}", e.what());
                } catch (...) {
                    spdlog::error("[async] A runtime handler failed with an unknown exception");
                }
            }
            current_runtime = nullptr;
        });
    }
}

Runtime::~Runtime() {
    shutdown();
}

boost::asio::any_io_executor Runtime::executor() const {
    return impl_->io.get_executor();
}

BlockingPool& Runtime::blocking_pool() {
    return impl_->blocking;
}

unsigned Runtime::worker_count() const {
    return static_cast<unsigned>(impl_->workers.size());
}

void Runtime::shutdown() {
    // A worker would wait here for its own thread to be joined.
    if (current() == this) throw std::logic_error("shutdown called on one of the runtime's own workers");
    // Held throughout, so a concurrent second caller returns only once the first has finished.
    std::lock_guard lock(impl_->shutdown_mutex);
    if (impl_->stopped) return;
    impl_->stopped = true;
    auto& registry = boost::asio::use_service<detail::TaskRegistry>(impl_->io);
    // The workers must still be running here: aborted tasks unwind on them. stop() comes later
    // because it leaves queued handlers unrun.
    registry.close_and_abort_all();
    registry.wait_until_empty();
    impl_->work.reset();
    impl_->io.stop();
    for (auto& worker : impl_->workers)
        worker.join();
    impl_->workers.clear();
    impl_->blocking.shutdown();
}

Runtime* Runtime::current() noexcept {
    return current_runtime;
}

}  // namespace quarn::common::async
