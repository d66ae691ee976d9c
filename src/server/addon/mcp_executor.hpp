#pragma once
// Addons of kind "mcp" answer an agent's tool listing and tool calls: list_tools(), call_tool(name,
// argsJson) and, optionally, get_instructions(). Each entry runs in a fresh engine whose `addon` object
// carries get_config, log, bridge_request (to the addon's daemon through the bridge hub) and
// http_request. Blocking: callers run these on a worker thread.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/expected.hpp"
#include "server/addon/host_functions.hpp"
#include "server/addon/spill.hpp"

namespace quarn::server::config {
struct TerminalServerConfig;
}

namespace quarn::server::addon {

class AddonHost;

// The time-out of an MCP addon's host requests: the "timeout" setting, else the manifest default, in
// whole seconds; absent, zero or unparsable gives 120. `wait` is none when the seconds are too many to
// wait for (the wait is then unbounded).
struct McpTimeout {
    std::uint64_t seconds = 120;
    std::optional<std::chrono::milliseconds> wait = std::chrono::seconds(120);
};
McpTimeout mcp_timeout(const AddonHost& host, const std::string& addon_id, const ConfigMap& config);

// addon.bridge_request(payloadJson): the frame to the addon's daemon, answered as
// {"ok":true,"result":...} or {"error":"...","ok":false}.
HostFunction make_bridge_request(std::string addon_id, McpTimeout timeout);

// Evaluates `expression` against the addon's source; its string value or the error text.
expected<std::string, std::string> run_entry(const AddonHost& host,
                                             const config::TerminalServerConfig& settings,
                                             const std::string& addon_id, std::string_view expression);

// list_tools() as the script returned it.
expected<std::string, std::string> run_list_tools(const AddonHost& host,
                                                  const config::TerminalServerConfig& settings,
                                                  const std::string& addon_id);

// call_tool(name, argsJson), then the spill step on the result.
expected<std::string, std::string> run_call_tool(
    const AddonHost& host, const config::TerminalServerConfig& settings, const std::string& addon_id,
    std::string_view tool_name, std::string_view arguments_json,
    const std::filesystem::path& spill_dir = default_spill_dir());

// get_instructions() when the script defines it; "" when it does not.
expected<std::string, std::string> read_instructions(const AddonHost& host,
                                                     const config::TerminalServerConfig& settings,
                                                     const std::string& addon_id);

}  // namespace quarn::server::addon
