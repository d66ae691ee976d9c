#pragma once
// What the application model uses of its connection to the selected server: the client library's
// StreamingClient in the application (wrap_streaming_client), a stand-in in tests.

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/expected.hpp"
#include "core/protocol/message.hpp"
#include "core/records/session_id.hpp"
#include "transport/body.hpp"

namespace quarn::client::connection {
class StreamingClient;
}

namespace quarn::app::app_state {

// Takes the pieces of a response body as they arrive; false asks the transport to stop the request.
using ResponseBodySink = std::function<bool(std::span<const std::uint8_t>)>;

class ClientConnection {
public:
    virtual ~ClientConnection() = default;
    // Routes one message to the server (primary, terminal or request connection); never waits.
    virtual expected<void, std::string> send_message(core::protocol::Message message) = 0;
    // Sends a request with a body (an upload), waiting for room in the request queue. Stand-ins
    // without a request connection fail.
    virtual boost::asio::awaitable<expected<void, std::string>> send_request_with_body(
        core::protocol::Message message, std::vector<std::uint8_t> body);
    // The same with a body read while it is sent (a folder stream, an open file).
    virtual boost::asio::awaitable<expected<void, std::string>> send_request_with_source(
        core::protocol::Message message, transport::OutboundBody body);
    // Sends a request whose response body goes to `sink` piece by piece (downloads); the response
    // message itself arrives as a server message.
    virtual boost::asio::awaitable<expected<void, std::string>> send_request_with_stream(
        core::protocol::Message message, ResponseBodySink sink);
    // Opens the session's terminal connection and starts its stream at this size.
    virtual boost::asio::awaitable<expected<void, std::string>> start_terminal_session(
        core::SessionId session, std::uint16_t rows, std::uint16_t cols) = 0;
    virtual boost::asio::awaitable<void> end_terminal_session(core::SessionId session) = 0;
    // Opens the session's debug connection, which carries its debug run's traffic.
    virtual boost::asio::awaitable<expected<void, std::string>> start_debug_session(
        core::SessionId session) = 0;
    virtual boost::asio::awaitable<void> end_debug_session(core::SessionId session) = 0;
    // Closes every connection of the client; later sends fail.
    virtual void close_all_terminal_sessions() = 0;
    // False once closed.
    virtual bool is_active() const = 0;
    // The server's id from its handshake.
    virtual std::optional<std::string> server_id() const = 0;
    // The key a server trusted on first use presented ("SHA256:..."), to be pinned with its entry.
    virtual std::optional<std::string> server_key() const = 0;
};

std::shared_ptr<ClientConnection> wrap_streaming_client(const client::connection::StreamingClient& client);

}  // namespace quarn::app::app_state
