// Trusted local peers: an address of this machine and a socket of this user, asked of the kernel.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include "server/connection/local_peer.hpp"

namespace conn = quarn::server::connection;
using quarn::server::runtime::PeerAddress;

namespace {

// Opens real TCP connections over loopback, reads the addresses of both ends from the accepted
// socket, and checks which user the lookups name as owner of the peer's end. The first test keeps
// both ends in one process, so the expected owner is the process's own effective user. The second
// does the same over IPv6, then forks a child that becomes uid 65534 before it connects, which
// needs root. In both tests the sockets stay open until the last lookup, because the owner is
// asked of a live connection.
PeerAddress address_of(int fd, bool local) {
    sockaddr_in a{};
    socklen_t len = sizeof a;
    if (local)
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    else
        ::getpeername(fd, reinterpret_cast<sockaddr*>(&a), &len);
    char text[INET_ADDRSTRLEN];
    ::inet_ntop(AF_INET, &a.sin_addr, text, sizeof text);
    return PeerAddress{text, ntohs(a.sin_port), false};
}

// A listener on a free IPv4 loopback port, whose address goes to `at`; -1 when there is none.
int loopback_listener(sockaddr_in& at) {
    const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
    // The port stays zero, so bind picks a free one. The getsockname call below writes that port
    // back into `at`, which callers then pass to connect.
    at = sockaddr_in{};
    at.sin_family = AF_INET;
    at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof at;
    // A failed socket() needs no check of its own: bind on -1 fails too and ends in the same -1
    // return.
    if (::bind(listener, reinterpret_cast<sockaddr*>(&at), sizeof at) != 0 || ::listen(listener, 1) != 0 ||
        ::getsockname(listener, reinterpret_cast<sockaddr*>(&at), &len) != 0) {
        ::close(listener);
        return -1;
    }
    return listener;
}

TEST(ConnectionLocalPeer, FindsTheOwnerOfARealLoopbackConnection) {
    sockaddr_in any{};
    const int listener = loopback_listener(any);
    ASSERT_GE(listener, 0);
    const int client = ::socket(AF_INET, SOCK_STREAM, 0);
    // One thread can do both steps, since the kernel completes the connection into the listen
    // backlog before accept is called.
    ASSERT_EQ(::connect(client, reinterpret_cast<sockaddr*>(&any), sizeof any), 0);
    const int accepted = ::accept(listener, nullptr, nullptr);
    ASSERT_GE(accepted, 0);

    // As the server sees it: the peer is the client's end, local is the accepted socket's.
    const PeerAddress peer = address_of(accepted, false);
    const PeerAddress local = address_of(accepted, true);
    EXPECT_EQ(conn::local_socket_owner(peer, local), ::geteuid());
    EXPECT_TRUE(conn::is_local_peer(peer, local));
    // A socket that is not there, and an address of no interface here.
    EXPECT_FALSE(conn::local_socket_owner(PeerAddress{peer.ip, 1, false}, local));
    // Without a local address there is no pair of ends to look up, so even a loopback peer does
    // not count as local.
    EXPECT_FALSE(conn::is_local_peer(peer, std::nullopt));
    EXPECT_TRUE(conn::is_own_address("127.0.0.9"));
    EXPECT_TRUE(conn::is_own_address("::1"));
    EXPECT_FALSE(conn::is_own_address("192.0.2.1"));
    EXPECT_FALSE(conn::is_own_address("not an address"));
    // Failed logins count per address, and on this machine per user as well.
    EXPECT_EQ(conn::auth_source_key(peer, local), peer.ip + " uid " + std::to_string(::geteuid()));
    // Port 1 leads to no owner, so the key falls back to the bare address.
    EXPECT_EQ(conn::auth_source_key(PeerAddress{peer.ip, 1, false}, local), peer.ip);
    EXPECT_EQ(conn::auth_source_key(PeerAddress{"192.0.2.1", peer.port, false}, local), "192.0.2.1");
    ::close(accepted);
    ::close(client);
    ::close(listener);
}

TEST(ConnectionLocalPeer, FindsAnotherUsersSocketAndIpv6Sockets) {
    // IPv6 loopback, this user.
    const int listener6 = ::socket(AF_INET6, SOCK_STREAM, 0);
    sockaddr_in6 any6{};
    any6.sin6_family = AF_INET6;
    any6.sin6_addr = in6addr_loopback;
    // Where IPv6 loopback is not available bind fails and this part is passed over, not reported
    // as a failure.
    if (::bind(listener6, reinterpret_cast<sockaddr*>(&any6), sizeof any6) == 0) {
        ASSERT_EQ(::listen(listener6, 1), 0);
        socklen_t len = sizeof any6;
        ::getsockname(listener6, reinterpret_cast<sockaddr*>(&any6), &len);
        const int client = ::socket(AF_INET6, SOCK_STREAM, 0);
        ASSERT_EQ(::connect(client, reinterpret_cast<sockaddr*>(&any6), sizeof any6), 0);
        const int accepted = ::accept(listener6, nullptr, nullptr);
        sockaddr_in6 peer{}, local{};
        // The length is read and written by each call, so it is set again before each one.
        len = sizeof peer;
        ::getpeername(accepted, reinterpret_cast<sockaddr*>(&peer), &len);
        len = sizeof local;
        ::getsockname(accepted, reinterpret_cast<sockaddr*>(&local), &len);
        EXPECT_EQ(conn::local_socket_owner(PeerAddress{"::1", ntohs(peer.sin6_port), false},
                                           PeerAddress{"::1", ntohs(local.sin6_port), false}),
                  ::geteuid());
        ::close(accepted);
        ::close(client);
    }
    ::close(listener6);

    // The IPv6 checks above have already run by now, even when the test is reported as skipped.
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to connect as another user";
    sockaddr_in any{};
    const int listener = loopback_listener(any);
    ASSERT_GE(listener, 0);
    int release[2];
    ASSERT_EQ(::pipe(release), 0);
    const pid_t child = ::fork();
    if (child == 0) {  // user nobody holds its end open until told to go
        // The group goes first: once the uid is no longer root, setgid would be refused. Codes 2
        // and 3 tell a failed switch from a failed connect, and _exit keeps the child from running
        // the parent's exit handlers.
        if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(2);
        const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        if (::connect(fd, reinterpret_cast<sockaddr*>(&any), sizeof any) != 0) ::_exit(3);
        char byte;
        (void)::read(release[0], &byte, 1);
        ::_exit(0);
    }
    const int accepted = ::accept(listener, nullptr, nullptr);
    ASSERT_GE(accepted, 0);
    const PeerAddress peer = address_of(accepted, false);
    const PeerAddress local = address_of(accepted, true);
    EXPECT_EQ(conn::local_socket_owner(peer, local), uid_t{65534});
    // Being on this machine is not enough: the owner is found, but it is not the user running the
    // server.
    EXPECT_FALSE(conn::is_local_peer(peer, local));
    EXPECT_EQ(conn::auth_source_key(peer, local), peer.ip + " uid 65534");
    (void)::write(release[1], "x", 1);
    int status = 0;
    ::waitpid(child, &status, 0);
    // Zero shows that the child really switched user and connected.
    EXPECT_EQ(WEXITSTATUS(status), 0);
    ::close(release[0]);
    ::close(release[1]);
    ::close(accepted);
    ::close(listener);
}

}  // namespace
