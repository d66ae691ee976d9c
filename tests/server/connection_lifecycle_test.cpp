// A connection from its handshake to its clean-up, over an in-memory WebSocket whose far end the test
// plays with a real Noise initiator.

#include <gtest/gtest.h>

#include <mutex>
#include <vector>

#include "common/async/async.hpp"
#include "common/test_deadline.hpp"
#include "connection_test_support.hpp"

namespace quarn::test {
namespace {

using core::ConnectionKind;
using Kind = conn::ConnectionError::Kind;

struct Served {
    std::shared_ptr<MemorySocket> socket = std::make_shared<MemorySocket>();
    std::shared_ptr<conn::Connection> connection;
    async::TaskHandle<conn::Status> task;
};

Served serve(ConnectionFixture& f, server::runtime::PeerAddress peer = {"192.0.2.7", 40000, false}) {
    Served s;
    s.socket = std::make_shared<MemorySocket>(peer);
    s.connection = f.make(peer);
    s.task = f.runtime.spawn(s.connection->serve(s.socket));
    return s;
}

Async<proto::Message> next_message(MemorySocket& socket, conn::SharedCrypto& crypto) {
    proto::TransportBinaryFrameDecoder decoder;
    auto shared = std::shared_ptr<conn::SharedCrypto>(&crypto, [](auto*) {});
    for (;;) {
        auto frame = co_await socket.next_sent();
        if (!frame) throw std::runtime_error("nothing sent");
        if (frame->kind == conn::FrameKind::Ping) continue;
        auto decoded = conn::decode_websocket_binary_frame(frame->data, shared, decoder);
        if (!decoded) throw std::runtime_error(decoded.error().message);
        if (*decoded) co_return std::move(**decoded);
    }
}

Async<void> send_encrypted(MemorySocket& socket, const std::shared_ptr<conn::SharedCrypto>& crypto,
                           proto::Message message) {
    auto frames = conn::encode_websocket_messages(std::move(message), crypto, false);
    for (auto& frame : *frames)
        co_await socket.push(std::move(frame));
}

TEST(ConnectionLifecycle, PrimaryGetsItsTokenAndSnapshotsAndAnOversizedFrameEndsIt) {
    ConnectionFixture f;
    auto s = serve(f);
    auto client = f.runtime.block_on(client_handshake(*s.socket, hello_of(ConnectionKind::Primary)));
    ASSERT_TRUE(client.ack);
    ASSERT_TRUE(client.ack->auth_token);
    EXPECT_TRUE(f.services.registry->has_token(*client.ack->auth_token));
    EXPECT_TRUE(client.ack->message_encryption);

    std::vector<std::string> names;
    for (int i = 0; i < 9; ++i)
        names.emplace_back(f.runtime.block_on(next_message(*s.socket, *client.crypto)).msg_name());
    EXPECT_EQ(names,
              (std::vector<std::string>{"ServerInfo", "TerminalProfileList", "RelayServerList", "SessionList",
                                        "TabGroupList", "TabInfoList", "RecentProjectDirectoryList",
                                        "TerminalCommandHistoryList", "KnownAppList"}));

    // Garbage is answered and the connection goes on.
    auto garbage = [&] {
        std::lock_guard lock(client.crypto->mutex);
        return client.crypto->crypto.encrypt_frame(std::vector<std::uint8_t>{1, '{'})->front();
    }();
    f.runtime.block_on(s.socket->push(conn::WsFrame::binary(std::move(garbage))));
    EXPECT_EQ(f.runtime.block_on(next_message(*s.socket, *client.crypto)),
              proto::Message(proto::Error{core::ErrorCode::InvalidMessage, "Invalid message format"}));
    f.runtime.block_on(send_encrypted(*s.socket, client.crypto, proto::Ping{}));
    EXPECT_EQ(f.runtime.block_on(next_message(*s.socket, *client.crypto)), proto::Message(proto::Pong{}));

    f.runtime.block_on(
        s.socket->push(conn::WsFrame::binary(std::vector<std::uint8_t>(conn::kMaxFrameBytes + 1, 0))));
    auto ended = s.task.join_blocking();
    ASSERT_TRUE(ended);
    ASSERT_FALSE(*ended);
    EXPECT_EQ(ended->error().kind, Kind::TooLarge);
    EXPECT_NE(ended->error().text.find("Message too large"), std::string::npos) << ended->error();
    // Clean-up released the token.
    EXPECT_FALSE(f.services.registry->has_token(*client.ack->auth_token));
}

TEST(ConnectionLifecycle, AFailureAfterTheTokenWasIssuedReleasesIt) {
    ConnectionFixture f;
    auto s = serve(f);
    f.runtime.block_on([&]() -> Async<void> {
        proto::Message hello = hello_of(ConnectionKind::Primary);
        co_await s.socket->push(conn::WsFrame::text(*hello.to_text()));
        auto challenge = parse(*co_await s.socket->next_sent()).get<proto::AuthChallenge>();
        proto::Message response =
            proto::AuthResponse{common::secret_key_challenge_response(kSecret, *challenge.nonce)};
        co_await s.socket->push(conn::WsFrame::text(*response.to_text()));
        co_await s.socket->push(conn::WsFrame::text("not a Noise message"));
    }());
    auto ended = s.task.join_blocking();
    ASSERT_FALSE(*ended);
    EXPECT_EQ(ended->error().kind, Kind::Protocol);
    EXPECT_NE(ended->error().text.find("Unexpected encryption handshake frame"), std::string::npos)
        << ended->error();
    EXPECT_EQ(f.services.registry->token_count(), 0u);
    EXPECT_TRUE(s.socket->closed);
}

TEST(ConnectionLifecycle, RefusalsCountTowardsTheLockout) {
    ConnectionFixture f;
    for (int i = 0; i < 5; ++i) {
        auto s = serve(f);
        auto client =
            f.runtime.block_on(client_handshake(*s.socket, hello_of(ConnectionKind::Primary), "wrong"));
        ASSERT_TRUE(client.refused);
        EXPECT_EQ(*client.refused,
                  (proto::Error{core::ErrorCode::AuthenticationFailed, "Authentication failed"}));
        auto ended = s.task.join_blocking();
        EXPECT_EQ(ended->error().kind, Kind::Refused);
        EXPECT_NE(ended->error().text.find("secret key proof mismatch"), std::string::npos);
    }
    auto s = serve(f);
    auto challenge = f.runtime.block_on(s.socket->next_sent());
    ASSERT_TRUE(challenge);
    EXPECT_EQ(parse(*challenge),
              proto::Message(proto::Error{core::ErrorCode::RateLimited,
                                          "Too many authentication failures; retry later"}));
    const auto locked = s.task.join_blocking()->error();
    EXPECT_EQ(locked.kind, Kind::Refused);
    EXPECT_NE(locked.text.find("Auth failure lockout active for 192.0.2.7:40000"), std::string::npos);
    // Another address is served.
    auto other = serve(f, {"192.0.2.8", 40000, false});
    EXPECT_TRUE(
        f.runtime.block_on(client_handshake(*other.socket, hello_of(ConnectionKind::Debug, "x"))).refused);
}

TEST(ConnectionLifecycle, ALockoutThatBeganDuringTheHandshakeRefusesTheProofUnchecked) {
    ConnectionFixture f;
    // Challenged before the source was locked out; the right proof arrives after.
    auto s = serve(f);
    auto challenge = f.runtime.block_on([&]() -> Async<proto::AuthChallenge> {
        proto::Message hello = hello_of(ConnectionKind::Primary);
        co_await s.socket->push(conn::WsFrame::text(*hello.to_text()));
        co_return parse(*co_await s.socket->next_sent()).get<proto::AuthChallenge>();
    }());
    for (int i = 0; i < 5; ++i)
        f.services.registry->record_failure("192.0.2.7");
    f.runtime.block_on([&]() -> Async<void> {
        proto::Message response =
            proto::AuthResponse{common::secret_key_challenge_response(kSecret, *challenge.nonce)};
        co_await s.socket->push(conn::WsFrame::text(*response.to_text()));
    }());
    auto answer = f.runtime.block_on(s.socket->next_sent());
    ASSERT_TRUE(answer);
    EXPECT_EQ(parse(*answer), proto::Message(proto::Error{core::ErrorCode::RateLimited,
                                                         "Too many authentication failures; retry later"}));
    EXPECT_EQ(s.task.join_blocking()->error().kind, Kind::Refused);
    EXPECT_EQ(f.services.registry->token_count(), 0u);
}

TEST(ConnectionLifecycle, ATerminalConnectionEndsWithItsPrimary) {
    ConnectionFixture f;
    auto primary = serve(f);
    auto p = f.runtime.block_on(client_handshake(*primary.socket, hello_of(ConnectionKind::Primary)));
    ASSERT_TRUE(p.ack);

    auto terminal = serve(f, {"192.0.2.7", 40001, false});
    auto t = f.runtime.block_on(
        client_handshake(*terminal.socket, hello_of(ConnectionKind::Terminal, p.ack->auth_token)));
    ASSERT_TRUE(t.ack);
    EXPECT_EQ(t.ack->auth_token, p.ack->auth_token);

    primary.socket->end_stream();
    ASSERT_TRUE(primary.task.join_blocking().value());
    EXPECT_EQ(
        f.runtime.block_on(next_message(*terminal.socket, *t.crypto)),
        proto::Message(proto::Error{core::ErrorCode::AuthenticationFailed, "Primary connection closed"}));
    ASSERT_TRUE(terminal.task.join_blocking().value());

    // The old token no longer admits anyone.
    auto late = serve(f, {"192.0.2.7", 40002, false});
    auto refused = f.runtime.block_on(
        client_handshake(*late.socket, hello_of(ConnectionKind::Terminal, p.ack->auth_token)));
    EXPECT_TRUE(refused.refused);
}

TEST(ConnectionLifecycle, AClientThatStopsReadingIsClosedOnceItsQueueOverflows) {
    ConnectionFixture f;
    f.services.outbound_limit = 64 * 1024;
    auto s = serve(f);
    auto client = f.runtime.block_on(client_handshake(*s.socket, hello_of(ConnectionKind::Primary)));
    ASSERT_TRUE(client.ack);
    for (int i = 0; i < 9; ++i)
        (void)f.runtime.block_on(next_message(*s.socket, *client.crypto));

    // Output keeps coming for a client that reads nothing more: the queue never holds more than its
    // bound, the sender is refused from then on, and the connection ends.
    s.socket->stop_reading();
    auto viewer = s.connection->outbound();
    const auto session = core::SessionId::new_random();
    std::size_t accepted = 0;
    for (std::uint64_t offset = 0; accepted < 100; offset += 16384, ++accepted) {
        proto::Message output = proto::Output{session, offset, std::vector<std::uint8_t>(16384, 'o')};
        if (!viewer.send(std::move(output))) break;
    }
    ASSERT_LT(accepted, 100u) << "the queue took everything";
    EXPECT_TRUE(viewer.is_closed());
    ASSERT_TRUE(s.task.join_blocking().value());
    EXPECT_TRUE(s.socket->closed);
    EXPECT_FALSE(f.services.registry->has_token(*client.ack->auth_token));
}

// A connection's queue counts as backlogged, for the sessions that pace their output to it, only while
// more than a quarter of its bound waits in it, and clears once its writer took the output.
TEST(ConnectionLifecycle, ItsQueueIsBackloggedOnlyWhileOutputWaitsInIt) {
    ConnectionFixture f;
    f.services.outbound_limit = 64 * 1024;
    auto s = serve(f);
    auto client = f.runtime.block_on(client_handshake(*s.socket, hello_of(ConnectionKind::Primary)));
    ASSERT_TRUE(client.ack);
    for (int i = 0; i < 9; ++i)
        (void)f.runtime.block_on(next_message(*s.socket, *client.crypto));

    auto viewer = s.connection->outbound();
    EXPECT_FALSE(viewer.backlogged());
    const auto session = core::SessionId::new_random();
    const auto output = [&](std::uint64_t offset) {
        return proto::Message(proto::Output{session, offset, std::vector<std::uint8_t>(20000, 'o')});
    };
    // The writer takes the first message and stops in its write; the second waits in the queue.
    s.socket->stop_reading();
    ASSERT_TRUE(viewer.send(output(0)));
    ASSERT_TRUE(poll_until([&] { return s.socket->stalled_sends() == 1; }));
    EXPECT_FALSE(viewer.backlogged());
    ASSERT_TRUE(viewer.send(output(20000)));
    EXPECT_TRUE(viewer.backlogged());
    s.socket->resume_reading();
    std::size_t received = 0;
    while (received < 40000) {
        auto message = f.runtime.block_on(next_message(*s.socket, *client.crypto));
        ASSERT_TRUE(message.is<proto::Output>());
        received += message.get<proto::Output>().data.size();
    }
    EXPECT_FALSE(viewer.backlogged());
    viewer = {};  // the writer ends once every sender is gone
    s.socket->end_stream();
    ASSERT_TRUE(s.task.join_blocking().value());
}

// The sessions feature as far as the broadcast list goes: who is registered for the session lists.
struct BroadcastList final : conn::SessionFeature {
    std::mutex mutex;
    std::vector<conn::Outbound> clients;
    std::size_t size() {
        std::lock_guard lock(mutex);
        return clients.size();
    }

    void register_client(conn::Outbound client) override {
        std::lock_guard lock(mutex);
        clients.push_back(std::move(client));
    }
    void unregister_client(const conn::Outbound& client) override {
        std::lock_guard lock(mutex);
        std::erase_if(clients, [&](const auto& c) { return c.channel_id() == client.channel_id(); });
    }
    Async<conn::Status> handle_session_message(conn::Connection&, proto::Message) override {
        co_return conn::Status{};
    }
    Async<conn::Status> start_session_stream(conn::Connection&, core::SessionId) override {
        co_return conn::Status{};
    }
    Async<void> remove_viewer(core::SessionId, conn::Outbound) override { co_return; }
    Async<std::vector<core::TerminalProfile>> terminal_profiles() override {
        co_return std::vector<core::TerminalProfile>{};
    }
    Async<expected<std::vector<core::SessionInfo>, std::string>> list_sessions() override {
        co_return std::vector<core::SessionInfo>{};
    }
    Async<expected<std::vector<core::TabGroup>, std::string>> list_tab_groups() override {
        co_return std::vector<core::TabGroup>{};
    }
    Async<std::vector<core::TabInfo>> all_tab_infos() override { co_return std::vector<core::TabInfo>{}; }
    Async<std::vector<core::RecentProjectDirectory>> recent_project_directories(
        const server::config::TerminalServerConfig&) override {
        co_return std::vector<core::RecentProjectDirectory>{};
    }
    Async<std::vector<core::TerminalCommandHistory>> recent_terminal_commands() override {
        co_return std::vector<core::TerminalCommandHistory>{};
    }
    Async<std::vector<core::KnownAppInfo>> known_apps() override {
        co_return std::vector<core::KnownAppInfo>{};
    }
    Async<std::optional<AgentView>> agent_view(core::SessionId) override { co_return std::nullopt; }
    Async<void> set_active_conversation(core::SessionId, std::string, std::size_t) override { co_return; }
    Async<bool> clear_active_conversation(core::SessionId, std::string) override { co_return false; }
};

TEST(ConnectionLifecycle, AClosedPrimaryLeavesTheBroadcastListAtOnce) {
    ConnectionFixture f;
    auto sessions = std::make_shared<BroadcastList>();
    f.services.sessions = sessions;
    auto s = serve(f);
    auto client = f.runtime.block_on(client_handshake(*s.socket, hello_of(ConnectionKind::Primary)));
    ASSERT_TRUE(client.ack);
    for (int i = 0; i < 9; ++i)
        (void)f.runtime.block_on(next_message(*s.socket, *client.crypto));
    EXPECT_EQ(sessions->size(), 1u);
    s.socket->end_stream();
    ASSERT_TRUE(s.task.join_blocking().value());
    EXPECT_EQ(sessions->size(), 0u);
}

}  // namespace
}  // namespace quarn::test
