// Cost of the binary form of terminal output: a 128 KiB Output (about the size of one drained PTY
// batch) encoded to its frame and to the "VTX1" chunks that go on the wire, and decoded back from
// either. A 64-byte Output stands for typing echo.
//
// As with the other buffer benchmarks, glibc's heap trimming can dominate at these sizes; run with
// GLIBC_TUNABLES=glibc.malloc.trim_threshold=67108864:glibc.malloc.mmap_threshold=33554432 to see
// the cost of the code alone.

#include <benchmark/benchmark.h>

#include "core/protocol/chunk.hpp"
#include "core/protocol/messages.hpp"

namespace proto = quarn::core::protocol;

namespace {

proto::Message output(std::size_t bytes) {
    std::vector<std::uint8_t> data(bytes);
    for (std::size_t i = 0; i < bytes; ++i)
        data[i] = static_cast<std::uint8_t>(i * 131 + 7);
    return proto::Output{quarn::core::SessionId::new_random(), 123456789, std::move(data)};
}

void set_bytes(benchmark::State& state) {
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}

void BM_EncodeOutputFrame(benchmark::State& state) {
    const proto::Message m = output(static_cast<std::size_t>(state.range(0)));
    for (auto _ : state) {
        auto frame = proto::to_binary_frame(m);
        benchmark::DoNotOptimize(frame);
    }
    set_bytes(state);
}

void BM_EncodeOutputTransport(benchmark::State& state) {
    const proto::Message m = output(static_cast<std::size_t>(state.range(0)));
    for (auto _ : state) {
        auto frames = proto::to_transport_binary_frames(m);
        benchmark::DoNotOptimize(frames);
    }
    set_bytes(state);
}

void BM_DecodeOutputFrame(benchmark::State& state) {
    const proto::FrameBytes frame = *proto::to_binary_frame(output(static_cast<std::size_t>(state.range(0))));
    for (auto _ : state) {
        auto m = proto::from_transport_binary(frame);
        benchmark::DoNotOptimize(m);
    }
    set_bytes(state);
}

void BM_DecodeOutputTransport(benchmark::State& state) {
    const auto frames = *proto::to_transport_binary_frames(output(static_cast<std::size_t>(state.range(0))));
    proto::TransportBinaryFrameDecoder decoder;
    for (auto _ : state) {
        for (const auto& f : frames) {
            auto m = decoder.decode_message_frame(f);
            benchmark::DoNotOptimize(m);
        }
    }
    set_bytes(state);
}

}  // namespace

BENCHMARK(BM_EncodeOutputFrame)->Arg(64)->Arg(128 * 1024);
BENCHMARK(BM_EncodeOutputTransport)->Arg(64)->Arg(128 * 1024);
BENCHMARK(BM_DecodeOutputFrame)->Arg(64)->Arg(128 * 1024);
BENCHMARK(BM_DecodeOutputTransport)->Arg(64)->Arg(128 * 1024);

BENCHMARK_MAIN();
