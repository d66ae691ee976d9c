#pragma once
// Wraps a socket accepted by a service's own accept loop as a TcpConnection, without the TLS headers.

#include <boost/asio/ip/tcp.hpp>

#include "server/runtime/tcp.hpp"

namespace quarn::server::runtime {

// Also marks the socket close-on-exec.
TcpConnection adopt_tcp_socket(boost::asio::ip::tcp::socket socket);

// Marks a descriptor close-on-exec: Asio opens and accepts sockets without the flag, and no child (a
// shell, git, a companion) may inherit a listener or a connection.
void set_close_on_exec(int fd);

}  // namespace quarn::server::runtime
