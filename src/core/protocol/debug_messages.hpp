#pragma once
// Debug, quick command, port-forward and reverse-proxy messages. Payload types of Message; each names its
// MessageKind.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "core/json/rules.hpp"
#include "core/json/value.hpp"
#include "core/protocol/message_kind.hpp"
#include "core/records/records.hpp"

namespace quarn::core::protocol {

// server -> server over the relay: a server asks the relay hub to expose one of its local ports. Answered by
// SharedPortForwardReady.
struct RequestSharedPortForward {
    static constexpr MessageKind kind = MessageKind::RequestSharedPortForward;
    SessionId session_id;
    std::uint16_t target_port = 0;
    std::optional<std::string> auth_token;
    bool operator==(const RequestSharedPortForward&) const = default;
};
QUARN_DESCRIBE(RequestSharedPortForward, (session_id, target_port, auth_token))
QUARN_JSON_RECORD(RequestSharedPortForward, json::plain, json::field("auth_token").secret())

// server -> server over the relay: the hub's port for the target, or why there is none.
struct SharedPortForwardReady {
    static constexpr MessageKind kind = MessageKind::SharedPortForwardReady;
    SessionId session_id;
    std::uint16_t target_port = 0;
    std::uint16_t relay_port = 0;
    std::optional<std::string> error;
    bool operator==(const SharedPortForwardReady&) const = default;
};
QUARN_DESCRIBE(SharedPortForwardReady, (session_id, target_port, relay_port, error))

// client -> server: list the launch configurations of the session's project. Answered by
// DebugLaunchListResult.
struct DebugLaunchList {
    static constexpr MessageKind kind = MessageKind::DebugLaunchList;
    SessionId session_id;
    bool operator==(const DebugLaunchList&) const = default;
};
QUARN_DESCRIBE(DebugLaunchList, (session_id))

// server -> client: the launch configurations found.
struct DebugLaunchListResult {
    static constexpr MessageKind kind = MessageKind::DebugLaunchListResult;
    SessionId session_id;
    std::optional<std::string> repo_root;
    std::vector<DebugLaunchConfig> launches;
    std::optional<std::string> error;
    bool operator==(const DebugLaunchListResult&) const = default;
};
QUARN_DESCRIBE(DebugLaunchListResult, (session_id, repo_root, launches, error))
QUARN_JSON_RECORD(DebugLaunchListResult, json::plain, json::defaulted("launches"))

// client -> server: start one launch configuration by name. Answered by DebugStartResult, then DebugOutput
// and DebugDap while it runs.
struct DebugStart {
    static constexpr MessageKind kind = MessageKind::DebugStart;
    SessionId session_id;
    std::string launch_name;
    bool operator==(const DebugStart&) const = default;
};
QUARN_DESCRIBE(DebugStart, (session_id, launch_name))

// server -> client: whether the launch started.
struct DebugStartResult {
    static constexpr MessageKind kind = MessageKind::DebugStartResult;
    SessionId session_id;
    std::string launch_name;
    bool success = false;
    std::optional<std::string> error;
    bool operator==(const DebugStartResult&) const = default;
};
QUARN_DESCRIBE(DebugStartResult, (session_id, launch_name, success, error))

// server -> client: a piece of output of a running launch.
struct DebugOutput {
    static constexpr MessageKind kind = MessageKind::DebugOutput;
    SessionId session_id;
    std::optional<std::string> launch_name;
    std::string stream;
    std::string data;
    bool operator==(const DebugOutput&) const = default;
};
QUARN_DESCRIBE(DebugOutput, (session_id, launch_name, stream, data))

// both: one Debug Adapter Protocol message between the application and the debug adapter of a launch.
struct DebugDap {
    static constexpr MessageKind kind = MessageKind::DebugDap;
    SessionId session_id;
    std::optional<std::string> launch_name;
    json::Value message;
    bool operator==(const DebugDap&) const = default;
};
QUARN_DESCRIBE(DebugDap, (session_id, launch_name, message))

// client -> server: list the quick commands of the session's project. Answered by QuickCommandListResult.
struct QuickCommandList {
    static constexpr MessageKind kind = MessageKind::QuickCommandList;
    SessionId session_id;
    bool operator==(const QuickCommandList&) const = default;
};
QUARN_DESCRIBE(QuickCommandList, (session_id))

// server -> client: the quick commands found; also sent unasked when a session stream starts and when the
// project's quick-command file changes.
struct QuickCommandListResult {
    static constexpr MessageKind kind = MessageKind::QuickCommandListResult;
    SessionId session_id;
    std::optional<std::string> repo_root;
    std::vector<QuickCommand> commands;
    std::optional<std::string> error;
    bool operator==(const QuickCommandListResult&) const = default;
};
QUARN_DESCRIBE(QuickCommandListResult, (session_id, repo_root, commands, error))
QUARN_JSON_RECORD(QuickCommandListResult, json::plain, json::defaulted("commands"))

// client -> server: run one quick command in the session. Answered by RunQuickCommandResult.
struct RunQuickCommand {
    static constexpr MessageKind kind = MessageKind::RunQuickCommand;
    SessionId session_id;
    std::string name;
    bool operator==(const RunQuickCommand&) const = default;
};
QUARN_DESCRIBE(RunQuickCommand, (session_id, name))

// server -> client: whether the command was run.
struct RunQuickCommandResult {
    static constexpr MessageKind kind = MessageKind::RunQuickCommandResult;
    SessionId session_id;
    std::string name;
    bool success = false;
    std::optional<std::string> error;
    bool operator==(const RunQuickCommandResult&) const = default;
};
QUARN_DESCRIBE(RunQuickCommandResult, (session_id, name, success, error))

// client -> server; server -> server over the relay: open, or reuse, a proxy listener that forwards to a
// local port. Answered by ReverseProxyReady.
struct RequestReverseProxy {
    static constexpr MessageKind kind = MessageKind::RequestReverseProxy;
    std::uint16_t target_port = 0;
    std::optional<std::string> auth_token;
    std::optional<ReverseProxyPurpose> purpose;
    bool operator==(const RequestReverseProxy&) const = default;
};
QUARN_DESCRIBE(RequestReverseProxy, (target_port, auth_token, purpose))
QUARN_JSON_RECORD(RequestReverseProxy, json::plain, json::null_absent("auth_token").secret())

// server -> client; server -> server over the relay: the proxy's port, or why there is none.
struct ReverseProxyReady {
    static constexpr MessageKind kind = MessageKind::ReverseProxyReady;
    std::uint16_t target_port = 0;
    std::uint16_t proxy_port = 0;
    bool reused_existing = false;
    std::optional<std::string> settings_ticket;
    std::optional<std::string> error;
    bool operator==(const ReverseProxyReady&) const = default;
};
QUARN_DESCRIBE(ReverseProxyReady, (target_port, proxy_port, reused_existing, settings_ticket, error))
QUARN_JSON_RECORD(ReverseProxyReady, json::plain, json::field("settings_ticket").secret())

// client -> server: list the open reverse proxies. Answered by ReverseProxyList.
struct ListReverseProxies {
    static constexpr MessageKind kind = MessageKind::ListReverseProxies;
    std::optional<std::string> auth_token;
    bool operator==(const ListReverseProxies&) const = default;
};
QUARN_DESCRIBE(ListReverseProxies, (auth_token))
QUARN_JSON_RECORD(ListReverseProxies, json::plain, json::null_absent("auth_token").secret())

// server -> client: the open reverse proxies.
struct ReverseProxyList {
    static constexpr MessageKind kind = MessageKind::ReverseProxyList;
    std::vector<PortForwardInfo> proxies;
    bool operator==(const ReverseProxyList&) const = default;
};
QUARN_DESCRIBE(ReverseProxyList, (proxies))

}  // namespace quarn::core::protocol
