#include <fcntl.h>
#include <openssl/ssl.h>

#include <boost/asio/error.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "common/async/async.hpp"
#include "common/async/timer.hpp"
#include "common/tls.hpp"
#include "server/runtime/net_asio.hpp"
#include "server/runtime/tcp_socket.hpp"

namespace quarn::server::runtime {

namespace asio = boost::asio;
using boost::system::error_code;

PeerAddress peer_address_of(const asio::ip::tcp::endpoint& endpoint) {
    const auto address = endpoint.address();
    return PeerAddress{address.to_string(), endpoint.port(), address.is_v6()};
}

// ---- TcpConnection --------------------------------------------------------------------------------

TcpConnection::TcpConnection(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
TcpConnection::TcpConnection(TcpConnection&&) noexcept = default;
TcpConnection& TcpConnection::operator=(TcpConnection&&) noexcept = default;
TcpConnection::~TcpConnection() = default;

const PeerAddress& TcpConnection::peer() const {
    return impl_->peer;
}

int TcpConnection::native_handle() {
    return impl_->socket.native_handle();
}

std::optional<PeerAddress> TcpConnection::local() const {
    error_code ec;
    const auto endpoint = impl_->socket.local_endpoint(ec);
    if (ec) return std::nullopt;
    return peer_address_of(endpoint);
}

expected<void, std::string> TcpConnection::set_nodelay() {
    error_code ec;
    impl_->socket.set_option(asio::ip::tcp::no_delay(true), ec);
    if (ec) return unexpected(ec.message());
    return {};
}

Async<expected<std::size_t, std::string>> TcpConnection::peek(std::span<std::uint8_t> buffer) {
    error_code ec;
    const std::size_t n = co_await impl_->socket.async_receive(asio::buffer(buffer.data(), buffer.size()),
                                                               asio::socket_base::message_peek,
                                                               asio::redirect_error(asio::use_awaitable, ec));
    if (ec == asio::error::eof) co_return std::size_t{0};
    if (ec) co_return unexpected(ec.message());
    co_return n;
}

Async<expected<std::size_t, std::string>> TcpConnection::read_some(std::span<std::uint8_t> buffer) {
    error_code ec;
    const std::size_t n = co_await impl_->socket.async_read_some(
        asio::buffer(buffer.data(), buffer.size()), asio::redirect_error(asio::use_awaitable, ec));
    if (ec == asio::error::eof) co_return std::size_t{0};
    if (ec) co_return unexpected(ec.message());
    co_return n;
}

Async<expected<void, std::string>> TcpConnection::write_all(std::span<const std::uint8_t> bytes) {
    error_code ec;
    co_await asio::async_write(impl_->socket, asio::buffer(bytes.data(), bytes.size()),
                               asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return unexpected(ec.message());
    co_return expected<void, std::string>{};
}

void TcpConnection::shutdown_send() {
    error_code ec;
    impl_->socket.shutdown(asio::ip::tcp::socket::shutdown_send, ec);
}

void TcpConnection::close() {
    error_code ec;
    impl_->socket.shutdown(asio::ip::tcp::socket::shutdown_both, ec);
    impl_->socket.close(ec);
}

void set_close_on_exec(int fd) {
    if (fd < 0) return;
    const int flags = ::fcntl(fd, F_GETFD);
    if (flags >= 0 && !(flags & FD_CLOEXEC)) (void)::fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
}

TcpConnection adopt_tcp_socket(asio::ip::tcp::socket socket) {
    set_close_on_exec(socket.native_handle());
    error_code ec;
    const auto remote = socket.remote_endpoint(ec);
    PeerAddress peer = ec ? PeerAddress{} : peer_address_of(remote);
    return TcpConnection(std::make_unique<TcpConnection::Impl>(TcpConnection::Impl{std::move(socket), peer}));
}

// ---- TlsStream ------------------------------------------------------------------------------------

TlsStream::TlsStream(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
TlsStream::TlsStream(TlsStream&&) noexcept = default;
TlsStream& TlsStream::operator=(TlsStream&&) noexcept = default;
TlsStream::~TlsStream() = default;

const PeerAddress& TlsStream::peer() const {
    return impl_->peer;
}

Async<expected<std::size_t, std::string>> TlsStream::read_some(std::span<std::uint8_t> buffer) {
    error_code ec;
    const std::size_t n = co_await impl_->stream.async_read_some(
        asio::buffer(buffer.data(), buffer.size()), asio::redirect_error(asio::use_awaitable, ec));
    if (ec == asio::error::eof || ec == asio::ssl::error::stream_truncated) co_return std::size_t{0};
    if (ec) co_return unexpected(ec.message());
    co_return n;
}

Async<expected<void, std::string>> TlsStream::write_all(std::span<const std::uint8_t> bytes) {
    error_code ec;
    auto& socket = impl_->stream.next_layer();
    socket.cork();
    co_await asio::async_write(impl_->stream, asio::buffer(bytes.data(), bytes.size()),
                               asio::redirect_error(asio::use_awaitable, ec));
    error_code flushed;
    co_await socket.async_flush(asio::redirect_error(asio::use_awaitable, flushed));
    if (!ec) ec = flushed;
    if (ec) co_return unexpected(ec.message());
    co_return expected<void, std::string>{};
}

void TlsStream::shutdown_send() {
    error_code ec;
    impl_->stream.lowest_layer().shutdown(asio::ip::tcp::socket::shutdown_send, ec);
}

Async<void> TlsStream::shutdown(std::chrono::milliseconds limit) {
    auto& stream = impl_->stream;
    auto close_notify = [&stream]() -> Async<void> {
        error_code ec;
        co_await stream.async_shutdown(asio::redirect_error(asio::use_awaitable, ec));
    };
    co_await common::async::with_timeout(limit, close_notify());
    error_code ec;
    stream.lowest_layer().shutdown(asio::ip::tcp::socket::shutdown_both, ec);
    stream.lowest_layer().close(ec);
}

// ---- Handshake ------------------------------------------------------------------------------------

namespace {

std::string error_kind_name(const error_code& ec) {
    if (ec == asio::error::connection_reset) return "ConnectionReset";
    if (ec == asio::error::connection_aborted) return "ConnectionAborted";
    if (ec == asio::error::eof || ec == asio::ssl::error::stream_truncated) return "UnexpectedEof";
    if (ec == asio::error::broken_pipe) return "BrokenPipe";
    if (ec == asio::error::timed_out) return "TimedOut";
    if (ec.category() == asio::error::get_ssl_category()) return "InvalidData";
    return "Other";
}

bool ended_early(const error_code& ec) {
    return ec == asio::error::connection_reset || ec == asio::error::connection_aborted ||
           ec == asio::error::eof || ec == asio::ssl::error::stream_truncated;
}

}  // namespace

namespace {

// Runs the handshake of a stream built over an accepted or connected socket; closes it on failure.
Async<expected<TlsStream, TlsHandshakeFailure>> handshake(std::unique_ptr<TlsStream::Impl> impl,
                                                          asio::ssl::stream_base::handshake_type type,
                                                          std::chrono::milliseconds timeout) {
    auto& stream = impl->stream;
    error_code ec;
    auto run = [&stream, &ec, type]() -> Async<void> {
        co_await stream.async_handshake(type, asio::redirect_error(asio::use_awaitable, ec));
    };
    auto outcome = co_await common::async::with_timeout(timeout, run());
    if (!outcome || ec) {
        error_code ignored;
        stream.lowest_layer().close(ignored);
        if (!outcome)
            co_return unexpected(
                TlsHandshakeFailure{TlsHandshakeFailure::Kind::TimedOut, "deadline has elapsed", "TimedOut"});
        const auto kind =
            ended_early(ec) ? TlsHandshakeFailure::Kind::EndedEarly : TlsHandshakeFailure::Kind::Failed;
        co_return unexpected(TlsHandshakeFailure{kind, ec.message(), error_kind_name(ec)});
    }
    co_return TlsStream(std::move(impl));
}

}  // namespace

Async<expected<TlsStream, TlsHandshakeFailure>> accept_tls(TcpConnection connection,
                                                           const ServerTlsConfig& config,
                                                           std::chrono::milliseconds timeout) {
    auto& tcp = connection.impl();
    auto impl = std::make_unique<TlsStream::Impl>(TlsStream::Impl{
        SslStream(common::CorkedSocket(std::move(tcp.socket)), config.impl().context), tcp.peer});
    co_return co_await handshake(std::move(impl), asio::ssl::stream_base::server, timeout);
}

Async<expected<TcpConnection, std::string>> connect_tcp(const PeerAddress& address,
                                                        std::chrono::milliseconds timeout) {
    error_code ec;
    const auto ip = asio::ip::make_address(address.ip, ec);
    if (ec) co_return unexpected(ec.message());
    asio::ip::tcp::socket socket(co_await asio::this_coro::executor);
    socket.open(ip.is_v6() ? asio::ip::tcp::v6() : asio::ip::tcp::v4(), ec);
    if (ec) co_return unexpected(ec.message());
    set_close_on_exec(socket.native_handle());
    auto run = [&socket, &ec, endpoint = asio::ip::tcp::endpoint(ip, address.port)]() -> Async<void> {
        co_await socket.async_connect(endpoint, asio::redirect_error(asio::use_awaitable, ec));
    };
    auto outcome = co_await common::async::with_timeout(timeout, run());
    if (!outcome) co_return unexpected(std::string("connection timed out"));
    if (ec) co_return unexpected(ec.message());
    co_return adopt_tcp_socket(std::move(socket));
}

Async<expected<TlsStream, TlsHandshakeFailure>> connect_tls(TcpConnection connection,
                                                            const common::ClientTlsConfig& config,
                                                            const std::string& server_name,
                                                            std::chrono::milliseconds timeout) {
    auto& tcp = connection.impl();
    // An SSL of the shared configuration, owned by the stream: an Asio context wrapped around the
    // configuration would take its callbacks' data for its own when dropped.
    SSL* ssl = SSL_new(config.native_handle());
    if (!ssl) {
        connection.close();
        co_return unexpected(
            TlsHandshakeFailure{TlsHandshakeFailure::Kind::Failed, common::openssl_error_text(), "Other"});
    }
    SSL_set_tlsext_host_name(ssl, server_name.c_str());
    auto impl = std::make_unique<TlsStream::Impl>(
        TlsStream::Impl{SslStream(common::CorkedSocket(std::move(tcp.socket)), ssl), tcp.peer});
    co_return co_await handshake(std::move(impl), asio::ssl::stream_base::client, timeout);
}

}  // namespace quarn::server::runtime
