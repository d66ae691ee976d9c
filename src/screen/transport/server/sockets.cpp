#include "screen/transport/server/sockets.hpp"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <netinet/udp.h>
#include <spdlog/spdlog.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <set>

#include "common/async/thread_name.hpp"
#include "common/logging.hpp"
#include "screen/transport/server/send_loop.hpp"
#include "screen/transport/server/state.hpp"

namespace quarn::screen::common::server {
namespace {

using namespace std::chrono_literals;

std::shared_ptr<spdlog::logger> log() {
    return ::quarn::common::logger_for("quarn_screen_common");
}

bool unspecified(const IpAddress& ip) {
    return std::all_of(ip.bytes.begin(), ip.bytes.begin() + (ip.v6 ? 16 : 4), [](auto b) { return b == 0; });
}

bool keep(const IpAddress& ip) {
    const auto& b = ip.bytes;
    if (unspecified(ip)) return false;
    if (!ip.v6) return !(b[0] >= 224 && b[0] <= 239) && b[0] != 127 && !(b[0] == 169 && b[1] == 254);
    static constexpr std::array<std::uint8_t, 16> loopback{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    return b[0] != 0xff && b != loopback && !(b[0] == 0xfe && (b[1] & 0xc0) == 0x80);
}

void bind_pinning(SocketList& list, ServerState& state, Wake& wake, const std::atomic<bool>& stop,
                  bool rescan) {
    std::set<bool> families;
    std::uint16_t port = 0;
    std::set<IpAddress> bound;
    {
        std::lock_guard lock(list.mutex);
        for (const auto& s : list.sockets) {
            if (!s->local) {
                families.insert(s->v6);
                port = s->port;
            } else {
                bound.insert(*s->local);
            }
        }
    }
    for (const auto& ip : enumerable_local_addresses()) {
        if (!families.contains(ip.v6) || bound.contains(ip)) continue;
        auto socket = bind_socket_reusable({ip, port}, ip.v6, PortUse::BesideWildcard);
        if (!socket) {
            if (auto l = log())
                l->warn("pinning socket bind failed{} ({})", rescan ? " on rescan" : "",
                        socket.error().message());
            continue;
        }
        if (auto l = log()) l->info("reply-source pinning socket bound{}", rescan ? " (rescan)" : "");
        auto thread = spawn_recv_thread(*socket, state, wake, stop);
        if (!thread) {
            if (auto l = log()) l->warn("recv thread spawn failed on rescan ({})", thread.error().message());
            continue;
        }
        std::lock_guard lock(list.mutex);
        list.sockets.push_back(*socket);
        list.threads.push_back(std::move(*thread));
    }
}

}  // namespace

TransportSocket::~TransportSocket() {
    if (fd >= 0) ::close(fd);
}

sockaddr_storage to_sockaddr(const Endpoint& e, socklen_t& length) {
    sockaddr_storage ss{};
    if (e.ip.v6) {
        auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
        a->sin6_family = AF_INET6;
        a->sin6_port = htons(e.port);
        std::memcpy(&a->sin6_addr, e.ip.bytes.data(), 16);
        length = sizeof(sockaddr_in6);
    } else {
        auto* a = reinterpret_cast<sockaddr_in*>(&ss);
        a->sin_family = AF_INET;
        a->sin_port = htons(e.port);
        std::memcpy(&a->sin_addr, e.ip.bytes.data(), 4);
        length = sizeof(sockaddr_in);
    }
    return ss;
}

Endpoint from_sockaddr(const sockaddr_storage& ss) {
    Endpoint e;
    if (ss.ss_family == AF_INET6) {
        const auto* a = reinterpret_cast<const sockaddr_in6*>(&ss);
        e.ip.v6 = true;
        std::memcpy(e.ip.bytes.data(), &a->sin6_addr, 16);
        e.port = ntohs(a->sin6_port);
    } else {
        const auto* a = reinterpret_cast<const sockaddr_in*>(&ss);
        std::memcpy(e.ip.bytes.data(), &a->sin_addr, 4);
        e.port = ntohs(a->sin_port);
    }
    return e;
}

std::expected<SocketPtr, Error> bind_socket_reusable(const Endpoint& address, bool ipv6_only, PortUse use) {
    const int fd = ::socket(address.ip.v6 ? AF_INET6 : AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return std::unexpected(Error::from_errno(errno));
    auto fail = [&] {
        const int e = errno;
        ::close(fd);
        return std::unexpected(Error::from_errno(e));
    };
    // UDP sends raise no SIGPIPE on Linux, so there is no counterpart of SO_NOSIGPIPE to set.
    const int one = 1;
    const auto reuse = [&] { return ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) == 0; };
    if (use == PortUse::BesideWildcard && !reuse()) return fail();
    if (address.ip.v6 && ipv6_only && ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one) != 0)
        return fail();
    socklen_t length = 0;
    const auto sa = to_sockaddr(address, length);
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&sa), length) != 0) return fail();
    if (use == PortUse::Alone && !reuse()) return fail();
    const int receive = 1048576, send = 4194304;
    (void)::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receive, sizeof receive);
    (void)::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &send, sizeof send);
    const timeval timeout{0, 200'000};
    if (::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout) != 0) return fail();
    sockaddr_storage bound{};
    socklen_t bound_length = sizeof bound;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &bound_length) != 0) return fail();
    std::optional<IpAddress> local;
    if (!unspecified(address.ip)) local = address.ip;
    return std::make_shared<TransportSocket>(fd, local, address.ip.v6, from_sockaddr(bound).port);
}

std::vector<IpAddress> enumerable_local_addresses() {
    ifaddrs* list = nullptr;
    if (::getifaddrs(&list) != 0) {
        if (auto l = log()) l->warn("getifaddrs failed; reply-source pinning limited to wildcards");
        return {};
    }
    std::vector<IpAddress> out;
    for (auto* i = list; i; i = i->ifa_next) {
        if (!i->ifa_addr || (i->ifa_addr->sa_family != AF_INET && i->ifa_addr->sa_family != AF_INET6))
            continue;
        sockaddr_storage ss{};
        std::memcpy(&ss, i->ifa_addr,
                    i->ifa_addr->sa_family == AF_INET ? sizeof(sockaddr_in) : sizeof(sockaddr_in6));
        const auto ip = from_sockaddr(ss).ip;
        if (keep(ip)) out.push_back(ip);
    }
    ::freeifaddrs(list);
    std::sort(out.begin(), out.end());
    out.erase(std::unique(out.begin(), out.end()), out.end());
    return out;
}

std::optional<Error> transmit(std::span<const SocketPtr> sockets, const Endpoint& peer,
                              const std::optional<IpAddress>& local, std::span<const std::uint8_t> datagram) {
    if (datagram.empty()) return std::nullopt;  // a packet its lease kept from being sealed
    socklen_t length = 0;
    const auto to = to_sockaddr(peer, length);
    auto send_from = [&](const TransportSocket& s) -> std::optional<Error> {
        if (::sendto(s.fd, datagram.data(), datagram.size(), 0, reinterpret_cast<const sockaddr*>(&to),
                     length) < 0)
            return Error::from_errno(errno);
        return std::nullopt;
    };
    const TransportSocket* wildcard = nullptr;
    for (const auto& s : sockets)
        if (!s->local && s->v6 == peer.ip.v6) {
            wildcard = s.get();
            break;
        }
    if (local && !unspecified(*local)) {
        for (const auto& s : sockets) {
            if (s->local != local) continue;
            auto error = send_from(*s);
            if (error && wildcard) return send_from(*wildcard);
            return error;
        }
    }
    if (wildcard) return send_from(*wildcard);
    return std::nullopt;
}

namespace {

const TransportSocket* wildcard_for(std::span<const SocketPtr> sockets, bool v6) {
    for (const auto& s : sockets)
        if (!s->local && s->v6 == v6) return s.get();
    return nullptr;
}

// The socket `transmit` tries first for a datagram.
const TransportSocket* socket_for(std::span<const SocketPtr> sockets, const Outgoing& d) {
    if (!unspecified(d.local))
        for (const auto& s : sockets)
            if (s->local == d.local) return s.get();
    return wildcard_for(sockets, d.peer.ip.v6);
}

// What the kernel takes in one call and one offload message.
constexpr std::size_t kBatchMessages = 64;
constexpr std::size_t kGsoSegments = 64;
constexpr std::size_t kGsoBytes = 65000;

struct Message {
    std::size_t first = 0, count = 0;  // datagrams of the batch it carries
    std::uint16_t segment = 0;         // 0: one datagram, no offload
};

}  // namespace

std::size_t transmit_batch(std::span<const SocketPtr> sockets, std::span<const Outgoing> datagrams) {
    std::size_t calls = 0;
    std::vector<Message> messages;
    std::vector<mmsghdr> headers;
    std::vector<iovec> iov;
    std::vector<sockaddr_storage> names;
    struct Control {
        alignas(cmsghdr) char bytes[CMSG_SPACE(sizeof(std::uint16_t))];
    };
    std::vector<Control> controls;
    auto alone = [&](const Outgoing& d) {
        (void)transmit(sockets, d.peer, d.local, d.bytes);
        ++calls;
    };
    for (std::size_t i = 0; i < datagrams.size();) {
        if (datagrams[i].bytes.empty()) {
            ++i;
            continue;
        }
        const TransportSocket* socket = socket_for(sockets, datagrams[i]);
        if (!socket) {
            ++i;
            continue;
        }
        const bool gso = socket->gso.load(std::memory_order_relaxed);
        // The run of datagrams that leave this socket, cut into messages.
        messages.clear();
        std::size_t j = i;
        while (j < datagrams.size() && messages.size() < kBatchMessages) {
            const auto& d = datagrams[j];
            if (d.bytes.empty()) {
                ++j;
                continue;
            }
            if (socket_for(sockets, d) != socket) break;
            Message m{j, 1, 0};
            const std::size_t size = d.bytes.size();
            std::size_t bytes = size;
            if (gso && size <= 0xffff) {
                while (j + m.count < datagrams.size() && m.count < kGsoSegments) {
                    const auto& next = datagrams[j + m.count];
                    if (next.peer != d.peer || next.local != d.local || next.bytes.empty() ||
                        next.bytes.size() > size || bytes + next.bytes.size() > kGsoBytes)
                        break;
                    bytes += next.bytes.size();
                    ++m.count;
                    if (next.bytes.size() < size) break;  // only the last segment may be shorter
                }
                if (m.count > 1) m.segment = static_cast<std::uint16_t>(size);
            }
            messages.push_back(m);
            j += m.count;
        }
        headers.assign(messages.size(), mmsghdr{});
        names.resize(messages.size());
        controls.resize(messages.size());
        iov.clear();
        std::size_t segments = 0;
        for (const auto& m : messages)
            segments += m.count;
        iov.reserve(segments);
        for (std::size_t k = 0; k < messages.size(); ++k) {
            const auto& m = messages[k];
            auto& h = headers[k].msg_hdr;
            socklen_t length = 0;
            names[k] = to_sockaddr(datagrams[m.first].peer, length);
            h.msg_name = &names[k];
            h.msg_namelen = length;
            h.msg_iov = iov.data() + iov.size();
            for (std::size_t n = 0; n < m.count; ++n) {
                auto& bytes = datagrams[m.first + n].bytes;
                iov.push_back({const_cast<std::uint8_t*>(bytes.data()), bytes.size()});
            }
            h.msg_iovlen = m.count;
            if (m.segment != 0) {
                h.msg_control = controls[k].bytes;
                h.msg_controllen = sizeof controls[k].bytes;
                cmsghdr* c = CMSG_FIRSTHDR(&h);
                c->cmsg_level = SOL_UDP;
                c->cmsg_type = UDP_SEGMENT;
                c->cmsg_len = CMSG_LEN(sizeof(std::uint16_t));
                std::memcpy(CMSG_DATA(c), &m.segment, sizeof m.segment);
            }
        }
        for (std::size_t done = 0; done < headers.size();) {
            const int sent = ::sendmmsg(socket->fd, headers.data() + done,
                                        static_cast<unsigned>(headers.size() - done), 0);
            ++calls;
            if (sent > 0) {
                done += static_cast<std::size_t>(sent);
                continue;
            }
            if (sent < 0 && errno == EINTR) continue;
            // The message at `done` failed: without offload where the kernel refused it, and from the
            // fallback socket where its own one failed.
            const auto& m = messages[done];
            if (m.segment != 0 && (errno == EIO || errno == EINVAL || errno == ENOPROTOOPT ||
                                   errno == EOPNOTSUPP || errno == EMSGSIZE)) {
                if (socket->gso.exchange(false))
                    if (auto l = log())
                        l->info("UDP segmentation offload unavailable ({}); sending datagrams one by one",
                                std::strerror(errno));
            }
            for (std::size_t n = 0; n < m.count; ++n)
                alone(datagrams[m.first + n]);
            ++done;
        }
        i = j;
    }
    return calls;
}

std::expected<std::thread, Error> spawn_recv_thread(SocketPtr socket, ServerState& state, Wake& wake,
                                                    const std::atomic<bool>& stop) {
    try {
        return std::thread([socket = std::move(socket), &state, &wake, &stop] {
            ::quarn::common::async::set_current_thread_name("quarn-screen-server-recv");
            std::vector<std::uint8_t> buffer(65536);
            const IpAddress local = socket->local.value_or(IpAddress{});
            while (!stop.load()) {
                sockaddr_storage from{};
                socklen_t length = sizeof from;
                const auto n = ::recvfrom(socket->fd, buffer.data(), buffer.size(), 0,
                                          reinterpret_cast<sockaddr*>(&from), &length);
                if (n < 0) {
                    if (errno == EAGAIN || errno == EWOULDBLOCK || errno == ETIMEDOUT ||
                        errno == ECONNRESET || errno == ECONNREFUSED || errno == EINTR)
                        continue;
                    if (auto l = log()) l->error("server recv error: {}", std::strerror(errno));
                    return;
                }
                const auto peer = from_sockaddr(from);
                const auto replies = handle_socket_datagram(
                    state, peer, std::span(buffer).first(static_cast<std::size_t>(n)), local, Clock::now());
                wake.notify();
                for (const auto& [to, bytes] : replies) {
                    socklen_t to_length = 0;
                    const auto address = to_sockaddr(to, to_length);
                    (void)::sendto(socket->fd, bytes.data(), bytes.size(), 0,
                                   reinterpret_cast<const sockaddr*>(&address), to_length);
                }
            }
        });
    } catch (const std::system_error& e) {
        return std::unexpected(Error{Error::Kind::Io, e.what(), 0, 0, 0});
    }
}

std::thread spawn_rescan_thread(SocketList& list, ServerState& state, Wake& wake,
                                const std::atomic<bool>& stop) {
    return std::thread([&list, &state, &wake, &stop] {
        ::quarn::common::async::set_current_thread_name("quarn-screen-server-ifscan");
        while (!stop.load()) {
            // 15 s between scans, looking at the stop flag every 200 ms.
            for (int i = 0; i < 75 && !stop.load(); ++i)
                std::this_thread::sleep_for(200ms);
            if (stop.load()) return;
            bind_pinning(list, state, wake, stop, true);
        }
    });
}

void bind_pinning_sockets(SocketList& list, ServerState& state, Wake& wake, const std::atomic<bool>& stop) {
    bind_pinning(list, state, wake, stop, false);
}

}  // namespace quarn::screen::common::server
