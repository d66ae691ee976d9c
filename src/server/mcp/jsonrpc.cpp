#include "server/mcp/jsonrpc.hpp"

#include <boost/json/serialize.hpp>

namespace quarn::server::mcp {

namespace json = boost::json;

namespace {

RpcError invalid_request(std::string text) {
    return RpcError{rpc_code::kInvalidRequest, "Invalid Request: " + std::move(text)};
}

bool valid_id(const json::value& id) {
    return id.is_string() || id.is_int64() || id.is_uint64();
}

}  // namespace

expected<RpcMessage, RpcError> decode_message(const json::value& body) {
    if (body.is_array()) return unexpected(invalid_request("batch requests are not supported"));
    const json::object* object = body.if_object();
    if (!object) return unexpected(invalid_request("a JSON-RPC message must be an object"));
    const json::value* version = object->if_contains("jsonrpc");
    if (!version || !version->is_string() || version->get_string() != "2.0")
        return unexpected(invalid_request("\"jsonrpc\" must be \"2.0\""));
    RpcMessage message;
    const json::value* id = object->if_contains("id");
    if (id && !valid_id(*id)) return unexpected(invalid_request("\"id\" must be a string or an integer"));
    if (const json::value* method = object->if_contains("method")) {
        if (!method->is_string()) return unexpected(invalid_request("\"method\" must be a string"));
        message.method = std::string(method->get_string());
        if (const json::value* params = object->if_contains("params")) {
            if (!params->is_object() && !params->is_array() && !params->is_null())
                return unexpected(invalid_request("\"params\" must be an object"));
            message.params = *params;
        }
        if (id) {
            message.kind = RpcMessage::Kind::Request;
            message.id = *id;
        } else {
            message.kind = RpcMessage::Kind::Notification;
        }
        return message;
    }
    if (id && (object->contains("result") || object->contains("error"))) {
        message.kind = RpcMessage::Kind::Response;
        message.id = *id;
        return message;
    }
    return unexpected(invalid_request("neither a request, a notification nor a response"));
}

std::string result_text(const json::value& id, json::value result) {
    json::object out;
    out["jsonrpc"] = "2.0";
    out["id"] = id;
    out["result"] = std::move(result);
    return json::serialize(out);
}

std::string error_text(const json::value& id, const RpcError& error) {
    json::object body;
    body["code"] = error.code;
    body["message"] = error.message;
    json::object out;
    out["jsonrpc"] = "2.0";
    out["id"] = id;
    out["error"] = std::move(body);
    return json::serialize(out);
}

std::string negotiated_protocol_version(const json::value& requested) {
    if (requested.is_string()) {
        const auto& text = requested.get_string();
        if (text == "2025-06-18" || text == "2025-03-26") return std::string(text);
    }
    return "2025-06-18";
}

Async<ServerIdentity> McpHandler::server_identity() {
    co_return identity();
}

Async<std::string> answer_request(McpHandler& handler, const RpcMessage& request) {
    const json::object* params = request.params.if_object();
    if (request.method == "initialize") {
        const ServerIdentity identity = co_await handler.server_identity();
        json::object result;
        result["protocolVersion"] = negotiated_protocol_version(
            params && params->contains("protocolVersion") ? params->at("protocolVersion") : json::value());
        json::object capabilities;
        capabilities["tools"] = json::object();
        result["capabilities"] = std::move(capabilities);
        json::object server_info;
        server_info["name"] = identity.name;
        server_info["version"] = identity.version;
        result["serverInfo"] = std::move(server_info);
        result["instructions"] = identity.instructions;
        co_return result_text(request.id, std::move(result));
    }
    if (request.method == "ping") co_return result_text(request.id, json::object());
    if (request.method == "tools/list") {
        auto tools = co_await handler.list_tools();
        if (!tools) co_return error_text(request.id, tools.error());
        json::object result;
        result["tools"] = std::move(*tools);
        co_return result_text(request.id, std::move(result));
    }
    if (request.method == "tools/call") {
        const json::value* name = params ? params->if_contains("name") : nullptr;
        if (!name || !name->is_string())
            co_return error_text(request.id, RpcError{rpc_code::kInvalidParams, "tool name is missing"});
        json::value arguments = json::object();
        if (const json::value* given = params->if_contains("arguments"); given && !given->is_null())
            arguments = *given;
        ToolOutcome outcome =
            co_await handler.call_tool(std::string(name->get_string()), std::move(arguments));
        if (!outcome) co_return error_text(request.id, outcome.error());
        co_return result_text(request.id, std::move(*outcome));
    }
    co_return error_text(request.id, RpcError{rpc_code::kMethodNotFound, "Method not found"});
}

namespace {

// A "content" array of one text item.
json::array text_content(std::string text) {
    json::object item;
    item["type"] = "text";
    item["text"] = std::move(text);
    json::array content;
    content.push_back(std::move(item));
    return content;
}

}  // namespace

json::value structured_result(json::value record) {
    json::object out;
    out["content"] = text_content(json::serialize(record));
    out["structuredContent"] = std::move(record);
    out["isError"] = false;
    return out;
}

json::value error_result(std::string text) {
    json::object out;
    out["content"] = text_content(std::move(text));
    out["isError"] = true;
    return out;
}

}  // namespace quarn::server::mcp
