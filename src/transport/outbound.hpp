#pragma once
// OutboundMultiplexer: turns commands ("open this request", "send this message", "finish", "cancel")
// into a stream of "VRQ1" frames. Control frames go first, in the order queued; data frames are taken
// one per message in turn, within each message's credit and the connection's credit, which the peer
// replenishes with window updates.
//
// One task (the connection's writer) owns the multiplexer and calls next_frame() in a loop; every other
// task talks to it through the OutboundSender. Each message's chunks come from a producer: bytes in
// memory are cut inline; files and byte sources are read by a task of their own on the blocking pool
// (when the multiplexer has an executor; without one they are read inline), at most a few chunks
// ahead of the credit.
//
// A command that fails only fails its request: next_frame() answers that request with an Error frame
// and goes on. A command for a request that is no longer open (cancelled meanwhile) is dropped.

#include <boost/asio/any_io_executor.hpp>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>

#include "common/async/async.hpp"
#include "common/async/channel.hpp"
#include "core/expected.hpp"
#include "transport/error.hpp"
#include "transport/frame.hpp"
#include "transport/id.hpp"
#include "transport/limits.hpp"
#include "transport/message.hpp"

namespace quarn::transport {

// The commands have constructors on purpose: GCC 12 destroys aggregate temporaries in co_await
// expressions twice, and `co_await sender.send(CancelRequest(id, "..."))` is how they are sent.
struct SendFrame {
    explicit SendFrame(RequestFrame f) : frame(std::move(f)) {}
    RequestFrame frame;  // queued as it is
};
struct StartRequest {
    explicit StartRequest(RequestId id, bool response = false) : request_id(id), is_response(response) {}
    RequestId request_id;
    bool is_response = false;  // kind 2 instead of kind 1
};
struct StartMessage {
    StartMessage(RequestId id, std::uint32_t sequence, EncodedMessage m)
        : request_id(id), message_sequence(sequence), message(std::move(m)) {}
    RequestId request_id;
    std::uint32_t message_sequence = 0;
    EncodedMessage message;
};
struct FinishRequest {
    explicit FinishRequest(RequestId id) : request_id(id) {}
    RequestId request_id;  // kind 7 goes out once no message of it is in transfer
};
struct CancelRequest {
    CancelRequest(RequestId id, std::string text) : request_id(id), reason(std::move(text)) {}
    RequestId request_id;
    std::string reason;
};
struct FailRequest {
    FailRequest(RequestId id, std::string text) : request_id(id), error(std::move(text)) {}
    RequestId request_id;
    std::string error;
};
struct WindowUpdate {
    WindowUpdate(RequestId id, std::uint32_t sequence, std::uint32_t granted)
        : request_id(id), message_sequence(sequence), credit(granted) {}
    RequestId request_id;
    std::uint32_t message_sequence = 0;
    std::uint32_t credit = 0;  // granted by the peer
};

using OutboundCommand = std::variant<SendFrame, StartRequest, StartMessage, FinishRequest, CancelRequest,
                                     FailRequest, WindowUpdate>;
using OutboundSender = common::async::Sender<OutboundCommand>;

class OutboundMultiplexer {
public:
    // Validates the limits. The command channel holds 2 × max_open_requests commands. Producers of file
    // and source bodies run as tasks on `executor` when it is given.
    static quarn::expected<std::pair<OutboundMultiplexer, OutboundSender>, TransportError> create(
        TransportLimits limits, boost::asio::any_io_executor executor = {});

    OutboundMultiplexer(OutboundMultiplexer&&) noexcept;
    OutboundMultiplexer& operator=(OutboundMultiplexer&&) noexcept;
    ~OutboundMultiplexer();

    // Applies one command (also what next_frame() does with each command it receives).
    quarn::expected<void, TransportError> apply(OutboundCommand command);

    // The writer's loop: the next frame to send, or nothing once the command channel is closed and no
    // request can make progress any more.
    Async<quarn::expected<std::optional<RequestFrame>, TransportError>> next_frame();

    // The oldest queued control frame.
    std::optional<RequestFrame> take_control_frame();
    // One fair round over the active messages: a data frame, or nothing when none may go now.
    quarn::expected<std::optional<RequestFrame>, TransportError> next_data_frame();

    // Drops a request and its messages at once (their producers stop); sends nothing.
    void remove_request(RequestId id);
    // Queues kind 7 and forgets the request when it is finished and has no message in transfer.
    void maybe_finish_request(RequestId id);

    // State, for owners' diagnostics and tests.
    std::uint32_t connection_credit() const noexcept;
    std::optional<std::uint32_t> message_credit(RequestId id, std::uint32_t sequence) const;
    std::size_t open_requests() const noexcept;
    std::size_t active_messages() const noexcept;
    std::size_t queued_control_frames() const noexcept;

    struct Impl;

private:
    explicit OutboundMultiplexer(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

}  // namespace quarn::transport
