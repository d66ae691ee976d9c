#include "server/mcp/registry.hpp"

#include <fmt/format.h>

#include <stdexcept>

#include "server/mcp/addon_service.hpp"
#include "server/mcp/http_transport.hpp"
#include "server/mcp/terminal_tools.hpp"

namespace quarn::server::mcp {

namespace {

bool is_hex(char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// Why a text is not a UUID, in the words of the usual UUID parsers.
std::string uuid_fault(std::string_view text) {
    std::string_view digits = text;
    std::size_t offset = 0;
    if (text.size() == 45 && text.substr(0, 9) == "urn:uuid:") {
        digits = text.substr(9);
        offset = 9;
    } else if (!text.empty() && text.front() == '{') {
        digits = text.substr(1, text.size() >= 2 && text.back() == '}' ? text.size() - 2 : text.size() - 1);
        offset = 1;
    }
    for (std::size_t i = 0; i < digits.size(); ++i) {
        const char c = digits[i];
        if (!is_hex(c) && c != '-') {
            return fmt::format(
                "invalid character: expected an optional prefix of `urn:uuid:` followed by [0-9a-fA-F-], "
                "found `{}` at {}",
                c, offset + i + 1);
        }
    }
    if (digits.find('-') == std::string_view::npos && digits.size() != 32)
        return fmt::format("invalid length: expected length 32 for simple format, found {}", digits.size());
    return "invalid group count or group length: expected the hyphenated form 8-4-4-4-12";
}

}  // namespace

std::vector<McpRoute> TerminalService::build_route(const McpContext& context) const {
    auto sessions = context.sessions;
    auto factory = [sessions]() -> std::shared_ptr<McpHandler> {
        return std::make_shared<TerminalTools>(sessions);
    };
    return {McpRoute{"/terminal/mcp",
                     std::make_shared<McpEndpoint>(std::move(factory), local_session_manager())}};
}

std::vector<std::unique_ptr<McpService>> all_services() {
    std::vector<std::unique_ptr<McpService>> services;
    services.push_back(std::make_unique<TerminalService>());
    services.push_back(std::make_unique<DeviceService>());
    services.push_back(std::make_unique<AddonMcpService>());
    return services;
}

void McpRouter::merge(std::vector<McpRoute> routes) {
    for (auto& route : routes) {
        for (const auto& known : routes_) {
            if (known.path == route.path) throw std::logic_error("MCP route claimed twice: " + route.path);
        }
        routes_.push_back(std::move(route));
    }
}

std::shared_ptr<McpEndpoint> McpRouter::find(std::string_view path) const {
    for (const auto& route : routes_) {
        if (!route.endpoint) continue;
        if (path == route.path) return route.endpoint;
        if (path.size() > route.path.size() && path.substr(0, route.path.size()) == route.path &&
            path[route.path.size()] == '/')
            return route.endpoint;
    }
    return nullptr;
}

const SocketHandler* McpRouter::find_socket(std::string_view path) const {
    for (const auto& route : routes_) {
        if (route.socket && path == route.path) return &route.socket;
    }
    return nullptr;
}

expected<core::SessionId, RpcError> parse_session_id(std::string_view text) {
    if (auto id = core::SessionId::parse(text)) return *id;
    return unexpected(RpcError{rpc_code::kInvalidParams, "invalid terminal_id: " + uuid_fault(text)});
}

}  // namespace quarn::server::mcp
