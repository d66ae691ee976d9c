#pragma once
// One request of a persistent request connection, run as a task of its own: it waits for a permit of
// the connection (32) and of the process (256), takes the session's lock for requests that change a
// session's files or repository, and answers under the request's id with a start command, its
// messages numbered from 0, and a finish command. File transfers are executed here; every other request
// goes through the dispatcher on a child connection whose replies are collected as the answer.
//
// A failing request is answered with an Error and never touches the other requests or the connection.

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "common/async/async.hpp"
#include "common/async/channel.hpp"
#include "common/async/mutex.hpp"
#include "common/async/semaphore.hpp"
#include "core/expected.hpp"
#include "core/protocol/message.hpp"
#include "core/records/session_id.hpp"
#include "server/connection/services.hpp"
#include "transport/id.hpp"
#include "transport/inbound.hpp"
#include "transport/outbound.hpp"

namespace quarn::server::features {
class WorkspaceFiles;
}

namespace quarn::server::connection {

// How long the collected answer of a dispatched request may stay silent.
inline constexpr std::chrono::seconds kRequestResponseIdle{60};
// The same for transcriptions and polishes, which wait on a speech companion or a model for up to 180 s.
inline constexpr std::chrono::seconds kVoiceResponseIdle{190};
inline constexpr std::size_t kConnectionRequestPermits = 32;
inline constexpr std::size_t kProcessRequestPermits = 256;

// The process's request permits, shared by every request connection.
std::shared_ptr<common::async::Semaphore> process_request_permits();

using SessionLock = common::async::AsyncMutex<>;
using SessionLockTable = common::async::AsyncMutex<std::map<core::SessionId, std::shared_ptr<SessionLock>>>;

// What every request task of one connection shares.
struct RequestExecution {
    std::shared_ptr<features::WorkspaceFiles> files;  // null: file transfers are not available
    std::shared_ptr<common::async::Semaphore> connection_permits;
    std::shared_ptr<common::async::Semaphore> process_permits;
    std::shared_ptr<SessionLockTable> session_locks = std::make_shared<SessionLockTable>();
    std::chrono::milliseconds response_idle = kRequestResponseIdle;
    std::chrono::milliseconds voice_response_idle = kVoiceResponseIdle;
};

// The 24 kinds that hold the per-session lock: git changes, saves, pastes and path operations.
bool is_serialized_request(core::protocol::MessageKind kind);

// The request task: permits, the session lock, the handler, and an Error answer when it fails.
// `child_replies` receives what `child` is given to send.
Async<void> run_request_task(std::shared_ptr<Connection> child,
                             common::async::Receiver<core::protocol::Message> child_replies,
                             transport::ReceivedMessage request, transport::OutboundSender outbound,
                             std::shared_ptr<const RequestExecution> execution);

// The answer under construction: the sequence number of the next response.
struct CorrelatedAnswer {
    transport::RequestId id;
    transport::OutboundSender* outbound = nullptr;
    std::uint32_t responses = 0;
};

// The handler without permits and lock. Its error is answered by the caller.
Async<Status> run_correlated_request_handler(std::shared_ptr<Connection> child,
                                             common::async::Receiver<core::protocol::Message> child_replies,
                                             transport::ReceivedMessage request, CorrelatedAnswer& answer,
                                             const RequestExecution& execution);

// How a message waits before it is queued: request tasks wait for room among the connection's unsent
// answers; the connection's reader never waits (it must go on taking the peer's credit).
enum class RoomWait { WaitForRoom, Never };

// Encodes the message and queues it with that sequence number. Errors: the encoding's text, or
// "Persistent request writer stopped".
Async<Status> send_correlated_response_message(core::protocol::Message message, transport::RequestId id,
                                               std::uint32_t sequence, transport::OutboundSender& outbound,
                                               RoomWait wait = RoomWait::WaitForRoom);
// Start, Error{InvalidMessage, text} as response `sequence`, finish; failures after the start are
// ignored.
Async<void> queue_correlated_error(transport::RequestId id, std::string text,
                                   transport::OutboundSender& outbound, std::uint32_t sequence = 0,
                                   RoomWait wait = RoomWait::WaitForRoom);

// The request with its body put back into its bulky field (a spooled body is read on the blocking
// pool). Fails with "message metadata does not accept a transport body" for a kind or a filled field
// that takes none.
Async<expected<core::protocol::Message, std::string>> decode_received_message(
    transport::ReceivedMessage request);

}  // namespace quarn::server::connection
