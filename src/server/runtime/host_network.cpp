#include "server/runtime/host_network.hpp"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <map>

#include "common/secrets/secrets.hpp"

namespace quarn::server::runtime {

std::vector<NetworkInterface> detect_network_interfaces() {
    ifaddrs* list = nullptr;
    if (::getifaddrs(&list) != 0) return {};
    std::map<std::string, NetworkInterface> by_name;
    for (ifaddrs* it = list; it; it = it->ifa_next) {
        if (!it->ifa_addr || !it->ifa_name) continue;
        char text[INET6_ADDRSTRLEN] = {};
        std::vector<std::string>* target = nullptr;
        bool unspecified = false;
        if (it->ifa_addr->sa_family == AF_INET) {
            const auto& in = reinterpret_cast<const sockaddr_in*>(it->ifa_addr)->sin_addr;
            const std::uint32_t a = ntohl(in.s_addr);
            if ((a >> 24) == 127) continue;
            unspecified = a == 0;
            if (!inet_ntop(AF_INET, &in, text, sizeof text)) continue;
            target = &by_name[it->ifa_name].ipv4;
        } else if (it->ifa_addr->sa_family == AF_INET6) {
            const auto& in6 = reinterpret_cast<const sockaddr_in6*>(it->ifa_addr)->sin6_addr;
            if (IN6_IS_ADDR_LOOPBACK(&in6)) continue;
            unspecified = IN6_IS_ADDR_UNSPECIFIED(&in6);
            if (!inet_ntop(AF_INET6, &in6, text, sizeof text)) continue;
            target = &by_name[it->ifa_name].ipv6;
        } else {
            continue;
        }
        auto& entry = by_name[it->ifa_name];
        entry.id = entry.name = it->ifa_name;
        if (unspecified) continue;
        if (std::find(target->begin(), target->end(), text) == target->end()) target->emplace_back(text);
    }
    ::freeifaddrs(list);
    std::vector<NetworkInterface> out;
    for (auto& [name, entry] : by_name)
        if (!entry.ipv4.empty() || !entry.ipv6.empty()) out.push_back(std::move(entry));
    return out;
}

std::string ddns_domain_from_config(const config::TerminalServerConfig& config) {
    if (!config.ddns.enabled) return {};
    auto lookup = [&](const std::string& key) -> std::string {
        auto it = config.ddns.user_config.find(key);
        if (it == config.ddns.user_config.end()) return {};
        if (!it->second.starts_with(common::secrets::kProtectedPrefix)) return it->second;
        auto plain = common::secrets::decrypt_addon_secret(it->second);
        return plain ? *plain : it->second;
    };
    const std::string domain = lookup("domain");
    if (domain.empty()) return {};
    const std::string subdomain = lookup("subdomain");
    return subdomain.empty() ? domain : subdomain + "." + domain;
}

}  // namespace quarn::server::runtime
