#pragma once
// JSON-RPC 2.0 as MCP uses it: one message per body (no batches), the answers of the requests a tool
// server handles (initialize, ping, tools/list, tools/call), and the interface of the per-session
// handler that a tool set implements.

#include <boost/json/value.hpp>
#include <optional>
#include <string>
#include <vector>

#include "common/async/async.hpp"
#include "core/expected.hpp"

namespace quarn::server::mcp {

namespace rpc_code {
inline constexpr int kParseError = -32700;
inline constexpr int kInvalidRequest = -32600;
inline constexpr int kMethodNotFound = -32601;
inline constexpr int kInvalidParams = -32602;
inline constexpr int kInternalError = -32603;
}  // namespace rpc_code

struct RpcError {
    int code = rpc_code::kInternalError;
    std::string message;
    bool operator==(const RpcError&) const = default;
};

// One decoded message: a request (method and id), a notification (method, no id) or a response
// (result or error, with id).
struct RpcMessage {
    enum class Kind { Request, Notification, Response };
    Kind kind = Kind::Request;
    boost::json::value id;  // null for notifications
    std::string method;
    boost::json::value params;  // null when absent
};

// Decodes the parsed body of a POST. Arrays (batches) and anything that is not a JSON-RPC 2.0 message
// are refused with -32600.
expected<RpcMessage, RpcError> decode_message(const boost::json::value& body);

// Compact JSON text of a response and of an error answer.
std::string result_text(const boost::json::value& id, boost::json::value result);
std::string error_text(const boost::json::value& id, const RpcError& error);

// What the initialize answer reports about a tool set.
struct ServerIdentity {
    std::string name;
    std::string version;
    std::string instructions;
};

// A tool call's outcome: the call-tool result object, or the JSON-RPC error that answers the request.
using ToolOutcome = expected<boost::json::value, RpcError>;

// The handler of one MCP session. Tool calls may run concurrently.
class McpHandler {
public:
    virtual ~McpHandler() = default;
    virtual ServerIdentity identity() const = 0;
    // What initialize answers with, awaited on the request's task. A tool set whose identity runs
    // outside code (an addon's script) overrides it to run that on the blocking pool.
    virtual Async<ServerIdentity> server_identity();
    // The "tools" array of tools/list, or the error that answers the request.
    virtual Async<expected<boost::json::value, RpcError>> list_tools() = 0;
    // Runs a tool; an unknown name answers -32602 "tool not found".
    virtual Async<ToolOutcome> call_tool(std::string name, boost::json::value arguments) = 0;
};

// The protocol version answered to a client that asks for `requested`.
std::string negotiated_protocol_version(const boost::json::value& requested);

// Answers one request: the JSON text of the response or error.
Async<std::string> answer_request(McpHandler& handler, const RpcMessage& request);

// Call-tool results: a record as structured content with its compact text, and a decoding failure.
boost::json::value structured_result(boost::json::value record);
boost::json::value error_result(std::string text);

}  // namespace quarn::server::mcp
