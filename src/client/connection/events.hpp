#pragma once
// What the connection tasks of one server tell the application: client events on one bounded channel
// per connect attempt, each tagged with the connection epoch under which its connection started.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <variant>

#include "common/async/channel.hpp"
#include "core/protocol/message.hpp"
#include "core/records/session_id.hpp"

namespace quarn::client::connection {

namespace streaming {

// The primary connection is up and its tasks run.
struct Connected {};
// The primary connection's stream ended, or a Close frame came on the primary connection.
struct Disconnected {};
// A message from the server, from any connection.
struct Message {
    core::protocol::Message message;
};
// A failure of the primary connection, or a frame it refused.
struct StreamError {
    std::string error;
};
// A request that will bring no answer. `task_id` and `session_id` are the request message's own, when
// it has them, so that the application fails exactly that transfer or history request.
struct RequestFailed {
    std::string kind;
    std::string error;
    std::optional<std::string> task_id;
    std::optional<core::SessionId> session_id;
};
// A session's terminal connection ended by itself; its handle stays until the application ends it.
struct TerminalConnectionClosed {
    core::SessionId session_id;
};
// The server speaks another protocol version; the connection goes on.
struct ProtocolMismatch {
    std::string server_version;
    std::uint32_t client_protocol = 0;
    std::uint32_t server_protocol = 0;
};

}  // namespace streaming

using StreamingMessage =
    std::variant<streaming::Connected, streaming::Disconnected, streaming::Message, streaming::StreamError,
                 streaming::RequestFailed, streaming::TerminalConnectionClosed, streaming::ProtocolMismatch>;

struct ClientEvent {
    StreamingMessage message;
    std::uint64_t epoch = 0;
};

// Senders wait while the channel is full; no event is dropped while the receiver lives.
using ClientEventSender = common::async::Sender<ClientEvent>;
using ClientEventReceiver = common::async::Receiver<ClientEvent>;
inline constexpr std::size_t kClientEventCapacity = 1024;

}  // namespace quarn::client::connection
