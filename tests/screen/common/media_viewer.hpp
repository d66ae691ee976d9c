#pragma once
// A viewer's half of a media session built from the shared primitives, and a fixture that drives a
// transport state through handle_socket_datagram with an injected clock.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>

#include "core/crypto/aead.hpp"
#include "screen/common/wire.hpp"
#include "screen/transport/server/state.hpp"

namespace cc = quarn::core::crypto;
namespace scm = quarn::screen::common;
namespace sc = quarn::screen::common::crypto;
namespace tk = quarn::screen::common::token;
namespace sv = quarn::screen::common::server;
namespace pk = quarn::screen::common::packet;
namespace ev = quarn::screen::common::server::event;
using namespace std::chrono_literals;
using pk::PacketType;

namespace media_test {

struct Sent {
    pk::InnerHeader header;
    sc::Bytes payload;
    bool operator==(const Sent&) const = default;
};

// The viewer's half of one session.
struct Viewer {
    tk::Token token{9, 8, 7, 6, 5, 4, 3, 2, 1, 0, 1, 2, 3, 4, 5, 6};
    cc::Key32 private_key = cc::random_key32();
    std::optional<sc::CipherState> cipher;
    sc::PacketNumberBases bases;
    std::uint32_t server_cid = 0;
    std::uint8_t epoch = 0;
    std::uint64_t next_pn = 1;

    sc::Bytes hs1(const tk::Hs1Body& body) const {
        return sc::hs1_seal(token, *cc::x25519_public_key(private_key), tk::encode_hs1_body(body));
    }
    void accept_hs2(const sc::Bytes& hs1, const sc::Bytes& hs2) {
        cc::Key32 server_public{};
        std::copy_n(hs2.begin(), 32, server_public.begin());
        const auto shared = *cc::x25519(private_key, server_public);
        const auto body = *sc::hs2_open(*sc::hs2_box(shared, token, server_public), hs2);
        server_cid = scm::wire::load<std::uint32_t>(body.data() + 1);
        const auto keys = *sc::session_keys(hs1, hs2, shared, token);
        cipher.emplace(keys, sc::Side::Viewer);
        cc::Key32 v2s{}, s2v{};
        std::copy_n(keys.begin(), 32, v2s.begin());
        std::copy_n(keys.begin() + 32, 32, s2v.begin());
        bases = *sc::packet_number_bases(v2s, s2v);
        epoch = bases.epoch;
    }
    // One envelope of inner packets, all of one stream, in the sequenced space.
    sc::Bytes seal(const std::vector<Sent>& packets, std::optional<std::uint64_t> pn = std::nullopt) {
        sc::Bytes plain;
        for (const auto& p : packets)
            pk::append_inner_packet(plain, p.header, p.payload);
        const std::uint16_t stream = packets.empty() ? 0 : packets.front().header.stream;
        return cipher->seal_envelope(server_cid, epoch, stream ^ bases.stream_tag_mask,
                                     pk::kSequencedBit | pn.value_or(next_pn++), plain);
    }
    std::vector<Sent> open(const sc::Bytes& datagram) {
        std::vector<Sent> out;
        const auto plain = cipher->open_envelope(datagram);
        if (!plain) return out;
        pk::InnerPacketIter walk(*plain);
        while (auto p = walk.next())
            out.push_back({p->header, {p->payload.begin(), p->payload.end()}});
        return out;
    }
};

inline Sent packet(PacketType type, std::uint32_t number, sc::Bytes payload = {}, std::uint16_t stream = 0,
                   std::uint16_t index = 0) {
    return {{static_cast<std::uint8_t>(type), stream, 0, index, number}, std::move(payload)};
}

struct MediaFixture : ::testing::Test {
    std::shared_ptr<tk::TokenAuthorizer> grants = std::make_shared<tk::TokenAuthorizer>();
    std::shared_ptr<sv::EventChannel> events = std::make_shared<sv::EventChannel>();
    std::unique_ptr<sv::ServerState> state;
    tk::Clock::time_point now = tk::Clock::now();
    sv::Endpoint peer{*tk::IpAddress::parse("192.0.2.7"), 40000};
    tk::IpAddress local = *tk::IpAddress::parse("192.0.2.1");
    Viewer viewer;

    MediaFixture() {
        sv::ServerConfig config;
        config.authorizer = std::make_shared<sv::Hs1Authorizer>(sv::authorizer_for(grants));
        state = std::make_unique<sv::ServerState>(std::move(config), events);
    }
    void connect(std::vector<std::string> granted = {"main", "display:2"},
                 std::vector<std::string> requested = {"main", "display:2"}, std::uint8_t version = 6) {
        ASSERT_TRUE(grants->grant_inner(viewer.token, std::move(granted), "laptop", 300s, std::nullopt, now));
        const auto hs1 = viewer.hs1({version, 0x11223344, 3, std::move(requested)});
        const auto replies = sv::handle_socket_datagram(*state, peer, hs1, local, now);
        ASSERT_EQ(replies.size(), 1u);
        viewer.accept_hs2(hs1, replies.front().second);
    }
    std::vector<Sent> send(const sc::Bytes& datagram) {
        now += 1ms;
        std::vector<Sent> out;
        for (const auto& [to, bytes] : sv::handle_socket_datagram(*state, peer, datagram, local, now)) {
            EXPECT_EQ(to, peer);
            auto opened = viewer.open(bytes);
            out.insert(out.end(), opened.begin(), opened.end());
        }
        return out;
    }
    std::vector<Sent> send(const std::vector<Sent>& packets) { return send(viewer.seal(packets)); }
    std::vector<sv::ServerEvent> drain() {
        std::vector<sv::ServerEvent> out;
        while (auto e = events->receive(0ms))
            out.push_back(std::move(*e));
        return out;
    }
    sv::Session& session() { return state->sessions.at(peer); }
    void start() {
        send({packet(PacketType::Start, 1)});
        drain();
    }
};

inline Sent echo_of(const Sent& s) {
    return {s.header, {}};
}

}  // namespace media_test
