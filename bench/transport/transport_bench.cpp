// Throughput of the request transport: one 1 GiB body from the outbound multiplexer through frame
// encoding and decoding into the inbound multiplexer, window updates flowing back, as one connection's
// two ends would move it (without encryption and sockets).
//
//   InMemory      the body in memory on both sides (memory threshold raised to 2 GiB)
//   Spooled       the body made up by a source as it is read, received into a spool file (the defaults)
//   SpooledTasks  the same on an async runtime: the body read by a producer task on the blocking pool,
//                 spool writes through accept_async, the writer waiting on next_frame()

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstring>

#include "common/async/async.hpp"
#include "common/async/runtime.hpp"
#include "transport/inbound.hpp"
#include "transport/outbound.hpp"

using quarn::Async;

namespace transport = quarn::transport;
namespace async = quarn::common::async;

namespace {

constexpr std::uint64_t kBody = 1ull << 30;
const std::vector<std::uint8_t> kMetadata = [] {
    const std::string json =
        R"({"SaveFile":{"session_id":"6f1c2a3b-4d5e-4f60-8a7b-9c0d1e2f3a4b","path":"big.bin","data":[]}})";
    return std::vector<std::uint8_t>(json.begin(), json.end());
}();

class ZeroSource final : public transport::BodySource {
public:
    explicit ZeroSource(std::uint64_t size) : left_(size) {}
    quarn::expected<std::size_t, std::error_code> read(std::span<std::uint8_t> buffer) override {
        const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(buffer.size(), left_));
        std::memset(buffer.data(), 0x5a, n);
        left_ -= n;
        return n;
    }

private:
    std::uint64_t left_;
};

// Peak resident memory since the last reset, in MiB (Linux: VmHWM, reset through clear_refs).
void reset_peak_rss() {
    if (FILE* f = std::fopen("/proc/self/clear_refs", "w")) {
        std::fputs("5", f);
        std::fclose(f);
    }
}
double peak_rss_mib() {
    FILE* f = std::fopen("/proc/self/status", "r");
    if (f == nullptr) return 0;
    char line[256];
    double kib = 0;
    while (std::fgets(line, sizeof line, f) != nullptr)
        if (std::sscanf(line, "VmHWM: %lf kB", &kib) == 1) break;
    std::fclose(f);
    return kib / 1024;
}

std::filesystem::path bench_spool_dir() {
    return transport::per_user_temp_dir() / "quarn-transport-bench";
}

struct Ends {
    explicit Ends(transport::TransportLimits limits, boost::asio::any_io_executor ex = {})
        : out(std::move(transport::OutboundMultiplexer::create(limits, ex)->first)),
          in(std::move(*transport::InboundMultiplexer::create(
              limits, std::make_shared<transport::SpoolBudget>(limits)))) {}
    transport::OutboundMultiplexer out;
    transport::InboundMultiplexer in;
    std::vector<std::uint8_t> wire;
    std::uint64_t received = 0;

    // Encodes, decodes and accepts one frame; returns whether the message arrived.
    template <class Accept>
    bool carry(const transport::RequestFrame& frame, Accept&& accept) {
        wire.clear();
        (void)frame.encode_into(wire);
        auto decoded = transport::RequestFrame::decode(wire);
        auto events = accept(std::move(*decoded));
        if (!events) throw std::runtime_error(events.error().message());
        bool done = false;
        for (auto& e : *events) {
            if (auto* f = std::get_if<transport::FrameToSend>(&e)) {
                (void)out.apply(transport::WindowUpdate(f->frame.request_id, f->frame.message_sequence, 1));
            } else if (auto* m = std::get_if<transport::MessageReceived>(&e)) {
                received = m->message.body.size();
                done = true;
            } else if (auto* r = std::get_if<transport::RequestRejected>(&e)) {
                throw std::runtime_error(r->error.message());
            }
        }
        return done;
    }
};

void start(transport::OutboundMultiplexer& out, transport::OutboundBody body) {
    const auto id = transport::RequestId::random();
    (void)out.apply(transport::StartRequest(id));
    (void)out.apply(transport::StartMessage(id, 0, transport::EncodedMessage(kMetadata, std::move(body))));
    (void)out.apply(transport::FinishRequest(id));
}

void run_sync(benchmark::State& state, transport::TransportLimits limits, bool in_memory) {
    std::shared_ptr<const std::vector<std::uint8_t>> body;
    if (in_memory) body = std::make_shared<const std::vector<std::uint8_t>>(kBody, 0x5a);
    reset_peak_rss();
    for (auto _ : state) {
        state.PauseTiming();  // the sender's copy of the body is not the transport's work
        Ends ends(limits);
        start(ends.out,
              in_memory ? transport::OutboundBody::from_vec(*body)
                        : transport::OutboundBody::from_source(std::make_unique<ZeroSource>(kBody), kBody));
        state.ResumeTiming();
        bool done = false;
        while (!done) {
            std::optional<transport::RequestFrame> frame = ends.out.take_control_frame();
            if (!frame) frame = *ends.out.next_data_frame();
            if (!frame) {
                if (ends.out.queued_control_frames() > 0) continue;  // the message just ended
                break;
            }
            done =
                ends.carry(*frame, [&](transport::RequestFrame f) { return ends.in.accept(std::move(f)); });
        }
        if (ends.received != kBody) state.SkipWithError("the body did not arrive whole");
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kBody));
    state.counters["peak_rss_MiB"] = peak_rss_mib();
}

void BM_InMemory(benchmark::State& state) {
    transport::TransportLimits limits;
    limits.memory_body_threshold = limits.max_body_bytes;
    run_sync(state, limits, true);
}

void BM_Spooled(benchmark::State& state) {
    transport::TransportLimits limits;
    limits.spool_dir = bench_spool_dir();
    run_sync(state, limits, false);
}

void BM_SpooledTasks(benchmark::State& state) {
    async::Runtime runtime(async::Runtime::Options{.worker_threads = 2});
    transport::TransportLimits limits;
    limits.spool_dir = bench_spool_dir();
    reset_peak_rss();
    for (auto _ : state) {
        Ends ends(limits, runtime.executor());
        start(ends.out, transport::OutboundBody::from_source(std::make_unique<ZeroSource>(kBody), kBody));
        runtime.block_on([&]() -> Async<void> {
            for (bool done = false; !done;) {
                auto frame = co_await ends.out.next_frame();
                if (!frame || !*frame) break;
                std::vector<transport::InboundEvent> events;
                ends.wire.clear();
                (void)(*frame)->encode_into(ends.wire);
                auto decoded = transport::RequestFrame::decode(ends.wire);
                auto accepted = co_await ends.in.accept_async(std::move(*decoded));
                if (!accepted) throw std::runtime_error(accepted.error().message());
                for (auto& e : *accepted) {
                    if (auto* f = std::get_if<transport::FrameToSend>(&e)) {
                        (void)ends.out.apply(
                            transport::WindowUpdate(f->frame.request_id, f->frame.message_sequence, 1));
                    } else if (auto* m = std::get_if<transport::MessageReceived>(&e)) {
                        ends.received = m->message.body.size();
                        done = true;
                    }
                }
            }
        }());
        if (ends.received != kBody) state.SkipWithError("the body did not arrive whole");
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kBody));
    state.counters["peak_rss_MiB"] = peak_rss_mib();
}

// What this machine takes to touch 1 GiB of fresh memory, which the in-memory receiver must do.
void BM_TouchFreshGiB(benchmark::State& state) {
    for (auto _ : state) {
        std::vector<std::uint8_t> fresh(kBody, 0x5a);
        benchmark::DoNotOptimize(fresh.data());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kBody));
}

}  // namespace

BENCHMARK(BM_TouchFreshGiB)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(BM_InMemory)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(BM_Spooled)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(BM_SpooledTasks)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

BENCHMARK_MAIN();
