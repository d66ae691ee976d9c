#pragma once
// A WebSocket as connection code sees it, on either side: received frames arrive on a channel fed by a
// reader that is never cancelled (it ends when the socket does), and frames are sent one at a time. The
// Beast streams behind it are instantiated in a few .cpp files only; tests put an in-memory peer behind
// the same interface.

#include <boost/asio/any_io_executor.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "common/async/async.hpp"
#include "common/async/channel.hpp"
#include "common/peer_address.hpp"
#include "common/ws/limits.hpp"
#include "core/expected.hpp"

namespace quarn::common::ws {

using Bytes = std::vector<std::uint8_t>;

enum class FrameKind { Text, Binary, Ping, Pong, Close };

struct WsFrame {
    FrameKind kind = FrameKind::Binary;
    Bytes data;
    // When and where a received frame was read; set only while latency logging is on.
    std::chrono::steady_clock::time_point received_at{};
    std::thread::id received_on{};

    static WsFrame text(std::string_view s) { return WsFrame{FrameKind::Text, Bytes(s.begin(), s.end())}; }
    static WsFrame binary(Bytes b) { return WsFrame{FrameKind::Binary, std::move(b)}; }
};

const char* frame_kind_name(FrameKind kind);

struct WsReadError {
    enum class Kind {
        PeerGone,  // the stream ended: closed, reset, a socket error or a WebSocket protocol violation
        TooLarge,  // a message beyond what the stream accepts
        Failed,    // anything else
    };
    Kind kind = Kind::Failed;
    std::string message;
};

// One item of the received stream; the reader ends after delivering an error or a Close frame.
using WsRead = expected<WsFrame, WsReadError>;

class WebSocket {
public:
    virtual ~WebSocket() = default;

    // The other end of the TCP connection.
    virtual const PeerAddress& peer() const = 0;
    // This end of the TCP connection, when known.
    virtual std::optional<PeerAddress> local() const = 0;

    // Received frames in order, Ping and Pong included (the stream answers pings itself). The channel
    // closes when the reader has ended.
    virtual async::Receiver<WsRead>& incoming() = 0;

    // Sends one Text, Binary or Ping frame. The caller sends one frame at a time.
    virtual Async<expected<void, std::string>> send(WsFrame frame) = 0;

    // Sends frames in order, as one operation: a bulk writer hands over a batch per wake-up. Stops at
    // the first failure.
    virtual Async<expected<void, std::string>> send_all(std::vector<WsFrame> frames);

    // Ends the connection: a Close frame when the stream is still open (bounded in time), then the
    // socket is closed. Returns once the reader has ended; what it still delivered is dropped.
    virtual Async<void> close() = 0;

    // Closes the socket at once, failing a send that the peer does not drain.
    virtual void abort() = 0;

    // The largest message the reader accepts from now on; a larger one ends the stream (TooLarge). Set
    // before sending what lets the peer send larger messages: it takes effect ahead of later sends.
    virtual void set_message_limit(std::size_t) {}

    // The executor that every operation on the stream runs on, when it has one. A writer that runs on
    // it sends without a hop to another thread.
    virtual std::optional<boost::asio::any_io_executor> executor() const { return std::nullopt; }
};

}  // namespace quarn::common::ws
