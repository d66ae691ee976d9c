#pragma once
// The local ends of the TCP connections that the server's own proxies (port forwards) open towards
// their targets. A service that exempts the owner's loopback connections from its credentials asks
// here first: a connection that came through one of the server's proxies carries whoever reached the
// proxy, never the owner, although its socket belongs to the server's user.

#include <optional>

#include "common/peer_address.hpp"

namespace quarn::server::port_forward {

// Marks a connection's local end from before the proxy passes anything through it until the mark is
// dropped (with the connection).
class ProxiedPeerMark {
public:
    ProxiedPeerMark() = default;
    explicit ProxiedPeerMark(common::PeerAddress local);
    ProxiedPeerMark(ProxiedPeerMark&& other) noexcept;
    ProxiedPeerMark& operator=(ProxiedPeerMark&& other) noexcept;
    ProxiedPeerMark(const ProxiedPeerMark&) = delete;
    ProxiedPeerMark& operator=(const ProxiedPeerMark&) = delete;
    ~ProxiedPeerMark();

private:
    std::optional<common::PeerAddress> local_;
};

// Whether `peer` (a service's view of its peer) is the local end of a connection a proxy of this
// process opened.
bool is_proxied_peer(const common::PeerAddress& peer);

}  // namespace quarn::server::port_forward
