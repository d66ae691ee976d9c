#pragma once
// The Asio types behind TcpConnection, TlsStream and ServerTlsConfig. Include this only in the few
// files that do socket and TLS I/O (it pulls in Asio's SSL); everything else uses tcp.hpp.

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream.hpp>

#include "common/corked_socket.hpp"
#include "server/runtime/tcp.hpp"
#include "server/runtime/tls_config.hpp"

namespace quarn::server::runtime {

struct TcpConnection::Impl {
    boost::asio::ip::tcp::socket socket;
    PeerAddress peer;
};

// TLS over a socket that sends the records of one message with one write.
using SslStream = boost::asio::ssl::stream<common::CorkedSocket>;

struct TlsStream::Impl {
    SslStream stream;
    PeerAddress peer;
};

struct ServerTlsConfig::Impl {
    boost::asio::ssl::context context;
    IdentityResolver resolver;  // empty for a fixed identity
    std::shared_ptr<const TlsIdentity> fixed;
    std::string alpn;  // the offered protocols in ALPN wire form; empty: no ALPN
};

PeerAddress peer_address_of(const boost::asio::ip::tcp::endpoint& endpoint);

}  // namespace quarn::server::runtime
