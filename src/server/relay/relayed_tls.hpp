#pragma once
// The TLS a hub's relayed port forward speaks to a shared server on behalf of a plain loopback client:
// the shared server must show the key its registration's tunnels were shown (pinned at first use, as
// those tunnels pin it). The registration is the one at the forward's address that named its port at
// the time of each handshake, so a forward reused after the shared server registered again serves the
// new registration, and none serves a registration that did not ask for it.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "core/expected.hpp"

namespace quarn::common {
class ClientTlsConfig;
}

namespace quarn::server::relay {

class RelayManager;

expected<std::shared_ptr<const common::ClientTlsConfig>, std::string> relayed_origination_tls(
    std::weak_ptr<RelayManager> relay, std::string server_id, std::string peer_ip, std::uint16_t proxy_port);

}  // namespace quarn::server::relay
