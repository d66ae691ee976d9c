#pragma once
// A media client's state with fixed keys and a scripted server that seals datagrams with the server's
// half of the same keys, driven through handle_datagram and tick with an injected clock.

#include <gtest/gtest.h>

#include "screen/common/wire.hpp"
#include "screen/transport/client/clipboard_sync.hpp"
#include "screen/transport/client/connect.hpp"

namespace client_test {

namespace cl = quarn::screen::common::client;
namespace scm = quarn::screen::common;
namespace sc = quarn::screen::common::crypto;
namespace pk = quarn::screen::common::packet;
namespace tk = quarn::screen::common::token;
using namespace std::chrono_literals;
using pk::PacketType;

struct Received {
    pk::InnerHeader header;
    cl::Bytes payload;
};

inline std::uint8_t t(PacketType type) {
    return static_cast<std::uint8_t>(type);
}

struct ScriptedServer {
    sc::SessionKeyMaterial keys{};
    cl::SessionNumbers numbers{0x11111111, 0x22222222, 0x5a5a, 7, 7, 1000, 50};
    std::optional<sc::CipherState> cipher;  // the server's half
    std::uint64_t seq = 10;

    ScriptedServer() {
        for (std::size_t i = 0; i < keys.size(); ++i)
            keys[i] = static_cast<std::uint8_t>(i * 7 + 3);
        cipher.emplace(keys, sc::Side::Server);
    }
    std::uint64_t pn_for(const pk::InnerHeader& h) {
        if (h.type == t(PacketType::Video)) return pk::video_pn(numbers.video_base, h.number, h.index);
        if (h.type == t(PacketType::FecParity)) return pk::parity_pn(numbers.video_base, h.number, h.index);
        return pk::kSequencedBit | seq++;
    }
    cl::Bytes seal(const pk::InnerHeader& h, std::span<const std::uint8_t> payload) {
        return seal_pn(h, payload, pn_for(h));
    }
    cl::Bytes seal_pn(const pk::InnerHeader& h, std::span<const std::uint8_t> payload, std::uint64_t pn) {
        const auto plain = pk::build_inner_packet(h, payload);
        return cipher->seal_envelope(numbers.client_cid, numbers.rx_epoch,
                                     static_cast<std::uint16_t>(h.stream ^ numbers.tag_mask), pn, plain);
    }
    std::vector<Received> open(const std::vector<cl::Bytes>& datagrams) {
        std::vector<Received> out;
        for (const auto& d : datagrams) {
            const auto plain = cipher->open_envelope(d);
            if (!plain) continue;
            pk::InnerPacketIter walk(*plain);
            while (auto p = walk.next())
                out.push_back({p->header, {p->payload.begin(), p->payload.end()}});
        }
        return out;
    }
};

// The payload bytes of frame `number`: `size` bytes from a seed.
inline cl::Bytes frame_bytes(std::uint32_t number, std::size_t size) {
    cl::Bytes b(size);
    std::uint32_t x = number * 2654435761u + 1;
    for (auto& v : b) {
        x ^= x << 13, x ^= x >> 17, x ^= x << 5;
        v = static_cast<std::uint8_t>(x);
    }
    return b;
}

struct ClientFixture : ::testing::Test {
    ScriptedServer server;
    cl::Clock::time_point now = cl::Clock::now();
    std::unique_ptr<cl::ClientState> state;
    cl::Endpoint from{*tk::IpAddress::parse("127.0.0.1"), 9000};
    std::vector<cl::Bytes> out;

    ClientFixture() {
        cl::ClientConfig config;
        config.server = from;
        state = std::make_unique<cl::ClientState>(config, server.keys, server.numbers, now);
        state->accept_from = from;
    }
    cl::ClientState& s() { return *state; }
    void feed(const cl::Bytes& datagram) { cl::handle_datagram(s(), from, datagram, now, out); }
    void send(const pk::InnerHeader& h, std::span<const std::uint8_t> payload = {}) {
        feed(server.seal(h, payload));
    }
    bool tick() { return cl::tick(s(), now, out); }
    std::vector<Received> sent() {
        auto r = server.open(out);
        out.clear();
        return r;
    }
    void subscribe() { s().subscribed = true; }
    // One trunk of a frame cut into 1,200-byte trunks.
    void trunk(std::uint16_t stream, std::uint32_t frame, const cl::Bytes& bytes, std::uint16_t index,
               std::optional<std::uint16_t> count = std::nullopt) {
        const auto n = static_cast<std::uint16_t>((bytes.size() + 1199) / 1200);
        const std::size_t from_byte = std::size_t{index} * 1200;
        const auto piece = std::span(bytes).subspan(
            std::min(from_byte, bytes.size()),
            std::min<std::size_t>(1200, bytes.size() - std::min(from_byte, bytes.size())));
        send({t(PacketType::Video), stream, count.value_or(n), index, frame}, piece);
    }
    void whole_frame(std::uint16_t stream, std::uint32_t frame, const cl::Bytes& bytes) {
        for (std::uint16_t i = 0; i < (bytes.size() + 1199) / 1200; ++i)
            trunk(stream, frame, bytes, i);
    }
    std::vector<cl::VideoFrame> frames() {
        std::vector<cl::VideoFrame> v;
        while (auto f = s().frames->receive(0ms))
            v.push_back(std::move(*f));
        return v;
    }
    std::vector<cl::ClientEvent> events() {
        std::vector<cl::ClientEvent> v;
        while (auto e = s().events->receive(0ms))
            v.push_back(std::move(*e));
        return v;
    }
    // The server's parity of the group [first, first + size) of a frame, as its send loop builds it.
    cl::Bytes parity(std::uint16_t stream, std::uint32_t frame, const cl::Bytes& bytes, std::uint16_t first,
                     std::uint16_t size) {
        const auto n = static_cast<std::uint16_t>((bytes.size() + 1199) / 1200);
        cl::Bytes body(1229, 0);
        for (std::uint16_t i = first; i < first + size; ++i) {
            const std::size_t at = std::size_t{i} * 1200;
            const auto d =
                server.seal({t(PacketType::Video), stream, n, i, frame},
                            std::span(bytes).subspan(at, std::min<std::size_t>(1200, bytes.size() - at)));
            for (std::size_t k = 15; k < d.size() && k - 15 < body.size(); ++k)
                body[k - 15] ^= d[k];
        }
        cl::Bytes payload;
        scm::wire::append(payload, first);
        scm::wire::append(payload, size);
        scm::wire::append(payload, std::uint16_t{1229});
        scm::wire::append(payload, static_cast<std::uint32_t>(bytes.size()));
        payload.insert(payload.end(), body.begin(), body.end());
        return server.seal(
            {t(PacketType::FecParity), stream, n, static_cast<std::uint16_t>(first / 8), frame}, payload);
    }
};

}  // namespace client_test
