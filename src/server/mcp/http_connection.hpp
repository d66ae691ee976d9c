#pragma once
// The listeners and connections of the MCP port: binding, the accept loop, the choice between plain
// HTTP and TLS per connection, and HTTP/1.1 with keep-alive over either. The bearer check runs on
// every request before routing. The one file that instantiates Beast for the MCP host.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "common/async/async.hpp"
#include "core/expected.hpp"
#include "server/mcp/registry.hpp"

namespace quarn::server::runtime {
class ServerTlsConfig;
}

namespace spdlog {
class logger;
}

namespace quarn::server::mcp {

// The MCP host's logger.
std::shared_ptr<spdlog::logger> mcp_log();

// What the connections of one start of the host share.
struct ServeContext {
    std::shared_ptr<const McpRouter> router;
    std::string token;  // the expected bearer token, possibly empty
    // Set in TLS mode: loopback peers that do not start a handshake are served plain HTTP.
    std::shared_ptr<runtime::ServerTlsConfig> tls;
};

// A bound, listening socket.
class McpListener {
public:
    struct Impl;
    explicit McpListener(std::unique_ptr<Impl> impl);
    McpListener(McpListener&&) noexcept;
    McpListener& operator=(McpListener&&) noexcept;
    ~McpListener();
    const std::string& address() const;
    std::uint16_t port() const;
    Impl& impl() { return *impl_; }

private:
    std::unique_ptr<Impl> impl_;
};

// Binds one IP address ("127.0.0.1", "::1"; IPv6 only for IPv6) at the port.
expected<McpListener, std::string> bind_address(const std::string& ip, std::uint16_t port);

// Resolves the host (an IP address is taken as it is) and binds the first address that binds. The
// error is the resolver's, or the last bind error.
Async<expected<McpListener, std::string>> bind_resolved(std::string host, std::uint16_t port);

// Accepts until the task is aborted (success); a failed accept (EMFILE) is logged and tried again after
// a back-off, so the port never closes for good. Each connection runs as a task of its own that outlives
// the loop; any peer but the owner's own direct connection is admitted among a bounded number of
// connections without a token, and each request's bearer is checked on its head.
Async<expected<void, std::string>> accept_loop(McpListener listener,
                                               std::shared_ptr<const ServeContext> context);

}  // namespace quarn::server::mcp
