// Round trip of a keystroke through a session's PTY transport (writer thread, PTY, child, reader thread,
// output queue), and bulk input and output throughput.

#include <benchmark/benchmark.h>

#include <string>

#include "common/async/async.hpp"
#include "common/async/runtime.hpp"
#include "server/session/session_io.hpp"

using quarn::Async;

namespace session = quarn::server::session;
namespace async = quarn::common::async;

namespace {

struct RawCat {
    // `cat` on a PTY in raw mode without echo: every byte typed comes back exactly once.
    RawCat() {
        auto pty = session::PortablePty::new_command(
            24, 80, "sh", {"-c", "stty raw -echo; echo ready; exec cat"}, {}, std::nullopt);
        if (!pty) throw std::runtime_error(pty.error().message());
        io.emplace(session::SessionIo::new_pty(std::move(*pty), "bench"));
        auto [tx, rx] = async::make_channel<session::Bytes>(256);
        output.emplace(std::move(rx));
        io->spawn_reader(std::move(tx), "bench", [] {});
        std::string seen;
        while (seen.find("ready\n") == std::string::npos) {
            auto chunk = output->receive_blocking();
            seen.append(chunk->begin(), chunk->end());
        }
    }
    // Blocks until `count` bytes came back.
    void drain(std::size_t count) {
        while (count > 0) {
            auto chunk = output->receive_blocking();
            count -= std::min(count, chunk->size());
        }
    }
    async::Runtime runtime{async::Runtime::Options{.worker_threads = 1}};
    std::optional<session::SessionIo> io;
    std::optional<async::Receiver<session::Bytes>> output;
};

void BM_KeystrokeRoundTrip(benchmark::State& state) {
    RawCat cat;
    auto writer = cat.io->writer();
    for (auto _ : state) {
        cat.runtime.block_on(writer.write("x"));
        cat.drain(1);
    }
}
BENCHMARK(BM_KeystrokeRoundTrip)->UseRealTime();

void BM_PasteThroughput(benchmark::State& state) {
    // A paste delivered in many small messages: the writer coalesces them.
    RawCat cat;
    auto writer = cat.io->writer();
    const auto pieces = static_cast<int>(state.range(0));
    const std::string piece(64, 'p');
    for (auto _ : state) {
        cat.runtime.block_on([&]() -> Async<void> {
            for (int i = 0; i < pieces; ++i)
                co_await writer.write(piece);
        }());
        cat.drain(static_cast<std::size_t>(pieces) * piece.size());
    }
    state.SetBytesProcessed(state.iterations() * pieces * static_cast<std::int64_t>(piece.size()));
}
BENCHMARK(BM_PasteThroughput)->Arg(1024)->UseRealTime();

void BM_OutputThroughput(benchmark::State& state) {
    // A child that prints as fast as it can; the reader's 4 KiB reads into the bounded queue.
    const auto bytes = state.range(0);
    for (auto _ : state) {
        auto pty = session::PortablePty::new_command(
            24, 80, "sh", {"-c", "stty raw; head -c " + std::to_string(bytes) + " /dev/zero"}, {},
            std::nullopt);
        auto io = session::SessionIo::new_pty(std::move(*pty), "bench");
        auto [tx, rx] = async::make_channel<session::Bytes>(256);
        io.spawn_reader(std::move(tx), "bench", [] {});
        std::int64_t received = 0;
        while (auto chunk = rx.receive_blocking())
            received += static_cast<std::int64_t>(chunk->size());
        if (received < bytes) state.SkipWithError("output was cut short");
    }
    state.SetBytesProcessed(state.iterations() * bytes);
}
BENCHMARK(BM_OutputThroughput)->Arg(64 << 20)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
