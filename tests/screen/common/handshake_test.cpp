// The server's handshake against a viewer built from the shared primitives: HS2's layout, the session
// it creates, and the HS1s it must ignore with the state unchanged.

#include "screen/transport/server/handshake.hpp"

#include <gtest/gtest.h>

#include "core/crypto/aead.hpp"

namespace cc = quarn::core::crypto;
namespace sc = quarn::screen::common::crypto;
namespace tk = quarn::screen::common::token;
namespace sv = quarn::screen::common::server;
namespace pk = quarn::screen::common::packet;
using namespace std::chrono_literals;

namespace {

struct Viewer {
    tk::Token token{};
    cc::Key32 private_key = cc::random_key32();
    cc::Key32 public_key = *cc::x25519_public_key(private_key);

    sc::Bytes hs1(const tk::Hs1Body& body, std::size_t trailing = 0) const {
        auto bytes = tk::encode_hs1_body(body);
        bytes.resize(bytes.size() + trailing);
        return sc::hs1_seal(token, public_key, bytes);
    }
};

struct ScreenHandshake : ::testing::Test {
    std::shared_ptr<tk::TokenAuthorizer> grants = std::make_shared<tk::TokenAuthorizer>();
    sv::HandshakeState state;
    std::mutex mutex;
    tk::Clock::time_point t0 = tk::Clock::now();
    sv::Endpoint peer{*tk::IpAddress::parse("192.0.2.7"), 40000};
    tk::IpAddress local = *tk::IpAddress::parse("192.0.2.1");
    Viewer viewer;

    ScreenHandshake() {
        state.config.authorizer = std::make_shared<sv::Hs1Authorizer>(sv::authorizer_for(grants));
        viewer.token = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
    }
    std::optional<sc::Bytes> send(std::span<const std::uint8_t> datagram, const sv::Endpoint& from,
                                  tk::Clock::time_point at) {
        std::unique_lock lock(mutex);
        return sv::handle_handshake(state, lock, from, local, datagram, at);
    }
    void grant(std::optional<tk::IpAddress> address = std::nullopt) {
        ASSERT_TRUE(grants->grant_inner(viewer.token, {"main", "display:2"}, "laptop", 300s, address, t0));
    }
};

TEST_F(ScreenHandshake, HandshakeCreatesASessionBothEndsShareKeysWith) {
    grant();
    const auto hs1 = viewer.hs1({7, 0xcafef00d, 2, {"display:2", "window:1", "main"}});
    const auto hs2 = send(hs1, peer, t0);
    ASSERT_TRUE(hs2);

    cc::Key32 server_public{};
    std::copy_n(hs2->begin(), 32, server_public.begin());
    const auto shared = *cc::x25519(viewer.private_key, server_public);
    const auto box = *sc::hs2_box(shared, viewer.token, server_public);
    const auto body = sc::hs2_open(box, *hs2);
    ASSERT_TRUE(body);
    ASSERT_EQ(body->size(), 9u + 14u);
    EXPECT_EQ((*body)[0], 6);
    EXPECT_EQ((*body)[5], 2);
    EXPECT_EQ((*body)[6] | ((*body)[7] << 8), 48000);
    EXPECT_EQ((*body)[8], 3);  // Linux
    const std::uint32_t server_cid =
        (*body)[1] | ((*body)[2] << 8) | ((*body)[3] << 16) | (std::uint32_t{(*body)[4]} << 24);

    ASSERT_EQ(state.sessions.size(), 1u);
    auto& session = state.sessions.begin()->second;
    EXPECT_EQ(session.version, 6);
    EXPECT_EQ(session.ext_version, 7);
    EXPECT_EQ(session.os, 2);
    EXPECT_TRUE(session.handshake);
    EXPECT_FALSE(session.active);
    EXPECT_EQ(session.requested_sources, (std::vector<std::string>{"display:2", "main"}));
    EXPECT_EQ(session.primary_source, "display:2");
    EXPECT_EQ(session.grant_label, "laptop");
    EXPECT_EQ(session.v7->server_cid, server_cid);
    EXPECT_EQ(session.v7->peer_cid, 0xcafef00du);
    EXPECT_EQ(session.v7->next_seq_pn, session.v7->seq_pn_base);

    // The viewer derives the same keys: what it seals, the session opens, and back.
    const auto keys = *sc::session_keys(hs1, *hs2, shared, viewer.token);
    sc::CipherState mine(keys, sc::Side::Viewer);
    const sc::Bytes plain{1, 2, 3};
    EXPECT_EQ(
        session.cipher->open_envelope(mine.seal_envelope(server_cid, 0, 0, pk::kSequencedBit | 1, plain)),
        plain);
    EXPECT_EQ(mine.open_envelope(session.cipher->seal_envelope(0xcafef00d, 0, 0, 5, plain)), plain);

    // The same HS1 again within 60 s: the same HS2, still one session. After 60 s: nothing.
    EXPECT_EQ(send(hs1, peer, t0 + 59s), hs2);
    EXPECT_EQ(state.sessions.size(), 1u);
    EXPECT_FALSE(send(hs1, peer, t0 + 61s));
}

TEST_F(ScreenHandshake, HostileHs1sAreIgnoredWithTheStateUnchanged) {
    grant(*tk::IpAddress::parse("192.0.2.7"));
    const tk::Hs1Body body{6, 1, 3, {"main"}};
    const auto good = viewer.hs1(body);
    Viewer stranger;
    stranger.token[0] = 0xee;
    const sv::Endpoint elsewhere{*tk::IpAddress::parse("198.51.100.9"), 40000};
    const sv::Endpoint mapped{*tk::IpAddress::parse("::ffff:192.0.2.7"), 40000};
    struct Case {
        const char* what;
        sc::Bytes datagram;
        sv::Endpoint from;
    };
    const Case cases[] = {
        {"47 bytes", sc::Bytes(good.begin(), good.begin() + 47), peer},
        {"unknown token", stranger.hs1(body), peer},
        {"trailing body bytes", viewer.hs1(body, 1), peer},
        {"other address than the grant's", good, elsewhere},
        {"the grant's address as IPv4-mapped IPv6", good, mapped},
    };
    auto at = t0;
    for (const auto& c : cases) {
        at += 1s;  // clear of the rate limits
        EXPECT_FALSE(send(c.datagram, c.from, at)) << c.what;
        EXPECT_TRUE(state.sessions.empty()) << c.what;
        EXPECT_TRUE(state.hs2_cache.empty()) << c.what;
    }
    // The token is still unused: the right peer still gets in, once.
    EXPECT_TRUE(send(good, peer, at + 1s));
    EXPECT_EQ(grants->size(), 1u);
    EXPECT_FALSE(send(viewer.hs1({6, 2, 3, {"main"}}), peer, at + 3s));  // a new HS1 finds the grant used
    EXPECT_EQ(grants->size(), 0u);
}

// More than the per-address share of HS1s in one second gets no answer, a repeat of an answered HS1
// included; another address still does. Datagrams too short to be an HS1 spend no budget at all, from
// however many addresses they come.
TEST_F(ScreenHandshake, TheHandshakeBudgetIsSharedPerAddress) {
    grant();
    const auto hs1 = viewer.hs1({6, 1, 3, {"main"}});
    for (int i = 0; i < 8; ++i)
        EXPECT_TRUE(send(hs1, peer, t0 + i * 10ms)) << i;  // the handshake, then answers from the cache
    EXPECT_FALSE(send(hs1, peer, t0 + 100ms));             // the ninth within the second
    Viewer other;
    other.token[0] = 0x77;
    ASSERT_TRUE(grants->grant_inner(other.token, {"main"}, "phone", 300s, std::nullopt, t0));
    const sv::Endpoint elsewhere{*tk::IpAddress::parse("198.51.100.9"), 40000};
    EXPECT_TRUE(send(other.hs1({6, 2, 3, {"main"}}), elsewhere, t0 + 110ms));

    const auto later = t0 + 5s;
    const std::uint8_t stray = 0;
    for (std::uint8_t i = 1; i <= 200; ++i)
        EXPECT_FALSE(send(std::span<const std::uint8_t>(&stray, 1),
                          sv::Endpoint{*tk::IpAddress::parse("203.0.113." + std::to_string(i)), 1}, later));
    Viewer third;
    third.token[0] = 0x78;
    ASSERT_TRUE(grants->grant_inner(third.token, {"main"}, "tablet", 300s, std::nullopt, later));
    const sv::Endpoint fresh{*tk::IpAddress::parse("198.51.100.10"), 40000};
    EXPECT_TRUE(send(third.hs1({6, 3, 3, {"main"}}), fresh, later + 1ms));
}

TEST_F(ScreenHandshake, WithoutAnAuthorizerEveryHs1IsIgnored) {
    grant();
    state.config.authorizer.reset();
    EXPECT_FALSE(send(viewer.hs1({6, 1, 3, {}}), peer, t0));
    EXPECT_EQ(grants->size(), 1u);
}

}  // namespace
