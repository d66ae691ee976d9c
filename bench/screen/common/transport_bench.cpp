// The media handshake's token search: an HS1 that no grant opens, tried against 1,024 live grants
// (the table's cap, so the worst case), against its anchor, 1,024 bare HKDF derivations and
// ChaCha20-Poly1305 opens of the same datagram. And a 2 MB frame sealed and sent through the send
// loop to a draining socket, against its anchor, the same datagrams unsealed with plain sendto.

#include <benchmark/benchmark.h>
#include <sys/socket.h>

#include <atomic>
#include <thread>

#include "core/crypto/aead.hpp"
#include "screen/common/labels.hpp"
#include "screen/common/token.hpp"
#include "screen/transport/server/send_loop.hpp"
#include "screen/transport/server/sockets.hpp"

namespace cc = quarn::core::crypto;
namespace sc = quarn::screen::common::crypto;
namespace tk = quarn::screen::common::token;
namespace labels = quarn::screen::common::labels;
namespace sv = quarn::screen::common::server;
using namespace std::chrono_literals;

namespace {

constexpr unsigned kGrants = 1024;

// The low 16 bits of n fill the first two bytes, so the tokens differ for each n below 65,536; n =
// 777 (0x0309) gives t[0] = 0x09 and t[1] = 0x03.
tk::Token token_of(unsigned n) {
    tk::Token t{};
    t[0] = static_cast<std::uint8_t>(n);
    t[1] = static_cast<std::uint8_t>(n >> 8);
    t[15] = 0xa5;
    return t;
}

// Sealed under a token of sixteen 0xee bytes, which token_of cannot produce because it ends in
// 0xa5. No grant can therefore match and end the search early.
sc::Bytes foreign_hs1() {
    const auto viewer_public = *cc::x25519_public_key(cc::random_key32());
    tk::Token stranger{};
    stranger.fill(0xee);
    return sc::hs1_seal(stranger, viewer_public, tk::encode_hs1_body({6, 1, 3, {"main"}}));
}

void BM_Hs1SearchOver1024Grants(benchmark::State& state) {
    auto grants = std::make_shared<tk::TokenAuthorizer>();
    // The same instant serves for granting and for searching, so the 3,600 s grants stay equally
    // fresh however long the benchmark runs.
    const auto now = tk::Clock::now();
    for (unsigned i = 0; i < kGrants; ++i)
        grants->grant_inner(token_of(i), {"main"}, "bench", 3600s, std::nullopt, now);
    const auto hs1 = foreign_hs1();
    for (auto _ : state)
        benchmark::DoNotOptimize(grants->hs1_candidate(hs1, now));
}
BENCHMARK(BM_Hs1SearchOver1024Grants)->Unit(benchmark::kMicrosecond);

void BM_Anchor1024HkdfAndOpen(benchmark::State& state) {
    const auto hs1 = foreign_hs1();
    cc::Key32 viewer_public{};
    std::copy_n(hs1.begin(), 32, viewer_public.begin());
    // 32 bytes of public key in front and 16 of Poly1305 tag at the end are not plaintext, which
    // leaves size - 48 for the opened body.
    sc::Bytes body(hs1.size() - 48);
    for (auto _ : state) {
        for (unsigned i = 0; i < kGrants; ++i) {
            const auto token = token_of(i);
            cc::Key32 key{};
            cc::Nonce12 nonce{};
            // Key and nonce both depend on the token, so neither can be computed once outside the
            // loop: each token costs two derivations and one failing open.
            sc::hkdf_sha256(labels::bytes(labels::kHs1Salt), token, viewer_public, key);
            sc::hkdf_sha256(labels::bytes(labels::kHs1Salt), token, labels::bytes(labels::kNonceInfo), nonce);
            cc::Aead aead(key);
            benchmark::DoNotOptimize(
                aead.open(nonce, std::span(hs1).first(32), std::span(hs1).subspan(32), body));
        }
    }
}
BENCHMARK(BM_Anchor1024HkdfAndOpen)->Unit(benchmark::kMicrosecond);

}  // namespace

// A loopback socket whose datagrams a thread reads and throws away.
struct Drain {
    sv::SocketPtr socket =
        *sv::bind_socket_reusable({*tk::IpAddress::parse("127.0.0.1"), 0}, false, sv::PortUse::Alone);
    std::atomic<bool> stop{false};
    // Declared last because members are initialised in order: the thread uses socket and stop as
    // soon as it starts.
    std::thread thread{[this] {
        std::vector<std::uint8_t> buffer(65536);
        while (!stop.load())
            (void)::recv(socket->fd, buffer.data(), buffer.size(), 0);
    }};
    sv::Endpoint endpoint() const { return {*socket->local, socket->port}; }
    ~Drain() {
        stop.store(true);
        thread.join();
    }
};

constexpr std::size_t kFrameBytes = 2'000'000;

// Drives send_pass directly with a session built by hand, so no handshake is timed. Each iteration
// queues one frame and runs passes until one sends no video.
void BM_SendLoop2MBFrame(benchmark::State& state) {
    Drain drain;
    sv::ServerConfig config;
    config.pacing_target_bps = 1'000'000'000'000'000;  // the budget, not the rate, limits each pass
    sv::ServerState s(std::move(config), nullptr);
    sc::SessionKeyMaterial keys{};
    sc::random_bytes(keys);
    sv::Session session(drain.endpoint(), 6, tk::Clock::now());
    session.handshake = session.active = true;
    session.cipher.emplace(keys, sc::Side::Server);
    session.v7 = sv::V7State{1, 2, 0, 0, 0, 0, 0};
    // The subscript alone creates the entry for stream 0, the stream whose queue is filled below.
    session.subscriptions[0];
    s.sessions.emplace(session.peer, std::move(session));
    const std::vector<sv::SocketPtr> sockets{
        *sv::bind_socket_reusable({*tk::IpAddress::parse("127.0.0.1"), 0}, false, sv::PortUse::Alone)};
    sc::Bytes frame(kFrameBytes, 0x5a);
    std::size_t datagrams = 0;
    auto now = tk::Clock::now();
    auto anchor = now;
    for (auto _ : state) {
        s.streams.at(0).queue.push_back({std::move(frame), now, std::nullopt});
        for (;;) {
            // Time is simulated: each pass moves now on by one microsecond without waiting, and
            // last_heard follows it so that the session never looks silent.
            now += 1us;
            s.sessions.begin()->second.last_heard = now;
            auto pass = sv::send_pass(s, anchor, now);
            for (const auto& d : pass.datagrams)
                (void)sv::transmit(sockets, d.peer, d.local, d.bytes);
            datagrams += pass.video_sent;
            if (pass.video_sent == 0) break;
        }
        // Must precede the clear, which destroys the in-flight entry. The push_back above left
        // frame moved-from, so without this the next iteration would queue no 2 MB payload.
        frame = std::move(s.streams.at(0).in_flight.front().bytes);  // the encoder's buffer, used again
        s.streams.at(0).in_flight.clear();
        s.sessions.begin()->second.subscriptions[0].clear();
    }
    // kAvgIterations divides the sum by the iterations, giving video datagrams per frame.
    state.counters["datagrams"] =
        benchmark::Counter(static_cast<double>(datagrams), benchmark::Counter::kAvgIterations);
}
BENCHMARK(BM_SendLoop2MBFrame)->Unit(benchmark::kMillisecond);

void BM_Anchor2MBPlainSendto(benchmark::State& state) {
    Drain drain;
    const auto sockets =
        *sv::bind_socket_reusable({*tk::IpAddress::parse("127.0.0.1"), 0}, false, sv::PortUse::Alone);
    socklen_t length = 0;
    const auto to = sv::to_sockaddr(drain.endpoint(), length);
    // The same datagrams: 1,667 trunks of 1,244 bytes (the last shorter) and 209 parity datagrams.
    const std::size_t trunks = (kFrameBytes + 28 + 1199) / 1200;
    const sc::Bytes trunk(1200 + 13 + 31, 0x5a), parity(1239 + 13 + 31, 0xa5);
    for (auto _ : state) {
        for (std::size_t i = 0; i < trunks; ++i) {
            ::sendto(sockets->fd, trunk.data(), trunk.size(), 0, reinterpret_cast<const sockaddr*>(&to),
                     length);
            // One parity datagram follows every eight trunks, and one more closes a partial group:
            // 1,667 = 208 * 8 + 3 gives 208 + 1 = 209. Were the count a multiple of eight, the
            // last trunk would still trigger just one.
            if ((i + 1) % 8 == 0 || i + 1 == trunks)
                ::sendto(sockets->fd, parity.data(), parity.size(), 0, reinterpret_cast<const sockaddr*>(&to),
                         length);
        }
    }
}
BENCHMARK(BM_Anchor2MBPlainSendto)->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
