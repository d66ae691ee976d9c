#pragma once
// The machine's network interfaces as the server and dynamic DNS forms show them.

#include <string>
#include <vector>

#include "core/json/rules.hpp"
#include "server/runtime/host_network.hpp"

namespace quarn::server::web::api {

struct WebNetworkInterface {
    std::string id;
    std::string name;
    std::vector<std::string> ipv4_addresses;
    std::vector<std::string> ipv6_addresses;
};
QUARN_DESCRIBE(WebNetworkInterface, (id, name, ipv4_addresses, ipv6_addresses))
QUARN_JSON_RECORD(WebNetworkInterface, ::quarn::core::json::camel_keys)

inline std::vector<WebNetworkInterface> to_web(const std::vector<runtime::NetworkInterface>& interfaces) {
    std::vector<WebNetworkInterface> web;
    for (const auto& entry : interfaces)
        web.push_back({entry.id, entry.name, entry.ipv4, entry.ipv6});
    return web;
}

}  // namespace quarn::server::web::api
