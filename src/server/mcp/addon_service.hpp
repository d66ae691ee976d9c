#pragma once
// The addon tool sets: every installed addon of kind "mcp" is an MCP server of its own at "/{id}/mcp",
// whose instructions, tool list and tool results come from its script, asked afresh on every request.
// The same service mounts the bridge socket that the addons' outside daemons connect to.

#include <boost/json/value.hpp>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/expected.hpp"
#include "server/config/types.hpp"
#include "server/mcp/jsonrpc.hpp"
#include "server/mcp/registry.hpp"

namespace quarn::server::mcp {

inline constexpr std::string_view kAddonServerPrefix = "quarn-addon-mcp-";
inline constexpr std::string_view kBridgePath = "/addon/bridge";

class AddonMcpService final : public McpService {
public:
    std::string_view path() const override { return "addon"; }
    std::string_view name() const override { return "quarn-addon-mcp"; }
    // One endpoint per "mcp" addon installed now, and the bridge socket.
    std::vector<McpRoute> build_route(const McpContext& context) const override;
};

// The handler of one MCP session at one addon's endpoint. It keeps nothing between requests.
class AddonMcpHandler final : public McpHandler {
public:
    AddonMcpHandler(std::string addon_id, std::shared_ptr<addon::AddonHost> addons,
                    std::shared_ptr<config::ConfigManager> config);

    // Runs the addon's get_instructions on the calling thread: blocks for as long as the script runs.
    ServerIdentity identity() const override;
    // identity() on the blocking pool, within the script's time limit.
    Async<ServerIdentity> server_identity() override;
    Async<expected<boost::json::value, RpcError>> list_tools() override;
    Async<ToolOutcome> call_tool(std::string name, boost::json::value arguments) override;

private:
    std::string addon_id_;
    std::shared_ptr<addon::AddonHost> addons_;
    std::shared_ptr<config::ConfigManager> config_;
};

// A fresh copy of the whole live configuration (an empty default one without a manager).
config::TerminalServerConfig config_snapshot(const std::shared_ptr<config::ConfigManager>& config);

// Why an addon cannot have an endpoint: an id that is no single path segment, or whose "/{id}/mcp" is
// the path of another service. Nothing when it can.
std::optional<std::string> addon_route_problem(std::string_view addon_id,
                                               const std::vector<std::string>& taken_paths);

// The instructions of an addon's session: the script's text unless it failed or is blank.
std::string addon_instructions(std::string_view addon_id, const expected<std::string, std::string>& script);

// The "tools" array made of the text that list_tools() returned, or the error answering tools/list.
expected<boost::json::value, RpcError> tools_from_list_text(std::string_view text);

// The call-tool result made of what call_tool() returned, or of the executor's failure.
boost::json::value tool_result_from_text(const expected<std::string, std::string>& script);

}  // namespace quarn::server::mcp
