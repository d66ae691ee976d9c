#include "server/ddns/addresses.hpp"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace quarn::server::ddns {

namespace ip = boost::asio::ip;

namespace {

// Globally routable addresses to aim the probes at. Nothing is ever sent to them.
const ip::address_v4 kProbeV4 = ip::make_address_v4("8.8.8.8");
const ip::address_v6 kProbeV6 = ip::make_address_v6("2001:4860:4860::8888");
constexpr std::uint16_t kProbePort = 80;

bool usable_v6(const ip::address_v6& a) {
    const auto bytes = a.to_bytes();
    if (a.is_unspecified() || a.is_loopback()) return false;
    if (bytes[0] == 0xfe && (bytes[1] & 0xc0) == 0x80) return false;  // fe80::/10
    if (bytes[0] == 0xff) return false;                               // ff00::/8
    if ((bytes[0] & 0xfe) == 0xfc) return false;                      // fc00::/7
    return true;
}

// The socket address of `address` and `port`, with its length.
socklen_t to_sockaddr(const ip::address& address, std::uint16_t port, sockaddr_storage& out) {
    std::memset(&out, 0, sizeof out);
    if (address.is_v4()) {
        auto* in = reinterpret_cast<sockaddr_in*>(&out);
        in->sin_family = AF_INET;
        in->sin_port = htons(port);
        const auto bytes = address.to_v4().to_bytes();
        std::memcpy(&in->sin_addr, bytes.data(), bytes.size());
        return sizeof(sockaddr_in);
    }
    auto* in6 = reinterpret_cast<sockaddr_in6*>(&out);
    in6->sin6_family = AF_INET6;
    in6->sin6_port = htons(port);
    const auto bytes = address.to_v6().to_bytes();
    std::memcpy(&in6->sin6_addr, bytes.data(), bytes.size());
    return sizeof(sockaddr_in6);
}

std::optional<ip::address> from_sockaddr(const sockaddr* sa) {
    if (!sa) return std::nullopt;
    if (sa->sa_family == AF_INET) {
        ip::address_v4::bytes_type bytes;
        std::memcpy(bytes.data(), &reinterpret_cast<const sockaddr_in*>(sa)->sin_addr, bytes.size());
        return ip::address(ip::address_v4(bytes));
    }
    if (sa->sa_family == AF_INET6) {
        ip::address_v6::bytes_type bytes;
        std::memcpy(bytes.data(), &reinterpret_cast<const sockaddr_in6*>(sa)->sin6_addr, bytes.size());
        return ip::address(ip::address_v6(bytes));
    }
    return std::nullopt;
}

}  // namespace

std::optional<std::vector<InterfaceAddress>> list_interface_addresses() {
    ifaddrs* list = nullptr;
    if (::getifaddrs(&list) != 0) return std::nullopt;
    std::vector<InterfaceAddress> addresses;
    for (const ifaddrs* entry = list; entry; entry = entry->ifa_next) {
        if (auto address = from_sockaddr(entry->ifa_addr))
            addresses.push_back({entry->ifa_name ? entry->ifa_name : "", *address});
    }
    ::freeifaddrs(list);
    return addresses;
}

LocalAddressSnapshot scan_interfaces(const std::vector<InterfaceAddress>& addresses,
                                     const std::optional<std::string>& interface) {
    LocalAddressSnapshot found;
    for (const auto& entry : addresses) {
        if (found.ipv4 && found.ipv6) break;
        if (interface && entry.interface != *interface) continue;
        if (entry.address.is_v4()) {
            const auto v4 = entry.address.to_v4();
            if (found.ipv4 || v4.is_loopback() || v4.is_unspecified()) continue;
            found.ipv4 = v4.to_string();
        } else {
            const auto v6 = entry.address.to_v6();
            if (found.ipv6 || !usable_v6(v6)) continue;
            found.ipv6 = v6.to_string();
        }
    }
    return found;
}

std::optional<ip::address> discover_local_ip(const ip::address& bind, const ip::address& target) {
    const int fd = ::socket(bind.is_v4() ? AF_INET : AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return std::nullopt;
    std::optional<ip::address> local;
    sockaddr_storage address;
    socklen_t length = to_sockaddr(bind, 0, address);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), length) == 0) {
        length = to_sockaddr(target, kProbePort, address);
        int connected;
        do {
            connected = ::connect(fd, reinterpret_cast<sockaddr*>(&address), length);
        } while (connected != 0 && errno == EINTR);
        sockaddr_storage own;
        socklen_t own_length = sizeof own;
        if (connected == 0 && ::getsockname(fd, reinterpret_cast<sockaddr*>(&own), &own_length) == 0) {
            local = from_sockaddr(reinterpret_cast<sockaddr*>(&own));
            if (local && (local->is_v4() != bind.is_v4() || local->is_unspecified())) local.reset();
        }
    }
    ::close(fd);
    return local;
}

LocalAddressSnapshot discover_local_addresses(const std::optional<std::string>& interface) {
    LocalAddressSnapshot found;
    if (auto addresses = list_interface_addresses()) found = scan_interfaces(*addresses, interface);
    // Both probes always run, as the route they report can differ from the scan's choice.
    const auto v4 = discover_local_ip(ip::address_v4::any(), kProbeV4);
    const auto v6 = discover_local_ip(ip::address_v6::any(), kProbeV6);
    if (!found.ipv4 && v4) found.ipv4 = v4->to_string();
    if (!found.ipv6 && v6) found.ipv6 = v6->to_string();
    return found;
}

}  // namespace quarn::server::ddns
