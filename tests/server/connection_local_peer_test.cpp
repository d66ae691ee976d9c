// Trusted local peers: an address of this machine and a socket of this user, read from /proc/net.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "server/connection/local_peer.hpp"

namespace conn = quarn::server::connection;
using quarn::server::runtime::PeerAddress;

namespace {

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

TEST(ConnectionLocalPeer, FindsTheOwnerOfARealLoopbackConnection) {
    const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in any{};
    any.sin_family = AF_INET;
    any.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&any), sizeof any), 0);
    ASSERT_EQ(::listen(listener, 1), 0);
    socklen_t len = sizeof any;
    ::getsockname(listener, reinterpret_cast<sockaddr*>(&any), &len);
    const int client = ::socket(AF_INET, SOCK_STREAM, 0);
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
    EXPECT_FALSE(conn::is_local_peer(peer, std::nullopt));
    EXPECT_TRUE(conn::is_own_address("127.0.0.9"));
    EXPECT_TRUE(conn::is_own_address("::1"));
    EXPECT_FALSE(conn::is_own_address("192.0.2.1"));
    EXPECT_FALSE(conn::is_own_address("not an address"));
    // Failed logins count per address, and on this machine per user as well.
    EXPECT_EQ(conn::auth_source_key(peer, local), peer.ip + " uid " + std::to_string(::geteuid()));
    EXPECT_EQ(conn::auth_source_key(PeerAddress{peer.ip, 1, false}, local), peer.ip);
    EXPECT_EQ(conn::auth_source_key(PeerAddress{"192.0.2.1", peer.port, false}, local), "192.0.2.1");
    ::close(accepted);
    ::close(client);
    ::close(listener);
}

}  // namespace
