#pragma once
// The state that copies of one StreamingClient share, for the files that implement it.

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "client/connection/codec.hpp"
#include "client/connection/streaming_client.hpp"
#include "common/async/channel.hpp"
#include "common/async/task.hpp"
#include "common/ws/codec.hpp"
#include "common/ws/websocket.hpp"
#include "core/records/connection.hpp"

namespace quarn::client::connection {

// One session's terminal or debug connection.
struct TerminalConnectionHandle {
    common::async::TaskHandle<void> writer;
    common::async::TaskHandle<void> reader;
    common::async::UnboundedSender<core::protocol::Message> sender;
    // Set when the application ends the connection, so that its reader ends without reporting.
    std::shared_ptr<std::atomic<bool>> ended = std::make_shared<std::atomic<bool>>(false);

    void abort() const {
        writer.abort();
        reader.abort();
    }
};

struct StreamingClient::Shared {
    std::shared_ptr<RequestContext> context;
    common::async::UnboundedSender<core::protocol::Message> primary_writer;
    common::async::Sender<RequestCommand> request_commands;

    std::mutex terminals_mutex;
    std::map<core::SessionId, TerminalConnectionHandle> terminals;
    std::mutex requested_mutex;
    std::map<core::SessionId, std::uint64_t> requested;
    std::atomic<std::uint64_t> token_counter{0};
    std::mutex debugs_mutex;
    std::map<core::SessionId, TerminalConnectionHandle> debugs;
    std::mutex tasks_mutex;
    std::vector<common::async::TaskHandle<void>> tasks;

    std::optional<std::string> server_id;
    std::string server_version;
    std::uint32_t server_protocol_version = 0;
    std::optional<std::string> server_key;

    bool active() const { return context->is_active(); }
};

// A session connection after its handshake.
struct OpenedConnection {
    std::shared_ptr<common::ws::WebSocket> socket;
    std::shared_ptr<common::ws::SharedCrypto> crypto;
};

// Connect and handshake for a terminal or debug connection; `timeout_message` words the expiry of the
// handshake's time-out.
boost::asio::awaitable<expected<OpenedConnection, std::string>> open_session_connection(
    const RequestContext& context, core::ConnectionKind kind, std::optional<core::SessionId> target,
    const char* phase, std::string timeout_message);

enum class StreamKind { Terminal, Debug };

// Sends the connection's queued messages until every sender is gone or a send fails.
boost::asio::awaitable<void> session_writer(StreamKind kind, std::shared_ptr<common::ws::WebSocket> socket,
                                            std::shared_ptr<common::ws::SharedCrypto> crypto,
                                            common::async::Receiver<core::protocol::Message> queue,
                                            core::SessionId session_id);

// Encodes and sends one message's frames on a connection that nothing else writes to.
boost::asio::awaitable<expected<std::size_t, std::string>> send_encoded(
    common::ws::WebSocket& socket, const std::shared_ptr<common::ws::SharedCrypto>& crypto,
    const core::protocol::Message& message, bool* encode_failed = nullptr);

// A reader of a session's connection: refused frames are logged, never reported.
FrameReader::Options session_reader_options(const RequestContext& context,
                                            std::shared_ptr<common::ws::SharedCrypto> crypto,
                                            const char* what, core::SessionId session_id);

}  // namespace quarn::client::connection
