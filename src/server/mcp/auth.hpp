#pragma once
// The bearer-token check in front of every MCP route. A loopback peer is exempt only when its socket
// belongs to the user that runs the server: on a shared machine another local user must show the token
// like any remote peer.

#include <optional>
#include <string>
#include <string_view>

#include "common/peer_address.hpp"

namespace quarn::server::mcp {

inline constexpr std::string_view kBearerRefusal = "invalid or missing bearer token";

// 127.0.0.0/8 or ::1; an IPv4-mapped address does not count.
bool is_loopback_peer(const common::PeerAddress& peer);

// True when the request may pass: the peer is a loopback peer of the server's own user, or the
// "authorization" header is "Bearer " and exactly the configured, non-empty token (compared in constant
// time).
bool require_bearer(std::string_view expected_token, const std::string* authorization,
                    bool own_loopback_peer);

}  // namespace quarn::server::mcp
