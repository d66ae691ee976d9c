// The hub side of the relay against a real session manager: shared servers register, report their
// lists, appear in the merged lists, and get the requests meant for their sessions.

#include <gtest/gtest.h>

#include "core/protocol/messages.hpp"
#include "server/relay/manager.hpp"
#include "session_test_support.hpp"

namespace quarn::server::relay {
namespace {

using namespace session::testing;
namespace proto = core::protocol;

class RelayHubTest : public SessionTest {
protected:
    void SetUp() override {
        SessionTest::SetUp();
        relay = std::make_shared<RelayManager>(runtime.executor(), config, manager);
    }

    // A shared server "lab" whose link is the probe `lab`.
    void register_lab(std::string name = "  Lab ") {
        relay->register_shared_server(
            {"lab-id", std::move(name), "key", "10.0.0.2", std::nullopt, lab.sender()});
    }
    void from_lab(proto::Message message) {
        run(relay->handle_shared_server_message("lab-id", std::move(message)));
    }

    static core::SessionInfo remote(std::uint8_t n, std::uint64_t sequence) {
        std::array<std::uint8_t, 16> bytes{};
        bytes[15] = n;
        core::SessionInfo info;
        info.id = core::SessionId(bytes);
        info.tab_id = info.id;
        info.sequence = sequence;
        info.title = "remote";
        return info;
    }

    // The kinds the probe has received, in order.
    static std::vector<proto::MessageKind> kinds(const ViewerProbe& probe) {
        std::vector<proto::MessageKind> out;
        for (const auto& m : probe.messages())
            out.push_back(m.kind());
        return out;
    }

    std::shared_ptr<RelayManager> relay;
    ViewerProbe lab;
};

TEST_F(RelayHubTest, ASharedServersSessionsAreListedAfterTheLocalOnesAndLeaveWithIt) {
    const auto local = create();
    ViewerProbe client;
    relay->register_client(client.sender());
    register_lab();
    from_lab(proto::SessionList{{remote(2, 5), remote(1, 5)}});

    auto sessions = run(relay->list_sessions());
    ASSERT_TRUE(sessions);
    ASSERT_EQ(sessions->size(), 3u);
    EXPECT_EQ((*sessions)[0].id, local);
    EXPECT_EQ((*sessions)[1].id, remote(1, 5).id);
    EXPECT_EQ((*sessions)[1].server_id, "lab-id");
    EXPECT_EQ((*sessions)[1].server_name, "Lab");
    EXPECT_TRUE(run(relay->is_remote_session(remote(2, 5).id)));
    EXPECT_FALSE(run(relay->is_remote_session(local)));
    EXPECT_EQ(relay->relay_server_list(), (std::vector<core::RelayServerInfo>{{"lab-id", "Lab", 2}}));
    // The report reaches the hub's clients as a merged broadcast.
    EXPECT_TRUE(client.wait_for([](const proto::Message& m) {
        const auto* list = m.get_if<proto::SessionList>();
        return list && list->sessions.size() == 3;
    }));

    // A later list that omits a session stops routing it.
    from_lab(proto::SessionList{{remote(1, 5)}});
    EXPECT_FALSE(run(relay->is_remote_session(remote(2, 5).id)));

    run(relay->unregister_shared_server("lab-id", "10.0.0.2"));
    sessions = run(relay->list_sessions());
    ASSERT_TRUE(sessions);
    EXPECT_EQ(sessions->size(), 1u);
    EXPECT_FALSE(run(relay->is_remote_session(remote(1, 5).id)));
    EXPECT_TRUE(relay->relay_server_list().empty());
}

TEST_F(RelayHubTest, ReportedListsAreStampedWithTheServer) {
    ViewerProbe client;
    relay->register_client(client.sender());
    register_lab("");
    from_lab(proto::TerminalProfileList{{core::TerminalProfile{"zsh", "Zsh", "zsh"}}});
    from_lab(proto::ServerInfo{std::nullopt, core::ServerInfo{}});
    from_lab(proto::KnownAppList{std::nullopt, {}});

    auto profiles = run(relay->list_terminal_profiles());
    ASSERT_FALSE(profiles.empty());
    EXPECT_EQ(profiles.back().id, "zsh");
    EXPECT_EQ(profiles.back().server_id, "lab-id");
    EXPECT_EQ(profiles.back().server_name, "Shared Server");
    EXPECT_TRUE(client.wait_for([](const proto::Message& m) {
        const auto* info = m.get_if<proto::ServerInfo>();
        return info && info->server_id == "lab-id";
    }));
    EXPECT_TRUE(client.wait_for([](const proto::Message& m) {
        const auto* apps = m.get_if<proto::KnownAppList>();
        return apps && apps->server_id == "lab-id";
    }));
}

TEST_F(RelayHubTest, ASessionCreatedAnswersOnlyTheCreateWhoseWindowItFallsIn) {
    register_lab();
    ViewerProbe creator, renamer;
    relay->register_client(creator.sender());
    relay->register_client(renamer.sender());
    using Forwarded = session::RelayManager::Forwarded;

    // A rename of a missing session goes out first, then a create.
    proto::Message rename = proto::RenameSession{remote(9, 0).id, std::string("x")};
    proto::Message create_request = proto::CreateSession{};
    EXPECT_EQ(run(relay->forward_to_shared_server("lab-id", rename, std::nullopt)), Forwarded::Sent);
    EXPECT_EQ(run(relay->forward_to_shared_server("lab-id", create_request, creator.sender())),
              Forwarded::Sent);
    EXPECT_EQ(run(relay->forward_to_shared_server("nobody", create_request, creator.sender())),
              Forwarded::Unknown);
    // Each command reaches the shared server with its Ping behind it.
    ASSERT_TRUE(lab.wait_for([](const proto::Message&) { return true; }, ::quarn::test::kDeadline, 3));
    EXPECT_EQ(kinds(lab), (std::vector{proto::MessageKind::RenameSession, proto::MessageKind::Ping,
                                       proto::MessageKind::CreateSession, proto::MessageKind::Ping}));

    // The shared server answers one command at a time.
    const auto created = remote(7, 0).id;
    from_lab(proto::Error{core::ErrorCode::UnknownSession, "Session not found: x"});
    from_lab(proto::Pong{});
    from_lab(proto::SessionCreated{created});
    from_lab(proto::Pong{});

    auto answer = creator.wait_for([](const proto::Message& m) { return m.is<proto::SessionCreated>(); });
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->get<proto::SessionCreated>().session_id, created);
    // The rename's Error reached every client once, as a broadcast, and answered no create.
    ASSERT_TRUE(renamer.wait_for_kind(proto::MessageKind::Error));
    std::size_t creator_errors = 0;
    for (const auto& m : creator.messages())
        creator_errors += m.is<proto::Error>();
    EXPECT_EQ(creator_errors, 1u);
    EXPECT_FALSE(
        renamer.wait_for([](const proto::Message& m) { return m.is<proto::SessionCreated>(); }, 200ms));
}

TEST_F(RelayHubTest, AFailedCreateAnswersItsRequester) {
    register_lab();
    ViewerProbe creator;  // not a primary client of the hub: only the answer reaches it
    proto::Message create_request = proto::CreateSession{};
    run(relay->forward_to_shared_server("lab-id", create_request, creator.sender()));
    from_lab(proto::Error{core::ErrorCode::ServerError, "shell failed"});
    from_lab(proto::Pong{});
    from_lab(proto::SessionCreated{remote(3, 0).id});  // outside any window: nobody's
    auto answer = creator.wait_for_kind(proto::MessageKind::Error);
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->get<proto::Error>().message, "shell failed");
    EXPECT_FALSE(
        creator.wait_for([](const proto::Message& m) { return m.is<proto::SessionCreated>(); }, 200ms));
}

TEST_F(RelayHubTest, AFailedCreateReachesEachPrimaryClientOnce) {
    register_lab();
    ViewerProbe creator, other;
    relay->register_client(creator.sender());
    relay->register_client(other.sender());
    proto::Message create_request = proto::CreateSession{};
    run(relay->forward_to_shared_server("lab-id", create_request, creator.sender()));
    from_lab(proto::Error{core::ErrorCode::ServerError, "shell failed"});
    from_lab(proto::Pong{});
    // A later broadcast marks the end of what the Error sent to each of them.
    run(relay->broadcast_message(proto::RelayServerList{}));
    for (ViewerProbe* probe : {&creator, &other}) {
        ASSERT_TRUE(probe->wait_for_kind(proto::MessageKind::RelayServerList));
        std::size_t errors = 0;
        for (const auto& m : probe->messages())
            errors += m.is<proto::Error>();
        EXPECT_EQ(errors, 1u) << (probe == &creator ? "creator" : "other");
    }
}

// The requester connects to its new session at once: the tunnel must find it before Lab's next list.
TEST_F(RelayHubTest, ACreatedSessionIsRoutedToItsServerBeforeAnyListCarriesIt) {
    register_lab();
    const auto made = remote(4, 0).id, other = remote(5, 0).id;
    from_lab(proto::SessionCreated{made});
    ASSERT_TRUE(relay->tunnel_route_for_session(made));
    EXPECT_EQ(relay->tunnel_route_for_session(made)->server_id, "lab-id");
    // A list that does not carry it yet (older, or another session's) keeps the route; one that does
    // takes it over, and a later one without it ends it.
    from_lab(proto::SessionList{{remote(5, 1)}});
    EXPECT_TRUE(relay->tunnel_route_for_session(made));
    from_lab(proto::SessionList{{remote(4, 1), remote(5, 1)}});
    EXPECT_TRUE(relay->tunnel_route_for_session(made));
    from_lab(proto::SessionList{{remote(5, 1)}});
    EXPECT_FALSE(relay->tunnel_route_for_session(made));
    // An announced session's route leaves with its server.
    from_lab(proto::SessionCreated{remote(6, 0).id});
    run(relay->unregister_shared_server("lab-id", "10.0.0.2"));
    EXPECT_FALSE(run(relay->is_remote_session(remote(6, 0).id)));
    EXPECT_FALSE(run(relay->is_remote_session(other)));
}

TEST_F(RelayHubTest, AClosedClientIsDroppedByTheNextBroadcast) {
    ViewerProbe kept;
    relay->register_client(kept.sender());
    {
        auto [sender, receiver] = common::async::make_unbounded_channel<proto::Message>();
        relay->register_client(sender);
    }
    EXPECT_EQ(relay->client_count(), 2u);
    run(relay->broadcast_message(proto::Pong{}));
    EXPECT_EQ(relay->client_count(), 1u);
}

TEST_F(RelayHubTest, ASharedPortForwardWaitsForItsAnswer) {
    auto none = run(relay->request_shared_port_forward_and_wait(remote(1, 0).id, 8080, std::nullopt));
    EXPECT_EQ(std::get<std::string>(none), "no upstream relay connection");

    ViewerProbe hub;
    relay->set_upstream_link("key", "hub", hub.sender());
    auto waiting = common::async::spawn(runtime.executor(), relay->request_shared_port_forward_and_wait(
                                                                remote(1, 0).id, 8080, std::string("token")));
    ASSERT_TRUE(hub.wait_for_kind(proto::MessageKind::RequestSharedPortForward));
    relay->complete_shared_port_forward(remote(1, 0).id, 8080, std::uint16_t{62001});
    auto result = run(waiting.join());
    ASSERT_TRUE(result);
    EXPECT_EQ(std::get<std::uint16_t>(*result), 62001);
    // An answer nobody waits for only logs.
    relay->complete_shared_port_forward(remote(1, 0).id, 8080, std::string("late"));
}

}  // namespace
}  // namespace quarn::server::relay
