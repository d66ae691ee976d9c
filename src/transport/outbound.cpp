/*
 * Turns commands from many senders into one ordered stream of frames, sharing the connection among
 * messages under credit. Commands arrive through a channel, apply() records them in the request
 * table and the queues, and next_frame() hands the writer control frames first, then data from the
 * messages in turn. File and source bodies are read by producer tasks that wake the writer through
 * a one-slot channel. A CreditClock, shared with its watcher, ends the stream when credit stays
 * away too long. The queues and the table have no lock, so one task at a time must drive the
 * multiplexer.
 */
#include "transport/outbound.hpp"

#include <spdlog/spdlog.h>

#include <algorithm>
#include <deque>
#include <limits>
#include <memory>
#include <new>
#include <unordered_map>

#include "common/async/async.hpp"
#include "common/async/select.hpp"
#include "common/async/semaphore.hpp"
#include "common/async/spawn_blocking.hpp"
#include "common/async/task.hpp"
#include "transport/detail/bytes.hpp"

namespace quarn::transport {

namespace async = common::async;

namespace {

// The largest block a file or source producer reads at once; each block is cut into frames.
constexpr std::size_t kMaxReadBlock = std::size_t{2} << 20;

// Leaves new elements uninitialised: a block read from a file is overwritten by the read, and filling
// megabytes with zeros first costs as much as the read's own copy.
template <class T>
struct UninitAllocator : std::allocator<T> {
    // A container that rebinds its allocator must get this template again, or it would lose the
    // construct() below.
    template <class U>
    struct rebind {
        using other = UninitAllocator<U>;
    };
    UninitAllocator() = default;
    template <class U>
    UninitAllocator(const UninitAllocator<U>&) noexcept {}
    // No parentheses after U: with them the byte would be set to zero. Sizing a Block goes through
    // this overload, so its content is indeterminate until a read fills it.
    template <class U>
    void construct(U* p) noexcept {
        ::new (static_cast<void*>(p)) U;
    }
    template <class U, class... Args>
    void construct(U* p, Args&&... args) {
        ::new (static_cast<void*>(p)) U(std::forward<Args>(args)...);
    }
};
using Block = std::vector<std::uint8_t, UninitAllocator<std::uint8_t>>;

// One item of a message's producer: data (one frame's worth, or a block to be cut into frames), the
// end of the message, or why it cannot go on.
struct ProducedItem {
    enum class Type { Data, End, Error };
    // Not an aggregate: GCC 12 destroys aggregate temporaries in co_await expressions twice.
    ProducedItem() = default;
    ProducedItem(ProducedItem&&) = default;
    ProducedItem& operator=(ProducedItem&&) = default;

    // End is the default, so a default-constructed item ends the message; end() relies on this.
    Type type = Type::End;
    // read_source() leaves this as it is, so a block counts as body data.
    FrameKind kind = FrameKind::BodyChunk;
    std::vector<std::uint8_t> bytes;
    Block block;  // a file or source read, cut into frames by the writer
    std::string error;
};

// Cuts one message into items: its metadata and a body in memory a frame at a time, a file or source
// body in blocks of `read_size` bytes.
class Chunker {
public:
    // `remaining_` is 0 without a body, the announced length when there is one, and empty when the
    // length is unknown; read_source() then reads until the source ends.
    Chunker(std::vector<std::uint8_t> metadata, OutboundBody body,
            std::shared_ptr<std::atomic<std::size_t>> read_size)
        : metadata_(std::move(metadata)),
          kind_(body.kind()),
          bytes_(body.bytes()),
          path_(body.path()),
          source_(body.take_source()),
          remaining_(body.kind() == OutboundBody::Kind::None ? std::optional<std::uint64_t>(0)
                                                             : body.length()),
          read_size_(std::move(read_size)) {}

    // Whether next() reads a file or a source (and so may block).
    bool next_blocks() const noexcept {
        // Metadata still to be cut comes from memory, so even a file body does not block until the
        // metadata is through.
        return meta_offset_ >= metadata_.size() &&
               (kind_ == OutboundBody::Kind::File || kind_ == OutboundBody::Kind::Source);
    }

    // Metadata comes out completely before the body. 130000 bytes of it become chunks of 61396,
    // 61396 and 7208 bytes; empty metadata gives no chunk at all.
    ProducedItem next() {
        if (meta_offset_ < metadata_.size()) {
            const std::size_t n = std::min(kMaxFramePayload, metadata_.size() - meta_offset_);
            auto item = data(FrameKind::MetadataChunk,
                             std::vector<std::uint8_t>(metadata_.begin() + meta_offset_,
                                                       metadata_.begin() + meta_offset_ + n));
            meta_offset_ += n;
            // Frees the metadata before a body that may be long in sending. `meta_offset_` keeps
            // its value, which still tests as past the end of the now empty vector.
            if (meta_offset_ == metadata_.size()) metadata_ = std::vector<std::uint8_t>();
            return item;
        }
        switch (kind_) {
            case OutboundBody::Kind::None:
                return end();
            case OutboundBody::Kind::Memory: {
                if (mem_offset_ >= bytes_->size()) return end();
                const std::size_t n = std::min(kMaxFramePayload, bytes_->size() - mem_offset_);
                auto first = bytes_->begin() + static_cast<std::ptrdiff_t>(mem_offset_);
                mem_offset_ += n;
                return data(FrameKind::BodyChunk,
                            std::vector<std::uint8_t>(first, first + static_cast<std::ptrdiff_t>(n)));
            }
            case OutboundBody::Kind::File:
            case OutboundBody::Kind::Source:
                return read_source();
        }
        return end();
    }

private:
    static ProducedItem data(FrameKind kind, std::vector<std::uint8_t> bytes) {
        ProducedItem item;
        item.type = ProducedItem::Type::Data;
        item.kind = kind;
        item.bytes = std::move(bytes);
        return item;
    }
    static ProducedItem end() { return ProducedItem{}; }
    static ProducedItem failure(const TransportError& error) {
        ProducedItem item;
        item.type = ProducedItem::Type::Error;
        item.error = error.message();
        return item;
    }

    ProducedItem read_source() {
        // The file is opened at the first read, not when the message is queued, so with a producer
        // task the open runs on the blocking pool too, and a missing file fails the message rather
        // than the command.
        if (!source_) {
            auto opened = FileBodySource::open(path_);
            if (!opened) return failure(TransportError::io_error(opened.error()));
            source_ = std::move(*opened);
        }
        // A body never sends more than it announced: a file that grew is cut at its announced length.
        const std::size_t block = read_size_ ? read_size_->load(std::memory_order_relaxed) : kMaxFramePayload;
        // Once the announced length is used up this is 0, the loop below reads nothing and the
        // body ends.
        const std::size_t want =
            remaining_ ? static_cast<std::size_t>(std::min<std::uint64_t>(*remaining_, block)) : block;
        Block buffer(want);
        std::size_t got = 0;
        // Short reads are gathered until the block is full, so a source that gives a few bytes at
        // a time does not lead to a frame for each read. A read of 0 bytes is the end.
        while (got < want) {
            auto n = source_->read(std::span(buffer).subspan(got));
            if (!n) return failure(TransportError::io_error(n.error()));
            if (*n == 0) break;
            got += *n;
        }
        // A short body shows up one call late. With 100000 bytes announced, a file of 70000 and a
        // block of 122792, the first call gives 70000 bytes and the next gets none with 30000
        // still due, which is the error.
        if (got == 0) {
            if (remaining_ && *remaining_ > 0) {
                return failure(TransportError::io_error("the body ended " + std::to_string(*remaining_) +
                                                        " bytes before its announced length"));
            }
            return end();
        }
        buffer.resize(got);
        if (remaining_) *remaining_ -= got;
        ProducedItem item;
        item.type = ProducedItem::Type::Data;
        item.block = std::move(buffer);
        return item;
    }

    std::vector<std::uint8_t> metadata_;
    std::size_t meta_offset_ = 0;
    OutboundBody::Kind kind_;
    std::shared_ptr<const std::vector<std::uint8_t>> bytes_;
    std::size_t mem_offset_ = 0;
    std::filesystem::path path_;
    std::unique_ptr<BodySource> source_;
    std::optional<std::uint64_t> remaining_;
    std::shared_ptr<std::atomic<std::size_t>> read_size_;
};

// Raises the writer's wake-up signal when the producer ends, however it ends, after its item channel
// has closed.
struct WakeOnExit {
    async::Sender<std::monostate> wake;
    // The channel holds one signal. A failed try_send() on a full channel loses nothing, as the
    // writer has a wake-up pending already.
    ~WakeOnExit() { (void)wake.try_send(std::monostate{}); }
};

// Runs as a task of its own for one file or source body. It ends after the End or Error item, or
// as soon as the writer has dropped the message.
Async<void> produce(std::shared_ptr<Chunker> chunker, async::Sender<ProducedItem> items_in,
                    async::Sender<std::monostate> wake_in) {
    WakeOnExit guard{std::move(wake_in)};  // destroyed last
    // Coroutine parameters outlive the locals. Left in `items_in`, the channel would close after
    // the guard's signal, and the writer could look, find it still open and go back to sleep.
    async::Sender<ProducedItem> items = std::move(items_in);
    for (;;) {
        ProducedItem item;
        if (chunker->next_blocks()) {
            // The job holds its own reference, so the chunker outlives a read in progress. Only
            // one next() runs at a time, as the task waits for each.
            auto job = [chunker] { return chunker->next(); };
            item = co_await async::spawn_blocking(std::move(job));
        } else {
            item = chunker->next();
        }
        // Read before the item is moved into the channel.
        const bool last = item.type != ProducedItem::Type::Data;
        // Waits while the earlier item has not been taken. This is what keeps a fast disk from
        // filling memory when the peer is slow.
        auto sent = co_await items.send(std::move(item));
        if (!sent) co_return;  // the request is gone
        (void)guard.wake.try_send(std::monostate{});
        if (last) co_return;
    }
}

// A message in transfer. Exactly one of `inline_producer` and `items` is set, by activate().
// Destroying the state closes the item channel, which stops the producer task, and gives the
// message's room back.
struct MessageState {
    RequestId request_id;
    std::uint32_t sequence = 0;
    // Data chunks it may still send before the peer grants more.
    std::uint32_t credit = 0;
    std::uint32_t window = 0;  // the most credit it has had: sizes the producer's reads
    // Metadata and body chunks count on in one sequence.
    std::uint32_t next_index = 0;
    std::unique_ptr<Chunker> inline_producer;
    std::optional<async::Receiver<ProducedItem>> items;
    std::shared_ptr<std::atomic<std::size_t>> read_size;
    // A block of the producer being cut into frames.
    Block block;
    std::size_t block_offset = 0;
    FrameKind block_kind = FrameKind::BodyChunk;
    // Held only for its destructor: a RoomHold, or null if the message was queued without taking
    // room.
    std::shared_ptr<void> room;

    // NotYet: the producer task has nothing ready. Gone: the producer stopped without an End or
    // Error item.
    enum class Take { Item, NotYet, Gone };
    // One frame's worth of data, or the end or error item.
    Take take(ProducedItem& out) {
        // The rest of a block goes before the producer is asked again, which keeps the bytes in
        // order.
        if (block_offset < block.size()) {
            cut(out);
            return Take::Item;
        }
        if (inline_producer) {
            try {
                out = inline_producer->next();
            } catch (const std::exception&) {
                return Take::Gone;  // as a producer task that ends with an exception
            }
        } else {
            auto item = items->try_receive();
            if (!item) return item.error() == async::TryReceiveError::Empty ? Take::NotYet : Take::Gone;
            out = std::move(*item);
        }
        // A block is kept here and handed out a frame at a time: 150000 bytes make frames of
        // 61396, 61396 and 27208, the first of them now. Metadata, and bodies in memory, come as
        // single frames and pass through untouched.
        if (out.type == ProducedItem::Type::Data && !out.block.empty()) {
            block = std::move(out.block);
            block_offset = 0;
            block_kind = out.kind;
            cut(out);
        }
        return Take::Item;
    }

    // Needs bytes left in `block`. With the last of them the block is freed and the offset reset,
    // so that the next take() turns to the producer.
    void cut(ProducedItem& out) {
        const std::size_t n = std::min(kMaxFramePayload, block.size() - block_offset);
        const auto first = block.begin() + static_cast<std::ptrdiff_t>(block_offset);
        out.type = ProducedItem::Type::Data;
        out.kind = block_kind;
        out.bytes.assign(first, first + static_cast<std::ptrdiff_t>(n));
        block_offset += n;
        if (block_offset == block.size()) {
            block = Block();
            block_offset = 0;
        }
    }
};

// Bytes of unsent messages a connection holds, shared by its senders (who wait for room) and the
// messages (which give it back when they have gone out).
class RoomHold {
public:
    // Takes over permits the caller has already acquired and releases them once, on destruction.
    // Copying is barred because a copy would release them again. The shared core keeps the counter
    // alive for messages that outlast the senders.
    RoomHold(std::shared_ptr<async::detail::PermitCore> core, std::size_t bytes)
        : core_(std::move(core)), bytes_(bytes) {}
    ~RoomHold() { core_->release(bytes_); }
    RoomHold(const RoomHold&) = delete;
    RoomHold& operator=(const RoomHold&) = delete;

private:
    std::shared_ptr<async::detail::PermitCore> core_;
    std::size_t bytes_;
};

// `in_transfer` counts messages in `active` and in `waiting`. The entry goes when a finish was
// asked for and the count is 0, or when the request is removed.
struct OpenRequest {
    std::uint64_t in_transfer = 0;
    bool finish_requested = false;
    bool is_response = false;
};

// Data frames are built with this too; next_data_frame() then sets their chunk index.
RequestFrame control_frame(FrameKind kind, RequestId id, std::uint32_t sequence = 0,
                           std::optional<std::uint64_t> total = std::nullopt,
                           std::vector<std::uint8_t> payload = {}) {
    RequestFrame frame;
    frame.kind = kind;
    frame.request_id = id;
    frame.message_sequence = sequence;
    frame.total_length = total;
    // Must come before the payload is moved away.
    frame.payload_length = static_cast<std::uint32_t>(payload.size());
    frame.payload = std::move(payload);
    return frame;
}

// Compares before it adds, so the sum cannot wrap: 4294967290 and 10 give 4294967295, not 4.
std::uint32_t saturating_add(std::uint32_t a, std::uint32_t b) {
    return a > std::numeric_limits<std::uint32_t>::max() - b ? std::numeric_limits<std::uint32_t>::max()
                                                             : a + b;
}

// Lets a failed command be blamed on its request. SendFrame has no id of its own, so the frame's
// is taken.
RequestId request_of(const OutboundCommand& command) {
    return std::visit(
        [](const auto& c) -> RequestId {
            if constexpr (std::is_same_v<std::decay_t<decltype(c)>, SendFrame>) {
                return c.frame.request_id;
            } else {
                return c.request_id;
            }
        },
        command);
}

}  // namespace

// The limit is kept beside the permits because send_when_room() must know the most it can ever
// get.
struct OutboundRoom {
    explicit OutboundRoom(std::uint64_t bytes)
        : limit(static_cast<std::size_t>(std::min<std::uint64_t>(bytes, SIZE_MAX))),
          permits(std::make_shared<async::detail::PermitCore>(limit)) {}
    std::size_t limit;
    std::shared_ptr<async::detail::PermitCore> permits;
};

OutboundSender::OutboundSender(async::Sender<OutboundCommand> channel, std::shared_ptr<OutboundRoom> room)
    : channel_(std::move(channel)), room_(std::move(room)) {}

// Waits for a place in the command channel only; the message's bytes are not counted against the
// room.
Async<OutboundSender::Result> OutboundSender::send(OutboundCommand command) {
    co_return co_await channel_.send(std::move(command));
}

// Holds the sender back until the bytes the message keeps in memory fit under max_outbound_bytes.
// For file and source bodies only the metadata counts, as their data is read later, block by
// block.
Async<OutboundSender::Result> OutboundSender::send_when_room(StartMessage message) {
    std::size_t bytes = message.message.metadata.size();
    if (message.message.body.kind() == OutboundBody::Kind::Memory)
        bytes += message.message.body.bytes()->size();
    // A message that already brings its room is not charged again.
    if (room_ && bytes > 0 && !message.room) {
        // A message above the limit takes the whole limit: 100 MiB with a limit of 64 MiB waits
        // for 64 MiB, that is, until nothing else holds room. Asking for 100 could not be granted.
        const std::size_t share = std::min(bytes, room_->limit);
        co_await room_->permits->acquire(share);
        // From here the room belongs to the message, so it is returned whether the message is
        // sent, cancelled or dropped unsent.
        message.room = std::make_shared<RoomHold>(room_->permits, share);
    }
    co_return co_await channel_.send(OutboundCommand(std::move(message)));
}

quarn::expected<void, async::TrySendError<OutboundCommand>> OutboundSender::try_send(
    OutboundCommand command) {
    return channel_.try_send(std::move(command));
}

bool OutboundSender::is_closed() const {
    return channel_.is_closed();
}

// Two times are watched: how long data has waited for credit and how long one send has taken. 0
// means not running. A wait of exactly the timeout is still allowed. Once expired it stays so, and
// the wake-up makes a sleeping next_frame() return the timeout error.
bool CreditClock::expired(Clock::time_point now) {
    if (stalled_.load()) return true;
    const std::int64_t limit = std::chrono::duration_cast<Clock::duration>(timeout_).count();
    const std::int64_t at = ticks(now);
    const std::int64_t wait = wait_since_.load(), send = send_since_.load();
    if ((wait == 0 || at - wait <= limit) && (send == 0 || at - send <= limit)) return false;
    stalled_.store(true);
    (void)wake_.try_send(std::monostate{});
    return true;
}

void CreditClock::sending(bool on) {
    send_since_.store(on ? ticks(Clock::now()) : 0);
}

// A clock that runs keeps its start. next_frame() calls this on each pass, and wake-ups that bring
// no credit must not push the deadline out.
void CreditClock::waiting(Clock::time_point now) {
    if (wait_since_.load(std::memory_order_relaxed) == 0) wait_since_.store(ticks(now));
}

// Credit starts the wait afresh but does not start a stopped clock, as nobody may be waiting then.
void CreditClock::credited(Clock::time_point now) {
    if (wait_since_.load(std::memory_order_relaxed) != 0) wait_since_.store(ticks(now));
}

void CreditClock::clear() {
    if (wait_since_.load(std::memory_order_relaxed) != 0) wait_since_.store(0);
}

struct OutboundMultiplexer::Impl {
    // `limits` is declared first, so the credit and the windows are initialised from the member
    // and not from the moved-from argument.
    Impl(TransportLimits l, boost::asio::any_io_executor ex, async::Receiver<OutboundCommand> rx)
        : limits(std::move(l)),
          executor(std::move(ex)),
          commands(std::move(rx)),
          connection_credit(limits.connection_credit),
          message_window(limits.max_message_window()),
          connection_window(limits.max_connection_window()) {
        // One slot is enough: a wake-up only says to look again, so several of them may merge into
        // one.
        auto [tx, wrx] = async::make_channel<std::monostate>(1);
        wake_tx = std::move(tx);
        wake_rx = std::move(wrx);
        clock = std::make_shared<CreditClock>(limits.credit_timeout, wake_tx);
    }

    TransportLimits limits;
    boost::asio::any_io_executor executor;
    async::Receiver<OutboundCommand> commands;
    bool commands_closed = false;
    async::Sender<std::monostate> wake_tx;
    async::Receiver<std::monostate> wake_rx;

    // Frames that need no credit. They leave before any data.
    std::deque<RequestFrame> control;
    // Messages in turn: the front is served next and goes to the back after a frame.
    std::deque<MessageState> active;
    // Messages beyond max_open_messages, in arrival order; they count as in transfer for their request.
    std::deque<StartMessage> waiting;
    std::unordered_map<RequestId, OpenRequest> requests;
    std::uint32_t connection_credit;
    const std::uint32_t message_window;
    const std::uint32_t connection_window;
    std::shared_ptr<CreditClock> clock;

    void queue(RequestFrame frame) { control.push_back(std::move(frame)); }

    // Forgets a request without telling the peer; callers queue the frame that does. Frames
    // already in `control` stay there. The request's waiting messages must be erased before
    // admit_waiting(), or one of them could take the place just freed.
    void remove_request(RequestId id) {
        requests.erase(id);
        std::erase_if(active, [&](const MessageState& m) { return m.request_id == id; });
        std::erase_if(waiting, [&](const StartMessage& m) { return m.request_id == id; });
        admit_waiting();
    }

    // Called both when the finish is asked for and when a message ends, as either may come last.
    // Erasing the entry keeps RequestEnd from being queued twice.
    void maybe_finish_request(RequestId id) {
        auto it = requests.find(id);
        if (it == requests.end() || !it->second.finish_requested || it->second.in_transfer > 0) return;
        requests.erase(it);
        queue(control_frame(FrameKind::RequestEnd, id));
    }

    // The Error frame goes out even if the request is not in the table, so a received request that
    // was rejected before an answer began can be reported this way.
    void fail_request(RequestId id, std::string_view text) {
        remove_request(id);
        queue(control_frame(FrameKind::Error, id, 0, std::nullopt, bounded_control_payload(text)));
    }

    // Looks at messages in transfer and waiting ones. A sequence number is free again once its
    // message has ended.
    bool message_open(RequestId id, std::uint32_t sequence) const {
        for (const auto& m : active)
            if (m.request_id == id && m.sequence == sequence) return true;
        for (const auto& m : waiting)
            if (m.request_id == id && m.message_sequence == sequence) return true;
        return false;
    }

    // The checks come before the first change, so a refused message leaves the tables as they
    // were. What then becomes of the request is up to the caller.
    quarn::expected<void, TransportError> start_message(StartMessage&& command) {
        const RequestId id = command.request_id;
        auto it = requests.find(id);
        if (it == requests.end()) return quarn::unexpected(TransportError::unknown_request(id));
        if (it->second.finish_requested) {
            return quarn::unexpected(
                TransportError::invalid_transition(id, "message queued after request finish"));
        }
        if (message_open(id, command.message_sequence)) {
            return quarn::unexpected(TransportError::duplicate_message(id, command.message_sequence));
        }
        const EncodedMessage& message = command.message;
        if (message.metadata.size() > limits.max_metadata_bytes) {
            return quarn::unexpected(
                TransportError::body_too_large(limits.max_metadata_bytes, message.metadata.size()));
        }
        const std::optional<std::uint64_t> body_length = message.body.length();
        if (body_length && *body_length > limits.max_body_bytes) {
            return quarn::unexpected(TransportError::body_too_large(limits.max_body_bytes, *body_length));
        }
        // A waiting message counts as well, or a finish queued right behind it would end the
        // request before the message was sent.
        ++it->second.in_transfer;
        if (active.size() >= limits.max_open_messages) {
            waiting.push_back(std::move(command));  // goes once a message in transfer ends
        } else {
            activate(std::move(command));
        }
        return {};
    }

    // The size of a producer's reads: a message's window, within a share of the connection's window
    // for each message in transfer, so that read-ahead stays bounded by the window bound.
    std::size_t read_size_for(std::uint32_t window) const {
        // By default 136 chunks of 61396 bytes make 8349856 bytes. One message with a window of 2
        // reads 122792 at a time. With 64 in transfer the share is 130466, which also caps a
        // window of 10. The inner max avoids a division by zero for the first message, not yet in
        // `active`.
        const std::size_t share = static_cast<std::size_t>(connection_window) * kMaxFramePayload /
                                  std::max<std::size_t>(active.size(), 1);
        // At least one frame, so the upper bound given to clamp() cannot fall below the lower one.
        const std::size_t cap = std::max(kMaxFramePayload, std::min(kMaxReadBlock, share));
        return std::clamp(static_cast<std::size_t>(window) * kMaxFramePayload, kMaxFramePayload, cap);
    }

    // Queues MessageStart at once. As control frames go before data, the peer sees it ahead of the
    // message's first chunk.
    void activate(StartMessage&& command) {
        EncodedMessage& message = command.message;
        // Read before the body is moved into the chunker.
        const std::optional<std::uint64_t> body_length = message.body.length();
        std::vector<std::uint8_t> payload;
        // The payload is the metadata's size as eight little-endian bytes; the body's length, if
        // known, travels in the frame's total length.
        detail::put_le<std::uint64_t>(payload, message.metadata.size());
        queue(control_frame(FrameKind::MessageStart, command.request_id, command.message_sequence,
                            body_length, std::move(payload)));

        MessageState state;
        state.request_id = command.request_id;
        state.sequence = command.message_sequence;
        // The first chunks go without a grant; both sides must therefore agree on message_credit.
        state.credit = limits.message_credit;
        state.window = limits.message_credit;
        state.room = std::move(command.room);
        const bool needs_task = message.body.kind() == OutboundBody::Kind::File ||
                                message.body.kind() == OutboundBody::Kind::Source;
        // Shared with the chunker, which may be reading on another thread: a wider window takes
        // effect at its next block.
        state.read_size = std::make_shared<std::atomic<std::size_t>>(read_size_for(state.window));
        auto chunker =
            std::make_unique<Chunker>(std::move(message.metadata), std::move(message.body), state.read_size);
        // Without an executor a file or source is read inline, and the caller of next_data_frame()
        // waits for the disk.
        if (needs_task && executor) {
            // One block waits while the writer cuts the one before.
            auto [tx, rx] = async::make_channel<ProducedItem>(1);
            state.items.emplace(std::move(rx));
            std::shared_ptr<Chunker> shared(std::move(chunker));
            // produce() takes its arguments by value, so the coroutine owns them even after this
            // lambda is gone.
            async::spawn(executor, [shared, items = std::move(tx), wake = wake_tx]() mutable {
                return produce(shared, std::move(items), std::move(wake));
            });
        } else {
            state.inline_producer = std::move(chunker);
        }
        active.push_back(std::move(state));
    }

    // Has to run whenever a place in `active` may have come free; nothing else moves messages out
    // of `waiting`.
    void admit_waiting() {
        while (!waiting.empty() && active.size() < limits.max_open_messages) {
            StartMessage next = std::move(waiting.front());
            waiting.pop_front();
            activate(std::move(next));
        }
    }

    // Changes the tables and queues frames, but sends nothing. An error is returned and the
    // request left as it is; apply_or_fail() is the one that fails it.
    quarn::expected<void, TransportError> apply(OutboundCommand&& command) {
        // Goes out as it is, with no look at the request table.
        if (auto* c = std::get_if<SendFrame>(&command)) {
            queue(std::move(c->frame));
            return {};
        }
        if (auto* c = std::get_if<StartRequest>(&command)) {
            if (auto it = requests.find(c->request_id); it != requests.end()) {
                // A second start of a request that is still being answered opens nothing new: an answer
                // that failed half way restarts with its error this way.
                if (it->second.is_response == c->is_response && !it->second.finish_requested) return {};
                return quarn::unexpected(TransportError::duplicate_request(c->request_id));
            }
            // A finished request still counts until its last message has gone and RequestEnd is
            // queued.
            if (requests.size() >= limits.max_open_requests) {
                return quarn::unexpected(TransportError::resource_limit("too many outbound requests"));
            }
            requests.emplace(c->request_id, OpenRequest{0, false, c->is_response});
            queue(control_frame(c->is_response ? FrameKind::ResponseStart : FrameKind::RequestStart,
                                c->request_id));
            return {};
        }
        if (auto* c = std::get_if<StartMessage>(&command)) return start_message(std::move(*c));
        if (auto* c = std::get_if<FinishRequest>(&command)) {
            auto it = requests.find(c->request_id);
            if (it == requests.end())
                return quarn::unexpected(TransportError::unknown_request(c->request_id));
            // Set first, as maybe_finish_request() tests it. With messages in transfer the end
            // waits for message_ended(), and new messages are refused from now on.
            it->second.finish_requested = true;
            maybe_finish_request(c->request_id);
            return {};
        }
        // Cancel is sent for a request not in the table too, since it may be one that the peer
        // opened.
        if (auto* c = std::get_if<CancelRequest>(&command)) {
            remove_request(c->request_id);
            queue(control_frame(FrameKind::Cancel, c->request_id, 0, std::nullopt,
                                bounded_control_payload(c->reason)));
            return {};
        }
        if (auto* c = std::get_if<FailRequest>(&command)) {
            fail_request(c->request_id, c->error);
            return {};
        }
        const auto& update = std::get<WindowUpdate>(command);
        // An empty grant must not restart the credit clock below.
        if (update.credit == 0) return {};
        for (auto& m : active) {
            if (m.request_id == update.request_id && m.sequence == update.message_sequence) {
                // Bounded by the window, whatever the peer grants: with the default limits, 1 left
                // and a grant of 200 give 136.
                m.credit = std::min(message_window, saturating_add(m.credit, update.credit));
                // The window only grows. Credit that merely replaces spent chunks leaves the read
                // size alone.
                if (m.credit > m.window) {
                    m.window = m.credit;
                    m.read_size->store(read_size_for(m.window), std::memory_order_relaxed);
                }
                break;
            }
        }
        // Done even if the message was not found: it may have ended or been cancelled, yet its
        // chunks were paid from the connection's credit, which would otherwise shrink for good.
        connection_credit = std::min(connection_window, saturating_add(connection_credit, update.credit));
        clock->credited(std::chrono::steady_clock::now());
        return {};
    }

    // What next_frame() does with a command: a failure fails the command's request only.
    void apply_or_fail(OutboundCommand&& command) {
        // Taken before the command is moved from.
        const RequestId id = request_of(command);
        auto applied = apply(std::move(command));
        if (applied) return;
        const TransportError& error = applied.error();
        // A command can cross with the end or failure of its request. Failing it again would send
        // an Error for a request already closed, so it is dropped.
        if (error.is(TransportErrorKind::UnknownRequest)) {
            spdlog::debug("[transport] Dropped a command for request {}, which is no longer open.",
                          id.to_string());
            return;
        }
        spdlog::warn("[transport] Outbound request {} failed: {}", id.to_string(), error.message());
        fail_request(id, error.message());
    }

    // The caller has already taken the message out of `active` and queued MessageEnd; RequestEnd
    // may follow here and must come after it.
    void message_ended(RequestId id) {
        if (auto it = requests.find(id); it != requests.end() && it->second.in_transfer > 0) {
            --it->second.in_transfer;
        }
        admit_waiting();
        maybe_finish_request(id);
    }

    // Goes round the messages once at most and returns the first data frame it gets. With A, B and
    // C ready, three calls serve A, B, C. An empty result may still leave new control frames
    // behind, from a message that ended or failed.
    quarn::expected<std::optional<RequestFrame>, TransportError> next_data_frame() {
        const std::size_t n = active.size();
        // The fixed count ends the round though messages are put back. The second test is needed
        // because a failing request takes its other messages out of `active` as well.
        for (std::size_t visit = 0; visit < n && !active.empty(); ++visit) {
            // Taken out of the queue first: fail_request() erases from `active`, and
            // message_ended() needs the place to be free. A message not pushed back is destroyed
            // at the end of this pass.
            MessageState m = std::move(active.front());
            active.pop_front();
            // Tested before take(), as an item once taken could not be put back. The End item
            // waits for credit in the same way.
            if (m.credit == 0 || connection_credit == 0) {
                active.push_back(std::move(m));
                continue;
            }
            ProducedItem item;
            switch (m.take(item)) {
                case MessageState::Take::NotYet:
                    active.push_back(std::move(m));
                    continue;
                case MessageState::Take::Gone:
                    // One broken message fails its whole request, with the other messages that
                    // belong to it.
                    fail_request(m.request_id, "message body producer stopped");
                    continue;
                case MessageState::Take::Item:
                    break;
            }
            if (item.type == ProducedItem::Type::Error) {
                fail_request(m.request_id, item.error);
                continue;
            }
            if (item.type == ProducedItem::Type::End) {
                queue(control_frame(FrameKind::MessageEnd, m.request_id, m.sequence));
                message_ended(m.request_id);
                continue;
            }
            // Metadata and body chunks cost one credit each, from the message and from the
            // connection, whatever their size.
            --m.credit;
            --connection_credit;
            RequestFrame frame =
                control_frame(item.kind, m.request_id, m.sequence, std::nullopt, std::move(item.bytes));
            frame.chunk_index = m.next_index++;
            // To the back after a single frame, so a large message cannot hold up small ones.
            active.push_back(std::move(m));
            return std::optional<RequestFrame>(std::move(frame));
        }
        return std::optional<RequestFrame>();
    }

    // Applies the queued commands before it picks a frame, so that a cancel or fresh credit counts
    // for this very choice. An empty result means there is nothing to send at the moment.
    quarn::expected<std::optional<RequestFrame>, TransportError> try_next_frame() {
        while (!commands_closed) {
            auto command = commands.try_receive();
            if (!command) {
                if (command.error() == async::TryReceiveError::Closed) commands_closed = true;
                break;
            }
            apply_or_fail(std::move(*command));
        }
        for (;;) {
            // MessageEnd is queued only after the message's last chunk was returned, so putting
            // control first does not reorder a message.
            if (!control.empty()) {
                RequestFrame frame = std::move(control.front());
                control.pop_front();
                return std::optional<RequestFrame>(std::move(frame));
            }
            auto data = next_data_frame();
            if (!data || *data) {
                // A data frame is progress, so the wait for credit starts over.
                if (data && *data) clock->clear();
                return data;
            }
            if (control.empty()) return std::optional<RequestFrame>();
            // A message ended or failed in that round: its control frames go first.
        }
    }

    // Whether a message in transfer waits for the peer's credit.
    bool waits_for_credit() const {
        // One message without credit is enough, even while others can still send; that way a
        // single stuck message is noticed too.
        if (active.empty()) return false;
        if (connection_credit == 0) return true;
        return std::any_of(active.begin(), active.end(), [](const MessageState& m) { return m.credit == 0; });
    }

    // With the command channel closed no credit can arrive any more.
    bool stalled_for_good() const {
        // Here every message must be out of credit, as one that can send may still finish. An
        // empty `active` means `waiting` is empty too: admit_waiting() fills free places, and
        // validate() rules out a limit of 0.
        if (!commands_closed || !control.empty()) return false;
        if (active.empty() || connection_credit == 0) return true;
        return std::all_of(active.begin(), active.end(), [](const MessageState& m) { return m.credit == 0; });
    }
};

OutboundMultiplexer::OutboundMultiplexer(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
OutboundMultiplexer::OutboundMultiplexer(OutboundMultiplexer&&) noexcept = default;
OutboundMultiplexer& OutboundMultiplexer::operator=(OutboundMultiplexer&&) noexcept = default;
OutboundMultiplexer::~OutboundMultiplexer() = default;

quarn::expected<std::pair<OutboundMultiplexer, OutboundSender>, TransportError> OutboundMultiplexer::create(
    TransportLimits limits, boost::asio::any_io_executor executor) {
    if (auto valid = limits.validate(); !valid) return quarn::unexpected(valid.error());
    // Room for two commands per open request, 256 by default. The cap keeps a huge limit from
    // overflowing or asking for a vast channel.
    const std::size_t capacity =
        static_cast<std::size_t>(std::min<std::uint64_t>(limits.max_open_requests, 1u << 20)) * 2;
    auto [tx, rx] = async::make_channel<OutboundCommand>(capacity);
    // Made before the limits are moved into the Impl.
    auto room = std::make_shared<OutboundRoom>(limits.max_outbound_bytes);
    OutboundMultiplexer mux(std::make_unique<Impl>(std::move(limits), std::move(executor), std::move(rx)));
    return std::pair<OutboundMultiplexer, OutboundSender>(std::move(mux),
                                                          OutboundSender(std::move(tx), std::move(room)));
}

// Works past the command channel and reports the error to the caller, where next_frame() would
// fail the request.
quarn::expected<void, TransportError> OutboundMultiplexer::apply(OutboundCommand command) {
    return impl_->apply(std::move(command));
}

quarn::expected<std::optional<RequestFrame>, TransportError> OutboundMultiplexer::try_next_frame() {
    // Tested first, so that once the clock has expired no further frame comes from here, queued
    // control frames included.
    if (impl_->clock->stalled())
        return quarn::unexpected(
            TransportError::credit_timeout(static_cast<std::uint64_t>(impl_->clock->timeout().count())));
    return impl_->try_next_frame();
}

// Sleeps until there is a frame. An empty result is the end of the stream: the senders are gone
// and what is left, if anything, can get no more credit.
Async<quarn::expected<std::optional<RequestFrame>, TransportError>> OutboundMultiplexer::next_frame() {
    Impl& s = *impl_;
    for (;;) {
        auto next = try_next_frame();
        if (!next || *next) co_return next;
        if (s.stalled_for_good()) co_return std::optional<RequestFrame>();
        // Set on each pass before sleeping, so the clock runs only while credit is what some
        // message lacks, not while a producer is slow.
        if (s.waits_for_credit()) {
            s.clock->waiting(std::chrono::steady_clock::now());
        } else {
            s.clock->clear();
        }
        // A closed command channel would answer receive() at once and turn the loop into a spin.
        // Only producers and the clock can bring news now.
        if (s.commands_closed) {
            co_await s.wake_rx.receive();
            continue;
        }
        // A wake-up carries no data; the next pass looks at producers and the clock again.
        auto woken = co_await async::select(s.commands.receive(), s.wake_rx.receive());
        if (woken.index() == 0) {
            auto& command = std::get<0>(woken);
            if (command) {
                // This command has left the channel already, so it is applied here; any others
                // follow in try_next_frame().
                s.apply_or_fail(std::move(*command));
            } else {
                s.commands_closed = true;
            }
        }
    }
}

// Shared ownership: the caller may keep checking expired() after the multiplexer is gone.
std::shared_ptr<CreditClock> OutboundMultiplexer::credit_clock() const {
    return impl_->clock;
}

void OutboundMultiplexer::wake() {
    (void)impl_->wake_tx.try_send(std::monostate{});
}

// Neither reads commands nor checks the clock, so it shows just what apply() has queued.
std::optional<RequestFrame> OutboundMultiplexer::take_control_frame() {
    if (impl_->control.empty()) return std::nullopt;
    RequestFrame frame = std::move(impl_->control.front());
    impl_->control.pop_front();
    return frame;
}

// One bare round, without commands or control frames. The caller must drain the control frames
// first to keep MessageStart ahead of the data.
quarn::expected<std::optional<RequestFrame>, TransportError> OutboundMultiplexer::next_data_frame() {
    return impl_->next_data_frame();
}

void OutboundMultiplexer::remove_request(RequestId id) {
    impl_->remove_request(id);
}
void OutboundMultiplexer::maybe_finish_request(RequestId id) {
    impl_->maybe_finish_request(id);
}

std::uint32_t OutboundMultiplexer::connection_credit() const noexcept {
    return impl_->connection_credit;
}

// Empty for a message that is still waiting as well as for one that has ended, since credit
// belongs to messages in transfer.
std::optional<std::uint32_t> OutboundMultiplexer::message_credit(RequestId id, std::uint32_t sequence) const {
    for (const auto& m : impl_->active)
        if (m.request_id == id && m.sequence == sequence) return m.credit;
    return std::nullopt;
}

std::size_t OutboundMultiplexer::open_requests() const noexcept {
    return impl_->requests.size();
}
std::size_t OutboundMultiplexer::active_messages() const noexcept {
    return impl_->active.size();
}
std::size_t OutboundMultiplexer::waiting_messages() const noexcept {
    return impl_->waiting.size();
}
std::size_t OutboundMultiplexer::queued_control_frames() const noexcept {
    return impl_->control.size();
}

}  // namespace quarn::transport
