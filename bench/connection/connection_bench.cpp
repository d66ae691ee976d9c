// quarn-server end to end over loopback, through the whole live-terminal path: TLS, WebSocket, the login
// proof, Noise, compact binary frames, dispatch, the session and its PTY and shell. Measured in one run:
//
//  - keystroke round trip: an Input of one key on a Terminal connection until the echoed Output arrives,
//    median and p99 (with the same for a bare PTY echo and for tmux in control mode, which takes turns
//    with quarn in --rounds rounds so that a change of load weighs on both alike);
//  - throughput: `cat` of a 100 MiB file of ASCII lines in a /bin/sh session of 50 x 200 to one attached
//    client, until the client has read a marker printed after it; the ceiling is a bare PTY read loop on
//    the same `cat`, and tmux control mode (`tmux -C attach`, reading %output) the comparison.
//
//   connection_bench [--server=PATH] [--megabytes=N] [--keystrokes=N] [--rounds=N] [--hops] [benchmark flags]
//
// The server is the quarn-server binary of this build, started in a private home with a fresh secret.
// With --hops it runs with latency logging on and the summary adds each quarn keystroke benchmark's hop
// table from its log: the median microseconds of each hop and how often it changed threads.

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common/async/async.hpp"
#include "common/login_challenge.hpp"
#include "core/crypto/message_crypto.hpp"
#include "core/protocol/chunk.hpp"
#include "core/protocol/messages.hpp"
#include "support/flags.hpp"
#include "support/hop_table.hpp"
#include "support/pty.hpp"
#include "support/raw_client.hpp"
#include "support/run.hpp"
#include "support/work_dir.hpp"

using quarn::Async;

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace ssl = asio::ssl;
namespace proto = quarn::core::protocol;
namespace crypto = quarn::core::crypto;
namespace fs = std::filesystem;
using asio::use_awaitable;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

extern char** environ;

namespace {

constexpr std::uint16_t kRows = 50;
constexpr std::uint16_t kCols = 200;
constexpr std::string_view kMarker = "QUARN_BENCH_DONE";

struct Settings {
    std::string server = QUARN_SERVER_BINARY;
    std::size_t megabytes = 100;
    std::size_t keystrokes = 1000;
    std::size_t rounds = 10;
    bool hops = false;
};
Settings& settings() {
    static Settings s;
    return s;
}

double seconds_since(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

const fs::path& work_dir() {
    return quarn::bench::work_dir("connection-bench");
}

// 100 MiB (by default) of 99-character ASCII lines; what a PTY delivers has "\r\n" for every "\n".
struct Corpus {
    fs::path path;
    std::uint64_t pty_bytes = 0;
};
const Corpus& corpus() {
    static const Corpus made = [] {
        Corpus c{work_dir() / "data.txt", 0};
        c.pty_bytes = quarn::bench::write_line_corpus(c.path, settings().megabytes);
        return c;
    }();
    return made;
}

// ---- figures gathered for the summary -----------------------------------------------------------------

std::map<std::string, double>& best_rates() {  // bytes per second, best iteration
    static std::map<std::string, double> rates;
    return rates;
}
void note_rate(const std::string& name, double seconds, std::uint64_t bytes) {
    auto& rate = best_rates()[name];
    rate = std::max(rate, static_cast<double>(bytes) / seconds);
}
std::map<std::string, std::vector<double>>& latencies() {  // milliseconds
    static std::map<std::string, std::vector<double>> samples;
    return samples;
}
double percentile(std::vector<double> samples, double p) {
    if (samples.empty()) return 0;
    std::sort(samples.begin(), samples.end());
    const auto index = std::min(samples.size() - 1, static_cast<std::size_t>(samples.size() * p));
    return samples[index];
}

using quarn::bench::raw::QuarnBench;

// Started by the first benchmark that needs it, stopped before the benchmark folder goes.
std::optional<QuarnBench>& quarn_slot() {
    static std::optional<QuarnBench> bench;
    return bench;
}
QuarnBench& quarn() {
    auto& slot = quarn_slot();
    std::vector<std::string> env;
    if (settings().hops) env.push_back("QUARN_LATENCY_LOG=1");
    if (!slot) slot.emplace(settings().server, work_dir(), quarn::core::TerminalSize{kRows, kCols}, env);
    return *slot;
}

// ---- hop tables from the server's latency log -----------------------------------------------------------

using quarn::bench::hop_lines;
using quarn::bench::HopTable;

std::map<std::string, HopTable>& hop_tables() {
    static std::map<std::string, HopTable> tables;
    return tables;
}

// Takes the hop lines the server logged since the last call (once its log has stopped growing).
void collect_hops(QuarnBench& bench, const std::string& name) {
    static std::size_t seen = 0;
    std::vector<std::string> lines = hop_lines(bench.server().log());
    for (int still = 0; still < 3;) {
        std::this_thread::sleep_for(100ms);
        auto again = hop_lines(bench.server().log());
        still = again.size() == lines.size() ? still + 1 : 0;
        lines = std::move(again);
    }
    auto& table = hop_tables()[name];
    for (std::size_t i = seen; i < lines.size(); ++i)
        table.add_line(lines[i]);
    seen = lines.size();
}

// ---- quarn ----------------------------------------------------------------------------------------------

// The keystrokes run back to back on the client's I/O thread and are timed there, so that no hop
// between the benchmark's threads is counted (tmux and the bare PTY are driven the same way).
void type_keystrokes(QuarnBench& bench, QuarnBench::Attached& attached, std::size_t keystrokes,
                     std::vector<double>& samples) {
    bench.run([&]() -> Async<void> {
        for (std::size_t i = 0; i < keystrokes; ++i) {
            const auto key_started = Clock::now();
            co_await QuarnBench::type(attached, "x");
            co_await QuarnBench::next_output(attached);
            samples.push_back(seconds_since(key_started) * 1e3);
        }
    }());
}

void time_keystrokes(benchmark::State& state, QuarnBench& bench, const std::string& name) {
    auto attached = bench.run(bench.attach());
    auto& samples = latencies()[name];
    const auto keystrokes = settings().keystrokes;
    for (auto _ : state) {
        const auto started = Clock::now();
        type_keystrokes(bench, attached, keystrokes, samples);
        state.SetIterationTime(seconds_since(started) / static_cast<double>(keystrokes));
    }
    bench.run(bench.detach(std::move(attached)));
    if (settings().hops) collect_hops(bench, name);
}

// The same keystrokes with 200 other sessions idle and one printing about 10 MB/s, none of them watched:
// input must not queue behind another session's output. Runs last: the sessions stay.
void BM_KeystrokeQuarnBusy(benchmark::State& state) {
    auto& bench = quarn();
    const fs::path printer = work_dir() / "print-10mbs.sh";
    std::ofstream(printer) << "#!/bin/sh\nwhile :; do yes 0123456789012345678901234567890123456789012345678 "
                              "| head -c 1000000; sleep 0.1; done\n";
    fs::permissions(printer, fs::perms::owner_all);
    bench.run([&]() -> Async<void> {
        for (int i = 0; i <= 200; ++i) {
            proto::CreateSession create;
            create.shell = i == 200 ? printer.string() : "/bin/sh";
            create.size = {kRows, kCols};
            co_await bench.create_session(std::move(create));
        }
    }());
    time_keystrokes(state, bench, "quarn busy");
}

void BM_CatQuarn(benchmark::State& state) {
    auto& bench = quarn();
    const auto& c = corpus();
    std::uint64_t received = 0;
    for (auto _ : state) {
        state.PauseTiming();
        auto attached = bench.run(bench.attach());
        state.ResumeTiming();
        const auto started = Clock::now();
        // The typed line must not hold the marker itself: printf puts it together.
        const std::string command = "cat " + c.path.string() + "; printf 'QUARN_BENCH_%s\\n' DONE\r";
        received = bench.run([&]() -> Async<std::uint64_t> {
            co_await QuarnBench::type(attached, command);
            co_return co_await QuarnBench::read_until(attached, kMarker);
        }());
        const double seconds = seconds_since(started);
        state.SetIterationTime(seconds);
        note_rate("quarn", seconds, c.pty_bytes);
        if (received < c.pty_bytes) state.SkipWithError("quarn delivered less than the file");
        bench.run(bench.detach(std::move(attached)));
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * c.pty_bytes));
}

// ---- bare PTY ----------------------------------------------------------------------------------------

pid_t spawn_in_pty(int& master, const std::vector<std::string>& argv) {
    return quarn::bench::spawn_in_pty(master, argv, kRows, kCols);
}

void BM_CatBarePty(benchmark::State& state) {
    const auto& c = corpus();
    std::vector<char> buffer(static_cast<std::size_t>(state.range(0)));
    for (auto _ : state) {
        const auto started = Clock::now();
        int master = -1;
        const pid_t pid = spawn_in_pty(master, {"cat", c.path.string()});
        std::uint64_t total = 0;
        for (;;) {
            const ssize_t n = read(master, buffer.data(), buffer.size());
            if (n <= 0) break;  // EIO once the child has gone
            total += static_cast<std::uint64_t>(n);
        }
        const double seconds = seconds_since(started);
        close(master);
        waitpid(pid, nullptr, 0);
        state.SetIterationTime(seconds);
        note_rate("bare", seconds, c.pty_bytes);
        if (total < c.pty_bytes) state.SkipWithError("the bare PTY delivered less than the file");
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * c.pty_bytes));
}

// The floor of a keystroke: the PTY's own echo of a byte written to it.
void BM_KeystrokeBarePty(benchmark::State& state) {
    int master = -1;
    const pid_t pid = spawn_in_pty(master, {"cat"});
    char byte = 0;
    auto& samples = latencies()["bare PTY"];
    for (auto _ : state) {
        const auto started = Clock::now();
        if (write(master, "x", 1) != 1 || read(master, &byte, 1) != 1) {
            state.SkipWithError("the PTY did not echo");
            break;
        }
        samples.push_back(seconds_since(started) * 1e3);
    }
    kill(pid, SIGKILL);
    close(master);
    waitpid(pid, nullptr, 0);
}

// ---- tmux in control mode ----------------------------------------------------------------------------

// How long tmux may take to answer (a line of its control output, a command to end): a tmux that hangs
// fails its benchmark instead of the whole run.
constexpr auto kTmuxPatience = 30s;

class TmuxControl {
public:
    TmuxControl() : socket_((work_dir() / ("tmux-" + std::to_string(++instances_) + ".sock")).string()) {
        if (run({"tmux", "-S", socket_, "-f", "/dev/null", "new-session", "-d", "-x", std::to_string(kCols),
                 "-y", std::to_string(kRows), "/bin/sh"}) != 0)
            throw std::runtime_error("tmux is not available");
        int in[2], out[2];
        if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, in[0], 0);
        posix_spawn_file_actions_adddup2(&actions, out[1], 1);
        std::vector<std::string> argv = {"tmux", "-S", socket_, "-C", "attach"};
        std::vector<char*> args;
        for (auto& a : argv)
            args.push_back(a.data());
        args.push_back(nullptr);
        if (posix_spawnp(&pid_, "tmux", &actions, nullptr, args.data(), environ) != 0)
            throw std::runtime_error("cannot start tmux -C");
        posix_spawn_file_actions_destroy(&actions);
        close(in[0]);
        close(out[1]);
        to_ = in[1];
        from_ = out[0];
        try {
            command("send-keys -l \"PS1='$ '; echo READY\" ; send-keys Enter");
            read_until("READY\\015\\012");
        } catch (...) {
            stop();
            throw;
        }
    }
    ~TmuxControl() { stop(); }

    void command(const std::string& line) {
        const std::string text = line + "\n";
        if (write(to_, text.data(), text.size()) != static_cast<ssize_t>(text.size()))
            throw std::runtime_error("tmux -C stopped reading");
    }
    std::string next_line() {
        for (;;) {
            if (const auto nl = buffer_.find('\n', start_); nl != std::string::npos) {
                std::string line = buffer_.substr(start_, nl - start_);
                start_ = nl + 1;
                return line;
            }
            buffer_.erase(0, start_);
            start_ = 0;
            pollfd readable{from_, POLLIN, 0};
            const int ready =
                poll(&readable, 1, static_cast<int>(std::chrono::milliseconds(kTmuxPatience).count()));
            if (ready == 0) throw std::runtime_error("tmux -C did not answer within 30 s");
            if (ready < 0 && errno != EINTR) throw std::runtime_error("poll on tmux -C failed");
            if (ready < 0) continue;
            char chunk[65536];
            const ssize_t n = read(from_, chunk, sizeof chunk);
            if (n <= 0) throw std::runtime_error("tmux ended");
            buffer_.append(chunk, static_cast<std::size_t>(n));
        }
    }
    // Reads %output lines until the (escaped) needle shows; the unescaped byte count.
    std::uint64_t read_until(std::string_view needle) {
        std::uint64_t total = 0;
        std::string tail;
        for (;;) {
            const auto line = next_line();
            if (!line.starts_with("%output ")) continue;
            const auto payload = std::string_view(line).substr(line.find(' ', 8) + 1);
            total += payload.size() -
                     3 * static_cast<std::uint64_t>(std::count(payload.begin(), payload.end(), '\\'));
            tail.append(payload);
            if (tail.find(needle) != std::string::npos) return total;
            if (tail.size() > 4096) tail.erase(0, tail.size() - 4096);
        }
    }
    void next_output() {
        while (!next_line().starts_with("%output ")) {
        }
    }

private:
    void stop() {
        // The control client is ended by us: with SIGPIPE ignored (inherited) it need not notice that
        // its reader went.
        close(to_);
        close(from_);
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
        run({"tmux", "-S", socket_, "kill-server"});
    }

    static int run(const std::vector<std::string>& argv) {
        std::vector<char*> args;
        for (const auto& a : argv)
            args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
        pid_t pid = 0;
        const int spawned = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        if (spawned != 0) return -1;
        int status = 0;
        for (const auto deadline = Clock::now() + kTmuxPatience; waitpid(pid, &status, WNOHANG) == 0;) {
            if (Clock::now() >= deadline) {
                kill(pid, SIGKILL);
                waitpid(pid, nullptr, 0);
                return -1;
            }
            std::this_thread::sleep_for(10ms);
        }
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

    static inline int instances_ = 0;
    std::string socket_;
    pid_t pid_ = -1;
    int to_ = -1;
    int from_ = -1;
    std::string buffer_;
    std::size_t start_ = 0;
};

// Quarn and tmux -C take turns, `--rounds` rounds of keystrokes/rounds keys each.
void BM_KeystrokeQuarnAndTmux(benchmark::State& state) {
    std::optional<TmuxControl> tmux;
    try {
        tmux.emplace();
    } catch (const std::exception& e) {
        state.SkipWithError(e.what());
        return;
    }
    auto& bench = quarn();
    auto attached = bench.run(bench.attach());
    auto& quarn_samples = latencies()["quarn"];
    auto& tmux_samples = latencies()["tmux -C"];
    const auto rounds = std::max<std::size_t>(1, settings().rounds);
    const auto per_round = std::max<std::size_t>(1, settings().keystrokes / rounds);
    for (auto _ : state) {
        const auto started = Clock::now();
        try {
            for (std::size_t round = 0; round < rounds; ++round) {
                type_keystrokes(bench, attached, per_round, quarn_samples);
                for (std::size_t i = 0; i < per_round; ++i) {
                    const auto key_started = Clock::now();
                    tmux->command("send-keys x");
                    tmux->next_output();
                    tmux_samples.push_back(seconds_since(key_started) * 1e3);
                }
            }
        } catch (const std::exception& e) {
            state.SkipWithError(e.what());
            break;
        }
        state.SetIterationTime(seconds_since(started) / static_cast<double>(2 * rounds * per_round));
    }
    bench.run(bench.detach(std::move(attached)));
    if (settings().hops) collect_hops(bench, "quarn");
}

void BM_CatTmux(benchmark::State& state) {
    const auto& c = corpus();
    for (auto _ : state) {
        state.PauseTiming();
        std::optional<TmuxControl> tmux;
        try {
            tmux.emplace();
        } catch (const std::exception& e) {
            state.SkipWithError(e.what());
            return;
        }
        state.ResumeTiming();
        const auto started = Clock::now();
        try {
            tmux->command("send-keys -l \"cat " + c.path.string() +
                          "; printf 'QUARN_BENCH_%s\\\\n' DONE\" ; send-keys Enter");
            tmux->read_until(kMarker);
        } catch (const std::exception& e) {
            state.SkipWithError(e.what());
            return;
        }
        const double seconds = seconds_since(started);
        state.SetIterationTime(seconds);
        note_rate("tmux -C", seconds, c.pty_bytes);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * c.pty_bytes));
}

void register_all() {
    const auto keystrokes = static_cast<benchmark::IterationCount>(settings().keystrokes);
    benchmark::RegisterBenchmark("BM_CatBarePty", BM_CatBarePty)
        ->Arg(4096)
        ->Arg(65536)
        ->Iterations(3)
        ->UseManualTime()
        ->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark("BM_CatQuarn", BM_CatQuarn)
        ->Iterations(3)
        ->UseManualTime()
        ->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark("BM_CatTmux", BM_CatTmux)
        ->Iterations(3)
        ->UseManualTime()
        ->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark("BM_KeystrokeBarePty", BM_KeystrokeBarePty)
        ->Iterations(keystrokes)
        ->UseRealTime()
        ->Unit(benchmark::kMicrosecond);
    benchmark::RegisterBenchmark("BM_KeystrokeQuarnAndTmux", BM_KeystrokeQuarnAndTmux)
        ->Iterations(1)
        ->UseManualTime()
        ->Unit(benchmark::kMicrosecond);
    benchmark::RegisterBenchmark("BM_KeystrokeQuarnBusy", BM_KeystrokeQuarnBusy)
        ->Iterations(1)
        ->UseManualTime()
        ->Unit(benchmark::kMicrosecond);
}

void print_summary() {
    std::printf("\n");
    for (const auto& [name, samples] : latencies()) {
        if (samples.empty()) continue;
        std::printf("%-9s keystroke round trip: median %.3f ms, p99 %.3f ms, max %.3f ms (%zu keys)\n",
                    name.c_str(), percentile(samples, 0.5), percentile(samples, 0.99),
                    percentile(samples, 1.0), samples.size());
    }
    const auto median_ratio = [](const char* what, const char* of, const char* target) {
        const auto& all = latencies();
        if (!all.contains(what) || !all.contains(of) || all.at(of).empty()) return;
        std::printf("%s / %s keystroke median: %.2fx (target %s)\n", what, of,
                    percentile(all.at(what), 0.5) / percentile(all.at(of), 0.5), target);
    };
    median_ratio("quarn", "tmux -C", "<= 1.5x");
    if (latencies().contains("quarn") && latencies().contains("tmux -C") &&
        !latencies().at("tmux -C").empty())
        std::printf("quarn / tmux -C keystroke p99: %.2fx (target <= 2x)\n",
                    percentile(latencies().at("quarn"), 0.99) / percentile(latencies().at("tmux -C"), 0.99));
    median_ratio("quarn busy", "quarn", "<= 1.5x");
    for (const auto& [name, table] : hop_tables())
        table.print(name);
    const auto& rates = best_rates();
    const auto ceiling = rates.contains("bare") ? rates.at("bare") : 0.0;
    for (const auto& [name, rate] : rates) {
        if (ceiling > 0)
            std::printf("%-9s cat throughput: %.1f MB/s (%.0f%% of the bare PTY)\n", name.c_str(), rate / 1e6,
                        100 * rate / ceiling);
    }
}

// Takes our own flags out of argv before Google Benchmark sees it.
void parse_flags(int& argc, char** argv) {
    quarn::bench::take_flags(argc, argv,
                             {{"--server=", [](const std::string& v) { settings().server = v; }},
                              {"--megabytes=", [](const std::string& v) { settings().megabytes = std::stoul(v); }},
                              {"--keystrokes=", [](const std::string& v) { settings().keystrokes = std::stoul(v); }},
                              {"--rounds=", [](const std::string& v) { settings().rounds = std::stoul(v); }},
                              {"--hops", [](const std::string&) { settings().hops = true; }}});
}

}  // namespace

int main(int argc, char** argv) {
    signal(SIGPIPE, SIG_IGN);
    parse_flags(argc, argv);
    register_all();
    const auto ran = quarn::bench::run_benchmarks(argc, argv, "connection_bench");
    if (!ran) return 1;
    const int status = *ran;
    quarn_slot().reset();
    print_summary();
    std::error_code ignored;
    fs::remove_all(work_dir(), ignored);
    return status;
}
