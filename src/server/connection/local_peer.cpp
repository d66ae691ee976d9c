#include "server/connection/local_peer.hpp"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>

#include "core/expected.hpp"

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

namespace {

// The owner of one TCP socket, asked of the kernel by its exact 4-tuple: one netlink round trip,
// whatever the number of sockets on the machine. Nothing when the socket is not there; an error when
// the kernel has no socket diagnostics to ask.
expected<std::optional<uid_t>, int> diag_socket_owner(const ParsedAddress& source, std::uint16_t source_port,
                                                      const ParsedAddress& destination,
                                                      std::uint16_t destination_port) {
    const int fd = ::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
    if (fd < 0) return unexpected(errno);
    struct Closer {
        int fd;
        ~Closer() { ::close(fd); }
    } closer{fd};
    struct {
        nlmsghdr header;
        inet_diag_req_v2 request;
    } query{};
    query.header.nlmsg_len = sizeof query;
    query.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
    query.header.nlmsg_flags = NLM_F_REQUEST;
    query.header.nlmsg_seq = 1;
    query.request.sdiag_family = static_cast<std::uint8_t>(source.family);
    query.request.sdiag_protocol = IPPROTO_TCP;
    query.request.idiag_states = ~0U;
    // The socket whose own end is the source and whose far end is the destination.
    query.request.id.idiag_sport = htons(source_port);
    query.request.id.idiag_dport = htons(destination_port);
    const std::size_t bytes = source.family == AF_INET ? 4 : 16;
    std::memcpy(query.request.id.idiag_src, source.bytes.data(), bytes);
    std::memcpy(query.request.id.idiag_dst, destination.bytes.data(), bytes);
    query.request.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
    query.request.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    if (::sendto(fd, &query, sizeof query, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) < 0)
        return unexpected(errno);
    alignas(nlmsghdr) char answer[1024];
    ssize_t got;
    do {
        got = ::recv(fd, answer, sizeof answer, 0);
    } while (got < 0 && errno == EINTR);
    if (got < 0) return unexpected(errno);
    auto length = static_cast<unsigned int>(got);
    for (auto* header = reinterpret_cast<nlmsghdr*>(answer); NLMSG_OK(header, length);
         header = NLMSG_NEXT(header, length)) {
        if (header->nlmsg_type == NLMSG_ERROR) {
            const auto* error = static_cast<const nlmsgerr*>(NLMSG_DATA(header));
            if (error->error == -ENOENT) return std::optional<uid_t>{};
            return unexpected(-error->error);
        }
        if (header->nlmsg_type == SOCK_DIAG_BY_FAMILY &&
            header->nlmsg_len >= NLMSG_LENGTH(sizeof(inet_diag_msg))) {
            const auto* found = static_cast<const inet_diag_msg*>(NLMSG_DATA(header));
            return std::optional<uid_t>(static_cast<uid_t>(found->idiag_uid));
        }
    }
    return std::optional<uid_t>{};
}

// An IPv4-mapped IPv6 address as the IPv4 address it stands for.
ParsedAddress unmapped(const ParsedAddress& a) {
    if (!is_v4_mapped(a)) return a;
    ParsedAddress v4;
    v4.family = AF_INET;
    std::memcpy(v4.bytes.data(), a.bytes.data() + 12, 4);
    return v4;
}

}  // namespace

std::optional<uid_t> local_socket_owner(const runtime::PeerAddress& peer, const runtime::PeerAddress& local,
                                        const std::string& proc_net_dir) {
    auto peer_address = parse(peer.ip);
    auto local_address = parse(local.ip);
    if (!peer_address || !local_address) return std::nullopt;
    if (is_v4_mapped(*peer_address) && is_v4_mapped(*local_address)) {
        peer_address = unmapped(*peer_address);
        local_address = unmapped(*local_address);
    }
    if (peer_address->family != local_address->family) return std::nullopt;
    if (auto owner = diag_socket_owner(*peer_address, peer.port, *local_address, local.port)) return *owner;

    // Without socket diagnostics: the kernel's whole table, one line per socket.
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

std::string auth_source_key(const runtime::PeerAddress& peer,
                            const std::optional<runtime::PeerAddress>& local) {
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
