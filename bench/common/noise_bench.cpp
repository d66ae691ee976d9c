// Throughput of message encryption: a plaintext encrypted into its frames and decrypted back, as one
// connection side sends and the other receives. 64 KiB is the size of a large terminal batch; it
// travels as two "VNF1" fragments. Also the cost of one whole handshake.
//
// Buffers of 64 KiB and more are at the mercy of glibc's heap trimming and mmap thresholds: with the
// defaults, returning them to the kernel on every iteration can cost more than the cipher. Run with
// GLIBC_TUNABLES=glibc.malloc.trim_threshold=67108864:glibc.malloc.mmap_threshold=33554432 to see
// the cost of the code alone.

#include <benchmark/benchmark.h>

#include "common/latency.hpp"
#include "core/crypto/message_crypto.hpp"

namespace crypto = quarn::core::crypto;

namespace {

struct Connection {
    crypto::MessageCrypto client;
    crypto::MessageCrypto server;
};

Connection connect() {
    auto init = crypto::MessageCryptoHandshake::initiator();
    auto resp = crypto::MessageCryptoHandshake::responder();
    (void)resp->read_frame(*init->write_frame());
    (void)init->read_frame(*resp->write_frame());
    (void)resp->read_frame(*init->write_frame());
    return {std::move(*std::move(*init).into_transport()), std::move(*std::move(*resp).into_transport())};
}

void BM_EncryptDecrypt(benchmark::State& state) {
    Connection c = connect();
    const crypto::Bytes plaintext(static_cast<std::size_t>(state.range(0)), 0x5a);
    for (auto _ : state) {
        auto frames = c.client.encrypt_frame(plaintext);
        std::optional<crypto::Bytes> out;
        for (const auto& f : *frames)
            out = std::move(*c.server.decrypt_frame(f));
        benchmark::DoNotOptimize(out);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_EncryptDecrypt)->Arg(1024)->Arg(65519)->Arg(65536)->Arg(1 << 20);

void BM_Encrypt(benchmark::State& state) {
    Connection c = connect();
    const crypto::Bytes plaintext(static_cast<std::size_t>(state.range(0)), 0x5a);
    for (auto _ : state)
        benchmark::DoNotOptimize(c.client.encrypt_frame(plaintext));
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_Encrypt)->Arg(65536);

void BM_Handshake(benchmark::State& state) {
    for (auto _ : state)
        benchmark::DoNotOptimize(connect());
}
BENCHMARK(BM_Handshake);

void BM_LatencySampleWhenOff(benchmark::State& state) {
    quarn::common::latency::Probes off(false);
    const quarn::common::latency::SessionKey session{};
    for (auto _ : state)
        benchmark::DoNotOptimize(off.sample("server:output-dispatched", session, 1.0, 50, 3));
}
BENCHMARK(BM_LatencySampleWhenOff);

}  // namespace

BENCHMARK_MAIN();
