#pragma once
// Plain handles of accepted TCP connections and TLS streams, so that code which only passes them on
// (start-up, the accept loop, the connection's owner) never includes Asio's SSL or Beast. The Asio
// types behind them are in net_asio.hpp, for the handful of files that read and write the bytes.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "common/async/async.hpp"
#include "common/peer_address.hpp"
#include "core/expected.hpp"

namespace quarn::common {
class ClientTlsConfig;
}

namespace quarn::server::runtime {

class ServerTlsConfig;

// A peer's socket address.
using PeerAddress = common::PeerAddress;

// A connection's place while its peer logs in: one of the places of the pre-login pool, then, once the
// peer has proven itself, one of the connection slots.
class Admission {
public:
    virtual ~Admission() = default;
    // Where the peer's failed and unfinished logins are counted.
    virtual const std::string& source() const = 0;
    // The peer proved itself: the connection leaves the pre-login pool for a connection slot. False when
    // every slot is taken.
    virtual bool logged_in() = 0;
};

// An accepted TCP stream.
class TcpConnection {
public:
    struct Impl;
    explicit TcpConnection(std::unique_ptr<Impl> impl);
    TcpConnection(TcpConnection&&) noexcept;
    TcpConnection& operator=(TcpConnection&&) noexcept;
    ~TcpConnection();

    const PeerAddress& peer() const;
    // This end of the stream, when the socket can tell.
    std::optional<PeerAddress> local() const;
    // Turns Nagle's algorithm off.
    expected<void, std::string> set_nodelay();
    // Up to buffer.size() bytes without consuming them; 0 means the peer closed the stream.
    Async<expected<std::size_t, std::string>> peek(std::span<std::uint8_t> buffer);
    // Some bytes, at least one; 0 means the peer closed the stream.
    Async<expected<std::size_t, std::string>> read_some(std::span<std::uint8_t> buffer);
    Async<expected<void, std::string>> write_all(std::span<const std::uint8_t> bytes);
    // Ends the sending direction; reading goes on.
    void shutdown_send();
    // Shuts both directions down and closes the socket.
    void close();
    // The socket's descriptor, for the pre-login pool's eviction.
    int native_handle();
    Impl& impl() { return *impl_; }

private:
    std::unique_ptr<Impl> impl_;
};

// A TLS stream after a completed handshake, server side (accept_tls) or client side (connect_tls).
class TlsStream {
public:
    struct Impl;
    explicit TlsStream(std::unique_ptr<Impl> impl);
    TlsStream(TlsStream&&) noexcept;
    TlsStream& operator=(TlsStream&&) noexcept;
    ~TlsStream();

    const PeerAddress& peer() const;
    // Some bytes, at least one; 0 means the peer closed the stream.
    Async<expected<std::size_t, std::string>> read_some(std::span<std::uint8_t> buffer);
    Async<expected<void, std::string>> write_all(std::span<const std::uint8_t> bytes);
    // Sends close_notify (waiting at most `limit` for the peer's) and closes the socket.
    Async<void> shutdown(std::chrono::milliseconds limit = std::chrono::seconds(2));
    // Ends the sending direction of the socket below, without close_notify (a read may be pending,
    // which close_notify would race with); reading goes on.
    void shutdown_send();
    Impl& impl() { return *impl_; }
    // The place the accept task found for the connection; none for a stream made elsewhere.
    void set_admission(std::shared_ptr<Admission> admission) { admission_ = std::move(admission); }
    const std::shared_ptr<Admission>& admission() const { return admission_; }

private:
    std::unique_ptr<Impl> impl_;
    std::shared_ptr<Admission> admission_;
};

struct TlsHandshakeFailure {
    enum class Kind {
        TimedOut,    // the deadline came first
        EndedEarly,  // the peer reset, aborted or closed the connection
        Failed,      // anything else: a protocol error, a client that does not speak TLS, ...
    };
    Kind kind;
    std::string message;     // the error's text
    std::string error_kind;  // its class: "ConnectionReset", "UnexpectedEof", "InvalidData", "Other", ...
};

// The server side of the handshake, bounded by `timeout`. The connection is closed on failure.
Async<expected<TlsStream, TlsHandshakeFailure>> accept_tls(TcpConnection connection,
                                                           const ServerTlsConfig& config,
                                                           std::chrono::milliseconds timeout);

// A TCP connection to the address (an IP literal), bounded by `timeout`.
Async<expected<TcpConnection, std::string>> connect_tcp(const PeerAddress& address,
                                                        std::chrono::milliseconds timeout);

// The client side of the handshake over a connected stream, sending `server_name` as the server name.
// The peer's certificate is checked as `config` says. Bounded by `timeout`; the connection is closed on
// failure.
Async<expected<TlsStream, TlsHandshakeFailure>> connect_tls(TcpConnection connection,
                                                            const common::ClientTlsConfig& config,
                                                            const std::string& server_name,
                                                            std::chrono::milliseconds timeout);

}  // namespace quarn::server::runtime
