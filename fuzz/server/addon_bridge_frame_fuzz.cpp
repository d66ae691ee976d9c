// Feeds arbitrary text to the addon bridge socket as a daemon's frame (as its first frame, and as one
// of a registered connection), and to the addon tool sets as what a script's list_tools() and
// call_tool() returned. Beyond not crashing: a hello's welcome names its addon, a ping is answered by
// one pong and nothing else is queued, a tool list is an array of named tools with an object schema or
// a -32603 error, and a tool result always has at least one text or image item and a boolean flag.

#include <boost/json.hpp>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "server/mcp/addon_service.hpp"
#include "server/mcp/bridge_socket.hpp"

namespace mcp = quarn::server::mcp;
namespace json = boost::json;

namespace {

void require(bool condition) {
    if (!condition) std::abort();
}

json::value parse(const std::string& text) {
    boost::system::error_code ec;
    json::value value = json::parse(text, ec);
    require(!ec);
    return value;
}

void check_socket(const std::string& text) {
    if (auto addon = mcp::read_hello(text)) {
        const json::value welcome = parse(mcp::welcome_text(*addon));
        require(welcome.at("addon").as_string() == *addon);
        require(welcome.at("type").as_string() == "welcome");
    }
    static mcp::AddonBridgeHub hub;
    static auto connection = hub.register_daemon("fuzz");
    const mcp::BridgeFrame handled = mcp::handle_bridge_frame(hub, *connection, text);
    auto queued = connection->next_frame(std::chrono::milliseconds(0));
    require(handled != mcp::BridgeFrame::Delivered);  // no request is waiting
    if (handled == mcp::BridgeFrame::Pong) {
        require(queued.has_value());
        require(parse(*queued).at("type").as_string() == "pong");
    } else {
        require(!queued);
    }
    require(!connection->next_frame(std::chrono::milliseconds(0)));
}

void check_tool_list(const std::string& text) {
    const auto tools = mcp::tools_from_list_text(text);
    if (!tools) {
        require(tools.error().code == -32603);
        return;
    }
    for (const json::value& tool : tools->as_array()) {
        require(tool.at("name").is_string());
        require(tool.at("description").is_string());
        require(tool.at("inputSchema").is_object());
        if (const auto* annotations = tool.as_object().if_contains("annotations"))
            require(annotations->is_object());
    }
}

void check_tool_result(const std::string& text) {
    const json::value result = mcp::tool_result_from_text(text);
    const json::array& content = result.at("content").as_array();
    require(!content.empty());
    require(result.at("isError").is_bool());
    for (const json::value& item : content) {
        const auto& type = item.at("type").as_string();
        if (type == "image") {
            require(item.at("data").is_string() && item.at("mimeType").is_string());
        } else {
            require(type == "text" && item.at("text").is_string());
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    check_socket(text);
    check_tool_list(text);
    check_tool_result(text);
    return 0;
}
