#pragma once
// The application's side of the frame codec (the shared one of common/ws with this side's wording) and
// what every reader task does with a received frame: decode it, batch terminal output, and hand the
// rest to the application as client events.

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "client/connection/events.hpp"
#include "client/connection/request/context.hpp"
#include "common/ws/codec.hpp"
#include "common/ws/websocket.hpp"
#include "core/expected.hpp"
#include "core/protocol/chunk.hpp"

namespace quarn::client::connection {

// An Output chunk up to this size is delivered at once; a larger one starts a batch.
inline constexpr std::size_t kImmediateOutputBytes = 8192;
// Largest merged batch.
inline constexpr std::size_t kMaxOutputBatchBytes = 5 * 1024 * 1024;

// Compact binary frames where the message has them, encrypted with `crypto` when given. A frame above
// kMaxFrameBytes fails the whole message with "Message too large: {n} bytes".
expected<std::vector<common::ws::WsFrame>, std::string> encode_websocket_messages(
    const core::protocol::Message& message, const std::shared_ptr<common::ws::SharedCrypto>& crypto);

// Nothing for a frame that is not encrypted, or for an incomplete fragment or chunk.
expected<std::optional<core::protocol::Message>, std::string> decode_encrypted_websocket_frame(
    std::span<const std::uint8_t> bytes, const std::shared_ptr<common::ws::SharedCrypto>& crypto,
    core::protocol::TransportBinaryFrameDecoder& decoder);

// The Output a reader holds back.
struct PendingOutput {
    core::SessionId session_id;
    std::uint64_t start_offset = 0;
    std::vector<std::uint8_t> data;
    std::chrono::steady_clock::time_point started;
};

// One reader's state between frames.
class FrameReader {
public:
    struct Options {
        ClientEventSender events;
        std::uint64_t epoch = 0;
        std::shared_ptr<common::ws::SharedCrypto> crypto;
        // The primary reader refills it from every SessionList.
        std::shared_ptr<SessionServers> session_servers;
        // Frames refused on the primary connection reach the application as StreamError; on a
        // session's connection they are only logged.
        bool reports_stream_errors = false;
        std::string log_label;
    };

    explicit FrameReader(Options options) : options_(std::move(options)) {}

    // Returns true for a Close frame (after flushing and, on the primary connection, Disconnected).
    boost::asio::awaitable<bool> handle_websocket_frame(common::ws::WsFrame frame);
    boost::asio::awaitable<void> dispatch_stream_message(core::protocol::Message message);
    boost::asio::awaitable<void> flush_pending_output_message();
    boost::asio::awaitable<void> send_client_event(StreamingMessage message);

    const std::optional<PendingOutput>& pending() const { return pending_; }

private:
    boost::asio::awaitable<void> refuse(std::string error);

    Options options_;
    core::protocol::TransportBinaryFrameDecoder decoder_;
    std::optional<PendingOutput> pending_;
};

struct ReaderEnd {
    enum class Kind {
        StreamEnded,  // the server closed the stream or the connection dropped
        CloseFrame,   // a Close frame came (already handled by handle_websocket_frame)
        ReadError,
    };
    Kind kind = Kind::StreamEnded;
    std::string error;
};

// Reads until the stream ends. While a batch is held back, the next frame races the batch's deadline,
// `batch_deadline` after the batch began; the deadline flushes it.
boost::asio::awaitable<ReaderEnd> run_frame_reader(common::ws::WebSocket& socket, FrameReader& reader,
                                                   std::chrono::milliseconds batch_deadline);

}  // namespace quarn::client::connection
