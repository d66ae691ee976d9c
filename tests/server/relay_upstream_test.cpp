// A shared server's side of the link against a real session manager: the hub's commands and the state
// snapshots it is kept current with.

#include <gtest/gtest.h>

#include "core/protocol/messages.hpp"
#include "server/relay/local_network.hpp"
#include "server/relay/manager.hpp"
#include "server/relay/upstream.hpp"
#include "server/relay/upstream_commands.hpp"
#include "session_test_support.hpp"

namespace quarn::server::relay {
namespace {

using namespace session::testing;
namespace proto = core::protocol;
using proto::MessageKind;

class RelayUpstreamTest : public SessionTest {
protected:
    void SetUp() override {
        SessionTest::SetUp();
        relay = std::make_shared<RelayManager>(runtime.executor(), config, manager);
        auto [tx, rx] = common::async::make_unbounded_channel<proto::Message>();
        out.emplace(std::move(tx));
        in.emplace(std::move(rx));
    }

    LinkStatus command(proto::Message message) {
        return run(handle_upstream_command(relay, *out, std::move(message)));
    }
    LinkStatus sync() { return run(send_local_state_if_changed(relay, *out, last)); }

    // What the link has queued since the last call.
    std::vector<proto::Message> sent() {
        std::vector<proto::Message> messages;
        while (auto m = in->try_receive())
            messages.push_back(std::move(*m));
        return messages;
    }
    static std::vector<MessageKind> kinds(const std::vector<proto::Message>& messages) {
        std::vector<MessageKind> out;
        for (const auto& m : messages)
            out.push_back(m.kind());
        return out;
    }

    std::shared_ptr<RelayManager> relay;
    std::optional<UpstreamSender> out;
    std::optional<common::async::Receiver<proto::Message>> in;
    Snapshots last;
};

TEST_F(RelayUpstreamTest, CommandsAnswerTheHubAndReportSessionErrors) {
    const auto missing = core::SessionId::new_random();
    struct Row {
        proto::Message command;
        std::vector<MessageKind> answers;
        std::optional<core::ErrorCode> code;
        std::string text;  // a prefix of the Error's or the result's error text
    };
    const Row rows[] = {
        {proto::CreateSession{.shell = "/nonexistent/shell-81"},
         {MessageKind::Error},
         core::ErrorCode::ServerError,
         ""},
        {proto::CloseSession{missing},
         {MessageKind::Error},
         core::ErrorCode::UnknownSession,
         "Session not found: "},
        {proto::RenameSession{missing, std::string("x")},
         {MessageKind::Error},
         core::ErrorCode::UnknownSession,
         ""},
        {proto::ClearSessionScreen{missing},
         {MessageKind::ClearSessionScreenResult},
         std::nullopt,
         "Session not found"},
        {proto::ListRelayServers{}, {MessageKind::RelayServerList}, std::nullopt, ""},
        {proto::Ping{}, {MessageKind::Pong}, std::nullopt, ""},
        {proto::Pong{}, {}, std::nullopt, ""},
        {proto::RelayUdpPairingAllocated{7, "p", "", 0, std::nullopt}, {}, std::nullopt, ""},
        {proto::RelayScreenTokenRevoke{"not hex"}, {}, std::nullopt, ""},
        {proto::RelayScreenSourcesRequest{4},
         {MessageKind::RelayScreenSourcesResponse},
         std::nullopt,
         "screen server is not available on this server"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(std::string(row.command.msg_name()));
        ASSERT_TRUE(command(row.command));
        auto answers = sent();
        EXPECT_EQ(kinds(answers), row.answers);
        if (answers.empty()) continue;
        if (const auto* error = answers[0].get_if<proto::Error>()) {
            EXPECT_EQ(error->code, row.code);
            EXPECT_TRUE(error->message.starts_with(row.text)) << error->message;
        }
        if (const auto* cleared = answers[0].get_if<proto::ClearSessionScreenResult>()) {
            ASSERT_TRUE(cleared->error);
            EXPECT_TRUE(cleared->error->starts_with(row.text)) << *cleared->error;
        }
        if (const auto* servers = answers[0].get_if<proto::RelayServerList>())
            EXPECT_TRUE(servers->servers.empty());
        if (const auto* sources = answers[0].get_if<proto::RelayScreenSourcesResponse>()) {
            EXPECT_EQ(sources->request_id, 4u);
            EXPECT_EQ(sources->error, row.text);
        }
    }

    // A create that works answers with the new session, which then exists here.
    ASSERT_TRUE(command(proto::CreateSession{.shell = "sh"}));
    auto answers = sent();
    ASSERT_EQ(kinds(answers), std::vector{MessageKind::SessionCreated});
    EXPECT_TRUE(exists(answers[0].get<proto::SessionCreated>().session_id));

    // A link that is gone ends the handling with the command's own text.
    in.reset();
    auto ended = command(proto::Ping{});
    ASSERT_FALSE(ended);
    EXPECT_EQ(ended.error(), "Failed to send pong");
}

TEST_F(RelayUpstreamTest, SnapshotsAreSentOnlyWhenTheyChange) {
    const auto id = create();
    ASSERT_TRUE(sync());
    EXPECT_EQ(
        kinds(sent()),
        (std::vector{MessageKind::SessionList, MessageKind::TabGroupList, MessageKind::TerminalProfileList,
                     MessageKind::RecentProjectDirectoryList, MessageKind::TerminalCommandHistoryList,
                     MessageKind::KnownAppList, MessageKind::ServerInfo, MessageKind::TabInfoList}));
    ASSERT_TRUE(sync());
    EXPECT_TRUE(sent().empty());

    ASSERT_TRUE(run(manager->rename_session(id, std::string("renamed"))));
    ASSERT_TRUE(sync());
    auto changed = sent();
    EXPECT_EQ(kinds(changed), (std::vector{MessageKind::SessionList, MessageKind::TabInfoList}));
    EXPECT_EQ(changed[0].get<proto::SessionList>().sessions.at(0).session_name, "renamed");

    // A new link starts with no snapshots and sends all eight again.
    last = {};
    ASSERT_TRUE(sync());
    EXPECT_EQ(sent().size(), 8u);
}

TEST(RelayUrl, AddressesAreNormalisedToWebSocketUrls) {
    const std::pair<std::string, std::string> cases[] = {
        {"127.0.0.1:7878", "wss://127.0.0.1:7878"},
        {"hub.example:7878/path", "wss://hub.example:7878/path"},
        {"https://hub:1", "wss://hub:1"},
        {"http://hub:1", "ws://hub:1"},
        {"ws:/hub:1", "ws://hub:1"},
        {"wss:/hub:1", "wss://hub:1"},
        {"https:/hub", "wss://hub"},
        {"http:/hub", "ws://hub"},
        {"ws://hub", "ws://hub"},
        {"wss://hub", "wss://hub"},
    };
    for (const auto& [in, out] : cases)
        EXPECT_EQ(normalize_relay_url(in), out) << in;
    EXPECT_EQ(relay_url_host("wss://[::1]:7878/x"), "[::1]");
    EXPECT_EQ(relay_url_host("wss://hub:7878/x"), "hub");
    EXPECT_EQ(relay_url_host("wss://hub"), "hub");
}

}  // namespace
}  // namespace quarn::server::relay

namespace quarn::server::relay::local_network {
namespace {

TEST(RelayLocalNetwork, LanAddressesAndBlockErrors) {
    for (const char* lan :
         {"10.1.2.3", "172.16.0.1", "172.31.255.255", "192.168.1.20", "169.254.0.9", "fd00::1", "fe80::1"})
        EXPECT_TRUE(is_lan_ip(lan)) << lan;
    for (const char* other : {"127.0.0.1", "::1", "172.32.0.1", "8.8.8.8", "2001:db8::1", "hub.example", ""})
        EXPECT_FALSE(is_lan_ip(other)) << other;
    EXPECT_EQ(address_host("wss://[fe80::1]:7878/x"), "fe80::1");
    EXPECT_EQ(address_host("wss://192.168.1.20:7878"), "192.168.1.20");

    // Three fast blocked failures to a LAN address raise the hint; a failure elsewhere resets the count.
    BlockHint hint;
    const auto fast = std::chrono::milliseconds(20);
    const std::string blocked = "connect: No route to host";
    EXPECT_FALSE(hint.on_failure(blocked, "wss://192.168.1.20:7878", fast));
    EXPECT_FALSE(hint.on_failure(blocked, "wss://8.8.8.8:7878", fast));
    EXPECT_EQ(hint.failures(), 0u);
    EXPECT_FALSE(hint.on_failure(blocked, "wss://192.168.1.20:7878", fast));
    EXPECT_FALSE(hint.on_failure("connect: Operation not permitted", "wss://192.168.1.20:7878", fast));
    EXPECT_FALSE(hint.on_failure(blocked, "wss://192.168.1.20:7878", std::chrono::milliseconds(400)));
    EXPECT_EQ(hint.failures(), 0u);
    for (int i = 0; i < 3; ++i)
        hint.on_failure(blocked, "wss://192.168.1.20:7878", fast);
    EXPECT_TRUE(hint.active());
    hint.on_success();
    EXPECT_FALSE(hint.active());
}

TEST(RelayLocalNetwork, ArpEntriesComeFromTheKernelTable) {
    quarn::test::TempDir dir;
    const auto table = dir.path() / "arp";
    std::ofstream(table) << "IP address       HW type     Flags       HW address            Mask     Device\n"
                            "192.168.1.20     0x1         0x2         aa:bb:cc:dd:ee:ff     *        eth0\n"
                            "192.168.1.21     0x1         0x0         00:00:00:00:00:00     *        eth0\n";
    EXPECT_TRUE(arp_has_entry("192.168.1.20", table));
    EXPECT_FALSE(arp_has_entry("192.168.1.21", table));
    EXPECT_FALSE(arp_has_entry("192.168.1.2", table));
}

}  // namespace
}  // namespace quarn::server::relay::local_network
