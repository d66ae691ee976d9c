// The client against the real quarn-server of this build: logging in, typing into a session and reading
// its output, the terminal connection's bookkeeping, and closing.

#include <string>

#include "client_support.hpp"
#include "common/scoped_env.hpp"

namespace quarn::test {
namespace {

std::string output_text(const std::vector<cc::ClientEvent>& events, core::SessionId session,
                        std::vector<std::uint64_t>* offsets = nullptr) {
    std::string text;
    for (const auto& e : events) {
        const auto* m = std::get_if<cc::streaming::Message>(&e.message);
        if (!m) continue;
        const auto* out = m->message.get_if<proto::Output>();
        if (!out || out->session_id != session) continue;
        if (offsets) offsets->push_back(out->start_offset);
        text.append(out->data.begin(), out->data.end());
    }
    return text;
}

proto::Message input(core::SessionId session, std::string_view text) {
    return proto::Input{session, std::vector<std::uint8_t>(text.begin(), text.end()), std::nullopt};
}

TEST(ClientServer, TypesIntoASessionAndReadsItsOutput) {
    TempDir home;
    RealServer server(home.path());
    ASSERT_TRUE(server.ready());
    // The client shares the server's home: a loopback server is verified against its private root.
    testing::ScopedEnv same_home("HOME", home.path().string());
    Harness h;
    auto client = h.connect(server.url("localhost"));
    ASSERT_TRUE(client) << client.error();
    EXPECT_TRUE(h.wait_event(
        [](const auto& e) { return std::holds_alternative<cc::streaming::Connected>(e.message); }));
    EXPECT_EQ(client->server_protocol_version(), 10u);

    auto session = create_session(h, *client);
    ASSERT_TRUE(session);
    auto started = h.run(client->start_terminal_session(*session, 24, 80));
    ASSERT_TRUE(started) << started.error();
    ASSERT_TRUE(client->send_message(input(*session, "echo hi\r")));

    std::vector<std::uint64_t> offsets;
    EXPECT_TRUE(h.wait_event([&](const auto&) {
        return output_text(h.seen, *session).find("\r\nhi\r\n") != std::string::npos;
    })) << output_text(h.seen, *session);
    output_text(h.seen, *session, &offsets);
    EXPECT_TRUE(std::is_sorted(offsets.begin(), offsets.end()));
    EXPECT_EQ(std::adjacent_find(offsets.begin(), offsets.end()), offsets.end());

    // Closed: every kind of message is refused, and nothing is left running.
    client->close_all_terminal_sessions();
    EXPECT_FALSE(client->is_active());
    for (const proto::Message& m : {input(*session, "x"), proto::Message(proto::ListSessions{}),
                                    proto::Message(proto::FetchFile{*session, "/etc/hostname", 100})}) {
        auto sent = client->send_message(m);
        ASSERT_FALSE(sent) << m.msg_name();
        EXPECT_EQ(sent.error(), "connection is no longer active");
    }
    EXPECT_EQ(h.run(client->start_terminal_session(*session, 24, 80)).error(),
              "connection is no longer active");
}

TEST(ClientServer, TwoQuickStartsOpenOneConnection) {
    TempDir home;
    RealServer server(home.path());
    ASSERT_TRUE(server.ready());
    TcpProxy proxy(server.port());
    Harness h;
    ws::TlsOptions tls;
    tls.ca_pem = server.root_pem();
    auto client = h.connect(proxy.url(), tls);
    ASSERT_TRUE(client) << client.error();
    auto session = create_session(h, *client);
    ASSERT_TRUE(session);
    ASSERT_TRUE(proxy.wait_connections(2));  // the primary and the request connection

    auto first =
        common::async::spawn(h.runtime().executor(), client->start_terminal_session(*session, 24, 80));
    auto second =
        common::async::spawn(h.runtime().executor(), client->start_terminal_session(*session, 24, 80));
    EXPECT_TRUE(second.join_blocking().value());
    EXPECT_TRUE(first.join_blocking().value());
    ASSERT_TRUE(client->send_message(input(*session, "echo one\r")));
    EXPECT_TRUE(h.wait_event(
        [&](const auto&) { return output_text(h.seen, *session).find("\r\none\r\n") != std::string::npos; }));
    // The primary, the request connection and one terminal connection.
    EXPECT_EQ(proxy.connection_count(), 3u);
}

TEST(ClientServer, EndingDuringTheHandshakeRegistersNothing) {
    TempDir home;
    RealServer server(home.path());
    ASSERT_TRUE(server.ready());
    TcpProxy proxy(server.port());
    Harness h;
    ws::TlsOptions tls;
    tls.ca_pem = server.root_pem();
    auto client = h.connect(proxy.url(), tls);
    ASSERT_TRUE(client) << client.error();
    auto session = create_session(h, *client);
    ASSERT_TRUE(session);

    // The terminal connection (the third through the proxy, after the request connection) hears nothing
    // from the server until released.
    ASSERT_TRUE(proxy.wait_connections(2));
    proxy.hold(2);
    auto start =
        common::async::spawn(h.runtime().executor(), client->start_terminal_session(*session, 24, 80));
    ASSERT_TRUE(proxy.wait_connections(3));
    ASSERT_EQ(proxy.connection_count(), 3u);
    EXPECT_TRUE(client->has_terminal_connection(*session));
    h.run(client->end_terminal_session(*session));
    proxy.release();
    auto started = start.join_blocking();
    ASSERT_TRUE(started);
    EXPECT_TRUE(*started) << started->error();  // withdrawn, not failed
    EXPECT_FALSE(client->has_terminal_connection(*session));
    auto sent = client->send_message(input(*session, "x"));
    ASSERT_FALSE(sent);
    EXPECT_EQ(sent.error(), "No terminal connection for session " + session->to_string());
    // The withdrawn attempt never started the stream: the session's output reaches nobody.
    h.drain(500ms);
    EXPECT_EQ(output_text(h.seen, *session), "");
}

TEST(ClientServer, ADroppedTerminalConnectionEndsThatStreamOnly) {
    TempDir home;
    RealServer server(home.path());
    ASSERT_TRUE(server.ready());
    TcpProxy proxy(server.port());
    Harness h;
    ws::TlsOptions tls;
    tls.ca_pem = server.root_pem();
    auto client = h.connect(proxy.url(), tls);
    ASSERT_TRUE(client) << client.error();
    auto session = create_session(h, *client);
    ASSERT_TRUE(session);
    ASSERT_TRUE(proxy.wait_connections(2));  // the primary and the request connection
    ASSERT_TRUE(h.run(client->start_terminal_session(*session, 24, 80)));
    ASSERT_TRUE(client->send_message(input(*session, "echo up\r")));
    ASSERT_TRUE(h.wait_event(
        [&](const auto&) { return output_text(h.seen, *session).find("\r\nup\r\n") != std::string::npos; }));

    proxy.cut(2);
    auto closed = h.wait_event([](const auto& e) {
        return std::holds_alternative<cc::streaming::TerminalConnectionClosed>(e.message);
    });
    ASSERT_TRUE(closed);
    EXPECT_EQ(std::get<cc::streaming::TerminalConnectionClosed>(closed->message).session_id, *session);
    const auto later = h.drain(1s);
    EXPECT_EQ(Harness::count<cc::streaming::TerminalConnectionClosed>(later), 0u);
    EXPECT_EQ(Harness::count<cc::streaming::Disconnected>(h.seen), 0u);
    EXPECT_EQ(Harness::count<cc::streaming::StreamError>(h.seen), 0u);
    // The handle stays until the application ends it; the primary connection still works.
    EXPECT_TRUE(client->has_terminal_connection(*session));
    ASSERT_TRUE(client->send_message(proto::ListSessions{}));
    EXPECT_TRUE(h.wait_message<proto::SessionList>());
    h.run(client->end_terminal_session(*session));
    EXPECT_FALSE(client->has_terminal_connection(*session));
}

}  // namespace
}  // namespace quarn::test
