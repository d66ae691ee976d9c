#pragma once
// InboundMultiplexer: checks received "VRQ1" frames against the rules of the protocol and turns them into
// events: a request opened, a message complete (its body in memory or in a spool file), a request ended,
// cancelled or failed, a window update to send back after each data chunk.
//
// One task (the connection's reader) owns it. A request that breaks a rule of the protocol or a limit
// of this side never breaks the connection: it is dropped (its spool file deleted) and reported as
// RequestRejected, which the owner answers with a FailRequest carrying the error's text. The frames the
// peer had already sent for it are swallowed (their credit still goes back) until the peer ends,
// cancels or fails it. accept() fails only for a frame that concerns no request it can blame.
//
// RequestCancelled and RequestFailed may name a request this side is sending (its own request, or its
// response): the owner then drops it from its outbound side too (CancelRequest), or its messages wait
// for credit that never comes.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "common/async/async.hpp"
#include "core/expected.hpp"
#include "core/protocol/message.hpp"
#include "transport/body.hpp"
#include "transport/error.hpp"
#include "transport/frame.hpp"
#include "transport/id.hpp"
#include "transport/limits.hpp"
#include "transport/spool.hpp"

namespace quarn::transport {

struct ReceivedMessage {
    RequestId request_id;
    std::uint32_t message_sequence = 0;
    core::protocol::Message message;  // the parsed metadata; put the body back with rejoin_body()
    ReceivedBody body;
    bool streamed = false;  // the body went out as StreamedBodyChunk events; `body` is empty
};

struct RequestOpened {
    RequestId request_id;
    bool is_response = false;
};
struct MessageReceived {
    ReceivedMessage message;
};
struct RequestClosed {
    RequestId request_id;
};
struct RequestCancelled {
    RequestId request_id;
    std::string reason;
};
struct RequestFailed {
    RequestId request_id;
    std::string error;
};
// A window update for the owner to send back to the peer.
struct FrameToSend {
    RequestFrame frame;
};
struct StreamedMessageStarted {
    RequestId request_id;
    std::uint32_t message_sequence = 0;
    core::protocol::Message message;
};
struct StreamedBodyChunk {
    RequestId request_id;
    std::uint32_t message_sequence = 0;
    std::vector<std::uint8_t> bytes;
};
struct BodyProgress {
    RequestId request_id;
    std::uint64_t received = 0;  // body bytes of the message so far
};
// The request broke a rule or hit a limit and was dropped: answer it with FailRequest(error.message()).
struct RequestRejected {
    RequestId request_id;
    TransportError error;
};
// The peer granted credit for one of our messages: hand it to the outbound side as a WindowUpdate.
struct CreditGranted {
    RequestId request_id;
    std::uint32_t message_sequence = 0;
    std::uint32_t credit = 0;
};

using InboundEvent =
    std::variant<RequestOpened, MessageReceived, RequestClosed, RequestCancelled, RequestFailed, FrameToSend,
                 StreamedMessageStarted, StreamedBodyChunk, BodyProgress, CreditGranted, RequestRejected>;

// Says, for a message whose metadata is complete, whether its body is to be delivered piece by piece.
using StreamPredicate = std::function<bool(const core::protocol::Message&)>;

class InboundMultiplexer {
public:
    // Validates the limits.
    static quarn::expected<InboundMultiplexer, TransportError> create(TransportLimits limits,
                                                                      std::shared_ptr<SpoolBudget> budget,
                                                                      StreamPredicate stream_predicate = {});
    InboundMultiplexer(InboundMultiplexer&&) noexcept;
    InboundMultiplexer& operator=(InboundMultiplexer&&) noexcept;
    ~InboundMultiplexer();

    quarn::expected<std::vector<InboundEvent>, TransportError> accept(RequestFrame frame);
    // The same; a frame that creates a spool file is handled on the blocking pool. Writes to a spool
    // file stay on the calling task: a hop per chunk would cost more than the write into the page cache,
    // and a slow disk is meant to slow the reader (and with it the peer's credit).
    Async<quarn::expected<std::vector<InboundEvent>, TransportError>> accept_async(RequestFrame frame);
    // Whether accepting this frame creates a spool file.
    bool may_block(const RequestFrame& frame) const;

    // The local side gave up on a request it receives (cancelled it, say): its state and spool file go
    // now and the frames still on their way are swallowed.
    void discard_request(RequestId id);

    // A message's credit goes back once it reaches a quarter of the message's window (each update then
    // wakes the peer's writer for a batch of chunks, not for one), or at the message's end. Credit that
    // waits kCreditHold (a pause of the peer's source, or a peer whose window is smaller than this side
    // believes) is due: the owner sends what take_due_credit() gives when credit_due() has passed. A
    // message whose peer stops at message_credit chunks twice in a row gets each chunk's credit at once
    // from then on.
    static constexpr std::chrono::milliseconds kCreditHold{20};
    std::vector<RequestFrame> take_due_credit(std::chrono::steady_clock::time_point now);
    // When held credit falls due; nothing while none is held.
    std::optional<std::chrono::steady_clock::time_point> credit_due() const;

    std::size_t open_requests() const;
    std::size_t messages_in_transfer() const;
    // Bytes held in memory for messages in transfer (metadata and bodies below the threshold).
    std::size_t buffered_bytes() const;

    struct Impl;

private:
    explicit InboundMultiplexer(std::shared_ptr<Impl> impl);
    std::shared_ptr<Impl> impl_;
};

}  // namespace quarn::transport
