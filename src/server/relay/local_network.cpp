#include "server/relay/local_network.hpp"

#include <arpa/inet.h>

#include <array>
#include <fstream>

#include "server/relay/log.hpp"

namespace quarn::server::relay::local_network {

bool is_lan_ip(std::string_view ip) {
    const std::string text(ip);
    std::array<unsigned char, 16> bytes{};
    if (inet_pton(AF_INET, text.c_str(), bytes.data()) == 1) {
        const auto a = bytes[0], b = bytes[1];
        return a == 10 || (a == 172 && (b & 0xF0) == 16) || (a == 192 && b == 168) || (a == 169 && b == 254);
    }
    if (inet_pton(AF_INET6, text.c_str(), bytes.data()) == 1)
        return (bytes[0] & 0xFE) == 0xFC || (bytes[0] == 0xFE && (bytes[1] & 0xC0) == 0x80);
    return false;
}

bool is_local_network_block_error(std::string_view error) {
    return error.find("Operation not permitted") != std::string_view::npos ||
           error.find("No route to host") != std::string_view::npos;
}

std::string address_host(std::string_view address) {
    if (auto scheme = address.find("://"); scheme != std::string_view::npos)
        address.remove_prefix(scheme + 3);
    address = address.substr(0, address.find('/'));
    if (address.starts_with('[')) {
        address.remove_prefix(1);
        return std::string(address.substr(0, address.find(']')));
    }
    return std::string(address.substr(0, address.find(':')));
}

bool arp_has_entry(std::string_view ip, const std::filesystem::path& table) {
    std::ifstream in(table);
    std::string line;
    std::getline(in, line);  // the header
    while (std::getline(in, line)) {
        if (!line.starts_with(ip) || line.size() <= ip.size() || line[ip.size()] != ' ') continue;
        // "IP address  HW type  Flags  HW address ...": flag 0x0 is an incomplete entry.
        return line.find(" 0x0 ") == std::string::npos;
    }
    return false;
}

bool BlockHint::on_failure(std::string_view error, std::string_view address,
                           std::chrono::steady_clock::duration elapsed) {
    const std::string host = address_host(address);
    if (!is_local_network_block_error(error) || !is_lan_ip(host) ||
        elapsed > std::chrono::milliseconds(250)) {
        failures_ = 0;
        return active_;
    }
    ++failures_;
    if (!active_ && failures_ >= 3) {
        active_ = true;
        relay_log()->warn(
            "Upstream relay failures look like a Local Network block (target {}, {} consecutive fast "
            "EHOSTUNREACH/EPERM); retrying faster",
            address, failures_);
        if (!browse_logged_) {
            browse_logged_ = true;
            relay_log()->info(
                "Linux has no Local Network permission to re-evaluate: no service browse and no desktop "
                "notice "
                "(ARP entry for {}: {})",
                host, arp_has_entry(host) ? "present" : "absent");
        }
    }
    return active_;
}

void BlockHint::on_success() {
    if (active_) relay_log()->info("Local Network block cleared; upstream relay is reachable again");
    failures_ = 0;
    active_ = false;
}

}  // namespace quarn::server::relay::local_network
