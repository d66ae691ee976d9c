#pragma once
// The application's connection object for one server. `connect` opens the primary connection and
// starts its reader, writer and request command loop; the object then routes every outgoing message:
// requests to the request connections, a session's input and resizes to that session's own terminal
// connection, everything else to the primary connection. What the server sends arrives as client
// events on the channel given to `connect`.
//
// Copies share one connection. All methods may be called from any thread; the asynchronous ones run on
// the runtime given to `connect`.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "client/connection/events.hpp"
#include "client/connection/request/context.hpp"
#include "client/connection/request/routes.hpp"
#include "common/ws/client_tls.hpp"
#include "core/expected.hpp"
#include "core/protocol/message.hpp"
#include "core/records/session_id.hpp"
#include "transport/body.hpp"

namespace quarn::client::connection {

struct ConnectParams {
    // The runtime's executor (not a task's strand): every task of the connection is spawned on it.
    boost::asio::any_io_executor executor;
    std::string url;  // common::ws::normalize_websocket_url of the server's address
    common::ws::TlsOptions tls;
    // The server's key text, or the "sha256:" hash that stands for it.
    std::string secret_key;
    ClientEventSender events;
    std::uint64_t epoch = 0;
    ConnectionTimings timings;
};

class StreamingClient {
public:
    struct Shared;

    // The primary connection: TLS, the handshake (bounded by timings.handshake), then its tasks. Sends
    // Connected, and ProtocolMismatch when the server speaks another protocol version.
    static boost::asio::awaitable<expected<StreamingClient, std::string>> connect(ConnectParams params);

    // Never waits. Fails with "connection is no longer active" once the client is closed.
    expected<void, std::string> send_message(core::protocol::Message message) const;

    // Queues a request with a body, waiting for room in the command queue.
    boost::asio::awaitable<expected<void, std::string>> send_request_with_body(
        core::protocol::Message message, transport::OutboundBody body) const;
    // Queues a request whose response body goes to `sink` as it arrives (downloads).
    boost::asio::awaitable<expected<void, std::string>> send_request_with_stream(
        core::protocol::Message message, std::shared_ptr<StreamSink> sink) const;

    // Opens the session's terminal connection and starts its stream at the given size. Succeeds at once
    // when the session has one or is already being connected.
    boost::asio::awaitable<expected<void, std::string>> start_terminal_session(core::SessionId session_id,
                                                                               std::uint16_t rows,
                                                                               std::uint16_t cols) const;
    boost::asio::awaitable<void> end_terminal_session(core::SessionId session_id) const;
    boost::asio::awaitable<expected<void, std::string>> start_debug_session(core::SessionId session_id) const;
    boost::asio::awaitable<void> end_debug_session(core::SessionId session_id) const;

    // Makes the object unusable: every later send fails, pending set-ups give up, every connection's
    // tasks are aborted.
    void close_all_terminal_sessions() const;

    bool is_active() const;
    const std::optional<std::string>& server_id() const;
    const std::string& server_version() const;
    std::uint32_t server_protocol_version() const;
    // For a server trusted on first use: the key its chain presented at this login ("SHA256:..."). The
    // application records it with the server's entry, where TlsOptions::pinned_key takes it back.
    const std::optional<std::string>& server_key() const;

    // Whether a terminal connection of the session is registered or being opened.
    bool has_terminal_connection(core::SessionId session_id) const;

    explicit StreamingClient(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) {}

private:
    std::shared_ptr<Shared> shared_;
};

}  // namespace quarn::client::connection
