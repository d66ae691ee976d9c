#pragma once
// Terminal profiles, known AI tools, recent folders and commands, attention and completion notices,
// port forwards and relayed servers.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/json/rules.hpp"
#include "core/records/session_id.hpp"

namespace quarn::core {

// A way to start a session.
struct TerminalProfile {
    std::string id;
    std::string title;
    std::string program;
    std::vector<std::string> args;
    bool is_default = false;
    std::optional<std::string> server_id;
    std::optional<std::string> server_name;
    bool operator==(const TerminalProfile&) const = default;
};
QUARN_DESCRIBE(TerminalProfile, (id, title, program, args, is_default, server_id, server_name))

// Where the text that connects an AI tool to the server's MCP endpoint is entered.
enum class McpCommandTarget { Terminal, InApp };
QUARN_DESCRIBE_ENUM(McpCommandTarget, Terminal, InApp)
QUARN_JSON_ENUM_NAMES(McpCommandTarget, "terminal", "in_app")

struct KnownAppInfo {
    std::string executable;
    std::string display_name;
    McpCommandTarget mcp_command_target = McpCommandTarget::Terminal;
    bool operator==(const KnownAppInfo&) const = default;
};
QUARN_DESCRIBE(KnownAppInfo, (executable, display_name, mcp_command_target))
QUARN_JSON_RECORD(KnownAppInfo, json::plain, json::defaulted("mcp_command_target"))

struct RecentProjectDirectory {
    std::string path;
    std::uint64_t accessed_at_unix_secs = 0;
    bool operator==(const RecentProjectDirectory&) const = default;
};
QUARN_DESCRIBE(RecentProjectDirectory, (path, accessed_at_unix_secs))

struct TerminalCommandHistory {
    std::string command;
    bool operator==(const TerminalCommandHistory&) const = default;
};
QUARN_DESCRIBE(TerminalCommandHistory, (command))

enum class TerminalAttentionKind { Confirmation, Selection };
QUARN_DESCRIBE_ENUM(TerminalAttentionKind, Confirmation, Selection)
QUARN_JSON_ENUM_NAMES(TerminalAttentionKind, "confirmation", "selection")

// The notice that a terminal waits for the user.
struct TerminalAttention {
    SessionId session_id;
    std::string title;
    TerminalAttentionKind kind = TerminalAttentionKind::Confirmation;
    std::string summary;
    std::string matched_line;
    bool operator==(const TerminalAttention&) const = default;
};
QUARN_DESCRIBE(TerminalAttention, (session_id, title, kind, summary, matched_line))

// The notice that a task in a terminal has finished.
struct TerminalCompletion {
    SessionId session_id;
    std::string title;
    std::string summary;
    std::string matched_line;
    bool operator==(const TerminalCompletion&) const = default;
};
QUARN_DESCRIBE(TerminalCompletion, (session_id, title, summary, matched_line))

// One port forward (reverse proxy) that the server runs.
struct PortForwardInfo {
    std::uint16_t target_port = 0;
    std::uint16_t proxy_port = 0;
    std::uint32_t active_connection_count = 0;
    bool operator==(const PortForwardInfo&) const = default;
};
QUARN_DESCRIBE(PortForwardInfo, (target_port, proxy_port, active_connection_count))

// One server reachable through the relay.
struct RelayServerInfo {
    std::string id;
    std::string name;
    std::uint32_t session_count = 0;
    bool operator==(const RelayServerInfo&) const = default;
};
QUARN_DESCRIBE(RelayServerInfo, (id, name, session_count))

}  // namespace quarn::core
