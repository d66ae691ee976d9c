#pragma once
// A socket address as connection code reports and compares it.

#include <cstdint>
#include <string>

namespace quarn::common {

struct PeerAddress {
    std::string ip;  // "192.0.2.7", "fd00::2" (an IPv4-mapped IPv6 address stays in its IPv6 form)
    std::uint16_t port = 0;
    bool is_v6 = false;

    // "192.0.2.7:5000" or "[fd00::2]:5000".
    std::string to_string() const;
    // 127.0.0.0/8, ::1, or an IPv4-mapped loopback address. Only these count as local peers: other
    // addresses of this host are reachable by other users and through forwarded ports.
    bool is_loopback() const;
    bool operator==(const PeerAddress&) const = default;
};

}  // namespace quarn::common
