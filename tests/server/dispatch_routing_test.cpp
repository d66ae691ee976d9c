// handle_message: the relayed-session guard, the connection-kind gate, the routes, and the connection
// layer's own handlers, on connections admitted without a handshake.

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <set>
#include <utility>

#include "common/async/async.hpp"
#include "connection_test_support.hpp"
#include "core/protocol/message_ops.hpp"

namespace quarn::test {
namespace {

using conn::Route;
using core::ConnectionKind;
using core::ErrorCode;

// A default payload of every kind, in kind order.
std::vector<proto::Message> default_messages() {
    return []<std::size_t... I>(std::index_sequence<I...>) {
        return std::vector<proto::Message>{
            proto::Message(typename proto::detail::PayloadOf<static_cast<proto::MessageKind>(I)>::type{})...};
    }
    (std::make_index_sequence<proto::kMessageKindCount>{});
}

TEST(DispatchRoutes, EveryKindAClientSendsHasAHandlerAndEveryRouteHasKinds) {
    // Requests that the request connection answers before it calls the dispatcher, and the relay's own
    // port forward request, are the only client kinds left to the dispatcher's unhandled branch.
    const std::set<proto::MessageKind> answered_elsewhere = {
        proto::MessageKind::TempFileUploadStart, proto::MessageKind::UploadStart,
        proto::MessageKind::DownloadStart, proto::MessageKind::RequestSharedPortForward};
    std::set<Route> used;
    for (std::size_t i = 0; i < proto::kMessageKindCount; ++i) {
        const auto kind = static_cast<proto::MessageKind>(i);
        const auto& facts = proto::facts_of(kind);
        used.insert(conn::route_of(kind));
        if (facts.admission == proto::Admission::Primary || answered_elsewhere.contains(kind)) continue;
        EXPECT_NE(facts.route, Route::Unhandled) << facts.name;
        EXPECT_NE(facts.route, Route::Ignored) << facts.name;
    }
    for (auto route = Route::Sessions; route <= Route::Unhandled;
         route = static_cast<Route>(static_cast<int>(route) + 1))
        EXPECT_TRUE(used.contains(route)) << "route " << static_cast<int>(route) << " has no kind";
}

TEST(DispatchRoutes, FeatureRoutesReachTheirHandlerOnTheConnectionThatAdmitsThem) {
    ConnectionFixture f;
    std::map<Route, std::vector<proto::MessageKind>> reached;
    auto recorder = [&reached](Route route) {
        return [&reached, route](conn::Connection&, proto::Message m) -> Async<conn::Status> {
            reached[route].push_back(m.kind());
            co_return conn::Status{};
        };
    };
    const std::vector<std::pair<Route, conn::FeatureHandler*>> features = {
        {Route::Git, &f.services.git},
        {Route::Files, &f.services.files},
        {Route::DebugTools, &f.services.debug_tools},
        {Route::Simulators, &f.services.simulators},
        {Route::Screens, &f.services.screens},
        {Route::Voice, &f.services.voice}};
    for (auto& [route, handler] : features)
        *handler = recorder(route);

    std::map<Route, std::vector<proto::MessageKind>> expected;
    for (auto& message : default_messages()) {
        const Route route = conn::route_of(message.kind());
        if (std::none_of(features.begin(), features.end(), [&](const auto& f) { return f.first == route; }))
            continue;
        expected[route].push_back(message.kind());
        ConnectionKind on = ConnectionKind::Primary;
        switch (proto::facts_of(message.kind()).admission) {
            case proto::Admission::Request:
                on = ConnectionKind::Request;
                break;
            case proto::Admission::Terminal:
                on = ConnectionKind::Terminal;
                break;
            case proto::Admission::TerminalDebug:
            case proto::Admission::PrimaryDebug:
                on = ConnectionKind::Debug;
                break;
            case proto::Admission::Primary:
                break;
        }
        auto connection = f.make();
        connection->set_admitted(on, std::nullopt);
        EXPECT_TRUE(f.runtime.block_on(connection->handle_message(std::move(message))));
    }
    EXPECT_EQ(reached, expected);
    EXPECT_EQ(expected[Route::Git].size(), 34u);
}

struct Sent {
    std::vector<proto::Message> messages;
};

// Runs handle_message on a connection of the kind and returns what it queued for the client.
std::vector<proto::Message> dispatch(ConnectionFixture& f, ConnectionKind kind, proto::Message message,
                                     std::optional<std::string> token = std::nullopt,
                                     std::optional<core::SessionId> authorized = std::nullopt) {
    auto connection = f.make();
    connection->set_admitted(kind, std::move(token));
    connection->set_authorized_session(authorized);
    auto queue = connection->take_outbound_receiver();
    auto result = f.runtime.block_on(connection->handle_message(std::move(message)));
    EXPECT_TRUE(result) << result.error();
    std::vector<proto::Message> out;
    while (auto m = queue->try_receive())
        out.push_back(std::move(*m));
    return out;
}

proto::Message error(ErrorCode code, std::string text) {
    return proto::Error{code, std::move(text)};
}

TEST(DispatchGate, MessagesOutsideTheirConnectionKindAreRefusedAndTheConnectionStays) {
    ConnectionFixture f;
    const auto id = core::SessionId::new_random();
    struct Case {
        ConnectionKind kind;
        proto::Message message;
        std::vector<proto::Message> reply;
    };
    const std::vector<Case> cases = {
        {ConnectionKind::Terminal,
         proto::CreateSession{},
         {error(ErrorCode::InvalidMessage, "Message is not allowed on Terminal connection")}},
        {ConnectionKind::Primary,
         proto::Input{id, {1}, std::nullopt},
         {error(ErrorCode::InvalidMessage, "Message is not allowed on Primary connection")}},
        {ConnectionKind::Primary,
         proto::GitLog{},
         {error(ErrorCode::InvalidMessage, "Message is not allowed on Primary connection")}},
        {ConnectionKind::Request,
         proto::CreateSession{},
         {error(ErrorCode::InvalidMessage, "Message is not allowed on Request connection")}},
        {ConnectionKind::Debug,
         proto::Input{id, {1}, std::nullopt},
         {error(ErrorCode::InvalidMessage, "Message is not allowed on Debug connection")}},
        {ConnectionKind::Terminal,
         proto::Hello{},
         {error(ErrorCode::InvalidMessage, "Message is not allowed on Terminal connection")}},
        // Admitted, then silent: late handshake messages, and the server's own messages from a client.
        {ConnectionKind::Primary, proto::Hello{}, {}},
        {ConnectionKind::Primary, proto::Pong{}, {}},
        {ConnectionKind::Primary, proto::Error{}, {}},
        {ConnectionKind::Primary, proto::Ping{}, {proto::Pong{}}},
        // Admitted on a debug connection; its feature is not part of this server.
        {ConnectionKind::Debug,
         proto::DebugDap{},
         {error(ErrorCode::ServerError, "DebugDap is not available on this server")}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(dispatch(f, c.kind, c.message), c.reply)
            << c.message.msg_name() << " on " << conn::connection_kind_name(c.kind);
}

TEST(DispatchGate, ARelayedTerminalAddressesOnlyItsSession) {
    ConnectionFixture f;
    const auto mine = core::SessionId::new_random();
    const auto other = core::SessionId::new_random();
    proto::Message foreign = proto::Resize{other, {24, 80}};
    EXPECT_EQ(dispatch(f, ConnectionKind::Terminal, foreign, std::nullopt, mine),
              std::vector<proto::Message>{error(ErrorCode::AuthenticationFailed,
                                                "Relayed terminal is not authorized for this session")});
    // Its own session and messages without one pass the guard (and reach the gate and routes).
    proto::Message own = proto::Resize{mine, {24, 80}};
    EXPECT_EQ(
        dispatch(f, ConnectionKind::Terminal, own, std::nullopt, mine),
        std::vector<proto::Message>{error(ErrorCode::ServerError, "Resize is not available on this server")});
    EXPECT_EQ(dispatch(f, ConnectionKind::Primary, proto::Ping{}, std::nullopt, mine),
              std::vector<proto::Message>{proto::Pong{}});
}

TEST(DispatchHandlers, ReverseProxiesCheckTheTokenOfTheConnection) {
    ConnectionFixture f;
    struct FakeForwards : conn::PortForwardFeature {
        Async<expected<Forward, std::string>> ensure_forward(std::uint16_t port) override {
            if (port == 1) co_return unexpected(std::string("port 1 is not forwardable"));
            co_return Forward{static_cast<std::uint16_t>(port + 1000), true};
        }
        Async<std::vector<core::PortForwardInfo>> list_forwards() override {
            co_return std::vector<core::PortForwardInfo>{};
        }
    };
    f.services.port_forwards = std::make_shared<FakeForwards>();
    f.services.issue_settings_ticket = [](const std::string& owner) -> expected<std::string, std::string> {
        return "ticket-for-" + owner.substr(0, 3);
    };
    const auto settings = core::ReverseProxyPurpose::ServerSettings;
    struct Case {
        std::optional<std::string> connection_token;
        proto::Message request;
        proto::Message reply;
    };
    const std::vector<Case> cases = {
        {"tok", proto::RequestReverseProxy{80, "other", std::nullopt},
         error(ErrorCode::AuthenticationFailed, "Invalid authentication token")},
        {std::nullopt, proto::RequestReverseProxy{80, std::nullopt, settings},
         proto::ReverseProxyReady{80, 1080, true, std::nullopt, std::nullopt}},
        {"tok", proto::RequestReverseProxy{80, "tok", settings},
         proto::ReverseProxyReady{80, 1080, true, "ticket-for-tok", std::nullopt}},
        {"tok", proto::RequestReverseProxy{1, "tok", std::nullopt},
         proto::ReverseProxyReady{1, 0, false, std::nullopt, "port 1 is not forwardable"}},
        {std::nullopt, proto::ListReverseProxies{"tok"},
         error(ErrorCode::AuthenticationFailed, "Invalid authentication token")},
        {"tok", proto::ListReverseProxies{"tok"}, proto::ReverseProxyList{}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(dispatch(f, ConnectionKind::Primary, c.request, c.connection_token),
                  std::vector<proto::Message>{c.reply})
            << c.request.debug_text();
}

TEST(DispatchHandlers, RelayRegistrationOnlyOnRelayPrimaryAndMissingFeaturesAnswerEmpty) {
    ConnectionFixture f;
    EXPECT_EQ(
        dispatch(f, ConnectionKind::Primary, proto::RelayRegisterServer{"x", std::nullopt}),
        std::vector<proto::Message>{error(
            ErrorCode::InvalidMessage, "RelayRegisterServer is only allowed on RelayPrimary connections")});
    EXPECT_EQ(dispatch(f, ConnectionKind::Primary, proto::ListRelayServers{}),
              std::vector<proto::Message>{proto::RelayServerList{}});
    const auto id = core::SessionId::new_random();
    const proto::Message empty_read = proto::AiConversationMessages{id, "c1", {}};
    EXPECT_EQ(dispatch(f, ConnectionKind::Request, proto::ReadAiConversation{id, "c1"}),
              std::vector<proto::Message>{empty_read});
    EXPECT_EQ(dispatch(f, ConnectionKind::Primary, proto::StopWatchingAiConversation{id, "c1"}),
              std::vector<proto::Message>{});
    auto translated =
        dispatch(f, ConnectionKind::Request, proto::TranslateMessage{1, 2, id, "m", "hola", std::nullopt});
    ASSERT_EQ(translated.size(), 1u);
    const auto& result = translated[0].get<proto::TranslateMessageResult>();
    EXPECT_EQ(result.message_id, "m");
    EXPECT_FALSE(result.translation);
    EXPECT_TRUE(result.error);
}

TEST(DispatchReplies, SendsFailOnceTheWriterIsGoneAndAccessFollowsTheKind) {
    ConnectionFixture f;
    auto connection = f.make();
    connection->set_admitted(ConnectionKind::Debug, std::nullopt);
    const auto id = core::SessionId::new_random();
    EXPECT_EQ(f.runtime.block_on(connection->ensure_session_access(id)).value(), false);
    connection->attach_session(id);
    EXPECT_EQ(f.runtime.block_on(connection->ensure_session_access(id)).value(), true);

    EXPECT_TRUE(connection->has_valid_auth_token(std::nullopt));
    EXPECT_FALSE(connection->has_valid_auth_token("token"));

    connection->take_outbound_receiver().reset();  // the writer is gone
    auto sent = f.runtime.block_on(connection->send_message(proto::Pong{}));
    ASSERT_FALSE(sent);
    EXPECT_EQ(sent.error().kind, conn::ConnectionError::Kind::WriterClosed);
    f.runtime.block_on(connection->send_error(ErrorCode::ServerError, "ignored"));
    // Ping on a closed connection is the send failure the reader loop stops on.
    connection->set_admitted(ConnectionKind::Primary, std::nullopt);
    auto ping = f.runtime.block_on(connection->handle_message(proto::Ping{}));
    ASSERT_FALSE(ping);
    EXPECT_EQ(ping.error(), conn::ConnectionError::writer_closed());
}

}  // namespace
}  // namespace quarn::test
