// list_sources round trips from the screen-server supervisor to the stand-in screen server, against the
// anchor measured in the same run: bare request/response frames with the protocol library alone over
// another connection to the same peer. Targets: at most 2x the anchor per request; 32 concurrent
// callers at least half the anchor's sequential rate.

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <thread>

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

void BM_AnchorBareListSources(benchmark::State& state) {
    peer();
    auto fd = sc::connect_endpoint(sc::endpoint());
    if (!fd) return state.SkipWithError(fd.error().c_str());
    sc::FdStream stream(*fd, true);
    if (auto hello = sc::read_frame(stream); !hello || !*hello) return state.SkipWithError("no Hello");
    std::uint64_t id = 0;
    for (auto _ : state) {
        for (int i = 0; i < kBatch; ++i) {
            (void)sc::write_frame(stream, sc::Request{++id, sc::cmd::ListSources{}});
            auto answer = sc::read_frame(stream);
            if (!answer || !*answer) return state.SkipWithError("connection lost");
            benchmark::DoNotOptimize(*answer);
        }
    }
    state.SetItemsProcessed(state.iterations() * kBatch);
}
BENCHMARK(BM_AnchorBareListSources)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_SupervisorListSources(benchmark::State& state) {
    peer();
    auto& s = supervised();
    if (auto up = s.runtime.block_on(s.supervisor->ipc()); !up)
        return state.SkipWithError(up.error().c_str());
    for (auto _ : state) {
        auto batch = [&]() -> Async<bool> {
            for (int i = 0; i < kBatch; ++i) {
                auto sources = co_await s.supervisor->list_sources();
                if (!sources) co_return false;
                benchmark::DoNotOptimize(*sources);
            }
            co_return true;
        };
        if (!s.runtime.block_on(batch())) return state.SkipWithError("list_sources failed");
    }
    state.SetItemsProcessed(state.iterations() * kBatch);
}
BENCHMARK(BM_SupervisorListSources)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_Supervisor32ConcurrentCallers(benchmark::State& state) {
    constexpr int kCallers = 32;
    peer();
    auto& s = supervised();
    if (auto up = s.runtime.block_on(s.supervisor->ipc()); !up)
        return state.SkipWithError(up.error().c_str());
    for (auto _ : state) {
        std::vector<async::TaskHandle<bool>> callers;
        for (int c = 0; c < kCallers; ++c) {
            callers.push_back(s.runtime.spawn([supervisor = s.supervisor]() -> Async<bool> {
                for (int i = 0; i < kBatch / 8; ++i) {
                    auto sources = co_await supervisor->list_sources();
                    if (!sources) co_return false;
                }
                co_return true;
            }));
        }
        for (auto& caller : callers) {
            auto ok = caller.join_blocking();
            if (!ok || !*ok) return state.SkipWithError("list_sources failed");
        }
    }
    state.SetItemsProcessed(state.iterations() * kCallers * (kBatch / 8));
}
BENCHMARK(BM_Supervisor32ConcurrentCallers)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
    ::signal(SIGPIPE, SIG_IGN);
    const auto status = quarn::bench::run_benchmarks(argc, argv, "ctl_roundtrip_bench");
    g_peer.reset();
    return status.value_or(1);
}
