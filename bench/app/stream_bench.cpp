// A live terminal through the application model, against its anchors, in one run:
//
//  - throughput: `cat` of a 100 MiB file of ASCII lines in a /bin/sh session of 50 x 200, until a marker
//    printed after it is on the model's screen (server, client connection, the model's offset
//    bookkeeping and raw history, the parse worker); anchors: the raw client of bench/support, which
//    reads the same output without parsing it, and the bare PTY read loop;
//  - keystroke: send_input_to_session of one key until its TerminalUpdated is applied on the UI thread,
//    median and p99; anchor: the raw client's round trip (Input until the echoed Output);
//  - rebuild: schedule_terminal_rebuild from 1 MiB of raw history until TerminalRebuilt is applied;
//    anchor: one Terminal::process of the same bytes into a new terminal.
//
//   stream_bench [--server=PATH] [--megabytes=N] [--keystrokes=N] [benchmark flags]
//
// Each side has its own quarn-server of this build, started in a private home with a fresh secret.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <map>

#include "support/app_model.hpp"
#include "support/flags.hpp"
#include "support/pty.hpp"
#include "support/raw_client.hpp"
#include "support/samples.hpp"
#include "support/work_dir.hpp"
#include "ui/app.hpp"

namespace {

using namespace quarn;
using app::app_state::AppMessage;
using app::app_state::AppState;
using app::app_state::SessionRuntimeState;
using Clock = std::chrono::steady_clock;
using core::SessionId;
using Model = bench::Model;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

// The model, the raw client, the bare PTY and the plain terminal are given this same grid, so the
// ratios in the summary compare equal work.
constexpr std::uint16_t kRows = 50;
constexpr std::uint16_t kCols = 200;

struct Settings {
    std::string server = QUARN_SERVER_BINARY;
    std::size_t megabytes = 100;
    std::size_t keystrokes = 1000;
};
// Made on the first call and then shared. The values are read late and mostly once: corpus(),
// model() and raw() use them on their first call and register_all when it runs, so a flag must be
// stored before that; a later change has no effect on what is already built.
Settings& settings() {
    static Settings s;
    return s;
}

double seconds_since(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

const fs::path& work_dir() {
    return bench::work_dir("stream-bench");
}

struct Corpus {
    fs::path path;
    // What write_line_corpus returned for the file. The cat benchmarks divide this count by their
    // time, and the two anchors also take it as the least they must have received.
    std::uint64_t pty_bytes = 0;
};
// The file is written on the first call. Each cat benchmark calls this before it starts its clock,
// so that the writing is not part of a sample.
const Corpus& corpus() {
    static const Corpus made = [] {
        Corpus c{work_dir() / "data.txt", 0};
        c.pty_bytes = bench::write_line_corpus(c.path, settings().megabytes);
        return c;
    }();
    return made;
}

// The command that cats the corpus and then prints the marker; the typed line does not hold the marker.
std::string cat_command(int round) {
    // In round 3 the shell echoes printf '..._%s_\n' DONE3 while the output reads
    // QUARN_BENCH_DONE3_, so a search for the marker cannot end on the echo. The doubled backslash
    // leaves \n for printf to expand, and the final \r is the Enter key.
    return "cat " + corpus().path.string() + "; printf 'QUARN_BENCH_%s_\\n' DONE" + std::to_string(round) +
           "\r";
}
std::string cat_marker(int round) {
    // Must spell what the printf in cat_command prints. The closing underscore ends the number:
    // without it the marker of round 1 would also match that of round 12.
    return "QUARN_BENCH_DONE" + std::to_string(round) + "_";
}

// ---- figures gathered for the summary -----------------------------------------------------------------

std::map<std::string, double>& best_rates() {  // bytes per second, best iteration
    static std::map<std::string, double> rates;
    return rates;
}
void note_rate(const std::string& name, double seconds, std::uint64_t bytes) {
    // A new name starts at 0, so the first iteration sets the rate. Later ones can only raise it:
    // 100,000,000 bytes in 0.5 s and then in 0.4 s leave 250,000,000, printed as 250.0 MB/s. The
    // names are the keys print_summary looks up, so both places must agree.
    auto& rate = best_rates()[name];
    rate = std::max(rate, static_cast<double>(bytes) / seconds);
}
std::map<std::string, std::vector<double>>& samples() {  // milliseconds
    // The benchmarks keep a reference to one vector while they run; that works because inserting
    // into a std::map does not move its other elements.
    static std::map<std::string, std::vector<double>> all;
    return all;
}
using quarn::bench::percentile;

// ---- the model -----------------------------------------------------------------------------------------

std::optional<Model>& model_slot() {
    // Kept apart from model() so that main can destroy the model without creating one first.
    static std::optional<Model> m;
    return m;
}
Model& model() {
    auto& slot = model_slot();
    // Built on first use, so a run filtered to other benchmarks does not build it. The cat and
    // keystroke benchmarks then share its session, and what one leaves there is met by the next.
    if (!slot) slot.emplace(settings().server, work_dir() / "model", kRows, kCols);
    return *slot;
}

void BM_CatModel(benchmark::State& state) {
    auto& m = model();
    const auto& c = corpus();
    // Static, because the session outlives a call of this function: if the count began again at 1,
    // a marker still on the screen from an earlier call could end the wait too early.
    static int round = 0;
    for (auto _ : state) {
        const std::string marker = cat_marker(++round);
        const auto started = Clock::now();
        m.model()->send_input_to_session(m.id(), Model::bytes(cat_command(round)));
        bool seen = false;
        const bool shown = m.turn_until(
            [&](AppState& s) {
                // Two stages: the screen is searched only once the marker has been received, and
                // seen remembers that, so the first check is not repeated. Until then a turn costs
                // no screen search.
                seen = seen || m.received(s, marker);
                return seen && m.screen_has(s, marker);
            },
            600s);
        const double seconds = seconds_since(started);
        if (!shown) {
            // SkipWithError does not leave the function; the break keeps the time of a failed wait
            // out of the rates.
            state.SkipWithError("the marker never reached the model's screen");
            break;
        }
        state.SetIterationTime(seconds);
        note_rate("model", seconds, c.pty_bytes);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * c.pty_bytes));
}

void BM_KeystrokeModel(benchmark::State& state) {
    auto& m = model();
    m.turn_until([](AppState&) { return false; }, 1s);  // what is still arriving
    // Goes on until a turn of 100 ms brings nothing. The loop below takes any turn that is not
    // empty as the answer to its key, so output left over from the cat would pass for a very fast
    // keystroke.
    while (m.turn(100ms) != 0) {
    }
    auto& values = samples()["model"];
    for (auto _ : state) {
        const auto started = Clock::now();
        m.model()->send_input_to_session(m.id(), {'x'});
        // The limit is looked at only after an empty turn, so an answer that arrives is accepted
        // without a check of the time.
        while (m.turn(1000ms) == 0) {
            if (seconds_since(started) > 10) {
                state.SkipWithError("no TerminalUpdated for a keystroke");
                return;
            }
        }
        const double seconds = seconds_since(started);
        values.push_back(seconds * 1e3);
        state.SetIterationTime(seconds);
    }
    // The keys were typed without Enter and stand on one input line: 1000 of them at 200 columns
    // fill about five rows.
    m.model()->send_input_to_session(m.id(), Model::bytes("\x15"));  // ^U: the line is empty again
}

// ---- rebuild ------------------------------------------------------------------------------------------

// 1 MiB of the corpus as a PTY delivers it.
const std::vector<std::uint8_t>& history() {
    static const std::vector<std::uint8_t> bytes = [] {
        std::ifstream in(corpus().path, std::ios::binary);
        std::vector<std::uint8_t> out;
        out.reserve(SessionRuntimeState::kRawHistoryLimit);
        for (std::string line;
             out.size() < SessionRuntimeState::kRawHistoryLimit && std::getline(in, line);) {
            // getline removes the newline, so the line end is put back as the \r\n that a
            // terminal's output processing makes of it.
            out.insert(out.end(), line.begin(), line.end());
            out.push_back('\r');
            out.push_back('\n');
        }
        // The size is tested before a line is read, so the last line may run past the limit and is
        // cut here: 1048570 bytes plus a line of 82 make 1048652, cut to 1048576. The min keeps a
        // short corpus from being padded with zeros.
        out.resize(std::min(out.size(), SessionRuntimeState::kRawHistoryLimit));
        return out;
    }();
    return bytes;
}

void BM_RebuildModel(benchmark::State& state) {
    auto& m = model();
    // A session id of its own, apart from the live shell's, so the shell's output is not mixed
    // into the history being rebuilt.
    const SessionId id = SessionId::new_random();
    {
        auto s = m.model();
        // history() is built here at the latest, before a clock starts. The handle s ends with
        // this block, before the loop asks for the model again.
        s->ensure_runtime(id, {kRows, kCols}).raw_history.assign(history());
    }
    for (auto _ : state) {
        const auto started = Clock::now();
        m.model()->schedule_terminal_rebuild(id, false);
        // The end is read from the flag alone, so rebuild_in_progress must be set by the time this
        // is first asked. at() throws if the runtime is missing, which is why the entry is erased
        // only after the loop.
        if (!m.turn_until([&](AppState& s) { return !s.session_runtimes.at(id).rebuild_in_progress; }, 60s)) {
            state.SkipWithError("the rebuild never reported");
            break;
        }
        const double seconds = seconds_since(started);
        samples()["rebuild"].push_back(seconds * 1e3);
        state.SetIterationTime(seconds);
    }
    m.model()->session_runtimes.erase(id);
}

void BM_ProcessOnce(benchmark::State& state) {
    // Fetched before the loop, so that reading the corpus is not timed.
    const auto& bytes = history();
    for (auto _ : state) {
        const auto started = Clock::now();
        // Creating the terminal is part of the sample; its destruction is not, since the time is
        // taken before the scope ends.
        auto terminal = app::app_state::new_client_terminal(kRows, kCols, "xterm", std::nullopt);
        terminal.process(bytes);
        benchmark::DoNotOptimize(terminal);
        const double seconds = seconds_since(started);
        samples()["process"].push_back(seconds * 1e3);
        state.SetIterationTime(seconds);
    }
}

// ---- anchors: the raw client and the bare PTY ---------------------------------------------------------

using bench::raw::QuarnBench;

std::optional<QuarnBench>& raw_slot() {
    static std::optional<QuarnBench> bench;
    return bench;
}
QuarnBench& raw() {
    auto& slot = raw_slot();
    // Created on first use in a directory apart from the model's, with the same server binary and
    // grid.
    if (!slot) slot.emplace(settings().server, work_dir() / "raw", core::TerminalSize{kRows, kCols});
    return *slot;
}

void BM_CatRawClient(benchmark::State& state) {
    auto& bench = raw();
    const auto& c = corpus();
    static int round = 0;
    for (auto _ : state) {
        // The reported time is the manual one, which starts after the attach. The pause also keeps
        // the attach out of the CPU time that the library measures itself.
        state.PauseTiming();
        auto attached = bench.run(bench.attach());
        state.ResumeTiming();
        const std::string marker = cat_marker(++round);
        const auto started = Clock::now();
        // The coroutine reaches its captures through the temporary lambda object, which lives
        // until the end of this statement. That is enough because run returns the coroutine's
        // result; the awaitable must not be kept and run later.
        const std::uint64_t received = bench.run([&]() -> boost::asio::awaitable<std::uint64_t> {
            co_await QuarnBench::type(attached, cat_command(round));
            co_return co_await QuarnBench::read_until(attached, marker);
        }());
        const double seconds = seconds_since(started);
        state.SetIterationTime(seconds);
        note_rate("raw client", seconds, c.pty_bytes);
        if (received < c.pty_bytes) state.SkipWithError("the raw client received less than the file");
        bench.run(bench.detach(std::move(attached)));
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * c.pty_bytes));
}

void BM_KeystrokeRawClient(benchmark::State& state) {
    auto& bench = raw();
    auto attached = bench.run(bench.attach());
    auto& values = samples()["raw client"];
    for (auto _ : state) {
        // Timed on the client's I/O thread, as the raw client would see it.
        const double seconds = bench.run([&]() -> boost::asio::awaitable<double> {
            const auto started = Clock::now();
            co_await QuarnBench::type(attached, "x");
            co_await QuarnBench::next_output(attached);
            co_return seconds_since(started);
        }());
        values.push_back(seconds * 1e3);
        state.SetIterationTime(seconds);
    }
    bench.run(bench.detach(std::move(attached)));
}

void BM_CatBarePty(benchmark::State& state) {
    const auto& c = corpus();
    std::vector<char> buffer(65536);
    for (auto _ : state) {
        // The clock starts before the spawn, so starting cat is counted here as it is when the
        // shell starts it for the other two.
        const auto started = Clock::now();
        int master = -1;
        const pid_t pid = bench::spawn_in_pty(master, {"cat", c.path.string()}, kRows, kCols);
        std::uint64_t total = 0;
        for (;;) {
            const ssize_t n = ::read(master, buffer.data(), buffer.size());
            if (n <= 0) break;  // EIO once the child has gone
            total += static_cast<std::uint64_t>(n);
        }
        const double seconds = seconds_since(started);
        ::close(master);
        ::waitpid(pid, nullptr, 0);
        state.SetIterationTime(seconds);
        note_rate("bare PTY", seconds, c.pty_bytes);
        // No shell takes part, so there is no prompt or echo in total. If master had stayed at -1,
        // the first read would fail, total would be 0 and this check would report it.
        if (total < c.pty_bytes) state.SkipWithError("the bare PTY delivered less than the file");
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * c.pty_bytes));
}

void register_all() {
    const auto keystrokes = static_cast<benchmark::IterationCount>(settings().keystrokes);
    // The iteration counts are fixed, and UseManualTime makes the library report what
    // SetIterationTime was given, without the attaching and bookkeeping around it.
    auto timed = [](benchmark::internal::Benchmark* b, benchmark::IterationCount n,
                    benchmark::TimeUnit unit) { b->Iterations(n)->UseManualTime()->Unit(unit); };
    timed(benchmark::RegisterBenchmark("BM_CatBarePty", BM_CatBarePty), 3, benchmark::kMillisecond);
    timed(benchmark::RegisterBenchmark("BM_CatRawClient", BM_CatRawClient), 3, benchmark::kMillisecond);
    timed(benchmark::RegisterBenchmark("BM_CatModel", BM_CatModel), 3, benchmark::kMillisecond);
    timed(benchmark::RegisterBenchmark("BM_KeystrokeRawClient", BM_KeystrokeRawClient), keystrokes,
          benchmark::kMicrosecond);
    timed(benchmark::RegisterBenchmark("BM_KeystrokeModel", BM_KeystrokeModel), keystrokes,
          benchmark::kMicrosecond);
    timed(benchmark::RegisterBenchmark("BM_ProcessOnce", BM_ProcessOnce), 20, benchmark::kMillisecond);
    timed(benchmark::RegisterBenchmark("BM_RebuildModel", BM_RebuildModel), 20, benchmark::kMillisecond);
}

void print_summary() {
    std::printf("\n");
    const auto& rates = best_rates();
    // Zero stands for a benchmark that did not run, for example because of a filter; the ratio
    // lines below test for it before they divide.
    const auto rate = [&](const char* name) { return rates.contains(name) ? rates.at(name) : 0.0; };
    for (const auto& [name, r] : rates)
        std::printf("%-10s cat throughput: %.1f MB/s\n", name.c_str(), r / 1e6);
    // Both rates count the same bytes, so this is a ratio of best times: 180 MB/s against 200 MB/s
    // prints 0.90x, which meets the target.
    if (rate("raw client") > 0 && rate("model") > 0)
        std::printf("model / raw client throughput: %.2fx (target >= 0.85x); model / bare PTY: %.2fx\n",
                    rate("model") / rate("raw client"),
                    rate("bare PTY") > 0 ? rate("model") / rate("bare PTY") : 0);
    const auto& all = samples();
    const auto median = [&](const char* name) {
        return all.contains(name) ? percentile(all.at(name), 0.5) : 0.0;
    };
    for (const char* name : {"raw client", "model"}) {
        if (!all.contains(name)) continue;
        const auto& v = all.at(name);
        std::printf("%-10s keystroke: median %.3f ms, p99 %.3f ms, max %.3f ms (%zu keys)\n", name,
                    median(name), percentile(v, 0.99), percentile(v, 1.0), v.size());
    }
    if (median("raw client") > 0 && median("model") > 0)
        std::printf("model / raw client keystroke median: %.2fx (target <= 1.5x; model p99 target < 3 ms)\n",
                    median("model") / median("raw client"));
    if (median("process") > 0 && median("rebuild") > 0)
        std::printf(
            "rebuild of 1 MiB: median %.2f ms; one process of it: %.2f ms; ratio %.2fx (target <= 1.2x)\n",
            median("rebuild"), median("process"), median("rebuild") / median("process"));
}

void parse_flags(int& argc, char** argv) {
    bench::take_flags(
        argc, argv,
        {{"--server=", [](const std::string& v) { settings().server = v; }},
         {"--megabytes=", [](const std::string& v) { settings().megabytes = std::stoul(v); }},
         {"--keystrokes=", [](const std::string& v) { settings().keystrokes = std::stoul(v); }}});
}

}  // namespace

int main(int argc, char** argv) {
    // Comes first because register_all reads the keystroke count and the servers are started from
    // the path given here.
    parse_flags(argc, argv);
    return bench::run_model_program(argc, argv, "stream_bench", work_dir(), register_all, [] {
        // Ends both while the program still runs, instead of leaving them to the destruction of
        // statics after main. Resetting an empty slot does nothing, so benchmarks that were
        // filtered out need no special case.
        model_slot().reset();
        raw_slot().reset();
        print_summary();
    });
}
