#pragma once
// The TLS a hub's relayed port forward speaks to a shared server on behalf of a plain loopback client:
// the shared server must show the key its registration's tunnels were shown (pinned at first use, as
// those tunnels pin it).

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
    std::weak_ptr<RelayManager> relay, std::string server_id, std::string tunnel_key);

}  // namespace quarn::server::relay
