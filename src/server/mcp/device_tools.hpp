#pragma once
// The bridge board's tool set of "/device/mcp": list the boards on USB, read one board's lines, drive
// its GPIO and PWM outputs, switch the SBC's power, reset it, route the TF card, ask for the hub's
// siblings and flash an image. Each tool opens the board for one job on the blocking pool; the tools
// keep no state between calls.

#include <boost/json/value.hpp>
#include <memory>
#include <optional>
#include <string>

#include "server/mcp/jsonrpc.hpp"

namespace quarn::bridge {
class OstrelBridgeManager;
}

namespace quarn::server::mcp {

inline constexpr std::string_view kBridgeServerName = "quarn-bridge-mcp";

class BridgeTools final : public McpHandler {
public:
    explicit BridgeTools(std::shared_ptr<bridge::OstrelBridgeManager> manager);

    ServerIdentity identity() const override;
    // Sorted by name.
    Async<expected<boost::json::value, RpcError>> list_tools() override;
    Async<ToolOutcome> call_tool(std::string name, boost::json::value arguments) override;

private:
    std::shared_ptr<bridge::OstrelBridgeManager> manager_;
};

// Decodes a tool's arguments without running it: nothing when they decode, else the answer the call
// would get (an unknown tool or a decoding failure). For the fuzz target and tests.
std::optional<ToolOutcome> check_device_tool_arguments(const std::string& name,
                                                       const boost::json::value& arguments);

}  // namespace quarn::server::mcp
