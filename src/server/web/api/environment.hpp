#pragma once
// The environment-profile tree: read, create, duplicate, move, fill, rename and delete nodes; and the
// read-only leaf that carries the MCP token into every terminal.

#include "common/async/async.hpp"
#include "server/config/types.hpp"
#include "server/web/router.hpp"

namespace quarn::server::web::api {

Async<RouteResult> get_environment(RouteCall call);
Async<RouteResult> create_environment_node(RouteCall call);
Async<RouteResult> duplicate_environment_node(RouteCall call);
Async<RouteResult> move_environment_node(RouteCall call);
Async<RouteResult> set_environment_variables(RouteCall call);
Async<RouteResult> rename_environment_node(RouteCall call);
Async<RouteResult> delete_environment_node(RouteCall call);

inline constexpr std::string_view kMcpTokenLeafId = "mcp-token";
inline constexpr std::string_view kMcpTokenLeafName = "Ostrel Terminal MCP Bearer Token";

// Brings the "mcp-token" leaf in line with the mcp section (present, first, holding QUARN_MCP_TOKEN,
// while MCP is enabled); true when it changed the tree.
bool sync_mcp_token_leaf(config::TerminalServerConfig& config);
// One more than the largest decimal id below the root ("1" for an empty tree), saturating.
std::string next_node_id(const config::EnvironmentGroup& root);

}  // namespace quarn::server::web::api
