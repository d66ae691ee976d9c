// The media handshake's token search: an HS1 that no grant opens, tried against 1,024 live grants
// (the table's cap, so the worst case), against its anchor, 1,024 bare HKDF derivations and
// ChaCha20-Poly1305 opens of the same datagram.

#include <benchmark/benchmark.h>

#include "core/crypto/aead.hpp"
#include "screen/common/labels.hpp"
#include "screen/common/token.hpp"

namespace cc = quarn::core::crypto;
namespace sc = quarn::screen::common::crypto;
namespace tk = quarn::screen::common::token;
namespace labels = quarn::screen::common::labels;
using namespace std::chrono_literals;

namespace {

constexpr unsigned kGrants = 1024;

tk::Token token_of(unsigned n) {
    tk::Token t{};
    t[0] = static_cast<std::uint8_t>(n);
    t[1] = static_cast<std::uint8_t>(n >> 8);
    t[15] = 0xa5;
    return t;
}

sc::Bytes foreign_hs1() {
    const auto viewer_public = *cc::x25519_public_key(cc::random_key32());
    tk::Token stranger{};
    stranger.fill(0xee);
    return sc::hs1_seal(stranger, viewer_public, tk::encode_hs1_body({6, 1, 3, {"main"}}));
}

void BM_Hs1SearchOver1024Grants(benchmark::State& state) {
    auto grants = std::make_shared<tk::TokenAuthorizer>();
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
    sc::Bytes body(hs1.size() - 48);
    for (auto _ : state) {
        for (unsigned i = 0; i < kGrants; ++i) {
            const auto token = token_of(i);
            cc::Key32 key{};
            cc::Nonce12 nonce{};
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

BENCHMARK_MAIN();
