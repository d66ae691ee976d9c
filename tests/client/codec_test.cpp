// What a reader does with received frames, over an in-memory peer: decoding and refusals, output
// batching and its deadline, the session-to-server map; and the URL rules of connection set-up.

#include "client/connection/codec.hpp"

#include "client_support.hpp"
#include "common/async/timer.hpp"
#include "common/ws/client_tls.hpp"

namespace quarn::test {
namespace {

namespace ws = common::ws;
using Clock = std::chrono::steady_clock;

// Frames pushed by the test arrive on incoming(); nothing is ever sent.
class MemorySocket final : public ws::WebSocket {
public:
    MemorySocket() {
        auto [tx, rx] = common::async::make_unbounded_channel<ws::WsRead>();
        tx_ = std::move(tx);
        rx_ = std::move(rx);
    }
    void push(ws::WsFrame frame) { (void)tx_.send(ws::WsRead(std::move(frame))); }
    // Every frame of an Output message (large ones come in chunks).
    void push_output(core::SessionId session, std::uint64_t offset, std::size_t size) {
        auto frames = ws::encode_websocket_messages(
            proto::Output{session, offset, std::vector<std::uint8_t>(size, 'o')}, nullptr, true);
        for (auto& frame : *frames)
            push(std::move(frame));
    }
    void end() { tx_ = {}; }

    const common::PeerAddress& peer() const override { return peer_; }
    std::optional<common::PeerAddress> local() const override { return std::nullopt; }
    common::async::Receiver<ws::WsRead>& incoming() override { return rx_; }
    boost::asio::awaitable<expected<void, std::string>> send(ws::WsFrame) override {
        co_return expected<void, std::string>{};
    }
    boost::asio::awaitable<void> close() override { co_return; }
    void abort() override {}

private:
    common::PeerAddress peer_;
    common::async::UnboundedSender<ws::WsRead> tx_;
    common::async::Receiver<ws::WsRead> rx_;
};

ws::WsFrame output_frame(core::SessionId session, std::uint64_t offset, std::size_t size) {
    auto frames = ws::encode_websocket_messages(
        proto::Output{session, offset, std::vector<std::uint8_t>(size, 'o')}, nullptr, true);
    return std::move(frames->front());
}

// Runs a reader over the socket until it ends, on the harness's runtime.
struct ReaderRun {
    Harness h;
    MemorySocket socket;
    cc::ReaderEnd end;

    void run(cc::FrameReader::Options options, std::chrono::milliseconds deadline = 16ms) {
        options.events = h.events();
        end = h.run([](MemorySocket& s, cc::FrameReader::Options o,
                       std::chrono::milliseconds d) -> boost::asio::awaitable<cc::ReaderEnd> {
            cc::FrameReader reader(std::move(o));
            co_return co_await cc::run_frame_reader(s, reader, d);
        }(socket, std::move(options), deadline));
    }
    // (session, offset, size) of every Output event, in order.
    std::vector<std::tuple<core::SessionId, std::uint64_t, std::size_t>> outputs() {
        std::vector<std::tuple<core::SessionId, std::uint64_t, std::size_t>> out;
        for (const auto& e : h.ready())
            if (const auto* m = std::get_if<cc::streaming::Message>(&e.message))
                if (const auto* o = m->message.get_if<proto::Output>())
                    out.emplace_back(o->session_id, o->start_offset, o->data.size());
        return out;
    }
};

TEST(ClientCodec, OutputBatching) {
    const auto a = core::SessionId::new_random(), b = core::SessionId::new_random();
    struct Chunk {
        core::SessionId session;
        std::uint64_t offset;
        std::size_t size;
    };
    struct Case {
        const char* name;
        std::vector<Chunk> chunks;
        std::vector<std::tuple<core::SessionId, std::uint64_t, std::size_t>> events;
    };
    const std::vector<Case> cases = {
        {"contiguous large chunks merge", {{a, 0, 10000}, {a, 10000, 10000}}, {{a, 0, 20000}}},
        {"a gap starts a new batch", {{a, 0, 10000}, {a, 10001, 10000}}, {{a, 0, 10000}, {a, 10001, 10000}}},
        {"another session's small chunk flushes first",
         {{a, 0, 10000}, {b, 0, 100}},
         {{a, 0, 10000}, {b, 0, 100}}},
        {"small chunks pass at once", {{a, 0, 100}, {a, 100, 100}}, {{a, 0, 100}, {a, 100, 100}}},
        {"a small contiguous chunk joins a batch", {{a, 0, 10000}, {a, 10000, 10}}, {{a, 0, 10010}}},
        {"batches stop at 5 MiB",
         {{a, 0, 3 << 20}, {a, 3 << 20, 3 << 20}},
         {{a, 0, 3 << 20}, {a, 3 << 20, 3 << 20}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ReaderRun r;
        for (const auto& chunk : c.chunks)
            r.socket.push_output(chunk.session, chunk.offset, chunk.size);
        r.socket.end();
        r.run({}, 10s);  // no deadline flushes in this table: only the rules above
        EXPECT_EQ(r.outputs(), c.events);
        EXPECT_EQ(r.end.kind, cc::ReaderEnd::Kind::StreamEnded);
    }
}

TEST(ClientCodec, ABatchWaitsNoLongerThanItsDeadlineWhileChunksKeepComing) {
    const auto a = core::SessionId::new_random();
    Harness h;
    MemorySocket socket;
    // A contiguous 10000-byte chunk every 2 ms until the reader has cut the stream into four events: the
    // stream never pauses for 16 ms, so only the deadline can cut it. The feeder stops on its own only at
    // the test's deadline, however slowly a loaded machine runs either side.
    std::atomic<bool> enough{false};
    std::uint64_t pushed = 0;
    auto feeder = std::thread([&] {
        const auto give_up = std::chrono::steady_clock::now() + ::quarn::test::kDeadline;
        while (!enough && std::chrono::steady_clock::now() < give_up) {
            socket.push_output(a, pushed, 10000);
            pushed += 10000;
            std::this_thread::sleep_for(2ms);
        }
        socket.end();
    });
    cc::FrameReader::Options options;
    options.events = h.events();
    auto reading = common::async::spawn(h.runtime().executor(),
                                        [&socket, options]() mutable -> boost::asio::awaitable<void> {
                                            cc::FrameReader reader(std::move(options));
                                            (void)co_await cc::run_frame_reader(socket, reader, 16ms);
                                        });
    std::size_t cut = 0;
    while (cut < 4 && h.wait_event([](const auto&) { return true; }))
        ++cut;
    enough = true;
    feeder.join();
    (void)reading.join_blocking();
    (void)h.ready();
    EXPECT_EQ(cut, 4u);
    std::uint64_t expected_offset = 0;
    for (const auto& e : h.seen) {
        const auto& o = std::get<cc::streaming::Message>(e.message).message.get<proto::Output>();
        EXPECT_EQ(o.start_offset, expected_offset);
        expected_offset += o.data.size();
    }
    EXPECT_EQ(expected_offset, pushed);
}

TEST(ClientCodec, FramesOfThePrimaryConnection) {
    // {"Error":{"code":"ServerError","message":"..."}} of exactly n bytes.
    const std::size_t overhead =
        proto::Message(proto::Error{core::ErrorCode::ServerError, ""}).to_text()->size();
    auto text_of = [&](std::size_t n) {
        return ws::WsFrame::text(
            *proto::Message(proto::Error{core::ErrorCode::ServerError, std::string(n - overhead, 'a')})
                 .to_text());
    };
    auto crypto = [] {
        auto i = core::crypto::MessageCryptoHandshake::initiator();
        auto r = core::crypto::MessageCryptoHandshake::responder();
        (void)r->read_frame(*i->write_frame());
        (void)i->read_frame(*r->write_frame());
        (void)r->read_frame(*i->write_frame());
        return std::make_shared<ws::SharedCrypto>(*std::move(*i).into_transport());
    };
    struct Case {
        const char* name;
        bool encrypted;
        ws::WsFrame frame;
        std::optional<std::string> stream_error;
        bool delivered;
    };
    const std::vector<Case> cases = {
        {"a text message of 10 MiB is read", false, text_of(10485760), std::nullopt, true},
        {"one byte more is refused by its size", false, text_of(10485761),
         "Message too large: 10485761 bytes", false},
        {"text after encryption is refused", true, ws::WsFrame::text(R"("Pong")"),
         "Received unencrypted text frame after message encryption was negotiated", false},
        {"a plain binary frame after encryption is passed over", true, output_frame(core::SessionId{}, 0, 3),
         std::nullopt, false},
        {"text that does not parse is dropped", false, ws::WsFrame::text("{nonsense"), std::nullopt, false},
        {"pings are ignored", false, ws::WsFrame{ws::FrameKind::Ping, {}}, std::nullopt, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ReaderRun r;
        r.socket.push(c.frame);
        r.socket.end();
        cc::FrameReader::Options options;
        options.reports_stream_errors = true;
        if (c.encrypted) options.crypto = crypto();
        r.run(options);
        const auto events = r.h.ready();
        std::size_t errors = 0, messages = 0;
        for (const auto& e : events) {
            if (const auto* err = std::get_if<cc::streaming::StreamError>(&e.message)) {
                ++errors;
                EXPECT_EQ(err->error, c.stream_error);
            }
            if (std::holds_alternative<cc::streaming::Message>(e.message)) ++messages;
        }
        EXPECT_EQ(errors, c.stream_error ? 1u : 0u);
        EXPECT_EQ(messages, c.delivered ? 1u : 0u);
    }

    // A Close frame flushes held output, reports the end, and ends the reader.
    ReaderRun closed;
    closed.socket.push_output(core::SessionId{}, 0, 10000);
    closed.socket.push(ws::WsFrame{ws::FrameKind::Close, {}});
    closed.run({.reports_stream_errors = true});
    EXPECT_EQ(closed.end.kind, cc::ReaderEnd::Kind::CloseFrame);
    const auto events = closed.h.ready();
    ASSERT_EQ(events.size(), 2u);
    EXPECT_TRUE(std::holds_alternative<cc::streaming::Message>(events[0].message));
    EXPECT_TRUE(std::holds_alternative<cc::streaming::Disconnected>(events[1].message));
}

TEST(ClientCodec, ASessionConnectionLogsRefusedFramesWithoutReportingThem) {
    ReaderRun r;
    r.socket.push(ws::WsFrame::text(std::string(10485761, ' ')));
    r.socket.push(ws::WsFrame{ws::FrameKind::Close, {}});
    r.run({});
    EXPECT_EQ(r.end.kind, cc::ReaderEnd::Kind::CloseFrame);
    EXPECT_TRUE(r.h.ready().empty());
}

TEST(ClientCodec, ASessionListRefillsTheSessionServersBeforeTheApplicationSeesIt) {
    auto servers = std::make_shared<cc::SessionServers>();
    const auto stale = core::SessionId::new_random(), relayed = core::SessionId::new_random();
    servers->servers[stale] = "gone";
    proto::SessionList list;
    list.sessions.resize(2);
    list.sessions[0].id = relayed;
    list.sessions[0].server_id = "shared-1";
    list.sessions[1].id = core::SessionId::new_random();
    ReaderRun r;
    r.socket.push(ws::WsFrame::text(*proto::Message(list).to_text()));
    r.socket.end();
    r.run({.session_servers = servers});
    EXPECT_EQ(servers->servers, (std::map<core::SessionId, std::string>{{relayed, "shared-1"}}));
    EXPECT_EQ(r.h.ready().size(), 1u);
}

TEST(ClientConnectionSetUp, AddressesAndLocalHosts) {
    const std::vector<std::pair<std::string, std::string>> urls = {
        {"srv:7878", "wss://srv:7878"}, {"http://srv:7878/x", "ws://srv:7878/x"},
        {"https:///srv", "wss://srv"},  {"https://srv", "wss://srv"},
        {"ws:/srv", "ws://srv"},        {"wss:///srv", "wss:///srv"},
        {"wss:/srv", "wss://srv"},      {"ws://srv", "ws://srv"},
        {"WS://srv", "wss://WS://srv"}, {"srv/path", "wss://srv/path"},
    };
    for (const auto& [address, url] : urls)
        EXPECT_EQ(ws::normalize_websocket_url(address), url) << address;

    const std::vector<std::pair<std::string, bool>> local = {
        {"wss://LOCALHOST", false}, {"ws://127.0.0.1:7878/x", true},
        {"wss://[::1]:7878", true}, {"wss://[::1", false},
        {"localhost", false},       {"wss://localhost", true},
        {"wss://127.0.0.2", false}};
    for (const auto& [url, expected] : local)
        EXPECT_EQ(common::uses_localhost(url), expected) << url;
    EXPECT_TRUE(ws::address_uses_localhost("localhost"));
    EXPECT_TRUE(ws::address_uses_localhost("localhost:7878"));
    EXPECT_FALSE(ws::address_uses_localhost("example.org"));
}

}  // namespace
}  // namespace quarn::test
