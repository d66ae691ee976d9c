#pragma once
// Wraps a socket accepted by a service's own accept loop as a TcpConnection, without the TLS headers.

#include <boost/asio/ip/tcp.hpp>

#include "server/runtime/tcp.hpp"

namespace quarn::server::runtime {

TcpConnection adopt_tcp_socket(boost::asio::ip::tcp::socket socket);

}  // namespace quarn::server::runtime
