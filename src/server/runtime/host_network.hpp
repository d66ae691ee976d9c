#pragma once
// The machine's network interfaces and the dynamic-DNS name, as the share command picks an address.

#include <string>
#include <vector>

#include "server/config/types.hpp"

namespace quarn::server::runtime {

struct NetworkInterface {
    std::string id;    // the interface name
    std::string name;  // the interface name
    std::vector<std::string> ipv4;
    std::vector<std::string> ipv6;
    bool operator==(const NetworkInterface&) const = default;
};

// The interfaces with addresses, by name (byte order): loopback addresses (127.0.0.0/8, ::1) are left
// out, as are unspecified ones and repeats; link-local and other addresses are kept. Interfaces left
// with no address are not listed. Empty when the system cannot be asked.
std::vector<NetworkInterface> detect_network_interfaces();

// The public DNS name kept by dynamic DNS: "{subdomain}.{domain}" or "{domain}" from ddns.user_config
// (protected values decrypted, the stored text when that fails), or "" when DDNS is off or has no domain.
std::string ddns_domain_from_config(const config::TerminalServerConfig& config);

}  // namespace quarn::server::runtime
