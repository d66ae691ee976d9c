#pragma once
// The contract between the MCP host and its tool sets: the context a service is built from, the
// services themselves, the router their endpoints are merged into, and the helpers the tool sets
// share.

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/async/async.hpp"
#include "core/expected.hpp"
#include "core/records/session_id.hpp"
#include "server/mcp/jsonrpc.hpp"

namespace quarn::common::ws {
class WebSocket;
}
namespace quarn::server::session {
class SessionManager;
}
namespace quarn::server::config {
class ConfigManager;
}
namespace quarn::server::addon {
class AddonHost;
}

namespace quarn::bridge {
class OstrelBridgeManager;
}

namespace quarn::server::mcp {

class McpEndpoint;

// Made afresh at every start of the host and handed to every service.
struct McpContext {
    std::shared_ptr<session::SessionManager> sessions;
    std::shared_ptr<config::ConfigManager> config;
    std::shared_ptr<::quarn::bridge::OstrelBridgeManager> bridge;
    std::shared_ptr<addon::AddonHost> addons;
};

// Runs one upgraded WebSocket until it ends.
using SocketHandler = std::function<Async<void>(std::shared_ptr<common::ws::WebSocket>)>;

// An MCP endpoint served at `path` and every path below it, or a WebSocket served at `path` alone
// (GET with a valid upgrade).
struct McpRoute {
    std::string path;
    std::shared_ptr<McpEndpoint> endpoint;
    SocketHandler socket;
};

class McpService {
public:
    virtual ~McpService() = default;
    // The short key of the service: "terminal".
    virtual std::string_view path() const = 0;
    // The registry name by which the Web UI lists it.
    virtual std::string_view name() const = 0;
    virtual std::vector<McpRoute> build_route(const McpContext& context) const = 0;
};

class TerminalService final : public McpService {
public:
    std::string_view path() const override { return "terminal"; }
    std::string_view name() const override { return "quarn-terminal-mcp"; }
    std::vector<McpRoute> build_route(const McpContext& context) const override;
};

// The bridge board's tools at "/device/mcp".
class DeviceService final : public McpService {
public:
    std::string_view path() const override { return "device"; }
    std::string_view name() const override { return "quarn-device-mcp"; }
    std::vector<McpRoute> build_route(const McpContext& context) const override;
};

std::vector<std::unique_ptr<McpService>> all_services();

// The merged routes of every service.
class McpRouter {
public:
    // Two routes claiming one path are a programming error (std::logic_error).
    void merge(std::vector<McpRoute> routes);
    // The endpoint serving `path` (the path of the request target, without its query), or null.
    std::shared_ptr<McpEndpoint> find(std::string_view path) const;
    // The WebSocket route at exactly `path`, or null.
    const SocketHandler* find_socket(std::string_view path) const;

private:
    std::vector<McpRoute> routes_;
};

// The session named by a tool argument: any standard UUID text. Else -32602 "invalid terminal_id: "
// and the reason.
expected<core::SessionId, RpcError> parse_session_id(std::string_view text);

}  // namespace quarn::server::mcp
