// The application's connection (StreamingClient) against quarn-server of this build, in one run with its
// anchor and its ceiling, on one /bin/sh session of 50 x 200:
//
//  - keystroke round trip: an Input of one key until its echo arrives as a client event on the calling
//    thread (what the application's UI thread sees), median and p99; anchor: the raw client of
//    bench/support timed on its own I/O thread;
//  - throughput: `cat` of a 100 MiB file of ASCII lines until a marker printed after it has arrived;
//    anchor: the raw client; ceiling: a bare PTY read loop on the same `cat`.
//
//   client_bench [--server=PATH] [--megabytes=N] [--keystrokes=N] [benchmark flags]

#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>

#include "client/connection/streaming_client.hpp"
#include "common/async/runtime.hpp"
#include "support/flags.hpp"
#include "support/pty.hpp"
#include "support/raw_client.hpp"
#include "support/run.hpp"
#include "support/samples.hpp"
#include "support/streaming_client.hpp"
#include "support/work_dir.hpp"

namespace {

namespace cc = quarn::client::connection;
namespace raw = quarn::bench::raw;
namespace proto = quarn::core::protocol;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr quarn::core::TerminalSize kSize{50, 200};
constexpr std::string_view kMarker = "QUARN_BENCH_DONE";

struct Settings {
    std::string server = QUARN_SERVER_BINARY;
    std::size_t megabytes = 100;
    std::size_t keystrokes = 1000;
};
Settings& settings() {
    static Settings s;
    return s;
}

double seconds_since(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

const fs::path& work_dir() {
    return quarn::bench::work_dir("client-bench");
}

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

std::map<std::string, double>& best_rates() {
    static std::map<std::string, double> rates;
    return rates;
}
void note_rate(const std::string& name, double seconds, std::uint64_t bytes) {
    auto& rate = best_rates()[name];
    rate = std::max(rate, static_cast<double>(bytes) / seconds);
}
std::map<std::string, std::vector<double>>& latencies() {
    static std::map<std::string, std::vector<double>> samples;
    return samples;
}
using quarn::bench::percentile;

// The server and the raw client (the anchor), shared by the whole run.
std::optional<raw::QuarnBench>& raw_slot() {
    static std::optional<raw::QuarnBench> bench;
    return bench;
}
raw::QuarnBench& server_and_raw() {
    auto& bench = raw_slot();
    if (!bench) bench.emplace(settings().server, work_dir(), kSize);
    return *bench;
}

// StreamingClient on its own runtime, connected to the run's server, and one streamed session.
class ClientSession {
public:
    ClientSession() : runtime_(quarn::common::async::Runtime::Options{4, {}}) {
        auto& server = server_and_raw().server();
        auto [tx, rx] = quarn::common::async::make_channel<cc::ClientEvent>(cc::kClientEventCapacity);
        events_ = std::move(rx);
        client_.emplace(quarn::bench::connect_streaming_client(runtime_, server, std::move(tx)));

        proto::CreateSession create;
        create.shell = "/bin/sh";
        create.size = kSize;
        if (!client_->send_message(create)) throw std::runtime_error("CreateSession was refused");
        for (;;) {
            auto message = next_message();
            if (const auto* created = message.get_if<proto::SessionCreated>()) {
                session_ = created->session_id;
                break;
            }
        }
        auto started = runtime_.block_on(client_->start_terminal_session(session_, kSize.rows, kSize.cols));
        if (!started) throw std::runtime_error("start_terminal_session: " + started.error());
        type("PS1='$ '; echo READY\r");
        read_until("READY\r\n");
    }
    ~ClientSession() {
        if (client_) {
            (void)client_->send_message(proto::CloseSession{session_});
            client_->close_all_terminal_sessions();
        }
        runtime_.shutdown();
    }

    void type(std::string_view keys) {
        auto sent = client_->send_message(proto::Input{session_, {keys.begin(), keys.end()}, std::nullopt});
        if (!sent) throw std::runtime_error("Input was refused: " + sent.error());
    }

    // The session's output until `needle` has shown; the bytes read.
    std::uint64_t read_until(std::string_view needle) {
        std::string tail;
        std::uint64_t total = 0;
        for (;;) {
            auto message = next_message();
            const auto* output = message.get_if<proto::Output>();
            if (!output || output->session_id != session_) continue;
            total += output->data.size();
            tail.append(output->data.begin(), output->data.end());
            if (tail.find(needle) != std::string::npos) return total;
            if (tail.size() > 4096) tail.erase(0, tail.size() - 4096);
        }
    }

    void next_output() {
        for (;;) {
            auto message = next_message();
            if (const auto* output = message.get_if<proto::Output>(); output && !output->data.empty()) return;
        }
    }

private:
    proto::Message next_message() {
        for (;;) {
            auto event = events_.receive_blocking();
            if (!event) throw std::runtime_error("the client's events ended");
            if (auto* m = std::get_if<cc::streaming::Message>(&event->message)) return std::move(m->message);
            if (auto* e = std::get_if<cc::streaming::StreamError>(&event->message))
                throw std::runtime_error("stream error: " + e->error);
            if (std::holds_alternative<cc::streaming::Disconnected>(event->message))
                throw std::runtime_error("disconnected");
        }
    }

    quarn::common::async::Runtime runtime_;
    cc::ClientEventReceiver events_;
    std::optional<cc::StreamingClient> client_;
    quarn::core::SessionId session_;
};

// ---- keystrokes ----------------------------------------------------------------------------------------

void BM_KeystrokeRawClient(benchmark::State& state) {
    auto& bench = server_and_raw();
    auto attached = bench.run(bench.attach());
    auto& samples = latencies()["raw client"];
    const auto keystrokes = settings().keystrokes;
    for (auto _ : state) {
        const auto started = Clock::now();
        bench.run([&]() -> raw::awaitable<void> {
            for (std::size_t i = 0; i < keystrokes; ++i) {
                const auto key_started = Clock::now();
                co_await raw::QuarnBench::type(attached, "x");
                co_await raw::QuarnBench::next_output(attached);
                samples.push_back(seconds_since(key_started) * 1e3);
            }
        }());
        state.SetIterationTime(seconds_since(started) / static_cast<double>(keystrokes));
    }
    bench.run(bench.detach(std::move(attached)));
}

void BM_KeystrokeStreamingClient(benchmark::State& state) {
    ClientSession session;
    auto& samples = latencies()["StreamingClient"];
    for (auto _ : state) {
        const auto started = Clock::now();
        session.type("x");
        session.next_output();
        samples.push_back(seconds_since(started) * 1e3);
    }
}

// ---- throughput ----------------------------------------------------------------------------------------

std::string cat_command() {
    // The typed line must not hold the marker itself: printf puts it together.
    return "cat " + corpus().path.string() + "; printf 'QUARN_BENCH_%s\\n' DONE\r";
}

void BM_CatRawClient(benchmark::State& state) {
    auto& bench = server_and_raw();
    const auto& c = corpus();
    for (auto _ : state) {
        state.PauseTiming();
        auto attached = bench.run(bench.attach());
        state.ResumeTiming();
        const auto started = Clock::now();
        const auto received = bench.run([&]() -> raw::awaitable<std::uint64_t> {
            co_await raw::QuarnBench::type(attached, cat_command());
            co_return co_await raw::QuarnBench::read_until(attached, kMarker);
        }());
        const double seconds = seconds_since(started);
        state.SetIterationTime(seconds);
        note_rate("raw client", seconds, c.pty_bytes);
        if (received < c.pty_bytes) state.SkipWithError("the raw client received less than the file");
        bench.run(bench.detach(std::move(attached)));
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * c.pty_bytes));
}

void BM_CatStreamingClient(benchmark::State& state) {
    const auto& c = corpus();
    for (auto _ : state) {
        state.PauseTiming();
        std::optional<ClientSession> session;
        session.emplace();
        state.ResumeTiming();
        const auto started = Clock::now();
        session->type(cat_command());
        const auto received = session->read_until(kMarker);
        const double seconds = seconds_since(started);
        state.SetIterationTime(seconds);
        note_rate("StreamingClient", seconds, c.pty_bytes);
        if (received < c.pty_bytes) state.SkipWithError("StreamingClient received less than the file");
        state.PauseTiming();
        session.reset();
        state.ResumeTiming();
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * c.pty_bytes));
}

void BM_CatBarePty(benchmark::State& state) {
    const auto& c = corpus();
    std::vector<char> buffer(65536);
    for (auto _ : state) {
        const auto started = Clock::now();
        int master = -1;
        const pid_t pid =
            quarn::bench::spawn_in_pty(master, {"cat", c.path.string()}, kSize.rows, kSize.cols);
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
        note_rate("bare PTY", seconds, c.pty_bytes);
        if (total < c.pty_bytes) state.SkipWithError("the bare PTY delivered less than the file");
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * c.pty_bytes));
}

void register_all() {
    const auto keystrokes = static_cast<benchmark::IterationCount>(settings().keystrokes);
    using Fn = void (*)(benchmark::State&);
    const std::vector<std::pair<const char*, Fn>> cats = {{"BM_CatBarePty", BM_CatBarePty},
                                                          {"BM_CatRawClient", BM_CatRawClient},
                                                          {"BM_CatStreamingClient", BM_CatStreamingClient}};
    for (const auto& [name, fn] : cats)
        benchmark::RegisterBenchmark(name, fn)->Iterations(3)->UseManualTime()->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark("BM_KeystrokeRawClient", BM_KeystrokeRawClient)
        ->Iterations(1)
        ->UseManualTime()
        ->Unit(benchmark::kMicrosecond);
    benchmark::RegisterBenchmark("BM_KeystrokeStreamingClient", BM_KeystrokeStreamingClient)
        ->Iterations(keystrokes)
        ->UseRealTime()
        ->Unit(benchmark::kMicrosecond);
}

void print_summary() {
    std::printf("\n");
    const auto& lat = latencies();
    for (const auto& [name, samples] : lat) {
        if (samples.empty()) continue;
        std::printf("%-16s keystroke round trip: median %.3f ms, p99 %.3f ms, max %.3f ms (%zu keys)\n",
                    name.c_str(), percentile(samples, 0.5), percentile(samples, 0.99),
                    percentile(samples, 1.0), samples.size());
    }
    if (lat.contains("raw client") && lat.contains("StreamingClient"))
        std::printf("StreamingClient / raw client median: %.2f\n",
                    percentile(lat.at("StreamingClient"), 0.5) / percentile(lat.at("raw client"), 0.5));
    const auto& rates = best_rates();
    for (const auto& [name, rate] : rates)
        std::printf("%-16s cat throughput: %.1f MB/s\n", name.c_str(), rate / 1e6);
    if (rates.contains("raw client") && rates.contains("StreamingClient"))
        std::printf("StreamingClient / raw client throughput: %.2f\n",
                    rates.at("StreamingClient") / rates.at("raw client"));
    if (rates.contains("bare PTY") && rates.contains("StreamingClient"))
        std::printf("StreamingClient / bare PTY throughput: %.2f\n",
                    rates.at("StreamingClient") / rates.at("bare PTY"));
}

void parse_flags(int& argc, char** argv) {
    quarn::bench::take_flags(argc, argv,
                             {{"--server=", [](const std::string& v) { settings().server = v; }},
                              {"--megabytes=", [](const std::string& v) { settings().megabytes = std::stoul(v); }},
                              {"--keystrokes=", [](const std::string& v) { settings().keystrokes = std::stoul(v); }}});
}

}  // namespace

int main(int argc, char** argv) {
    signal(SIGPIPE, SIG_IGN);
    parse_flags(argc, argv);
    register_all();
    const auto ran = quarn::bench::run_benchmarks(argc, argv, "client_bench");
    if (!ran) return 1;
    const int status = *ran;
    raw_slot().reset();
    print_summary();
    std::error_code ignored;
    fs::remove_all(work_dir(), ignored);
    return status;
}
