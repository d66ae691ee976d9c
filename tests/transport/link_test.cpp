// Two peers joined by a wire: each side's writer runs the outbound multiplexer, each side's reader the
// inbound one, window updates travel back as frames. Large bodies, cancellation and failing requests,
// end to end.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>

#include "common/async/async.hpp"
#include "common/async/channel.hpp"
#include "common/async/runtime.hpp"
#include "common/async/select.hpp"
#include "common/async/task.hpp"
#include "common/async/timer.hpp"
#include "common/test_deadline.hpp"
#include "core/protocol/file_messages.hpp"
#include "core/protocol/workspace_messages.hpp"
#include "support.hpp"
#include "transport/inbound.hpp"
#include "transport/outbound.hpp"
#include "transport/ws_link.hpp"

namespace quarn::transport {
namespace {

namespace async = common::async;
namespace protocol = core::protocol;
using namespace std::chrono_literals;

const core::SessionId kSession = *core::SessionId::parse("6f1c2a3b-4d5e-4f60-8a7b-9c0d1e2f3a4b");

// A body source that makes its bytes up as it goes, so a large body costs no memory, and reports how
// far its reads ran ahead of what went out on the wire.
class PatternSource final : public BodySource {
public:
    PatternSource(std::uint64_t size, std::shared_ptr<std::atomic<std::uint64_t>> sent,
                  async::UnboundedSender<int> on_destroy)
        : size_(size), sent_(std::move(sent)), on_destroy_(std::move(on_destroy)) {}
    ~PatternSource() override { (void)on_destroy_.send(1); }

    quarn::expected<std::size_t, std::error_code> read(std::span<std::uint8_t> buffer) override {
        const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(buffer.size(), size_ - read_));
        for (std::size_t i = 0; i < n; ++i)
            buffer[i] = byte_at(read_ + i);
        read_ += n;
        max_ahead = std::max<std::uint64_t>(max_ahead, read_ - std::min(read_, sent_->load()));
        return n;
    }
    static std::uint8_t byte_at(std::uint64_t i) {
        return static_cast<std::uint8_t>((i * 2654435761u) >> 13);
    }

    inline static std::atomic<std::uint64_t> max_ahead{0};

private:
    std::uint64_t size_;
    std::uint64_t read_ = 0;
    std::shared_ptr<std::atomic<std::uint64_t>> sent_;
    async::UnboundedSender<int> on_destroy_;
};

using Wire = std::vector<std::uint8_t>;

struct Side {
    Side(const TransportLimits& limits, const boost::asio::any_io_executor& ex,
         StreamPredicate predicate = {}) {
        auto created = OutboundMultiplexer::create(limits, ex);
        out.emplace(std::move(created->first));
        tx.emplace(std::move(created->second));
        budget = std::make_shared<SpoolBudget>(limits);
        in.emplace(std::move(*InboundMultiplexer::create(limits, budget, std::move(predicate))));
        auto [etx, erx] = async::make_unbounded_channel<InboundEvent>();
        events_tx = std::move(etx);
        events = std::move(erx);
    }

    Async<void> send(OutboundCommand command) {
        auto sent = co_await tx->send(std::move(command));
        EXPECT_TRUE(sent);
    }

    // The next event for the owner, or a failure after a while.
    Async<InboundEvent> next_event() {
        auto event = co_await async::with_timeout(20s, events.receive());
        if (!event || !*event) throw std::runtime_error("no event arrived");
        co_return std::move(**event);
    }

    std::optional<OutboundMultiplexer> out;
    std::optional<OutboundSender> tx;
    std::optional<InboundMultiplexer> in;
    std::shared_ptr<SpoolBudget> budget;
    async::UnboundedSender<InboundEvent> events_tx;
    async::Receiver<InboundEvent> events;
    std::shared_ptr<std::atomic<std::uint64_t>> body_sent = std::make_shared<std::atomic<std::uint64_t>>(0);
    std::size_t max_buffered = 0;

    // What the reader has taken of the peer's body chunks, and the most the peer had sent beyond that
    // (what was in flight) when a chunk was read.
    std::shared_ptr<std::atomic<std::uint64_t>> peer_sent;
    std::atomic<std::uint64_t> body_received{0};
    std::atomic<std::uint64_t> max_in_flight{0};
    std::atomic<std::uint32_t> max_grant{0};  // the largest window update sent back
    // The reader stops before its next frame while paused.
    std::atomic<bool> paused{false};
    std::pair<async::UnboundedSender<int>, async::Receiver<int>> resume =
        async::make_unbounded_channel<int>();
};

Async<void> write_loop(Side& side, async::UnboundedSender<Wire> wire) {
    for (;;) {
        auto frame = co_await side.out->next_frame();
        EXPECT_TRUE(frame);
        if (!frame || !*frame) co_return;
        if ((*frame)->kind == FrameKind::BodyChunk) side.body_sent->fetch_add((*frame)->payload.size());
        auto bytes = (*frame)->encode();
        EXPECT_TRUE(bytes);
        if (!wire.send(std::move(*bytes))) co_return;
    }
}

// What a connection's reader does: frames into events, window updates back out, a request that fails
// on this side answered with an error frame.
Async<void> read_loop(Side& side, async::Receiver<Wire> wire) {
    for (;;) {
        if (side.paused.load()) (void)co_await side.resume.second.receive();
        for (auto& update : side.in->take_due_credit(std::chrono::steady_clock::now())) {
            OutboundCommand command = SendFrame{std::move(update)};
            co_await side.send(std::move(command));
        }
        std::optional<Wire> bytes;
        if (auto due = side.in->credit_due()) {
            auto won = co_await async::select(wire.receive(), async::sleep_until(*due));
            if (won.index() == 1) continue;
            bytes = std::move(std::get<0>(won));
        } else {
            bytes = co_await wire.receive();
        }
        if (!bytes) co_return;
        auto frame = RequestFrame::decode(*bytes);
        EXPECT_TRUE(frame);
        if (frame && frame->kind == FrameKind::BodyChunk) {
            const std::uint64_t taken = side.body_received.load();
            const std::uint64_t sent = side.peer_sent->load();
            if (sent > taken && sent - taken > side.max_in_flight.load()) side.max_in_flight = sent - taken;
            side.body_received += frame->payload.size();
        }
        auto events = co_await side.in->accept_async(std::move(*frame));
        side.max_buffered = std::max(side.max_buffered, side.in->buffered_bytes());
        EXPECT_TRUE(events) << events.error().message();
        if (!events) continue;
        for (auto& event : *events) {
            if (auto* r = std::get_if<RequestRejected>(&event)) {
                co_await side.send(FailRequest(r->request_id, r->error.message()));
                continue;
            }
            if (auto* f = std::get_if<FrameToSend>(&event)) {
                const std::uint32_t credit = window_update_credit(f->frame).value_or(0);
                if (credit > side.max_grant.load()) side.max_grant = credit;
                OutboundCommand command = SendFrame{std::move(f->frame)};
                co_await side.send(std::move(command));
            } else if (auto* c = std::get_if<CreditGranted>(&event)) {
                OutboundCommand command = WindowUpdate{c->request_id, c->message_sequence, c->credit};
                co_await side.send(std::move(command));
            } else {
                (void)side.events_tx.send(std::move(event));
            }
        }
    }
}

// A client and a server side on one runtime, joined by two wires.
struct Link {
    Link(const TransportLimits& client_limits, const TransportLimits& server_limits,
         StreamPredicate predicate = {})
        : client(client_limits, runtime.executor()),
          server(server_limits, runtime.executor(), std::move(predicate)) {
        client.peer_sent = server.body_sent;
        server.peer_sent = client.body_sent;
        auto [c2s_tx, c2s_rx] = async::make_unbounded_channel<Wire>();
        auto [s2c_tx, s2c_rx] = async::make_unbounded_channel<Wire>();
        tasks.push_back(runtime.spawn(write_loop(client, std::move(c2s_tx))));
        tasks.push_back(runtime.spawn(write_loop(server, std::move(s2c_tx))));
        tasks.push_back(runtime.spawn(read_loop(server, std::move(c2s_rx))));
        tasks.push_back(runtime.spawn(read_loop(client, std::move(s2c_rx))));
    }
    ~Link() {
        for (auto& t : tasks)
            t.abort();
        for (auto& t : tasks)
            (void)t.join_blocking();
    }

    async::Runtime runtime{async::Runtime::Options{.worker_threads = 3}};
    Side client;
    Side server;
    std::vector<async::TaskHandle<void>> tasks;
};

TransportLimits limits_in(const std::filesystem::path& spool_dir) {
    TransportLimits limits;
    limits.spool_dir = spool_dir;
    return limits;
}

std::vector<std::uint8_t> save_file_metadata() {
    return test::bytes(
        *protocol::Message(protocol::SaveFile{.session_id = kSession, .path = "big.bin"}).to_text());
}

template <class T>
Async<T> next_of(Side& side) {
    for (;;) {
        InboundEvent event = co_await side.next_event();
        if (auto* t = std::get_if<T>(&event)) co_return std::move(*t);
    }
}

TEST(LinkTest, LargeBodyStreamsThroughASpoolFileWithBoundedBuffers) {
    test::TempDir dir;
    Link link(limits_in(dir / "client"), limits_in(dir / "server"));
    const std::uint64_t size = 48ull << 20;
    const RequestId id = RequestId::random();
    auto [destroyed_tx, destroyed] = async::make_unbounded_channel<int>();
    PatternSource::max_ahead = 0;

    link.runtime.block_on([&]() -> Async<void> {
        for (std::optional<std::uint64_t> declared :
             {std::optional<std::uint64_t>(size), std::optional<std::uint64_t>()}) {
            co_await link.client.send(StartRequest{id, false});
            auto source = std::make_unique<PatternSource>(size, link.client.body_sent, destroyed_tx);
            OutboundCommand start = StartMessage{
                id, 0,
                EncodedMessage{save_file_metadata(), OutboundBody::from_source(std::move(source), declared)}};
            co_await link.client.send(std::move(start));
            co_await link.client.send(FinishRequest{id});

            auto received = co_await next_of<MessageReceived>(link.server);
            const ReceivedTempFile* file = received.message.body.temp_file();
            EXPECT_NE(file, nullptr);
            if (file == nullptr) co_return;
            EXPECT_EQ(file->length(), size);
            // Compare in blocks: the body is never needed in memory as a whole.
            std::vector<std::uint8_t> block(1 << 20);
            bool same = true;
            for (std::uint64_t at = 0; at < size && same; at += block.size()) {
                EXPECT_EQ(::pread(file->fd(), block.data(), block.size(), static_cast<off_t>(at)),
                          static_cast<ssize_t>(block.size()));
                for (std::size_t i = 0; i < block.size() && same; ++i)
                    same = block[i] == PatternSource::byte_at(at + i);
            }
            EXPECT_TRUE(same);
            co_await next_of<RequestClosed>(link.server);
            co_await destroyed.receive();
        }
    }());

    // The receiver held at most the memory threshold (for the body of unknown length, before it moved to
    // disk) and the sender read at most a few blocks ahead of the wire.
    EXPECT_LE(link.server.max_buffered, 8388608u + kMaxFramePayload);
    EXPECT_LE(PatternSource::max_ahead.load(), 3 * (2u << 20));
    EXPECT_EQ(link.server.budget->usage(), SpoolBudget::Usage{});
    link.runtime.shutdown();  // spool files are deleted on the blocking pool, without waiting
    EXPECT_EQ(dir.file_count("server"), 0u);
}

TEST(LinkTest, CancellingMidBodyCleansUpBothSides) {
    test::TempDir dir;
    Link link(limits_in(dir / "client"), limits_in(dir / "server"));
    const RequestId id = RequestId::random();
    auto [destroyed_tx, destroyed] = async::make_unbounded_channel<int>();

    link.runtime.block_on([&]() -> Async<void> {
        co_await link.client.send(StartRequest{id, false});
        OutboundCommand start = StartMessage{
            id, 0,
            EncodedMessage{save_file_metadata(),
                           OutboundBody::from_source(std::make_unique<PatternSource>(
                                                         1ull << 30, link.client.body_sent, destroyed_tx),
                                                     1ull << 30)}};
        co_await link.client.send(std::move(start));
        for (;;) {
            auto progress = co_await next_of<BodyProgress>(link.server);
            if (progress.received >= (16u << 20)) break;
        }
        EXPECT_EQ(dir.file_count("server"), 1u);
        co_await link.client.send(CancelRequest{id, "request idle timeout"});
        auto cancelled = co_await next_of<RequestCancelled>(link.server);
        EXPECT_EQ(cancelled.reason, "request idle timeout");
        co_await destroyed.receive();  // the producer let go of its source
    }());
    EXPECT_EQ(link.server.budget->usage(), SpoolBudget::Usage{});
    link.runtime.shutdown();
    EXPECT_EQ(dir.file_count("server"), 0u);
    EXPECT_EQ(link.server.in->open_requests(), 0u);
    EXPECT_LT(link.client.body_sent->load(), 1ull << 30);
}

// Requests that break the receiver's limits fail one by one; the frames they still had on the way give
// their credit back, so a small connection credit does not run dry and later requests go through.
TEST(LinkTest, FailingRequestsNeverStallTheConnection) {
    test::TempDir dir;
    TransportLimits client = limits_in(dir / "client");
    client.message_credit = 2;
    client.connection_credit = 3;
    TransportLimits server = limits_in(dir / "server");
    server.memory_body_threshold = 1 << 20;
    server.max_body_bytes = 1 << 20;
    server.spool_quota_bytes = 1 << 20;
    Link link(client, server);
    auto [destroyed_tx, destroyed] = async::make_unbounded_channel<int>();

    link.runtime.block_on([&]() -> Async<void> {
        for (int i = 0; i < 6; ++i) {
            const RequestId id = RequestId::random();
            const bool too_big = i < 5;
            co_await link.client.send(StartRequest{id, false});
            // An unknown length: the server finds out only when the body passes its limit.
            OutboundCommand start = StartMessage{
                id, 0,
                EncodedMessage{save_file_metadata(),
                               OutboundBody::from_source(std::make_unique<PatternSource>(
                                   too_big ? 3 << 20 : 1 << 19, link.client.body_sent, destroyed_tx))}};
            co_await link.client.send(std::move(start));
            co_await link.client.send(FinishRequest{id});
            if (too_big) {
                auto failed = co_await next_of<RequestFailed>(link.client);
                EXPECT_EQ(failed.request_id, id);
                EXPECT_EQ(failed.error.rfind("message body exceeds the 1048576-byte limit: ", 0), 0u)
                    << failed.error;
                // The client stops sending what the server no longer wants.
                co_await link.client.send(CancelRequest{id, "failed by peer"});
            } else {
                auto received = co_await next_of<MessageReceived>(link.server);
                EXPECT_EQ(received.message.request_id, id);
                EXPECT_EQ(received.message.body.size(), 1u << 19);
            }
        }
    }());
    EXPECT_EQ(link.server.budget->usage(), SpoolBudget::Usage{});
    link.runtime.shutdown();
    EXPECT_EQ(dir.file_count("server"), 0u);
}

// Responses of every body kind, several at once, answered with the message they carried.
TEST(LinkTest, ConcurrentRequestsComeBackWhole) {
    test::TempDir dir;
    test::write_file(dir / "file.bin", test::pattern(150000, 3));
    Link link(limits_in(dir / "client"), limits_in(dir / "server"));

    std::vector<protocol::Message> originals;
    for (int i = 0; i < 12; ++i) {
        switch (i % 3) {
            case 0:
                originals.push_back(protocol::SaveFile{.session_id = kSession,
                                                       .path = std::to_string(i),
                                                       .data = test::pattern(1000 * i + 1, i)});
                break;
            case 1: {
                protocol::PathContentList list{.session_id = kSession, .path = std::to_string(i)};
                for (int k = 0; k < i; ++k)
                    list.items.push_back({.name = std::string("f").append(std::to_string(k)),
                                          .is_dir = k % 2 == 0 ? std::optional<bool>(true) : std::nullopt});
                originals.push_back(list);
                break;
            }
            default:
                originals.push_back(
                    protocol::FetchFile{.session_id = kSession, .path = std::to_string(i), .max_size = 9});
        }
    }

    link.runtime.block_on([&]() -> Async<void> {
        std::vector<RequestId> ids;
        for (std::size_t i = 0; i < originals.size(); ++i) {
            ids.push_back(RequestId::random());
            co_await link.client.send(StartRequest{ids.back(), false});
            auto encoded = encode_message(originals[i]);
            EXPECT_TRUE(encoded);
            OutboundCommand start = StartMessage{ids.back(), 0, std::move(*encoded)};
            co_await link.client.send(std::move(start));
            co_await link.client.send(FinishRequest{ids.back()});
        }
        // The server answers each with what it received, plus a file body as a second message.
        for (std::size_t answered = 0; answered < originals.size();) {
            InboundEvent event = co_await link.server.next_event();
            auto* received = std::get_if<MessageReceived>(&event);
            if (received == nullptr) continue;
            const RequestId id = received->message.request_id;
            auto rejoined =
                rejoin_body(std::move(received->message.message), std::move(received->message.body));
            EXPECT_TRUE(rejoined);
            co_await link.server.send(StartRequest{id, true});
            OutboundCommand first = StartMessage{id, 0, std::move(*encode_message(std::move(*rejoined)))};
            co_await link.server.send(std::move(first));
            OutboundCommand second = StartMessage{
                id, 1,
                EncodedMessage{test::bytes(*protocol::Message(protocol::FileContent{.session_id = kSession,
                                                                                    .path = "file.bin"})
                                                .to_text()),
                               OutboundBody::from_file(dir / "file.bin", 150000)}};
            co_await link.server.send(std::move(second));
            co_await link.server.send(FinishRequest{id});
            ++answered;
        }
        std::map<RequestId, std::vector<protocol::Message>> answers;
        std::size_t closed = 0;
        while (closed < originals.size()) {
            InboundEvent event = co_await link.client.next_event();
            if (std::holds_alternative<RequestClosed>(event)) ++closed;
            if (auto* received = std::get_if<MessageReceived>(&event)) {
                auto rejoined =
                    rejoin_body(std::move(received->message.message), std::move(received->message.body));
                EXPECT_TRUE(rejoined);
                answers[received->message.request_id].push_back(std::move(*rejoined));
            }
        }
        for (std::size_t i = 0; i < originals.size(); ++i) {
            const auto& got = answers[ids[i]];
            EXPECT_EQ(got.size(), 2u);
            if (got.size() != 2) continue;
            EXPECT_EQ(got[0], originals[i]);
            EXPECT_EQ(got[1].get<protocol::FileContent>().data, test::pattern(150000, 3));
        }
    }());
}

// Waits for a condition, looking again every few milliseconds; false after a generous deadline.
Async<bool> until(const std::function<bool()>& condition) {
    const auto deadline = std::chrono::steady_clock::now() + quarn::test::kDeadline;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline) co_return false;
        co_await async::sleep_for(2ms);
    }
    co_return true;
}

// Reads a received body back and compares it with the pattern, a block at a time.
bool matches_pattern(const ReceivedMessage& message, std::uint64_t size) {
    const ReceivedTempFile* file = message.body.temp_file();
    std::vector<std::uint8_t> bytes;
    if (file == nullptr) {
        auto all = message.body.read_all();
        if (!all) return false;
        bytes = std::move(*all);
        if (bytes.size() != size) return false;
        for (std::uint64_t i = 0; i < size; ++i)
            if (bytes[i] != PatternSource::byte_at(i)) return false;
        return true;
    }
    if (file->length() != size) return false;
    std::vector<std::uint8_t> block(1 << 20);
    for (std::uint64_t at = 0; at < size; at += block.size()) {
        const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(block.size(), size - at));
        if (::pread(file->fd(), block.data(), want, static_cast<off_t>(at)) != static_cast<ssize_t>(want))
            return false;
        for (std::size_t i = 0; i < want; ++i)
            if (block[i] != PatternSource::byte_at(at + i)) return false;
    }
    return true;
}

// The receiver lets the window grow, then stops reading: the sender fills what it was granted and
// waits, holding no more than the window bound in flight; once the receiver reads on, the body
// arrives whole.
TEST(LinkTest, AStoppedReceiverHoldsTheSenderAtItsWindowThenTheBodyArrivesWhole) {
    test::TempDir dir;
    Link link(limits_in(dir / "client"), limits_in(dir / "server"));
    const std::uint64_t size = 40ull << 20;
    const RequestId id = RequestId::random();
    auto [destroyed_tx, destroyed] = async::make_unbounded_channel<int>();
    const auto clock = link.client.out->credit_clock();

    link.runtime.block_on([&]() -> Async<void> {
        co_await link.client.send(StartRequest{id, false});
        auto source = std::make_unique<PatternSource>(size, link.client.body_sent, destroyed_tx);
        co_await link.client.send(StartMessage{
            id, 0, EncodedMessage{save_file_metadata(), OutboundBody::from_source(std::move(source), size)}});
        co_await link.client.send(FinishRequest{id});
        EXPECT_TRUE(co_await until([&] { return link.server.body_received.load() >= (8u << 20); }));
        link.server.paused = true;
        EXPECT_TRUE(co_await until([&] { return clock->is_waiting(); }));
        const std::uint64_t in_flight = link.client.body_sent->load() - link.server.body_received.load();
        link.server.paused = false;
        (void)link.server.resume.first.send(1);

        auto received = co_await next_of<MessageReceived>(link.server);
        EXPECT_TRUE(matches_pattern(received.message, size));
        co_await next_of<RequestClosed>(link.server);
        co_await destroyed.receive();
        EXPECT_GT(in_flight, 0u);
        EXPECT_LE(in_flight, std::uint64_t{TransportLimits{}.max_connection_window()} * kMaxFramePayload);
    }());
    // The window grew beyond the two chunks it starts with.
    EXPECT_GT(link.server.max_grant.load(), 1u);
    EXPECT_LE(link.server.max_in_flight.load(),
              std::uint64_t{TransportLimits{}.max_connection_window()} * kMaxFramePayload);
    link.runtime.shutdown();
}

// A side that keeps the windows where they start (as an older peer does) sends and receives with a
// side that widens them: it takes a wider grant only up to its own two chunks of credit, it holds the
// other side to two chunks in flight, and every body arrives whole.
TEST(LinkTest, AnOlderWindowPeerTransfersBothWays) {
    test::TempDir dir;
    TransportLimits older = limits_in(dir / "client");
    older.max_window_bytes = 0;
    Link link(older, limits_in(dir / "server"));
    const std::uint64_t size = 6ull << 20;
    auto [destroyed_tx, destroyed] = async::make_unbounded_channel<int>();

    link.runtime.block_on([&]() -> Async<void> {
        // Up: the older side sends; the other side grants more than it takes.
        const RequestId up = RequestId::random();
        co_await link.client.send(StartRequest{up, false});
        co_await link.client.send(StartMessage{
            up, 0,
            EncodedMessage{
                save_file_metadata(),
                OutboundBody::from_source(
                    std::make_unique<PatternSource>(size, link.client.body_sent, destroyed_tx), size)}});
        co_await link.client.send(FinishRequest{up});
        auto uploaded = co_await next_of<MessageReceived>(link.server);
        EXPECT_TRUE(matches_pattern(uploaded.message, size));
        co_await destroyed.receive();

        // Down: the older side receives and grants one chunk per chunk.
        const RequestId down = RequestId::random();
        co_await link.server.send(StartRequest{down, true});
        co_await link.server.send(StartMessage{
            down, 0,
            EncodedMessage{
                save_file_metadata(),
                OutboundBody::from_source(
                    std::make_unique<PatternSource>(size, link.server.body_sent, destroyed_tx), size)}});
        co_await link.server.send(FinishRequest{down});
        auto downloaded = co_await next_of<MessageReceived>(link.client);
        EXPECT_TRUE(matches_pattern(downloaded.message, size));
        co_await destroyed.receive();
    }());
    EXPECT_GT(link.server.max_grant.load(), 1u);
    EXPECT_EQ(link.client.max_grant.load(), 1u);
    EXPECT_LE(link.client.max_in_flight.load(), 2 * kMaxFramePayload);
    link.runtime.shutdown();
}

}  // namespace
}  // namespace quarn::transport
