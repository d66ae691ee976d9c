#pragma once
// The terminal tool set of "/terminal/mcp": list the server's terminal sessions, read a screen, its
// scrollback and metadata, type text, command lines and named keys, resize, clear, and wait until the
// program is no longer busy. Every tool is a thin adapter over the session manager; the tools keep
// no state between calls.

#include <boost/json/value.hpp>
#include <memory>
#include <string>

#include "core/records/session.hpp"
#include "server/mcp/jsonrpc.hpp"

namespace quarn::server::session {
class SessionManager;
}

namespace quarn::server::mcp {

inline constexpr std::string_view kTerminalServerName = "quarn-terminal-mcp";

// Rows and columns that resize_terminal accepts: a 0-sized or enormous grid would crash the emulator or
// exhaust memory.
inline constexpr std::uint16_t kMaxResizeCells = 1000;

class TerminalTools final : public McpHandler {
public:
    explicit TerminalTools(std::shared_ptr<session::SessionManager> sessions);

    ServerIdentity identity() const override;
    // Sorted by name.
    Async<expected<boost::json::value, RpcError>> list_tools() override;
    Async<ToolOutcome> call_tool(std::string name, boost::json::value arguments) override;

private:
    std::shared_ptr<session::SessionManager> sessions_;
};

// The listing record of one session.
boost::json::value terminal_info_from_session_info(const core::SessionInfo& info);

// Decodes a tool's arguments without running it: nothing when they decode, else the answer the call
// would get (an unknown tool, a decoding failure, a bad terminal id or key). For the fuzz target.
std::optional<ToolOutcome> check_tool_arguments(const std::string& name, const boost::json::value& arguments);

}  // namespace quarn::server::mcp
