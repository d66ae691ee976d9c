#pragma once
// OutboundMultiplexer: turns commands ("open this request", "send this message", "finish", "cancel")
// into a stream of "VRQ1" frames. Control frames go first, in the order queued; data frames are taken
// one per message in turn, within each message's credit and the connection's credit, which the peer
// replenishes with window updates. A peer may grant a message more than message_credit: the sender
// takes it up to the window bound of its limits (an older peer never grants more, and its windows
// stay where they start).
//
// One task (the connection's writer) owns the multiplexer and calls next_frame() in a loop; every other
// task talks to it through the OutboundSender. Each message's chunks come from a producer: bytes in
// memory are cut inline; files and byte sources are read in large blocks by a task of their own on the
// blocking pool (when the multiplexer has an executor; without one they are read inline), a block or
// two ahead of the credit.
//
// Messages beyond max_open_messages wait in arrival order until one in transfer ends. A command that
// fails only fails its request: next_frame() answers that request with an Error frame and goes on. A
// command for a request that is no longer open (cancelled meanwhile) is dropped.

#include <atomic>
#include <boost/asio/any_io_executor.hpp>
#include <chrono>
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
    // The share of the connection's outbound room this message holds until it has gone out (given by
    // OutboundSender::send_when_room); dropping it gives the room back.
    std::shared_ptr<void> room;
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
struct OutboundRoom;

// The sending end of a multiplexer's command channel; every task of the connection may hold a copy.
class OutboundSender {
public:
    using Result = quarn::expected<void, common::async::SendError<OutboundCommand>>;

    OutboundSender() = default;
    OutboundSender(common::async::Sender<OutboundCommand> channel, std::shared_ptr<OutboundRoom> room);

    // Queues one command; waits only while the command channel is full. The connection's reader uses
    // this: it must never wait for the peer's credit.
    Async<Result> send(OutboundCommand command);
    // Queues a message once the connection's unsent messages (metadata and bodies in memory) leave room
    // for it under max_outbound_bytes; a message larger than that waits until it is alone. For the tasks
    // that answer: a peer that takes its answers slowly makes them wait instead of filling memory.
    Async<Result> send_when_room(StartMessage message);
    quarn::expected<void, common::async::TrySendError<OutboundCommand>> try_send(OutboundCommand command);
    bool is_closed() const;

private:
    common::async::Sender<OutboundCommand> channel_;
    std::shared_ptr<OutboundRoom> room_;
};

// How long the writer has waited for credit, or for the socket to take frames; a watchdog of the
// writer reads it on any thread.
class CreditClock {
public:
    using Clock = std::chrono::steady_clock;
    CreditClock(std::chrono::milliseconds timeout, common::async::Sender<std::monostate> wake)
        : timeout_(timeout), wake_(std::move(wake)) {}

    std::chrono::milliseconds timeout() const noexcept { return timeout_; }
    // Whether the wait has lasted longer than the timeout; once true it stays true, and the writer is
    // woken to fail.
    bool expired(Clock::time_point now);
    bool stalled() const noexcept { return stalled_.load(); }
    // The writer is handing frames to the socket (a peer that stops reading blocks it there).
    void sending(bool on);
    bool is_sending() const noexcept { return send_since_.load() != 0; }

    // For the multiplexer: a message waits for credit (start of the wait, kept while it lasts), credit
    // came (the wait starts over), nothing waits any more.
    void waiting(Clock::time_point now);
    // Whether a message waits for credit now.
    bool is_waiting() const noexcept { return wait_since_.load() != 0; }
    void credited(Clock::time_point now);
    void clear();

private:
    static std::int64_t ticks(Clock::time_point t) { return t.time_since_epoch().count(); }
    std::chrono::milliseconds timeout_;
    common::async::Sender<std::monostate> wake_;
    std::atomic<std::int64_t> wait_since_{0};
    std::atomic<std::int64_t> send_since_{0};
    std::atomic<bool> stalled_{false};
};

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

    // The next frame that may go now, without waiting: what next_frame() returns when it need not wait.
    quarn::expected<std::optional<RequestFrame>, TransportError> try_next_frame();

    // The wait for credit, shared with the writer's watchdog. Once it has expired, next_frame() fails
    // with CreditTimeout.
    std::shared_ptr<CreditClock> credit_clock() const;
    // Wakes a next_frame() that waits (after the clock has expired, say).
    void wake();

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
    // Messages waiting for one in transfer to end.
    std::size_t waiting_messages() const noexcept;
    std::size_t queued_control_frames() const noexcept;

    struct Impl;

private:
    explicit OutboundMultiplexer(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

}  // namespace quarn::transport
