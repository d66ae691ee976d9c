#include "server/connection/local_peer.hpp"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>

namespace quarn::server::connection {

namespace {

struct ParsedAddress {
    int family = 0;
    std::array<unsigned char, 16> bytes{};
};

std::optional<ParsedAddress> parse(const std::string& text) {
    ParsedAddress out;
    if (::inet_pton(AF_INET, text.c_str(), out.bytes.data()) == 1) {
        out.family = AF_INET;
        return out;
    }
    if (::inet_pton(AF_INET6, text.c_str(), out.bytes.data()) == 1) {
        out.family = AF_INET6;
        return out;
    }
    return std::nullopt;
}

bool is_v4_mapped(const ParsedAddress& a) {
    static constexpr unsigned char kMappedPrefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    return a.family == AF_INET6 && std::memcmp(a.bytes.data(), kMappedPrefix, 12) == 0;
}

bool is_loopback(const ParsedAddress& a) {
    if (a.family == AF_INET) return a.bytes[0] == 127;
    if (is_v4_mapped(a)) return a.bytes[12] == 127;
    static constexpr unsigned char kLoopbackV6[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    return std::memcmp(a.bytes.data(), kLoopbackV6, 16) == 0;
}

// The kernel prints each 32-bit word of an address as the native integer in hex.
std::string proc_hex(const ParsedAddress& a, std::uint16_t port) {
    std::string out;
    const int words = a.family == AF_INET ? 1 : 4;
    char buffer[16];
    for (int i = 0; i < words; ++i) {
        std::uint32_t word;
        std::memcpy(&word, a.bytes.data() + 4 * i, 4);
        std::snprintf(buffer, sizeof buffer, "%08X", word);
        out += buffer;
    }
    std::snprintf(buffer, sizeof buffer, ":%04X", port);
    return out + buffer;
}

}  // namespace

bool is_own_address(const std::string& ip) {
    const auto address = parse(ip);
    if (!address) return false;
    if (is_loopback(*address)) return true;
    ifaddrs* list = nullptr;
    if (::getifaddrs(&list) != 0) return false;
    bool found = false;
    for (ifaddrs* it = list; it && !found; it = it->ifa_next) {
        if (!it->ifa_addr || it->ifa_addr->sa_family != address->family) continue;
        if (address->family == AF_INET) {
            const auto* in = reinterpret_cast<const sockaddr_in*>(it->ifa_addr);
            found = std::memcmp(&in->sin_addr, address->bytes.data(), 4) == 0;
        } else {
            const auto* in6 = reinterpret_cast<const sockaddr_in6*>(it->ifa_addr);
            found = std::memcmp(&in6->sin6_addr, address->bytes.data(), 16) == 0;
        }
    }
    ::freeifaddrs(list);
    return found;
}

std::optional<uid_t> local_socket_owner(const runtime::PeerAddress& peer, const runtime::PeerAddress& local,
                                        const std::string& proc_net_dir) {
    const auto peer_address = parse(peer.ip);
    const auto local_address = parse(local.ip);
    if (!peer_address || !local_address || peer_address->family != local_address->family) return std::nullopt;
    const std::string want_local = proc_hex(*peer_address, peer.port);
    const std::string want_remote = proc_hex(*local_address, local.port);
    std::ifstream table(proc_net_dir + (peer_address->family == AF_INET ? "/tcp" : "/tcp6"));
    std::string line;
    std::getline(table, line);  // the heading
    while (std::getline(table, line)) {
        std::istringstream fields(line);
        std::string slot, local_field, remote_field, state, queues, timer, retransmits;
        unsigned long uid = 0;
        if (!(fields >> slot >> local_field >> remote_field >> state >> queues >> timer >> retransmits >>
              uid))
            continue;
        if (local_field == want_local && remote_field == want_remote) return static_cast<uid_t>(uid);
    }
    return std::nullopt;
}

std::string auth_source_key(const runtime::PeerAddress& peer, const std::optional<runtime::PeerAddress>& local) {
    if (!local || !is_own_address(peer.ip)) return peer.ip;
    const auto owner = local_socket_owner(peer, *local);
    if (!owner) return peer.ip;
    return peer.ip + " uid " + std::to_string(*owner);
}

bool is_local_peer(const runtime::PeerAddress& peer, const std::optional<runtime::PeerAddress>& local) {
    if (!local || !is_own_address(peer.ip)) return false;
    const auto owner = local_socket_owner(peer, *local);
    return owner && *owner == ::geteuid();
}

}  // namespace quarn::server::connection
