#pragma once
// The MCP host: the long-lived task that reads the "mcp" settings, binds the MCP port, serves every
// service's endpoints behind the bearer check, and starts itself anew when the port, bind address,
// token or switch changes.

#include <memory>
#include <string>

#include "common/async/async.hpp"
#include "core/expected.hpp"
#include "server/config/types.hpp"

namespace quarn::bridge {
class OstrelBridgeManager;
}
namespace quarn::server::runtime {
class ServerTlsConfig;
class ListenerStatus;
}  // namespace quarn::server::runtime
namespace quarn::server::session {
class SessionManager;
}
namespace quarn::server::config {
class ConfigManager;
}
namespace quarn::server::addon {
class AddonHost;
}

namespace quarn::server::mcp {

// Loopback mode: "localhost" in any case, an IPv4 address 127.x.y.z, or ::1. Anything else serves TLS.
bool is_loopback_host(const std::string& host);

// True when a change from `before` to `after` restarts the host.
bool restart_needed(const config::McpConfig& before, const config::McpConfig& after);

class McpServer {
public:
    // `status` (if any) is kept to what the host does: off, listening, or why it could not bind.
    McpServer(std::shared_ptr<session::SessionManager> sessions,
              std::shared_ptr<config::ConfigManager> config,
              std::shared_ptr<::quarn::bridge::OstrelBridgeManager> bridge,
              std::shared_ptr<addon::AddonHost> addons, std::shared_ptr<runtime::ServerTlsConfig> tls,
              std::shared_ptr<runtime::ListenerStatus> status = nullptr);

    // Serves until the configuration's channel closes. A port it cannot bind leaves it waiting for a
    // change of the switch, port, bind address or token, and it binds again then.
    Async<expected<void, std::string>> run();

private:
    std::shared_ptr<session::SessionManager> sessions_;
    std::shared_ptr<config::ConfigManager> config_;
    std::shared_ptr<::quarn::bridge::OstrelBridgeManager> bridge_;
    std::shared_ptr<addon::AddonHost> addons_;
    std::shared_ptr<runtime::ServerTlsConfig> tls_;
    std::shared_ptr<runtime::ListenerStatus> status_;
};

}  // namespace quarn::server::mcp
