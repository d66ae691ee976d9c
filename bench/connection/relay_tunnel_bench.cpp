// A shared server's terminal through its hub against the same terminal reached directly, in one run: two
// quarn-server processes on loopback ("Lab" registered with the hub), `cat` of a 256 MiB file of ASCII
// lines to one attached client until a marker printed after it arrives (throughput, best of the rounds),
// and a keystroke echo loop (round trip median and p99). Direct and hub runs alternate, so the load of
// the machine weighs on both alike.
//
// Targets: through the hub at least 0.7x the direct throughput; an echo median at most 1.5x the direct.
//
//   relay_tunnel_bench [--server=PATH] [--megabytes=N] [--keystrokes=N] [--rounds=N]

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/protocol/messages.hpp"
#include "support/flags.hpp"
#include "support/pty.hpp"
#include "support/raw_client.hpp"
#include "support/work_dir.hpp"

namespace proto = quarn::core::protocol;
using quarn::bench::raw::awaitable;
using quarn::bench::raw::QuarnBench;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

namespace {

constexpr quarn::core::TerminalSize kSize{50, 200};
constexpr std::string_view kMarker = "QUARN_BENCH_DONE";

double percentile(std::vector<double> samples, double p) {
    if (samples.empty()) return 0;
    std::sort(samples.begin(), samples.end());
    return samples[std::min(samples.size() - 1, static_cast<std::size_t>(samples.size() * p))];
}

struct Figures {
    double best_rate = 0;  // bytes per second
    std::vector<double> echo_ms;
};

// One round on one path: attach, the echo loop, the cat, detach.
awaitable<void> measure(QuarnBench& bench, std::optional<std::string> lab_id, const std::string& corpus,
                        std::uint64_t bytes, std::size_t keystrokes, Figures& figures) {
    auto attached = co_await bench.attach(std::move(lab_id));
    for (std::size_t i = 0; i < keystrokes; ++i) {
        const auto start = Clock::now();
        co_await QuarnBench::type(attached, "x");
        co_await QuarnBench::next_output(attached);
        figures.echo_ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
    }
    const auto start = Clock::now();
    co_await QuarnBench::type(attached,
                              "\x15"
                              "cat " +
                                  corpus + "; printf 'QUARN_BENCH_%s\\n' DONE\r");
    co_await QuarnBench::read_until(attached, kMarker);
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    figures.best_rate = std::max(figures.best_rate, static_cast<double>(bytes) / seconds);
    co_await bench.detach(std::move(attached));
}

}  // namespace

int run(int argc, char** argv);

int main(int argc, char** argv) {
    const int status = run(argc, argv);
    // The servers have stopped: their homes and the corpus go.
    std::error_code ignored;
    std::filesystem::remove_all(quarn::bench::work_dir("relay-tunnel-bench"), ignored);
    return status;
}

int run(int argc, char** argv) {
    std::string server = QUARN_SERVER_BINARY;
    std::size_t megabytes = 256;
    std::size_t keystrokes = 1000;
    std::size_t rounds = 2;
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg(argv[i]);
        auto value = [&](std::string_view name) -> std::optional<std::string> {
            if (!arg.starts_with(name)) return std::nullopt;
            return std::string(arg.substr(name.size()));
        };
        if (auto v = value("--server="))
            server = *v;
        else if (auto v = value("--megabytes="))
            megabytes = std::stoul(*v);
        else if (auto v = value("--keystrokes="))
            keystrokes = std::stoul(*v);
        else if (auto v = value("--rounds="))
            rounds = std::max<std::size_t>(1, std::stoul(*v));
    }

    const auto& dir = quarn::bench::work_dir("relay-tunnel-bench");
    const auto corpus = dir / "data.txt";
    const std::uint64_t bytes = quarn::bench::write_line_corpus(corpus, megabytes);

    QuarnBench hub(server, dir / "hub", kSize);
    const std::string fields = R"("name": "Lab", "relay_address": "wss://127.0.0.1:)" +
                               std::to_string(hub.server().port()) + R"(", "relay_secret_key": ")" +
                               hub.server().secret() + "\"";
    QuarnBench lab(server, dir / "lab", kSize, {}, fields);

    // Lab's id at the hub, once it has registered.
    std::string lab_id;
    for (const auto deadline = Clock::now() + 60s; lab_id.empty(); std::this_thread::sleep_for(200ms)) {
        if (Clock::now() > deadline) {
            std::fprintf(stderr, "Lab did not register with the hub\n");
            return 1;
        }
        hub.watch_primary([](const proto::Message& m) { return m.is<proto::RelayServerList>(); });
        hub.send_primary(proto::ListRelayServers{});
        if (auto list = hub.wait_primary(10s); list && !list->get<proto::RelayServerList>().servers.empty())
            lab_id = list->get<proto::RelayServerList>().servers.front().id;
    }

    std::map<std::string, Figures> figures;
    for (std::size_t round = 0; round < rounds; ++round) {
        lab.run(measure(lab, std::nullopt, corpus.string(), bytes, keystrokes / rounds, figures["direct"]));
        hub.run(
            measure(hub, lab_id, corpus.string(), bytes, keystrokes / rounds, figures["through the hub"]));
    }

    for (const auto& [name, f] : figures)
        std::printf("%s: cat %.1f MB/s (best of %zu), echo median %.3f ms, p99 %.3f ms (%zu keystrokes)\n",
                    name.c_str(), f.best_rate / 1e6, rounds, percentile(f.echo_ms, 0.5),
                    percentile(f.echo_ms, 0.99), f.echo_ms.size());
    const auto& direct = figures["direct"];
    const auto& relayed = figures["through the hub"];
    const double throughput = relayed.best_rate / direct.best_rate;
    const double echo = percentile(relayed.echo_ms, 0.5) / percentile(direct.echo_ms, 0.5);
    std::printf(
        "through the hub: throughput %.2fx direct (target >= 0.70%s), echo median %.2fx direct "
        "(target <= 1.50%s)\n",
        throughput, throughput >= 0.7 ? "" : ", MISSED", echo, echo <= 1.5 ? "" : ", MISSED");
    double load[1] = {0};
    if (getloadavg(load, 1) == 1) std::printf("load average: %.1f\n", load[0]);
    return 0;
}
