// The persistent request connection over an in-memory WebSocket whose far end the test plays with the
// real transport (frames, inbound multiplexer) and a real Noise initiator: how answers are framed and
// numbered, the dispatcher's replies collected with their idle limit, bodies put back into messages,
// the per-session lock, the request permits, and the ends of the connection.

#include "server/connection/request_connection.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/this_coro.hpp>
#include <functional>
#include <map>

#include "common/async/async.hpp"
#include "common/async/watch.hpp"
#include "common/test_deadline.hpp"
#include "connection_test_support.hpp"
#include "transport/inbound.hpp"
#include "transport/message.hpp"
#include "transport/ws_link.hpp"

namespace quarn::test {
namespace {

using core::ConnectionKind;
using core::ErrorCode;
using transport::FrameKind;
using transport::RequestFrame;
using transport::RequestId;

const core::SessionId kSession = *core::SessionId::parse("6f1c2a3b-4d5e-4f60-8a7b-9c0d1e2f3a4b");
const core::SessionId kOtherSession = *core::SessionId::parse("7f1c2a3b-4d5e-4f60-8a7b-9c0d1e2f3a4b");
const std::string kToken = "primary-token-1234";

// A relay hub that knows one session of a shared server.
class RemoteSessions final : public conn::RelayFeature {
public:
    Async<void> register_client(conn::Outbound) override { co_return; }
    Async<void> unregister_client(conn::Outbound) override { co_return; }
    Async<std::vector<core::TerminalProfile>> list_terminal_profiles() override {
        co_return std::vector<core::TerminalProfile>{};
    }
    Async<std::vector<core::RelayServerInfo>> relay_server_list() override {
        co_return std::vector<core::RelayServerInfo>{};
    }
    Async<expected<std::vector<core::SessionInfo>, std::string>> list_sessions() override {
        co_return std::vector<core::SessionInfo>{};
    }
    Async<expected<std::vector<core::TabGroup>, std::string>> list_tab_groups() override {
        co_return std::vector<core::TabGroup>{};
    }
    Async<std::vector<core::TabInfo>> list_all_tab_infos() override {
        co_return std::vector<core::TabInfo>{};
    }
    Async<std::vector<SharedServerLists>> shared_server_lists() override {
        co_return std::vector<SharedServerLists>{};
    }
    Async<void> broadcast_session_list() override { co_return; }
    Async<void> broadcast_relay_server_list() override { co_return; }
    Async<void> register_shared_server(SharedServerRegistration) override { co_return; }
    Async<void> unregister_shared_server(std::string, std::string) override { co_return; }
    Async<conn::Status> handle_shared_server_message(std::string, proto::Message) override {
        co_return conn::Status{};
    }
    Async<void> release_upstream_udp_pairings(std::string) override { co_return; }
    Async<std::optional<std::string>> remote_server_for_session(core::SessionId) override {
        co_return std::nullopt;
    }
    Async<expected<void, std::string>> forward_to_shared_server(std::string, proto::Message) override {
        co_return unexpected(std::string("unknown shared server"));
    }
    Async<bool> is_shared_server() override { co_return false; }
    Async<std::variant<std::uint16_t, std::string>> request_shared_port_forward_and_wait(
        core::SessionId, std::uint16_t) override {
        co_return std::string("no upstream relay connection");
    }
    Async<expected<RelayedScreenToken, std::string>> request_screen_token(std::string, std::string,
                                                                          std::string) override {
        co_return unexpected(std::string("unknown shared server"));
    }
    Async<expected<std::vector<core::ScreenSourceInfo>, std::string>> request_screen_sources(
        std::string) override {
        co_return unexpected(std::string("unknown shared server"));
    }
    Async<expected<RelayedScreenPairing, std::string>> allocate_screen_pairing(std::string, std::uint16_t,
                                                                               std::string) override {
        co_return unexpected(std::string("unknown shared server"));
    }
    Async<void> end_relayed_screen_stream(std::string, std::string, std::string) override { co_return; }
    Async<bool> consume_terminal_capability(std::string, core::SessionId) override { co_return false; }
    Async<bool> consume_request_capability(std::string, std::string) override { co_return false; }
    Async<bool> is_remote_session(core::SessionId session) override { co_return session == kOtherSession; }
    Async<TunnelResult> proxy_remote_terminal(conn::WebSocket&, proto::Message,
                                              async::WatchReceiver<bool>) override {
        co_return TunnelResult{};
    }
    Async<TunnelResult> proxy_remote_request(conn::WebSocket&, proto::Message,
                                             async::WatchReceiver<bool>) override {
        co_return TunnelResult{};
    }
};

struct Answer {
    bool opened = false;
    std::vector<std::uint32_t> sequences;
    std::vector<proto::Message> messages;
    bool finished = false;
    std::optional<std::string> failed;
    std::optional<std::string> cancelled;
    bool ended() const { return finished || failed || cancelled; }
};

// The client's end: sends requests as frames and collects the answers with the real inbound multiplexer,
// returning credit for every data chunk.
struct Peer {
    std::shared_ptr<MemorySocket> socket = std::make_shared<MemorySocket>();
    std::shared_ptr<conn::Connection> connection;
    async::TaskHandle<conn::Status> task;
    std::shared_ptr<conn::SharedCrypto> crypto;
    std::optional<transport::InboundMultiplexer> in;
    std::map<RequestId, Answer> answers;
    bool grants_credit = true;      // false: a peer that takes data and never grants credit
    std::uint64_t granted = 0;      // credit granted beyond the starting window
    std::uint64_t data_frames = 0;  // data chunks taken

    Async<void> send(const RequestFrame& frame) {
        std::vector<std::uint8_t> plaintext{quarn::transport::kRequestTransportTag};
        if (!frame.encode_into(plaintext)) throw std::runtime_error("frame does not encode");
        std::vector<conn::Bytes> frames;
        {
            std::lock_guard lock(crypto->mutex);
            frames = *crypto->crypto.encrypt_frame(plaintext);
        }
        for (auto& f : frames) {
            conn::WsFrame message = conn::WsFrame::binary(std::move(f));
            co_await socket->push(std::move(message));
        }
    }

    Async<void> send(FrameKind kind, RequestId id, std::uint32_t sequence = 0, std::uint32_t chunk = 0,
                     std::optional<std::uint64_t> total = std::nullopt,
                     std::vector<std::uint8_t> payload = {}) {
        auto frame = RequestFrame::create(kind, id, sequence, chunk, total, std::move(payload));
        co_await send(*frame);
    }

    // One message of a request: metadata and body of at most one frame each.
    Async<void> send_message(RequestId id, std::uint32_t sequence, const proto::Message& message,
                             std::vector<std::uint8_t> body = {}) {
        auto text = *message.to_text();
        std::vector<std::uint8_t> length(8);
        for (int i = 0; i < 8; ++i)
            length[i] = static_cast<std::uint8_t>(static_cast<std::uint64_t>(text.size()) >> (8 * i));
        co_await send(FrameKind::MessageStart, id, sequence, 0, body.size(), std::move(length));
        co_await send(FrameKind::MetadataChunk, id, sequence, 0, std::nullopt,
                      std::vector<std::uint8_t>(text.begin(), text.end()));
        if (!body.empty())
            co_await send(FrameKind::BodyChunk, id, sequence, 1, std::nullopt, std::move(body));
        co_await send(FrameKind::MessageEnd, id, sequence);
    }

    Async<RequestId> request(proto::Message message, std::vector<std::uint8_t> body = {}) {
        const RequestId id = RequestId::random();
        co_await send(FrameKind::RequestStart, id);
        co_await send_message(id, 0, message, std::move(body));
        co_await send(FrameKind::RequestEnd, id);
        co_return id;
    }

    // Reads one frame of the server; false when nothing came.
    Async<bool> pump() {
        auto sent = co_await socket->next_sent();
        if (!sent) co_return false;
        std::optional<conn::Bytes> plaintext;
        {
            std::lock_guard lock(crypto->mutex);
            plaintext = *crypto->crypto.decrypt_frame(sent->data);
        }
        if (!plaintext) co_return true;
        EXPECT_EQ((*plaintext)[0], quarn::transport::kRequestTransportTag);
        auto frame = RequestFrame::decode(std::span<const std::uint8_t>(*plaintext).subspan(1));
        if (frame->kind == FrameKind::WindowUpdate) co_return true;
        if (frame->kind == FrameKind::MetadataChunk || frame->kind == FrameKind::BodyChunk) ++data_frames;
        auto events = in->accept(std::move(*frame));
        for (auto& event : *events) {
            if (auto* opened = std::get_if<transport::RequestOpened>(&event)) {
                EXPECT_TRUE(opened->is_response);
                answers[opened->request_id].opened = true;
            } else if (auto* received = std::get_if<transport::MessageReceived>(&event)) {
                auto& answer = answers[received->message.request_id];
                answer.sequences.push_back(received->message.message_sequence);
                answer.messages.push_back(*transport::rejoin_body(std::move(received->message.message),
                                                                  std::move(received->message.body)));
            } else if (auto* closed = std::get_if<transport::RequestClosed>(&event)) {
                answers[closed->request_id].finished = true;
            } else if (auto* failed = std::get_if<transport::RequestFailed>(&event)) {
                answers[failed->request_id].failed = failed->error;
            } else if (auto* cancelled = std::get_if<transport::RequestCancelled>(&event)) {
                answers[cancelled->request_id].cancelled = cancelled->reason;
            } else if (auto* credit = std::get_if<transport::FrameToSend>(&event)) {
                if (!grants_credit) continue;
                granted += *transport::window_update_credit(credit->frame);
                co_await send(credit->frame);
            }
        }
        co_return true;
    }

    Async<Answer> answer(RequestId id) {
        while (!answers[id].ended()) {
            const bool got = co_await pump();
            if (!got) throw std::runtime_error("no answer for " + id.to_string());
        }
        co_return answers[id];
    }
};

struct RequestFixture : ConnectionFixture {
    conn::RequestConnectionOptions options;
    std::shared_ptr<async::Semaphore> process_permits = std::make_shared<async::Semaphore>(256);

    RequestFixture() {
        services.registry->register_primary(kToken, "192.0.2.7");
        options.process_permits = process_permits;
        options.response_idle = std::chrono::milliseconds(300);
    }

    Peer connect(transport::TransportLimits peer_limits = {}) {
        services.request_connection = conn::make_request_connection_handler(nullptr, options);
        Peer peer;
        peer.connection = make();
        // The task owns the connection, as the server's accept task does, so a finished case may drop
        // its peer while the server still unwinds.
        auto serve = [connection = peer.connection, socket = peer.socket]() -> Async<conn::Status> {
            co_return co_await connection->serve(socket);
        };
        peer.task = runtime.spawn(std::move(serve));
        auto handshake =
            runtime.block_on(client_handshake(*peer.socket, hello_of(ConnectionKind::Request, kToken)));
        EXPECT_TRUE(handshake.ack);
        peer.crypto = handshake.crypto;
        peer.in.emplace(*transport::InboundMultiplexer::create(peer_limits, nullptr));
        return peer;
    }

    Answer call(Peer& peer, proto::Message message, std::vector<std::uint8_t> body = {}) {
        return runtime.block_on([&]() -> Async<Answer> {
            const RequestId id = co_await peer.request(std::move(message), std::move(body));
            co_return co_await peer.answer(id);
        }());
    }
};

proto::Message error(ErrorCode code, std::string text) {
    return proto::Error{code, std::move(text)};
}

proto::Message git_log(core::SessionId session = kSession) {
    proto::GitLog log;
    log.session_id = session;
    return log;
}

// A feature handler that replies as told.
conn::FeatureHandler replying(std::vector<proto::Message> replies, std::optional<std::string> failure = {}) {
    return [replies, failure](conn::Connection& c, proto::Message) -> Async<conn::Status> {
        for (auto reply : replies)
            (void)co_await c.send_message(std::move(reply));
        if (failure) co_return unexpected(*failure);
        co_return conn::Status{};
    };
}

TEST(CorrelatedRequests, AnswersAreFramedAndNumberedWhateverTheHandlerDoes) {
    RequestFixture f;
    const proto::Message pong = proto::Pong{};
    const proto::Message result = proto::GitLogList{};
    struct Case {
        const char* name;
        conn::FeatureHandler git;
        std::vector<std::uint32_t> sequences;
        std::vector<proto::Message> messages;
    };
    const std::vector<Case> cases = {
        {"three replies", replying({pong, result, pong}), {0, 1, 2}, {pong, result, pong}},
        {"silence",
         replying({}),
         {0},
         {error(ErrorCode::ServerError, "Request handler for GitLog completed without a response")}},
        {"failure", replying({}, "git exploded"), {0}, {error(ErrorCode::ServerError, "git exploded")}},
        // A failing handler is answered by its error alone: what it queued before is not forwarded.
        {"reply then failure", replying({pong}, "later"), {0}, {error(ErrorCode::ServerError, "later")}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        f.services.git = c.git;
        Peer peer = f.connect();
        Answer answer = f.call(peer, git_log());
        EXPECT_TRUE(answer.opened);
        EXPECT_TRUE(answer.finished);
        EXPECT_EQ(answer.sequences, c.sequences);
        EXPECT_EQ(answer.messages, c.messages);
    }
}

TEST(CorrelatedRequests, SilentWorkTimesOutButAScreenStreamJustEnds) {
    RequestFixture f;
    // Work that keeps the reply channel open without sending: the collector waits for it.
    auto lingering = std::make_shared<std::vector<conn::Outbound>>();
    auto keep_open = [lingering](conn::Connection& c, proto::Message) -> Async<conn::Status> {
        lingering->push_back(c.outbound());
        co_return conn::Status{};
    };
    f.services.git = keep_open;
    f.services.screens = keep_open;
    Peer peer = f.connect();
    Answer timed_out = f.call(peer, git_log());
    EXPECT_EQ(timed_out.messages, std::vector<proto::Message>{error(
                                      ErrorCode::ServerError, "Timed out waiting for response to GitLog")});
    proto::StartScreenStream stream;
    Answer screen = f.call(peer, stream);
    EXPECT_TRUE(screen.finished);
    EXPECT_TRUE(screen.messages.empty());
}

TEST(CorrelatedRequests, ATranscriptionMayWorkLongerThanOtherRequests) {
    RequestFixture f;
    f.options.voice_response_idle = std::chrono::seconds(60);
    // Answers three idle periods later, from a task of its own as the voice handler does.
    f.services.voice = [](conn::Connection& c, proto::Message) -> Async<conn::Status> {
        auto late = [out = c.outbound()]() mutable -> Async<void> {
            co_await async::sleep_for(std::chrono::milliseconds(900));
            proto::Message reply = proto::TranscribeAudioResult{};
            (void)out.send(std::move(reply));
        };
        const auto executor = co_await boost::asio::this_coro::executor;
        async::spawn(executor, std::move(late));
        co_return conn::Status{};
    };
    Peer peer = f.connect();
    EXPECT_EQ(f.call(peer, proto::TranscribeAudio{}).messages,
              std::vector<proto::Message>{proto::TranscribeAudioResult{}});
}

TEST(CorrelatedRequests, BodiesJoinTheirFieldOrAreRefused) {
    RequestFixture f;
    auto heard = std::make_shared<std::vector<std::uint8_t>>();
    f.services.voice = [heard](conn::Connection& c, proto::Message m) -> Async<conn::Status> {
        *heard = m.get<proto::TranscribeAudio>().data.bytes;
        proto::Message reply = proto::TranscribeAudioResult{};
        co_return co_await c.send_message(std::move(reply));
    };
    f.services.files = replying({proto::Pong{}});
    Peer peer = f.connect();
    Answer transcribed = f.call(peer, proto::TranscribeAudio{}, {1, 2, 3, 4});
    EXPECT_EQ(*heard, (std::vector<std::uint8_t>{1, 2, 3, 4}));
    EXPECT_EQ(transcribed.messages, std::vector<proto::Message>{proto::TranscribeAudioResult{}});

    const auto refused = std::vector<proto::Message>{
        error(ErrorCode::InvalidMessage, "message metadata does not accept a transport body")};
    proto::CreatePath create;
    create.session_id = kSession;
    EXPECT_EQ(f.call(peer, create, {9}).messages, refused);
    proto::SaveFile save;
    save.session_id = kSession;
    save.data = {1};
    EXPECT_EQ(f.call(peer, save, {9}).messages, refused);
}

TEST(CorrelatedRequests, SessionsOfSharedServersAreRefusedExceptForFolderHosting) {
    RequestFixture f;
    f.services.relay = std::make_shared<RemoteSessions>();
    f.services.git = replying({proto::Pong{}});
    f.services.files = replying({proto::Pong{}});
    Peer peer = f.connect();
    EXPECT_EQ(f.call(peer, git_log(kOtherSession)).messages,
              std::vector<proto::Message>{error(ErrorCode::InvalidMessage,
                                                "Remote session request must use RelayRequestConnection")});
    EXPECT_EQ(f.call(peer, git_log(kSession)).messages, std::vector<proto::Message>{proto::Pong{}});
    proto::StartStaticHttpServer host;
    host.session_id = kOtherSession;
    EXPECT_EQ(f.call(peer, host).messages, std::vector<proto::Message>{proto::Pong{}});
}

// A git handler that records which requests run and holds each until the test opens its gate.
struct Gates {
    std::mutex mutex;
    std::vector<std::string> entered;
    async::WatchSender<int> open;
    async::WatchReceiver<int> opened;
    Gates() {
        auto [tx, rx] = async::make_watch(0);
        open = std::move(tx);
        opened = std::move(rx);
    }
    std::size_t count() {
        std::lock_guard lock(mutex);
        return entered.size();
    }
    conn::FeatureHandler handler() {
        return [this](conn::Connection& c, proto::Message m) -> Async<conn::Status> {
            std::size_t mine = 0;
            {
                std::lock_guard lock(mutex);
                entered.emplace_back(m.msg_name());
                mine = entered.size();
            }
            if (!m.is<proto::GitFetch>()) {
                auto watch = opened;
                while (*watch.borrow() < static_cast<int>(mine))
                    (void)co_await watch.changed();
            }
            proto::Message reply = proto::Pong{};
            co_return co_await c.send_message(std::move(reply));
        };
    }
};

// Waits until `done` holds, pumping the peer's frames meanwhile.
void wait_for(RequestFixture& f, Peer& peer, const std::function<bool()>& done) {
    f.runtime.block_on([&]() -> Async<void> {
        while (!done())
            (void)co_await async::with_timeout(std::chrono::milliseconds(20), peer.pump());
    }());
}

TEST(CorrelatedRequests, ChangesOfOneSessionRunOneAtATime) {
    RequestFixture f;
    Gates gates;
    f.services.git = gates.handler();
    Peer peer = f.connect();
    proto::GitCommit commit;
    commit.session_id = kSession;
    proto::GitFetch fetch;
    fetch.session_id = kSession;
    auto ids = f.runtime.block_on([&]() -> Async<std::vector<RequestId>> {
        std::vector<RequestId> out;
        out.push_back(co_await peer.request(commit));
        out.push_back(co_await peer.request(commit));
        out.push_back(co_await peer.request(fetch));
        co_return out;
    }());
    // The fetch passes the first commit, which holds the session; the second commit waits for it.
    wait_for(f, peer, [&] { return peer.answers[ids[2]].ended() && gates.count() == 2; });
    auto entered = gates.entered;
    std::sort(entered.begin(), entered.end());
    EXPECT_EQ(entered, (std::vector<std::string>{"GitCommit", "GitFetch"}));
    gates.open.send(2);
    wait_for(f, peer, [&] { return peer.answers[ids[0]].ended() && gates.count() == 3; });
    EXPECT_EQ(gates.entered.back(), "GitCommit");
    gates.open.send(3);
    wait_for(f, peer, [&] { return peer.answers[ids[1]].ended(); });
}

TEST(CorrelatedRequests, AConnectionRunsThirtyTwoRequestsAtOnce) {
    RequestFixture f;
    Gates gates;
    f.services.git = gates.handler();
    Peer peer = f.connect();
    std::vector<RequestId> ids;
    f.runtime.block_on([&]() -> Async<void> {
        for (int i = 0; i < 33; ++i)
            ids.push_back(co_await peer.request(git_log()));
    }());
    wait_for(f, peer, [&] { return gates.count() == 32; });
    EXPECT_EQ(f.process_permits->available_permits(), 256u - 32u);
    gates.open.send(1);
    wait_for(f, peer, [&] { return gates.count() == 33; });
    gates.open.send(33);
    wait_for(f, peer, [&] {
        return std::all_of(ids.begin(), ids.end(), [&](RequestId id) { return peer.answers[id].ended(); });
    });
    EXPECT_EQ(f.process_permits->available_permits(), 256u);
}

TEST(RequestConnection, MalformedRequestsAreAnsweredAloneAndCancelsAreEchoed) {
    RequestFixture f;
    Gates gates;
    f.services.git = gates.handler();
    Peer peer = f.connect();
    auto answers = f.runtime.block_on([&]() -> Async<std::vector<Answer>> {
        std::vector<Answer> out;
        const RequestId two = RequestId::random();
        co_await peer.send(FrameKind::RequestStart, two);
        const proto::Message ping = proto::Ping{};
        co_await peer.send_message(two, 0, ping);
        co_await peer.send_message(two, 1, ping);
        co_await peer.send(FrameKind::RequestEnd, two);
        out.push_back(co_await peer.answer(two));
        proto::Message create = proto::CreateSession{};
        const RequestId not_a_request = co_await peer.request(std::move(create));
        out.push_back(co_await peer.answer(not_a_request));
        // A request whose handler waits is cancelled by the client.
        const RequestId held = co_await peer.request(git_log());
        while (gates.count() == 0)
            (void)co_await async::with_timeout(std::chrono::milliseconds(20), peer.pump());
        std::vector<std::uint8_t> reason{'b', 'y', 'e'};
        co_await peer.send(FrameKind::Cancel, held, 0, 0, std::nullopt, reason);
        out.push_back(co_await peer.answer(held));
        co_return out;
    }());
    EXPECT_EQ(answers[0].messages, std::vector<proto::Message>{error(ErrorCode::InvalidMessage,
                                                                     "Expected one request Message, got 2")});
    EXPECT_EQ(answers[1].messages, std::vector<proto::Message>{error(
                                       ErrorCode::InvalidMessage, "CreateSession is not a Request message")});
    EXPECT_EQ(answers[2].cancelled, "request cancelled by peer");
    EXPECT_FALSE(peer.task.is_finished());
}

TEST(RequestConnection, EndsOnBrokenFramesAndWithItsPrimary) {
    auto ended_with = [](std::function<Async<void>(Peer&)> act,
                         std::function<void(RequestFixture&)> after = {}) {
        RequestFixture f;
        Peer peer = f.connect();
        f.runtime.block_on(act(peer));
        if (after) after(f);
        auto result = f.runtime.block_on(peer.task.join());
        return result->has_value() ? std::string("success") : result->error().text;
    };
    auto plaintext = [](std::vector<std::uint8_t> bytes) {
        return [bytes](Peer& p) -> Async<void> {
            std::vector<conn::Bytes> frames;
            {
                std::lock_guard lock(p.crypto->mutex);
                frames = *p.crypto->crypto.encrypt_frame(bytes);
            }
            conn::WsFrame message = conn::WsFrame::binary(std::move(frames.front()));
            co_await p.socket->push(std::move(message));
        };
    };
    const std::string prefix = "Request connection 192.0.2.7:40000 failed: ";
    auto short_window_update = [](Peer& p) -> Async<void> {
        std::vector<std::uint8_t> three(3);
        co_await p.send(FrameKind::WindowUpdate, RequestId::random(), 0, 0, std::nullopt, std::move(three));
    };
    auto unencrypted = [](Peer& p) -> Async<void> {
        conn::Bytes bytes(3);
        bytes[0] = quarn::transport::kRequestTransportTag;
        conn::WsFrame message = conn::WsFrame::binary(std::move(bytes));
        co_await p.socket->push(std::move(message));
    };
    auto text = [](Peer& p) -> Async<void> {
        conn::WsFrame message = conn::WsFrame::text("{}");
        co_await p.socket->push(std::move(message));
    };
    auto hang_up = [](Peer& p) -> Async<void> {
        p.socket->end_stream();
        co_return;
    };
    auto nothing = [](Peer&) -> Async<void> { co_return; };
    auto primary_ends = [](RequestFixture& f) { f.services.registry->release_primary(kToken); };
    const std::vector<std::pair<std::string, std::string>> cases = {
        {ended_with(plaintext({1, '{', '}'})), "unexpected encrypted request transport tag 1"},
        {ended_with(plaintext({})), "empty encrypted request frame"},
        {ended_with(short_window_update), "invalid window update"},
        {ended_with(unencrypted), "unencrypted frame on encrypted request connection"},
        {ended_with(text), "Unexpected persistent request frame: Text frame of 2 bytes"},
        {ended_with(hang_up), "Request peer closed the connection"},
        {ended_with(nothing, primary_ends), "Primary connection closed"},
    };
    for (const auto& [ended, reason] : cases)
        EXPECT_EQ(ended, prefix + reason);
}

TEST(RequestConnection, NeedsMessageEncryption) {
    RequestFixture f;
    auto connection = f.make();
    auto socket = std::make_shared<MemorySocket>();
    auto result =
        f.runtime.block_on(conn::handle_persistent_request_connection(*connection, socket, nullptr, nullptr));
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().text, "Persistent request connections require message encryption");
}

std::vector<std::uint8_t> bulk(std::size_t size) {
    std::vector<std::uint8_t> out(size);
    for (std::size_t i = 0; i < size; ++i)
        out[i] = static_cast<std::uint8_t>((i * 2654435761u) >> 13);
    return out;
}

// A handler whose answer has a body of `size` bytes.
conn::FeatureHandler answering_with_body(std::size_t size) {
    return [size](conn::Connection& c, proto::Message) -> Async<conn::Status> {
        proto::FileContent content;
        content.session_id = kSession;
        content.path = "big.bin";
        content.data = bulk(size);
        (void)co_await c.send_message(std::move(content));
        co_return conn::Status{};
    };
}

std::vector<std::uint8_t> body_of(const Answer& answer) {
    if (answer.messages.size() != 1 || !answer.messages[0].is<proto::FileContent>()) return {};
    return answer.messages[0].get<proto::FileContent>().data;
}

// The peer stops reading; the server fills the window the peer granted (waited for: every credit is
// spent by a frame waiting unread) and goes no further; once the peer reads on the answer arrives whole.
TEST(RequestConnection, AnAnswerWaitsForAStoppedReaderAndArrivesWhole) {
    RequestFixture f;
    const std::size_t size = 12u << 20;
    f.services.git = answering_with_body(size);
    Peer peer = f.connect();
    const auto limits = transport::TransportLimits{};
    auto answer = f.runtime.block_on([&]() -> Async<Answer> {
        const RequestId id = co_await peer.request(git_log());
        while (peer.data_frames < 40)
            if (!co_await peer.pump()) throw std::runtime_error("the answer stopped");
        // Stopped: wait until the frames waiting unread cover all the credit the peer has granted.
        const std::uint64_t window = limits.message_credit + peer.granted - peer.data_frames;
        const auto deadline = std::chrono::steady_clock::now() + quarn::test::kDeadline;
        while (peer.socket->unread() < window && std::chrono::steady_clock::now() < deadline)
            co_await async::sleep_for(std::chrono::milliseconds(2));
        EXPECT_GE(peer.socket->unread(), window);
        EXPECT_LE(window, limits.max_connection_window());
        co_return co_await peer.answer(id);
    }());
    EXPECT_TRUE(answer.finished);
    EXPECT_EQ(body_of(answer), bulk(size));
    EXPECT_FALSE(peer.task.is_finished());
}

// A peer that takes data and grants no credit is dropped once its credit timeout has passed; another
// peer on the same server, one that keeps its windows at two chunks as an older peer does, gets its
// answer whole.
TEST(RequestConnection, APeerThatGrantsNoCreditIsDroppedWhileAnotherTransferCompletes) {
    RequestFixture f;
    const std::size_t size = 4u << 20;
    f.options.limits.credit_timeout = std::chrono::milliseconds(300);
    f.services.git = answering_with_body(size);
    Peer silent = f.connect();
    silent.grants_credit = false;
    transport::TransportLimits older;
    older.max_window_bytes = 0;
    Peer peer = f.connect(older);

    f.runtime.block_on([&]() -> Async<void> {
        (void)co_await silent.request(git_log());
        while (silent.data_frames < 2)
            if (!co_await silent.pump()) throw std::runtime_error("no data came");
    }());
    Answer answer = f.call(peer, git_log());
    EXPECT_TRUE(answer.finished);
    EXPECT_EQ(body_of(answer), bulk(size));
    EXPECT_EQ(peer.granted, peer.data_frames);  // one credit per chunk, nothing more

    auto ended = f.runtime.block_on(silent.task.join());
    ASSERT_TRUE(ended);
    ASSERT_FALSE(ended->has_value());
    EXPECT_EQ(
        ended->error().text,
        "Request connection 192.0.2.7:40000 failed: Request writer failed: request peer granted no credit "
        "for 300 ms");
    EXPECT_FALSE(peer.task.is_finished());
}

TEST(RequestWriter, StopsWithSuccessOnceEverySenderIsGoneAndAllIsSent) {
    RequestFixture f;
    auto socket = std::make_shared<MemorySocket>();
    auto [initiator, responder] = [] {
        auto i = core::crypto::MessageCryptoHandshake::initiator();
        auto r = core::crypto::MessageCryptoHandshake::responder();
        (void)r->read_frame(*i->write_frame());
        (void)i->read_frame(*r->write_frame());
        (void)r->read_frame(*i->write_frame());
        return std::pair{std::make_shared<conn::SharedCrypto>(*std::move(*i).into_transport()),
                         std::make_shared<conn::SharedCrypto>(*std::move(*r).into_transport())};
    }();
    auto created = transport::OutboundMultiplexer::create(transport::TransportLimits{});
    auto sender = std::move(created->second);
    const RequestId id = RequestId::random();
    f.runtime.block_on([&]() -> Async<void> {
        (void)co_await sender.send(transport::StartRequest(id, true));
        (void)co_await sender.send(transport::FinishRequest(id));
    }());
    sender = {};
    auto result = f.runtime.block_on(
        quarn::transport::run_request_writer(std::move(created->first), socket, responder));
    EXPECT_TRUE(result);
    std::vector<FrameKind> kinds;
    while (auto sent = socket->try_sent()) {
        std::lock_guard lock(initiator->mutex);
        auto plaintext = initiator->crypto.decrypt_frame(sent->data);
        ASSERT_TRUE(plaintext && *plaintext);
        const std::vector<std::uint8_t>& bytes = **plaintext;
        kinds.push_back(RequestFrame::decode(std::span<const std::uint8_t>(bytes).subspan(1))->kind);
    }
    EXPECT_EQ(kinds, (std::vector<FrameKind>{FrameKind::ResponseStart, FrameKind::RequestEnd}));
}

}  // namespace
}  // namespace quarn::test
