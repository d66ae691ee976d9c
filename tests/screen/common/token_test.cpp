// Access grants, the HS1 token search and its one-shot commit, the HS1 body and the handshake rate
// limiter, each under an injected clock.

#include "screen/common/token.hpp"

#include <gtest/gtest.h>

#include "core/crypto/aead.hpp"

namespace tk = quarn::screen::common::token;
namespace sc = quarn::screen::common::crypto;
using namespace std::chrono_literals;

namespace {

tk::Token token_of(unsigned n) {
    tk::Token t{};
    for (int i = 0; i < 4; ++i)
        t[i] = static_cast<std::uint8_t>(n >> (8 * i));
    t[15] = 0x5a;
    return t;
}

sc::Bytes hs1_for(const tk::Token& token, const tk::Hs1Body& body) {
    const auto viewer_public = *quarn::core::crypto::x25519_public_key(quarn::core::crypto::random_key32());
    return sc::hs1_seal(token, viewer_public, tk::encode_hs1_body(body));
}

TEST(ScreenToken, TableHoldsAtMost1024LiveGrants) {
    auto auth = std::make_shared<tk::TokenAuthorizer>();
    const auto t0 = tk::Clock::now();
    for (unsigned i = 0; i < 1024; ++i)
        ASSERT_TRUE(auth->grant_inner(token_of(i), {"main"}, "v", 60s, std::nullopt, t0));
    EXPECT_FALSE(auth->grant_inner(token_of(1024), {}, "v", 60s, std::nullopt, t0));
    EXPECT_TRUE(auth->grant_inner(token_of(7), {"other"}, "v", 60s, std::nullopt, t0));  // re-grant
    EXPECT_EQ(auth->size(), 1024u);
    auth->revoke(token_of(3));
    EXPECT_TRUE(auth->grant_inner(token_of(1024), {}, "v", 60s, std::nullopt, t0));
    // Once they expire, a full table is cleaned on the spot.
    EXPECT_TRUE(auth->grant_inner(token_of(2000), {}, "v", 60s, std::nullopt, t0 + 61s));
    EXPECT_EQ(auth->size(), 1u);
}

TEST(ScreenToken, OneHandshakeConsumesTheGrant) {
    auto auth = std::make_shared<tk::TokenAuthorizer>();
    const auto t0 = tk::Clock::now();
    for (unsigned i = 0; i < 50; ++i)
        auth->grant_inner(token_of(i), {"display:1"}, "other", 60s, std::nullopt, t0);
    const auto token = token_of(500);
    auth->grant_inner(token, {"main", "display:2"}, "laptop", 60s, tk::IpAddress::parse("192.0.2.7"), t0);
    const tk::Hs1Body body{6, 0xdeadbeef, 3, {"display:2", "main"}};
    const auto hs1 = hs1_for(token, body);

    auto candidate = auth->hs1_candidate(hs1, t0 + 1s);
    ASSERT_TRUE(candidate);
    EXPECT_EQ(candidate->token, token);
    EXPECT_EQ(candidate->grant.label, "laptop");
    EXPECT_EQ(candidate->grant.client_address, tk::IpAddress::parse("192.0.2.7"));
    EXPECT_EQ(candidate->body, tk::encode_hs1_body(body));
    // A second search finds it too until the commit; the commit succeeds once.
    auto second = auth->hs1_candidate(hs1, t0 + 1s);
    ASSERT_TRUE(second);
    ASSERT_TRUE(candidate->commit(t0 + 2s));
    EXPECT_FALSE(candidate->commit(t0 + 2s));
    EXPECT_FALSE(second->commit(t0 + 2s));
    EXPECT_FALSE(auth->hs1_candidate(hs1, t0 + 4s));
    EXPECT_EQ(auth->size(), 50u);  // the used grant went at the next cleanup

    // Expired, revoked and foreign tokens give nothing; so does a short datagram.
    const auto late = token_of(900);
    auth->grant_inner(late, {}, "", 5s, std::nullopt, t0);
    EXPECT_FALSE(auth->hs1_candidate(hs1_for(late, body), t0 + 5s));
    EXPECT_FALSE(auth->hs1_candidate(hs1_for(token_of(901), body), t0));
    EXPECT_FALSE(auth->hs1_candidate(std::span(hs1).first(47), t0));
    auto revoked = auth->hs1_candidate(hs1_for(token_of(4), body), t0 + 6s);
    ASSERT_TRUE(revoked);
    auth->revoke(token_of(4));
    EXPECT_FALSE(revoked->commit(t0 + 6s));
}

TEST(ScreenToken, Hs1BodyIsExact) {
    const tk::Hs1Body body{5, 0x01020304, 9, {"", "window:Terminal — ä"}};
    const auto bytes = tk::encode_hs1_body(body);
    EXPECT_EQ(sc::Bytes(bytes.begin(), bytes.begin() + 9), (sc::Bytes{5, 4, 3, 2, 1, 9, 2, 0, 0}));
    const auto decoded = tk::decode_hs1_body(bytes);
    ASSERT_TRUE(decoded);
    EXPECT_EQ(decoded->version, 5);
    EXPECT_EQ(decoded->peer_cid, 0x01020304u);
    EXPECT_EQ(decoded->os, 9);
    EXPECT_EQ(decoded->sources, body.sources);

    auto trailing = bytes;
    trailing.push_back(0);
    auto long_spec = bytes;
    long_spec[9] = 0xff;  // the second spec's length runs past the end
    const sc::Bytes many{6, 0, 0, 0, 0, 0, 255, 0, 0};
    for (const auto& bad :
         {trailing, long_spec, many, sc::Bytes(bytes.begin(), bytes.end() - 1), sc::Bytes(6, 0)})
        EXPECT_FALSE(tk::decode_hs1_body(bad));
    EXPECT_TRUE(tk::decode_hs1_body(sc::Bytes{6, 0, 0, 0, 0, 0, 0}));
}

TEST(ScreenToken, RateLimiter) {
    const auto t0 = tk::Clock::now();
    tk::HandshakeRateLimiter limiter;
    const auto one = *tk::IpAddress::parse("198.51.100.1");
    for (int i = 0; i < 8; ++i)
        EXPECT_TRUE(limiter.allow(one, t0 + i * 1ms)) << i;
    EXPECT_FALSE(limiter.allow(one, t0 + 10ms));  // the ninth from one address
    EXPECT_TRUE(limiter.allow(one, t0 + 1s));     // a new window

    tk::HandshakeRateLimiter global;
    for (unsigned i = 0; i < 128; ++i) {
        tk::IpAddress a{true, {}};
        a.bytes[0] = 0x20;
        a.bytes[14] = static_cast<std::uint8_t>(i >> 8);
        a.bytes[15] = static_cast<std::uint8_t>(i);
        EXPECT_TRUE(global.allow(a, t0 + std::chrono::microseconds(i))) << i;
    }
    EXPECT_FALSE(global.allow(one, t0 + 900ms));  // the 129th in the second
    EXPECT_TRUE(global.allow(one, t0 + 1s));

    // A flood from one address spends its own share only: every other address keeps the rest.
    tk::HandshakeRateLimiter flooded;
    for (int i = 0; i < 2000; ++i)
        (void)flooded.allow(one, t0 + std::chrono::microseconds(i));
    for (unsigned i = 0; i < 120; ++i) {
        tk::IpAddress a{true, {}};
        a.bytes[0] = 0x20;
        a.bytes[15] = static_cast<std::uint8_t>(i);
        EXPECT_TRUE(flooded.allow(a, t0 + 10ms)) << i;
    }

    // IPv4 and its mapped IPv6 form are different addresses.
    EXPECT_NE(tk::IpAddress::parse("192.0.2.7"), tk::IpAddress::parse("::ffff:192.0.2.7"));
    EXPECT_FALSE(tk::IpAddress::parse("192.0.2.7:80"));
}

}  // namespace
