// Control-socket framing against a plain copy: 100,000 statistics events written with write_frame
// on one thread and read with read_frame on another through a Unix socket pair, and socat copying
// the same bytes from a file into the same kind of socket pair while this process reads them. Both
// run alternately in every iteration; the counters give both rates in frames per second and their
// ratio (target: at least 0.5).
//
//   build/bench/screen_ctl/frame_bench --benchmark_min_time=5

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "screen_ctl/frame.hpp"

namespace sc = quarn::screen_ctl;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int kFrames = 100000;

sc::Frame stats_event(int i) {
    return sc::Event(sc::Stats{static_cast<std::uint64_t>(600 + i % 7),
                               598,
                               850,
                               3.25 + (i % 10) * 0.125,
                               1200,
                               2,
                               1.5,
                               {"10.0.0.2:50000", "[fd00::12]:50001"}});
}

// The bytes that write_frame produces for the run, for socat to copy.
std::string framed_run() {
    std::string all;
    for (int i = 0; i < kFrames; ++i) {
        const std::string body = *sc::encode_frame(stats_event(i));
        const auto n = static_cast<std::uint32_t>(body.size());
        for (int b = 0; b < 4; ++b)
            all += static_cast<char>(n >> (8 * b));
        all += body;
    }
    return all;
}

double frames_through_socket_pair() {
    int sv[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) std::abort();
    const auto start = Clock::now();
    std::thread writer([fd = sv[0]] {
        sc::FdStream out(fd, true);
        for (int i = 0; i < kFrames; ++i)
            if (!sc::write_frame(out, stats_event(i))) std::abort();
    });
    sc::FdStream in(sv[1], true);
    int got = 0;
    for (;;) {
        auto f = sc::read_frame(in);
        if (!f) std::abort();
        if (!*f) break;
        benchmark::DoNotOptimize(**f);
        ++got;
    }
    writer.join();
    if (got != kFrames) std::abort();
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// socat copies `file` into one end of a socket pair; the time from the first byte read to the end.
double socat_copy(const fs::path& file, std::size_t expected) {
    int sv[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) std::abort();
    const pid_t pid = ::fork();
    if (pid == 0) {
        if (sv[0] == 3) {
            ::fcntl(3, F_SETFD, 0);
        } else {
            ::dup2(sv[0], 3);  // the copy is not closed on exec
        }
        const std::string from = "OPEN:" + file.string() + ",rdonly";
        ::execlp("socat", "socat", "-u", from.c_str(), "FD:3", static_cast<char*>(nullptr));
        ::_exit(127);
    }
    ::close(sv[0]);
    std::string buffer(64 * 1024, '\0');
    std::size_t total = 0;
    Clock::time_point first{};
    for (;;) {
        const ssize_t n = ::read(sv[1], buffer.data(), buffer.size());
        if (n <= 0) break;
        if (total == 0) first = Clock::now();
        total += static_cast<std::size_t>(n);
    }
    const auto end = Clock::now();
    ::close(sv[1]);
    // socat lingers after its copy; the copy is over.
    ::kill(pid, SIGTERM);
    int status = 0;
    ::waitpid(pid, &status, 0);
    if (total != expected) std::abort();
    return std::chrono::duration<double>(end - first).count();
}

void BM_StatsFramesVersusSocatCopy(benchmark::State& state) {
    const std::string bytes = framed_run();
    const fs::path file = fs::temp_directory_path() / ("quarn-frame-bench-" + std::to_string(::getpid()));
    std::ofstream(file, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    double ours = 0, copy = 0;
    for (auto _ : state) {
        copy += socat_copy(file, bytes.size());
        ours += frames_through_socket_pair();
    }
    fs::remove(file);
    const double runs = static_cast<double>(state.iterations());
    const double our_rate = kFrames * runs / ours;
    const double copy_rate = kFrames * runs / copy;  // frames' worth of bytes per second
    state.counters["frames_per_s"] = our_rate;
    state.counters["socat_frames_per_s"] = copy_rate;
    state.counters["ratio"] = our_rate / copy_rate;
    state.counters["frame_bytes"] = static_cast<double>(bytes.size()) / kFrames;
    state.counters["MB_per_s"] = our_rate * (static_cast<double>(bytes.size()) / kFrames) / 1e6;
    state.counters["socat_MB_per_s"] = copy_rate * (static_cast<double>(bytes.size()) / kFrames) / 1e6;
}

}  // namespace

BENCHMARK(BM_StatsFramesVersusSocatCopy)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3);

BENCHMARK_MAIN();
