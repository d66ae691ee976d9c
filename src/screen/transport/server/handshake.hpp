#pragma once
// The server's side of the media handshake: HS1 in, HS2 out and a new session, with the 60-second
// cache that answers a repeated HS1 with the same HS2.

#include <array>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>

#include "screen/common/records.hpp"
#include "screen/common/token.hpp"
#include "screen/transport/server/config.hpp"
#include "screen/transport/server/session.hpp"

namespace quarn::screen::common::server {

// The platform byte of HS2: 1 Windows, 2 macOS, 3 Linux.
inline constexpr std::uint8_t kPlatformLinux = 3;

struct Hs2CacheEntry {
    crypto::Token token{};
    std::array<std::uint8_t, 32> digest{};
    crypto::Bytes hs2;
    Clock::time_point expires;
};

// What the handshake reads and changes of the transport state.
struct HandshakeState {
    ServerConfig config;
    std::map<Endpoint, Session> sessions;
    std::map<Endpoint, Hs2CacheEntry> hs2_cache;
    token::HandshakeRateLimiter rate_limiter;
    // HS2 announces this while stream 0 has no VideoInfo of its own.
    std::optional<VideoInfo> main_video_info;
};

inline constexpr std::size_t kMaxHs2Cache = 1024;

// Handles a datagram that opened no session: rate limits, then the handshake. `lock` holds the state's
// mutex and is released around the authorizer. Returns the HS2 to send back, or nothing.
std::optional<crypto::Bytes> handle_handshake(HandshakeState& state, std::unique_lock<std::mutex>& lock,
                                              const Endpoint& peer, const IpAddress& local,
                                              std::span<const std::uint8_t> datagram, Clock::time_point now);

// The authorizer that searches a grant table.
Hs1Authorizer authorizer_for(std::shared_ptr<token::TokenAuthorizer> table);

}  // namespace quarn::screen::common::server
