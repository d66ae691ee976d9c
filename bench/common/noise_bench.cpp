// Throughput of message encryption: a plaintext encrypted into its frames and decrypted back, as one
// connection side sends and the other receives. 64 KiB is the size of a large terminal batch; it
// travels as two "VNF1" fragments. Also the cost of one whole handshake, and of a program's output
// (one 256 KiB read of its pipe, short lines) through the WebSocket codec: serialised, encrypted,
// decrypted and parsed.
//
// Buffers of 64 KiB and more are at the mercy of glibc's heap trimming and mmap thresholds: with the
// defaults, returning them to the kernel on every iteration can cost more than the cipher. Run with
// GLIBC_TUNABLES=glibc.malloc.trim_threshold=67108864:glibc.malloc.mmap_threshold=33554432 to see
// the cost of the code alone.

#include <benchmark/benchmark.h>

#include "common/latency.hpp"
#include "common/ws/codec.hpp"
#include "core/crypto/message_crypto.hpp"
#include "core/protocol/debug_messages.hpp"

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

// A program's output as one 256 KiB read of its pipe carries it: short numbered lines.
quarn::core::protocol::DebugOutput debug_output() {
    std::string text;
    for (int line = 100000; text.size() < (256u << 10) - 7; ++line)
        text += std::to_string(line) + "\n";
    return {quarn::core::SessionId::new_random(), "seq", "stdout", std::move(text)};
}

// Sent and received through the WebSocket codec (arg 1), or only sent (arg 0): serialised and
// encrypted, then decrypted and parsed.
void BM_DebugOutputThroughCodec(benchmark::State& state) {
    namespace ws = quarn::common::ws;
    namespace protocol = quarn::core::protocol;
    const bool receive = state.range(0) != 0;
    Connection c = connect();
    auto sender = std::make_shared<ws::SharedCrypto>(std::move(c.server));
    auto receiver = std::make_shared<ws::SharedCrypto>(std::move(c.client));
    protocol::TransportBinaryFrameDecoder decoder;
    const protocol::DebugOutput output = debug_output();
    for (auto _ : state) {
        auto frames = ws::encode_websocket_messages(output, sender, true);
        if (!receive) {
            benchmark::DoNotOptimize(frames);
            continue;
        }
        std::optional<protocol::Message> out;
        for (const auto& f : *frames)
            out = std::move(*ws::decode_websocket_binary_frame(f.data, receiver, decoder));
        benchmark::DoNotOptimize(out);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                            static_cast<std::int64_t>(output.data.size()));
}
BENCHMARK(BM_DebugOutputThroughCodec)->Arg(0)->Arg(1);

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
