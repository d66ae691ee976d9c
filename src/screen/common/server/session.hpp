/*
 * Plain values for one viewer's connection: its addresses, what it was granted and its packet
 * protection. The optional parts can be empty, so resume.cpp tests v7 and cipher before reading
 * them.
 */
#pragma once
// A viewer's media session as the handshake creates it.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "screen/common/crypto.hpp"
#include "screen/common/packet.hpp"
#include "screen/common/token.hpp"

namespace quarn::screen::common::server {

using token::Clock;
using token::IpAddress;

// A peer's socket address.
struct Endpoint {
    IpAddress ip;
    std::uint16_t port = 0;
    // Orders by address, then port, so an endpoint can be the key of an ordered map.
    auto operator<=>(const Endpoint&) const = default;
};

struct V7State {
    std::uint32_t server_cid = 0;
    std::uint32_t peer_cid = 0;
    std::uint64_t video_pn_base = 0;
    std::uint64_t seq_pn_base = 0;
    // A saved session carries this plus a lease block, capped at 2^60 - 1.
    std::uint64_t next_seq_pn = 0;
    std::uint8_t epoch = 0;
    std::uint16_t stream_tag_mask = 0;
};

struct Session {
    Endpoint peer;
    IpAddress local;
    std::uint8_t version = 4;
    std::uint8_t ext_version = 1;
    std::uint8_t os = 0;
    bool handshake = false;
    bool active = false;
    Clock::time_point created;
    Clock::time_point last_heard;
    std::vector<std::string> requested_sources;
    std::optional<std::string> primary_source;
    std::optional<std::vector<std::string>> grant_sources;
    std::string grant_label;
    crypto::Token token{};
    std::optional<V7State> v7;
    // Without a cipher a session is saved without keys and gets no lease.
    std::optional<crypto::CipherState> cipher;
    packet::ReplayWindow window;
};

}  // namespace quarn::screen::common::server
