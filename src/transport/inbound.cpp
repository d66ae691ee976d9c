/*
 * Reassembles interleaved inbound frames into messages and decides when the peer gets credit to
 * send more. Each frame passes from accept() through the tombstone check to handle(), which
 * updates the per-request state and queues events; a failure there ends that one request and
 * leaves the others running. Credit for data chunks is sent at once or held back, and the owner
 * collects overdue credit by asking credit_due() and then calling take_due_credit(). The state has
 * no lock, so calls must not overlap, including with a job started by accept_async().
 */
#include "transport/inbound.hpp"

#include <algorithm>
#include <boost/asio/this_coro.hpp>
#include <boost/system/system_error.hpp>
#include <chrono>
#include <deque>
#include <exception>
#include <map>
#include <unordered_map>
#include <unordered_set>

#include "common/async/async.hpp"
#include "common/async/spawn_blocking.hpp"
#include "transport/detail/bytes.hpp"
#include "transport/detail/window_growth.hpp"

namespace quarn::transport {

namespace protocol = core::protocol;

namespace {

// Caps what a declared metadata length can reserve up front; beyond this the buffer grows only as
// bytes arrive.
constexpr std::size_t kInitialMetadataReserve = 64 * 1024;
using Clock = std::chrono::steady_clock;

// One message between its MessageStart and MessageEnd. Metadata is collected first and parsed once
// complete; after that the body goes either to the assembler or, when `streamed` is set, straight
// out as events.
struct InMessage {
    std::uint64_t declared_metadata = 0;
    std::uint64_t metadata_received = 0;
    std::vector<std::uint8_t> metadata;
    std::optional<protocol::Message> parsed;
    std::optional<std::uint64_t> declared_body;
    std::optional<BodyAssembler> assembler;  // made with the first body chunk
    // Runs on from metadata into the body: after metadata chunks 0 and 1 the first body chunk must
    // carry index 2.
    std::uint32_t next_chunk = 0;
    std::uint64_t body_received = 0;
    bool streamed = false;
    detail::WindowGrowth window;
    std::uint32_t owed = 0;  // credit held back since owed_since
    Clock::time_point owed_since{};
    std::uint8_t short_dues = 0;  // held credit of at most message_credit fell due, times in a row
    bool eager = false;           // every chunk's credit goes at once

    // True from the start when the declared length is 0, so such a message may go straight to its
    // body; its metadata is then parsed in message_end().
    bool metadata_complete() const { return metadata_received == declared_metadata; }
};

struct InRequest {
    bool is_response = false;
    std::map<std::uint32_t, InMessage> messages;
};

using Result = quarn::expected<void, TransportError>;

}  // namespace

// The state behind the multiplexer. Three totals shadow the per-message data and must change with
// it: in_transfer counts the entries of the `messages` maps, windows_total sums their windows, and
// holding counts the messages whose `owed` is not 0.
struct InboundMultiplexer::Impl {
    TransportLimits limits;
    std::shared_ptr<SpoolBudget> budget;
    StreamPredicate predicate;
    std::unordered_map<RequestId, InRequest> requests;
    std::size_t in_transfer = 0;
    // The windows of all messages in transfer, in chunks: bounded by the connection's window.
    std::uint64_t windows_total = 0;
    // Messages holding credit back, and the credit of messages that went meanwhile, still to be sent.
    std::size_t holding = 0;
    // Filled by release_gone() and emptied by whichever comes first, a successful accept() or
    // take_due_credit().
    std::vector<RequestFrame> released;
    // Requests dropped on our side whose late frames are swallowed; oldest first.
    std::deque<RequestId> tombstone_order;
    // Holds the same ids as tombstone_order: the set answers the lookup for each frame, the queue
    // tells which id to forget first.
    std::unordered_set<RequestId> tombstones;

    quarn::expected<std::vector<InboundEvent>, TransportError> accept(RequestFrame&& frame) {
        auto events = accept_frame(std::move(frame));
        // Credit of departed messages follows the frame's own events. If accept_frame() failed, it
        // stays in `released` for the next call.
        if (events && !released.empty()) {
            for (auto& update : released)
                events->push_back(FrameToSend{std::move(update)});
            released.clear();
        }
        return events;
    }

    // Holds a data chunk's credit back, or sends it with what was held.
    void owe(RequestId id, std::uint32_t sequence, InMessage& message, std::uint32_t credit,
             std::vector<InboundEvent>& events) {
        // `quarter` is the amount worth a frame of its own. With a window of 40 chunks it is 10,
        // so single credits are held until the tenth. Windows under 8 chunks give 0 or 1, and a
        // fixed window gives 1, so there each credit goes at once.
        const std::uint32_t cap = limits.max_message_window();
        const std::uint32_t quarter = cap <= limits.message_credit ? 1 : message.window.chunks() / 4;
        if (message.owed == 0) {
            if (message.eager || credit >= quarter) {
                events.push_back(FrameToSend{RequestFrame::window_update(id, sequence, credit)});
                return;
            }
            message.owed_since = Clock::now();
            ++holding;
        }
        // Credit is added even when this one alone would reach the quarter, so a window that grows
        // takes the held credit along: 3 held plus a grant of 41 leave as one update of 44.
        message.owed += credit;
        if (message.owed >= quarter) release(id, sequence, message, events);
    }

    void release(RequestId id, std::uint32_t sequence, InMessage& message,
                 std::vector<InboundEvent>& events) {
        if (message.owed == 0) return;
        events.push_back(FrameToSend{RequestFrame::window_update(id, sequence, message.owed)});
        message.owed = 0;
        // Reaching a quarter shows that the peer did not stall, so the run of short dues starts
        // again.
        message.short_dues = 0;
        --holding;
    }

    // The held credit of a message that goes: the peer spent connection credit on those chunks.
    void release_gone(RequestId id, std::uint32_t sequence, InMessage& message) {
        // Goes to `released` rather than to the event list, because accept_frame() clears that
        // list on a rejection and discard_request() has none.
        if (message.owed == 0) return;
        released.push_back(RequestFrame::window_update(id, sequence, message.owed));
        message.owed = 0;
        --holding;
    }

    std::vector<RequestFrame> take_due_credit(Clock::time_point now) {
        // Credit of departed messages has no hold time and leaves first. The clear() after the
        // move is needed because a moved-from vector has no specified contents.
        std::vector<RequestFrame> due = std::move(released);
        released.clear();
        if (holding == 0) return due;
        for (auto& [id, request] : requests) {
            for (auto& [sequence, message] : request.messages) {
                if (message.owed == 0 || now - message.owed_since < InboundMultiplexer::kCreditHold) continue;
                due.push_back(RequestFrame::window_update(id, sequence, message.owed));
                // A peer that stops at the two chunks every window starts with, twice in a row, keeps
                // its windows there (as an older peer does): it gets each chunk's credit at once from
                // now on. Once may be a pause of its source.
                if (message.owed > limits.message_credit) {
                    // With a message_credit of 2, dues of 2 and 2 in a row make the message eager,
                    // while 2, 5, 2 do not, since the 5 resets the count.
                    message.short_dues = 0;
                } else if (++message.short_dues >= 2) {
                    message.eager = true;
                }
                message.owed = 0;
                --holding;
            }
        }
        return due;
    }

    std::optional<Clock::time_point> credit_due() const {
        // The clock's epoch lies in the past, so the caller sees this credit as due at once.
        if (!released.empty()) return Clock::time_point{};
        if (holding == 0) return std::nullopt;
        std::optional<Clock::time_point> first;
        for (const auto& [id, request] : requests)
            for (const auto& [sequence, message] : request.messages)
                if (message.owed > 0 && (!first || message.owed_since < *first)) first = message.owed_since;
        // Otherwise the message that has held credit longest sets the time. take_due_credit()
        // tests each message against the same kCreditHold, so a call at this instant finds at
        // least that one due.
        if (!first) return std::nullopt;
        return *first + InboundMultiplexer::kCreditHold;
    }

    // Fails as a whole only for a malformed window update. Any other bad frame costs its own
    // request: the result is then a successful list that starts with RequestRejected.
    quarn::expected<std::vector<InboundEvent>, TransportError> accept_frame(RequestFrame&& frame) {
        std::vector<InboundEvent> events;
        const RequestId id = frame.request_id;
        if (frame.kind == FrameKind::WindowUpdate) {
            if (frame.payload.size() != 4) {
                return quarn::unexpected(
                    TransportError::message_error("window update must contain a u32 credit"));
            }
            // Credit concerns what this side sends, so it is passed on without looking the id up
            // in `requests` or among the tombstones.
            events.push_back(CreditGranted{id, frame.message_sequence,
                                           detail::get_le<std::uint32_t>(frame.payload.data())});
            return events;
        }
        if (tombstones.contains(id) && swallow(frame, events)) return events;
        // Copied now because handle() takes the frame by move, and the failure path still needs
        // both values.
        const FrameKind kind = frame.kind;
        const std::uint32_t sequence = frame.message_sequence;
        if (auto handled = handle(std::move(frame), events); !handled) {
            TransportError error = handled.error();
            error.request = id;
            // The request goes before its tombstone is set, so an id is not open and buried at
            // once. This also runs for an id that was never open: a start refused at the limit
            // leaves a tombstone, and the frames that follow it are swallowed instead of each
            // being rejected.
            drop_request(id);
            add_tombstone(id);
            events.clear();
            events.push_back(RequestRejected{id, std::move(error)});
            // A failing chunk never reached owe(), so its single credit is returned here. Credit
            // held for earlier chunks comes separately through `released`: with 3 held, the peer
            // gets updates of 1 and 3.
            if (kind == FrameKind::MetadataChunk || kind == FrameKind::BodyChunk) {
                // The peer spent credit on this frame too.
                events.push_back(FrameToSend{RequestFrame::window_update(id, sequence, 1)});
            }
        }
        return events;
    }

    // Frames of a dropped request. True when the frame is dealt with; false to handle it as usual (after
    // the peer reopens, cancels or fails the request, which also ends the tombstone).
    bool swallow(const RequestFrame& frame, std::vector<InboundEvent>& events) {
        switch (frame.kind) {
            case FrameKind::MetadataChunk:
            case FrameKind::BodyChunk:
                // The peer spent connection credit on it; give it back or its connection starves.
                events.push_back(
                    FrameToSend{RequestFrame::window_update(frame.request_id, frame.message_sequence, 1)});
                return true;
            case FrameKind::MessageStart:
            case FrameKind::MessageEnd:
                return true;
            // The peer is done with the id, so nothing late can follow. No RequestClosed is
            // reported, as the request already ended on this side.
            case FrameKind::RequestEnd:
                remove_tombstone(frame.request_id);
                return true;
            // RequestStart, ResponseStart, Cancel and Error arrive here. A start opens the id
            // afresh, which needs the tombstone gone, or the new request's messages would be
            // swallowed too.
            default:
                remove_tombstone(frame.request_id);
                return false;
        }
    }

    void add_tombstone(RequestId id) {
        // An id already buried keeps its place in the queue; a second entry would put the queue
        // and the set out of step.
        if (!tombstones.insert(id).second) return;
        tombstone_order.push_back(id);
        // The oldest tombstone gives way at the limit. A late frame for a forgotten id then fails
        // as an unknown request, which buries the id again.
        while (tombstone_order.size() > limits.max_open_requests) {
            tombstones.erase(tombstone_order.front());
            tombstone_order.pop_front();
        }
    }

    void remove_tombstone(RequestId id) {
        if (tombstones.erase(id) == 0) return;
        std::erase(tombstone_order, id);
    }

    void drop_request(RequestId id) {
        auto it = requests.find(id);
        if (it == requests.end()) return;
        // The clamp keeps the unsigned counter from wrapping below zero. Messages that
        // message_end() has already extracted are not in the map and so are not subtracted twice.
        in_transfer -= std::min(in_transfer, it->second.messages.size());
        for (auto& [sequence, message] : it->second.messages) {
            forget_window(message.window);
            release_gone(id, sequence, message);
        }
        // Comes last, since the loop above still reads the messages' windows and held credit.
        requests.erase(it);  // assemblers delete their spool files
    }

    void forget_window(const detail::WindowGrowth& window) {
        windows_total -= std::min<std::uint64_t>(windows_total, window.chunks());
    }

    // The credit to grant for one data chunk of `bytes` received: 1, more when the window grows.
    std::uint32_t grant(detail::WindowGrowth& w, std::size_t bytes) {
        const std::uint32_t cap = limits.max_message_window();
        // A cap no larger than the starting window leaves no room to grow, so each chunk just
        // earns back the credit it used.
        if (cap <= limits.message_credit) return 1;
        const std::uint32_t wanted = w.on_chunk(bytes, Clock::now(), cap);
        if (wanted <= w.chunks()) return 1;
        const std::uint64_t bound = limits.max_connection_window();
        // Comparing first keeps the unsigned subtraction from wrapping. With a window of 2, 8
        // wanted, a bound of 64 and a total of 60, room is 4, the window becomes 6, the total 64,
        // and the grant is 1 + 4 = 5.
        const std::uint64_t room = bound > windows_total ? bound - windows_total : 0;
        const auto wider = static_cast<std::uint32_t>(std::min<std::uint64_t>(wanted, w.chunks() + room));
        if (wider <= w.chunks()) return 1;
        const std::uint32_t extra = wider - w.chunks();
        // The window and the total have to grow by the same amount, because forget_window() later
        // subtracts the whole window.
        w.set_chunks(wider);
        windows_total += extra;
        return 1 + extra;
    }

    quarn::expected<std::pair<InRequest*, InMessage*>, TransportError> find_message(RequestId id,
                                                                                    std::uint32_t sequence) {
        auto request = requests.find(id);
        if (request == requests.end()) return quarn::unexpected(TransportError::unknown_request(id));
        auto message = request->second.messages.find(sequence);
        if (message == request->second.messages.end()) {
            return quarn::unexpected(TransportError::unknown_message(id, sequence));
        }
        // The pointers refer to map elements, so they stay valid when other entries are added and
        // end when this message or request is erased.
        return std::pair{&request->second, &message->second};
    }

    // Runs once per message: success discards the raw bytes, which is why callers test `parsed`
    // first.
    Result parse_metadata(InMessage& message) {
        auto parsed = protocol::Message::deserialize(message.metadata);
        if (!parsed) return quarn::unexpected(TransportError::message_error(parsed.error().message));
        message.parsed = std::move(*parsed);
        message.metadata = std::vector<std::uint8_t>();  // give the memory back
        return {};
    }

    Result handle(RequestFrame&& frame, std::vector<InboundEvent>& events) {
        const RequestId id = frame.request_id;
        switch (frame.kind) {
            case FrameKind::RequestStart:
            case FrameKind::ResponseStart: {
                // Tested before the duplicate check, so a repeated start at a full table reports
                // the limit instead.
                if (requests.size() >= limits.max_open_requests) {
                    return quarn::unexpected(TransportError::resource_limit("too many inbound requests"));
                }
                // Requests and responses share one table, so a ResponseStart for an id already
                // open inbound is a duplicate too. As with any failure here, accept_frame() then
                // drops the request that was open.
                if (requests.contains(id)) return quarn::unexpected(TransportError::duplicate_request(id));
                const bool is_response = frame.kind == FrameKind::ResponseStart;
                requests.emplace(id, InRequest{is_response, {}});
                events.push_back(RequestOpened{id, is_response});
                return {};
            }
            case FrameKind::MessageStart:
                return message_start(frame);
            case FrameKind::MetadataChunk:
            case FrameKind::BodyChunk:
                return data_chunk(std::move(frame), events);
            case FrameKind::MessageEnd:
                return message_end(frame, events);
            case FrameKind::RequestEnd: {
                auto it = requests.find(id);
                if (it == requests.end()) return quarn::unexpected(TransportError::unknown_request(id));
                // A clean end requires each message to have ended before; with the map empty,
                // in_transfer and windows_total need no change.
                if (!it->second.messages.empty()) {
                    return quarn::unexpected(
                        TransportError::invalid_transition(id, "request ended with open messages"));
                }
                requests.erase(it);
                events.push_back(RequestClosed{id});
                return {};
            }
            case FrameKind::Cancel:
                // Dropping an unknown id does nothing, but the event is still reported. No
                // tombstone is set, because the peer itself ended the request.
                drop_request(id);
                events.push_back(RequestCancelled{id, detail::lossy_utf8(frame.payload)});
                return {};
            case FrameKind::Error:
                drop_request(id);
                events.push_back(RequestFailed{id, detail::lossy_utf8(frame.payload)});
                return {};
            case FrameKind::WindowUpdate:
                break;  // handled in accept()
        }
        return {};
    }

    // Checks everything before changing any state, so a refused start leaves no half-made message
    // behind.
    Result message_start(const RequestFrame& frame) {
        const RequestId id = frame.request_id;
        // Counts messages across all requests, not just those of this one.
        if (in_transfer >= limits.max_open_messages) {
            return quarn::unexpected(TransportError::resource_limit("too many inbound messages"));
        }
        // The length test also guards the u64 read below, which needs eight bytes.
        if (frame.payload.size() != 8) {
            return quarn::unexpected(
                TransportError::message_error("message start metadata length must be eight bytes"));
        }
        const auto metadata_length = detail::get_le<std::uint64_t>(frame.payload.data());
        if (metadata_length > limits.max_metadata_bytes) {
            return quarn::unexpected(
                TransportError::body_too_large(limits.max_metadata_bytes, metadata_length));
        }
        auto request = requests.find(id);
        if (request == requests.end()) return quarn::unexpected(TransportError::unknown_request(id));
        if (request->second.messages.contains(frame.message_sequence)) {
            return quarn::unexpected(TransportError::duplicate_message(id, frame.message_sequence));
        }
        if (frame.total_length && *frame.total_length > limits.max_body_bytes) {
            return quarn::unexpected(
                TransportError::body_too_large(limits.max_body_bytes, *frame.total_length));
        }
        InMessage message;
        message.declared_metadata = metadata_length;
        message.metadata.reserve(
            static_cast<std::size_t>(std::min<std::uint64_t>(metadata_length, kInitialMetadataReserve)));
        message.declared_body = frame.total_length;
        message.window = detail::WindowGrowth(limits.message_credit, Clock::now());
        // Taken before the message is moved into the map; drop_request() or message_end() gives
        // this share back.
        windows_total += message.window.chunks();
        request->second.messages.emplace(frame.message_sequence, std::move(message));
        ++in_transfer;
        return {};
    }

    Result data_chunk(RequestFrame&& frame, std::vector<InboundEvent>& events) {
        const RequestId id = frame.request_id;
        const std::uint32_t sequence = frame.message_sequence;
        auto found = find_message(id, sequence);
        if (!found) return quarn::unexpected(found.error());
        InMessage& message = *found->second;
        if (frame.chunk_index != message.next_chunk) {
            return quarn::unexpected(
                TransportError::chunk_sequence(id, sequence, message.next_chunk, frame.chunk_index));
        }
        ++message.next_chunk;
        // Saved because a streamed chunk's payload is moved into its event before grant() needs
        // the size.
        const std::size_t chunk_bytes = frame.payload.size();

        if (frame.kind == FrameKind::MetadataChunk) {
            const std::uint64_t total = message.metadata_received + frame.payload.size();
            // With 10 bytes declared and 8 received, a 3-byte chunk makes 11 and fails before
            // anything is stored.
            if (total > message.declared_metadata) {
                return quarn::unexpected(TransportError::body_too_large(message.declared_metadata, total));
            }
            message.metadata.insert(message.metadata.end(), frame.payload.begin(), frame.payload.end());
            message.metadata_received = total;
            // The second test matters for an empty metadata chunk after the last one: the length
            // still matches, but the raw bytes are gone and must not be parsed again.
            if (message.metadata_complete() && !message.parsed) {
                if (auto parsed = parse_metadata(message); !parsed) return parsed;
                // Asked once, before any body byte is taken, so a body is wholly streamed or
                // wholly assembled. An empty predicate streams nothing.
                if (predicate && predicate(*message.parsed)) {
                    message.streamed = true;
                    events.push_back(StreamedMessageStarted{id, sequence, *message.parsed});
                }
            }
        } else {
            if (!message.metadata_complete()) {
                return quarn::unexpected(
                    TransportError::invalid_transition(id, "body arrived before metadata completed"));
            }
            const std::uint64_t total = message.body_received + frame.payload.size();
            // Without a declared length there is nothing to compare with here.
            if (message.declared_body && total > *message.declared_body) {
                return quarn::unexpected(TransportError::body_too_large(*message.declared_body, total));
            }
            if (message.streamed) {
                // Streamed bytes are not kept, only counted, so that message_end() can still check
                // the declared length.
                message.body_received = total;
                events.push_back(StreamedBodyChunk{id, sequence, std::move(frame.payload)});
            } else {
                // Made on demand, so a message without body chunks never has an assembler.
                if (!message.assembler) {
                    auto assembler = BodyAssembler::create(limits, budget, message.declared_body);
                    if (!assembler) return quarn::unexpected(assembler.error());
                    message.assembler.emplace(std::move(*assembler));
                }
                if (auto pushed = message.assembler->push(frame.payload); !pushed) return pushed;
                message.body_received = total;
            }
            events.push_back(BodyProgress{id, message.body_received});
        }
        // grant() runs before the body of owe(), so the quarter is taken from the window as
        // already grown. Both come after the chunk was accepted, so a refused chunk changes no
        // window.
        owe(id, sequence, message, grant(message.window, chunk_bytes), events);
        return {};
    }

    Result message_end(const RequestFrame& frame, std::vector<InboundEvent>& events) {
        const RequestId id = frame.request_id;
        const std::uint32_t sequence = frame.message_sequence;
        auto found = find_message(id, sequence);
        if (!found) return quarn::unexpected(found.error());
        // Taken out of the map before the checks: should one fail, drop_request() no longer finds
        // this message and cannot count it twice. The node keeps it alive until the function
        // returns.
        auto node = found->first->messages.extract(sequence);
        --in_transfer;
        InMessage& message = node.mapped();
        forget_window(message.window);
        release_gone(id, sequence, message);
        if (!message.metadata_complete()) {
            return quarn::unexpected(TransportError::body_length_mismatch(
                id, sequence, message.declared_metadata, message.metadata_received));
        }
        // Catches a body that ends short; data_chunk() has already refused one that ran over.
        if (message.declared_body && *message.declared_body != message.body_received) {
            return quarn::unexpected(TransportError::body_length_mismatch(
                id, sequence, *message.declared_body, message.body_received));
        }
        // Reached when the declared metadata length was 0 and no metadata chunk came, so the
        // predicate was never asked.
        if (!message.parsed) {
            if (auto parsed = parse_metadata(message); !parsed) return parsed;
        }
        // Stays as constructed for a streamed message or one without body chunks; `streamed` in
        // the event tells the two apart.
        ReceivedBody body;
        if (message.assembler) {
            auto finished = message.assembler->finish();
            if (!finished) return quarn::unexpected(finished.error());
            body = std::move(*finished);
        }
        events.push_back(MessageReceived{
            ReceivedMessage{id, sequence, std::move(*message.parsed), std::move(body), message.streamed}});
        return {};
    }

    // Predicts, without changing anything, whether accepting the frame may touch a spool file. An
    // unknown request or message answers false, since accept() fails on it before it reaches an
    // assembler.
    bool may_block(const RequestFrame& frame) const {
        if (frame.kind != FrameKind::BodyChunk) return false;
        auto request = requests.find(frame.request_id);
        if (request == requests.end()) return false;
        auto message = request->second.messages.find(frame.message_sequence);
        if (message == request->second.messages.end()) return false;
        const InMessage& m = message->second;
        if (m.streamed) return false;
        if (m.assembler) return m.assembler->push_creates_spool_file(frame.payload.size());
        // No assembler exists yet, so the first chunk is judged by the declared length or its own
        // size. With a threshold of 1000, a 10-byte chunk of a body declared as 5000 counts as
        // blocking; without a declared length it does not.
        return (m.declared_body && *m.declared_body > limits.memory_body_threshold) ||
               frame.payload.size() > limits.memory_body_threshold;
    }
};

InboundMultiplexer::InboundMultiplexer(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
// Moving leaves impl_ null, and the other methods use it unchecked, so a moved-from object may
// only be destroyed or assigned to.
InboundMultiplexer::InboundMultiplexer(InboundMultiplexer&&) noexcept = default;
InboundMultiplexer& InboundMultiplexer::operator=(InboundMultiplexer&&) noexcept = default;
InboundMultiplexer::~InboundMultiplexer() = default;

quarn::expected<InboundMultiplexer, TransportError> InboundMultiplexer::create(
    TransportLimits limits, std::shared_ptr<SpoolBudget> budget, StreamPredicate stream_predicate) {
    if (auto valid = limits.validate(); !valid) return quarn::unexpected(valid.error());
    auto impl = std::make_shared<Impl>();
    impl->limits = std::move(limits);
    // A caller may pass one budget to several multiplexers; without one, this instance gets its
    // own. It reads impl->limits because the parameter has been moved from.
    impl->budget = budget ? std::move(budget) : std::make_shared<SpoolBudget>(impl->limits);
    impl->predicate = std::move(stream_predicate);
    return InboundMultiplexer(std::move(impl));
}

quarn::expected<std::vector<InboundEvent>, TransportError> InboundMultiplexer::accept(RequestFrame frame) {
    return impl_->accept(std::move(frame));
}

Async<quarn::expected<std::vector<InboundEvent>, TransportError>> InboundMultiplexer::accept_async(
    RequestFrame frame) {
    // Frames that need no disk work are handled inline, without the trip through the worker pool.
    if (!impl_->may_block(frame)) co_return impl_->accept(std::move(frame));
    // The job holds the state, so an owner that gives up waiting cannot pull it from under the job.
    auto job = [impl = impl_, frame = std::move(frame)]() mutable { return impl->accept(std::move(frame)); };
    // co_await is not allowed inside a catch handler, so the exception is kept and examined after
    // the handler has ended.
    std::exception_ptr failure;
    try {
        co_return co_await common::async::spawn_blocking(std::move(job));
    } catch (const boost::system::system_error&) {
        failure = std::current_exception();
    }
    const auto state = co_await boost::asio::this_coro::cancellation_state;
    // A cancelled wait is passed on as the exception it was. The job may still be running then, so
    // the multiplexer must not be used until it is over.
    if (state.cancelled() != boost::asio::cancellation_type::none) std::rethrow_exception(failure);
    co_return quarn::unexpected(TransportError::body_worker_stopped());  // the pool refused: shutting down
}

bool InboundMultiplexer::may_block(const RequestFrame& frame) const {
    return impl_->may_block(frame);
}

void InboundMultiplexer::discard_request(RequestId id) {
    // Asked before the drop removes the answer. An id that was not open gets no tombstone, as it
    // would push out one that is needed. Credit held for the dropped messages waits in `released`,
    // and credit_due() reports it as due at once.
    const bool was_open = impl_->requests.contains(id);
    impl_->drop_request(id);
    if (was_open) impl_->add_tombstone(id);
}

std::vector<RequestFrame> InboundMultiplexer::take_due_credit(std::chrono::steady_clock::time_point now) {
    return impl_->take_due_credit(now);
}

std::optional<std::chrono::steady_clock::time_point> InboundMultiplexer::credit_due() const {
    return impl_->credit_due();
}

std::size_t InboundMultiplexer::open_requests() const {
    return impl_->requests.size();
}
std::size_t InboundMultiplexer::messages_in_transfer() const {
    return impl_->in_transfer;
}

std::size_t InboundMultiplexer::buffered_bytes() const {
    std::size_t total = 0;
    for (const auto& [id, request] : impl_->requests) {
        for (const auto& [sequence, message] : request.messages) {
            // Capacity rather than size, so that reserved but unfilled space counts; parsed
            // metadata has given its buffer back and adds nothing.
            total += message.metadata.capacity();
            if (message.assembler) total += message.assembler->memory_bytes();
        }
    }
    return total;
}

}  // namespace quarn::transport
