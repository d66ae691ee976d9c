// One MCP request body through the session layer's decoding and the argument decoders of the terminal
// and device tools, without a session manager or a board behind them.

#include <boost/json/parse.hpp>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "server/mcp/device_tools.hpp"
#include "server/mcp/jsonrpc.hpp"
#include "server/mcp/terminal_tools.hpp"

namespace mcp = quarn::server::mcp;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    boost::system::error_code ec;
    const boost::json::value body = boost::json::parse(text, ec);
    if (ec) return 0;
    auto message = mcp::decode_message(body);
    if (!message) {
        if (message.error().code != mcp::rpc_code::kInvalidRequest) std::abort();
        return 0;
    }
    if (message->method != "tools/call") return 0;
    const boost::json::object* params = message->params.if_object();
    const boost::json::value* name = params ? params->if_contains("name") : nullptr;
    if (!name || !name->is_string()) return 0;
    boost::json::value arguments = boost::json::object();
    if (const boost::json::value* given = params->if_contains("arguments"); given && !given->is_null())
        arguments = *given;
    const std::string tool(name->get_string());
    auto checked = mcp::check_tool_arguments(tool, arguments);
    if (checked && !*checked && checked->error().message == "tool not found")
        checked = mcp::check_device_tool_arguments(tool, arguments);
    if (!checked) return 0;
    if (!*checked) {
        // Protocol errors of the tools are invalid parameters, with a message.
        if (checked->error().code != mcp::rpc_code::kInvalidParams || checked->error().message.empty())
            std::abort();
        return 0;
    }
    // A decoding failure is a tool result with the error flag and the fixed prefix.
    const auto& result = checked->value().as_object();
    if (!result.at("isError").as_bool()) std::abort();
    const auto& item = result.at("content").as_array().at(0).as_object();
    if (!item.at("text").as_string().starts_with("failed to deserialize parameters: ")) std::abort();
    return 0;
}
