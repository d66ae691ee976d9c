#pragma once
// The five HKDF labels of the media transport's key derivations. Server and viewer both take them from
// here; changing one breaks every peer.

#include <cstdint>
#include <span>
#include <string_view>

namespace quarn::screen::common::labels {

// Salt of the HS1 box key and nonce.
inline constexpr std::string_view kHs1Salt = "quarn-hs1-v7";
// Salt of the HS2 box key and nonce.
inline constexpr std::string_view kHs2Salt = "quarn-hs2-v7";
// Info of both box nonces.
inline constexpr std::string_view kNonceInfo = "nonce";
// Info of the session keys and of the packet-number bases.
inline constexpr std::string_view kSessionInfo = "quarn-media-session-7";
// Salt of the packet-number bases.
inline constexpr std::string_view kPacketNumberSalt = "quarn-packet-nums";

static_assert(kHs1Salt.size() == 12 && kHs2Salt.size() == 12 && kNonceInfo.size() == 5 &&
              kSessionInfo.size() == 21 && kPacketNumberSalt.size() == 17);

inline std::span<const std::uint8_t> bytes(std::string_view label) {
    return {reinterpret_cast<const std::uint8_t*>(label.data()), label.size()};
}

}  // namespace quarn::screen::common::labels
