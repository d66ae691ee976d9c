// Costs of the async kit's building blocks on a multi-threaded runtime.

#include <benchmark/benchmark.h>

#include <thread>

#include "common/async/async.hpp"
#include "common/async/channel.hpp"
#include "common/async/mutex.hpp"
#include "common/async/runtime.hpp"
#include "common/async/select.hpp"
#include "common/async/semaphore.hpp"
#include "common/async/spawn_blocking.hpp"
#include "common/async/timer.hpp"

using quarn::Async;

namespace async = quarn::common::async;

namespace {

// One runtime with 4 workers, built on first use and shared by all benchmarks here, so thread
// start-up is not part of any per-operation figure after that.
async::Runtime& runtime() {
    static async::Runtime rt{async::Runtime::Options{.worker_threads = 4}};
    return rt;
}

// Sends 100,000 integers from one coroutine to another. The capacity is the benchmark's argument:
// with 1 the sender can hardly get ahead of the receiver, while 256 lets either side run for a
// batch before it has to wait.
void BM_ChannelCoroutineToCoroutine(benchmark::State& state) {
    const auto capacity = static_cast<std::size_t>(state.range(0));
    constexpr int count = 100000;
    for (auto _ : state) {
        auto [tx, rx] = async::make_channel<int>(capacity);
        // The receiver is passed as a parameter, not captured: parameters are moved into the
        // coroutine's frame, while captures would stay in the lambda object, which is gone after
        // this statement although the task still runs.
        auto consumer = runtime().spawn([](async::Receiver<int> rx) -> Async<long> {
            long sum = 0;
            // The loop ends once the channel is drained and its sender is gone; the sender dies
            // with the producing coroutine.
            while (auto v = co_await rx.receive())
                sum += *v;
            co_return sum;
        }(std::move(rx)));
        runtime().block_on([](async::Sender<int> tx) -> Async<void> {
            for (int i = 0; i < count; ++i)
                co_await tx.send(i);
        }(std::move(tx)));
        benchmark::DoNotOptimize(consumer.join_blocking());
    }
    state.SetItemsProcessed(state.iterations() * count);
}
// Real time is used because the work happens on the runtime's threads, and the CPU time of the
// calling thread would miss it.
BENCHMARK(BM_ChannelCoroutineToCoroutine)->Arg(1)->Arg(256)->UseRealTime();

void BM_ChannelThreadToCoroutine(benchmark::State& state) {
    // The PTY reader's road: a plain thread offers, a coroutine drains.
    constexpr int count = 100000;
    for (auto _ : state) {
        auto [tx, rx] = async::make_channel<int>(256);
        auto consumer = runtime().spawn([](async::Receiver<int> rx) -> Async<long> {
            long sum = 0;
            while (auto v = co_await rx.receive())
                sum += *v;
            co_return sum;
        }(std::move(rx)));
        std::thread producer([tx = std::move(tx)]() mutable {
            for (int i = 0; i < count;) {
                // A full channel refuses the value, and i advances only on success, so the same
                // number is offered again after the yield and none is lost.
                if (tx.try_send(i)) {
                    ++i;
                } else {
                    std::this_thread::yield();
                }
            }
        });
        producer.join();
        benchmark::DoNotOptimize(consumer.join_blocking());
    }
    state.SetItemsProcessed(state.iterations() * count);
}
BENCHMARK(BM_ChannelThreadToCoroutine)->UseRealTime();

// Eight tasks on four workers each take the lock 5,000 times, which makes 40,000 contended
// acquisitions an iteration. The guard's scope is one pass of the inner loop, so the lock is given
// up between increments.
void BM_MutexContended(benchmark::State& state) {
    constexpr int tasks = 8;
    constexpr int rounds = 5000;
    for (auto _ : state) {
        async::AsyncMutex<long> mutex(0);
        std::vector<async::TaskHandle<void>> handles;
        for (int t = 0; t < tasks; ++t) {
            handles.push_back(runtime().spawn([&]() -> Async<void> {
                for (int i = 0; i < rounds; ++i) {
                    auto guard = co_await mutex.lock();
                    ++*guard;
                }
            }));
        }
        // All tasks must have ended before the iteration does, because the mutex they use is local
        // to it.
        for (auto& h : handles)
            h.join_blocking();
    }
    state.SetItemsProcessed(state.iterations() * tasks * rounds);
}
BENCHMARK(BM_MutexContended)->UseRealTime();

// A single coroutine holds one of 256 permits at a time and returns it at the end of each pass, so
// acquire finds a free permit and the figure is the cost without waiting.
void BM_SemaphoreUncontended(benchmark::State& state) {
    async::Semaphore semaphore(256);
    constexpr int rounds = 100000;
    for (auto _ : state) {
        runtime().block_on([&]() -> Async<void> {
            for (int i = 0; i < rounds; ++i)
                auto permit = co_await semaphore.acquire();
        }());
    }
    state.SetItemsProcessed(state.iterations() * rounds);
}
BENCHMARK(BM_SemaphoreUncontended)->UseRealTime();

// Finishes without suspending on anything, which leaves the cost of the machinery around it as
// what select and spawn are measured by.
Async<int> ready(int v) {
    co_return v;
}

void BM_SelectOfTwoReady(benchmark::State& state) {
    constexpr int rounds = 10000;
    for (auto _ : state) {
        runtime().block_on([]() -> Async<void> {
            for (int i = 0; i < rounds; ++i)
                benchmark::DoNotOptimize(co_await async::select(ready(1), ready(2)));
        }());
    }
    state.SetItemsProcessed(state.iterations() * rounds);
}
BENCHMARK(BM_SelectOfTwoReady)->UseRealTime();

// The next call starts after the previous result is back, so the figure is a full trip to a
// blocking thread and back, not the throughput of many at once.
void BM_SpawnBlockingRoundTrip(benchmark::State& state) {
    constexpr int rounds = 10000;
    for (auto _ : state) {
        runtime().block_on([]() -> Async<void> {
            for (int i = 0; i < rounds; ++i)
                benchmark::DoNotOptimize(co_await async::spawn_blocking([] { return 1; }));
        }());
    }
    state.SetItemsProcessed(state.iterations() * rounds);
}
BENCHMARK(BM_SpawnBlockingRoundTrip)->UseRealTime();

// The benchmark's own thread spawns a task and blocks for its result before the next one, so
// waking a thread outside the runtime is part of the cost.
void BM_SpawnAndJoin(benchmark::State& state) {
    constexpr int rounds = 10000;
    for (auto _ : state) {
        for (int i = 0; i < rounds; ++i) {
            auto task = runtime().spawn(ready(i));
            benchmark::DoNotOptimize(task.join_blocking());
        }
    }
    state.SetItemsProcessed(state.iterations() * rounds);
}
BENCHMARK(BM_SpawnAndJoin)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
