// list_sources round trips from the screen-server supervisor to the stand-in screen server, against the
// anchor measured in the same run, batch for batch in turn: bare request/response frames with the
// protocol library alone over another connection to the same peer. Targets: at most 2x the anchor per
// request ("ratio", "best_ratio"); 32 concurrent callers at least half the anchor's sequential rate
// ("rate_share").

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common/async/runtime.hpp"
#include "common/async/task.hpp"
#include "screen_ctl/endpoint.hpp"
#include "screen_ctl/frame.hpp"
#include "server/screen/supervisor.hpp"
#include "support/run.hpp"

namespace sc = quarn::screen_ctl;
namespace async = quarn::common::async;
namespace fs = std::filesystem;
namespace screen = quarn::server::screen;
using quarn::Async;

namespace {

constexpr int kBatch = 200;

// The stand-in screen server with a few sources, listening on a private socket.
struct Peer {
    fs::path dir;
    pid_t pid = -1;
    Peer() {
        char pattern[] = "/tmp/quarn-ctl-bench-XXXXXX";
        dir = ::mkdtemp(pattern);
        std::FILE* script = std::fopen((dir / "script").c_str(), "w");
        std::fputs(
            R"(sources [{"spec":"screen:0","kind":"screen","title":"Main","status":"available","width":1920,"height":1080,"primary":true},{"spec":"window:7","kind":"window","title":"Editor","status":"available","width":800,"height":600}])"
            "\n",
            script);
        std::fclose(script);
        ::setenv("QUARN_SCREEN_CTL_ENDPOINT", (dir / "ctl.sock").c_str(), 1);
        ::setenv("QUARN_FAKE_SCREEN_SCRIPT", (dir / "script").c_str(), 1);
        pid = ::fork();
        if (pid == 0) {
            const int null = ::open("/dev/null", O_RDWR);
            ::dup2(null, 0);
            ::execl(QUARN_FAKE_SCREEN_SERVER, QUARN_FAKE_SCREEN_SERVER, static_cast<char*>(nullptr));
            ::_exit(127);
        }
        for (int i = 0; i < 3000 && !fs::exists(dir / "ctl.sock"); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ~Peer() {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
        fs::remove_all(dir);
    }
};

// Ended by main: a static's destructor is not reliably reached once the runtimes have gone.
std::optional<Peer> g_peer;

Peer& peer() {
    if (!g_peer) g_peer.emplace();
    return *g_peer;
}

struct Supervised {
    async::Runtime runtime;
    std::shared_ptr<screen::ScreenServerSupervisor> supervisor =
        std::make_shared<screen::ScreenServerSupervisor>(
            [] { return quarn::server::config::RemoteDesktopConfig{}; });
};

Supervised& supervised() {
    static Supervised instance;
    return instance;
}

// The anchor's connection: bare frames with the protocol library alone.
struct Bare {
    std::optional<sc::FdStream> stream;
    std::uint64_t id = 0;
    std::string error;
    Bare() {
        auto fd = sc::connect_endpoint(sc::endpoint());
        if (!fd) {
            error = fd.error();
            return;
        }
        stream.emplace(*fd, true);
        if (auto hello = sc::read_frame(*stream); !hello || !*hello) error = "no Hello";
    }
    // `count` sequential round trips; false when the connection broke.
    bool round_trips(int count) {
        for (int i = 0; i < count; ++i) {
            (void)sc::write_frame(*stream, sc::Request{++id, sc::cmd::ListSources{}});
            auto answer = sc::read_frame(*stream);
            if (!answer || !*answer) return false;
            benchmark::DoNotOptimize(*answer);
        }
        return true;
    }
};

using Seconds = std::chrono::duration<double>;

template <class F>
double seconds_of(F&& f) {
    const auto start = std::chrono::steady_clock::now();
    f();
    return Seconds(std::chrono::steady_clock::now() - start).count();
}

// Alternates a batch of bare round trips with a batch through the supervisor, so that load swings hit
// both. Reports each side's time per request (total and best batch) and their ratios.
void BM_OneCaller(benchmark::State& state) {
    peer();
    Bare bare;
    if (!bare.error.empty()) return state.SkipWithError(bare.error.c_str());
    auto& s = supervised();
    if (auto up = s.runtime.block_on(s.supervisor->ipc()); !up)
        return state.SkipWithError(up.error().c_str());
    auto batch = [&]() -> Async<bool> {
        for (int i = 0; i < kBatch; ++i) {
            auto sources = co_await s.supervisor->list_sources();
            if (!sources) co_return false;
            benchmark::DoNotOptimize(*sources);
        }
        co_return true;
    };
    double anchor_total = 0, subject_total = 0;
    double anchor_best = 1e9, subject_best = 1e9;
    bool ok = true;
    for (auto _ : state) {
        const double anchor = seconds_of([&] { ok = ok && bare.round_trips(kBatch); });
        const double subject = seconds_of([&] { ok = ok && s.runtime.block_on(batch()); });
        if (!ok) return state.SkipWithError("a round trip failed");
        anchor_total += anchor, subject_total += subject;
        anchor_best = std::min(anchor_best, anchor), subject_best = std::min(subject_best, subject);
    }
    const double requests = static_cast<double>(state.iterations()) * kBatch;
    state.counters["anchor_us"] = anchor_total / requests * 1e6;
    state.counters["supervisor_us"] = subject_total / requests * 1e6;
    state.counters["ratio"] = subject_total / anchor_total;
    state.counters["best_anchor_us"] = anchor_best / kBatch * 1e6;
    state.counters["best_supervisor_us"] = subject_best / kBatch * 1e6;
    state.counters["best_ratio"] = subject_best / anchor_best;
    state.SetItemsProcessed(state.iterations() * kBatch);
}
BENCHMARK(BM_OneCaller)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);

// 32 tasks calling at once through the supervisor, alternating with the anchor's sequential batch:
// the rate of the callers as a share of the anchor's rate (target at least 0.5).
void BM_ThirtyTwoCallers(benchmark::State& state) {
    constexpr int kCallers = 32;
    constexpr int kPerCaller = kBatch / 8;
    peer();
    Bare bare;
    if (!bare.error.empty()) return state.SkipWithError(bare.error.c_str());
    auto& s = supervised();
    if (auto up = s.runtime.block_on(s.supervisor->ipc()); !up)
        return state.SkipWithError(up.error().c_str());
    double anchor_total = 0, subject_total = 0;
    double anchor_best = 1e9, subject_best = 1e9;
    bool ok = true;
    for (auto _ : state) {
        const double anchor = seconds_of([&] { ok = ok && bare.round_trips(kBatch); });
        const double subject = seconds_of([&] {
            std::vector<async::TaskHandle<bool>> callers;
            for (int c = 0; c < kCallers; ++c) {
                callers.push_back(s.runtime.spawn([supervisor = s.supervisor]() -> Async<bool> {
                    for (int i = 0; i < kPerCaller; ++i) {
                        auto sources = co_await supervisor->list_sources();
                        if (!sources) co_return false;
                    }
                    co_return true;
                }));
            }
            for (auto& caller : callers) {
                auto done = caller.join_blocking();
                ok = ok && done && *done;
            }
        });
        if (!ok) return state.SkipWithError("a round trip failed");
        anchor_total += anchor, subject_total += subject;
        anchor_best = std::min(anchor_best, anchor), subject_best = std::min(subject_best, subject);
    }
    const double anchor_rate = static_cast<double>(state.iterations()) * kBatch / anchor_total;
    const double subject_rate =
        static_cast<double>(state.iterations()) * kCallers * kPerCaller / subject_total;
    state.counters["anchor_per_s"] = anchor_rate;
    state.counters["callers_per_s"] = subject_rate;
    state.counters["rate_share"] = subject_rate / anchor_rate;
    state.counters["best_rate_share"] = (kCallers * kPerCaller / subject_best) / (kBatch / anchor_best);
    state.SetItemsProcessed(state.iterations() * kCallers * kPerCaller);
}
BENCHMARK(BM_ThirtyTwoCallers)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);

}  // namespace

int main(int argc, char** argv) {
    ::signal(SIGPIPE, SIG_IGN);
    const auto status = quarn::bench::run_benchmarks(argc, argv, "ctl_roundtrip_bench");
    g_peer.reset();
    return status.value_or(1);
}
