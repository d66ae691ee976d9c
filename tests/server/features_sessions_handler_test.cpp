// The session request handler answering each request kind through an in-memory connection, with a
// relay that knows one shared server.

#include <spdlog/spdlog.h>

#include <map>

#include "common/async/async.hpp"
#include "server/features/sessions.hpp"
#include "server/session/relay_manager.hpp"
#include "session_test_support.hpp"

namespace quarn::server::features {
namespace {

using namespace quarn::server::session::testing;
namespace proto = core::protocol;
using session::SessionManager;

// A client connection kept in memory: replies land in a probe.
class MemoryConnection : public SessionConnection {
public:
    // Holds the managers by shared ownership, so several connections in a test work on the same
    // sessions, configuration, relay and watcher.
    MemoryConnection(core::ConnectionKind kind, std::shared_ptr<SessionManager> sessions,
                     std::shared_ptr<config::ConfigManager> config,
                     std::shared_ptr<session::RelayManager> relay,
                     std::shared_ptr<session::FsWatcherManager> watcher)
        : kind_(kind),
          sessions_(std::move(sessions)),
          config_(std::move(config)),
          relay_(std::move(relay)),
          watcher_(std::move(watcher)) {}

    core::ConnectionKind kind() const override { return kind_; }
    std::string peer_address() const override { return "127.0.0.1:50000"; }
    // The handler sends its replies through this sender, and they arrive in `replies`, where the
    // test reads them.
    const session::Viewer& outgoing() const override { return replies.sender(); }
    // Hands out the set itself and not a copy. The handler notes here which sessions the client
    // has started, and a test can look at or prepare the same set.
    std::set<SessionId>& stream_sessions() override { return stream_; }
    std::set<SessionId>& fs_watch_sessions() override { return watch_; }
    std::shared_ptr<SessionManager> session_manager() const override { return sessions_; }
    std::shared_ptr<config::ConfigManager> config_manager() const override { return config_; }
    std::shared_ptr<session::RelayManager> relay_manager() const override { return relay_; }
    std::shared_ptr<session::FsWatcherManager> fs_watcher_manager() const override { return watcher_; }

    ViewerProbe replies;

private:
    core::ConnectionKind kind_;
    std::shared_ptr<SessionManager> sessions_;
    std::shared_ptr<config::ConfigManager> config_;
    std::shared_ptr<session::RelayManager> relay_;
    std::shared_ptr<session::FsWatcherManager> watcher_;
    std::set<SessionId> stream_;
    std::set<SessionId> watch_;
};

// A relay with one shared server, "peer", that owns the sessions named in `remote`.
class PeerRelay : public session::LocalRelayManager {
public:
    using LocalRelayManager::LocalRelayManager;

    // Ownership is decided by the map alone. A session named there counts as remote even while the
    // shared server has no channel.
    Async<bool> is_remote_session(SessionId id) override { co_return remote.contains(id); }
    Async<std::optional<std::string>> remote_server_for_session(SessionId id) override {
        auto it = remote.find(id);
        if (it == remote.end()) co_return std::nullopt;
        co_return it->second;
    }
    // With `peer_registered` off, the sessions still belong to "peer" but no channel is found,
    // which is the state of a shared server that has gone away.
    Async<std::optional<session::Viewer>> shared_server_channel(std::string server_id) override {
        if (server_id != "peer" || !peer_registered) co_return std::nullopt;
        co_return peer.sender();
    }
    // Like the lookup above, but keeps the creator's sender too. The length of that list shows how
    // many requests expect an answer about a new session.
    Async<std::optional<session::Viewer>> shared_server_channel_for_creator(
        std::string server_id, session::Viewer creator) override {
        if (server_id != "peer" || !peer_registered) co_return std::nullopt;
        pending_creators.push_back(creator);
        co_return peer.sender();
    }

    std::map<SessionId, std::string> remote;
    bool peer_registered = true;
    ViewerProbe peer;  // what the shared server receives
    std::vector<session::Viewer> pending_creators;
};

// Watches nothing and reports success for each call. It records which of the two removal functions
// was called for a session, so a test can tell a closed session from a viewer that left.
class RecordingWatcher : public session::FsWatcherManager {
public:
    Async<quarn::expected<session::FsWatchApplied, session::FsWatchFailure>> update_session_watches(
        SessionId, core::FsWatchConfig, session::Viewer) override {
        co_return session::FsWatchApplied{};
    }
    Async<void> remove_session(SessionId id) override {
        // The handler's coroutines may run on another thread than the test, so the list changes
        // under a lock. Nothing suspends while it is held.
        std::lock_guard lock(mutex);
        removed.push_back(id);
        co_return;
    }
    Async<void> remove_session_if_owner(SessionId id, session::Viewer) override {
        std::lock_guard lock(mutex);
        removed_if_owner.push_back(id);
        co_return;
    }
    Async<quarn::expected<void, std::string>> refresh_session_quick_commands(SessionId) override {
        co_return quarn::expected<void, std::string>{};
    }
    Async<quarn::expected<void, std::string>> refresh_session_git_watch(SessionId) override {
        co_return quarn::expected<void, std::string>{};
    }
    std::mutex mutex;
    // Filled when a session is closed; the list below is filled when a viewer ends its stream.
    std::vector<SessionId> removed;
    std::vector<SessionId> removed_if_owner;
};

// Each test gets a session manager, a relay on which `remote_id` belongs to "peer", and a
// recording watcher. Requests go through handle(), and the effects are read from the connection's
// replies, the session itself, the relay or the watcher.
class SessionHandlerTest : public SessionTest {
protected:
    void SetUp() override {
        SessionTest::SetUp();
        // The relay needs the manager, which the base SetUp has to create first.
        relay = std::make_shared<PeerRelay>(manager);
        relay->remote[remote_id] = "peer";
        watcher = std::make_shared<RecordingWatcher>();
    }
    // Each call makes a client of its own, with empty sets and an empty reply list, over the
    // shared managers. It takes the relay as it is at that moment, so a test that exchanges the
    // relay must do so before connecting.
    std::unique_ptr<MemoryConnection> connect(core::ConnectionKind kind = core::ConnectionKind::Primary) {
        return std::make_unique<MemoryConnection>(kind, manager, config, relay, watcher);
    }
    // Returns when the handler is done with this one message. Replies travel through a channel and
    // can become visible a little later, which is why tests wait for them.
    HandlerResult handle(SessionConnection& connection, proto::Message message) {
        return run(handle_session_message(connection, std::move(message)));
    }
    // Counts the viewers attached to the session itself, whereas stream_sessions() is what one
    // connection has noted.
    std::uint32_t viewer_count(SessionId id) {
        return with_session(id,
                            [](session::Session& s) { return static_cast<std::uint32_t>(s.viewers.size()); });
    }

    std::shared_ptr<PeerRelay> relay;
    std::shared_ptr<RecordingWatcher> watcher;
    const SessionId remote_id = SessionId::new_random();
};

// Brings the different result types down to one optional text for the table test. An empty value
// means either that the request succeeded or that this kind of reply has no error to carry.
std::optional<std::string> error_of(const proto::Message& m) {
    switch (m.kind()) {
        case MessageKind::ConfirmSessionResult:
            return m.get<proto::ConfirmSessionResult>().error;
        case MessageKind::SetNotificationEnabledResult:
            return m.get<proto::SetNotificationEnabledResult>().error;
        case MessageKind::SetAutoConfirmEnabledResult:
            return m.get<proto::SetAutoConfirmEnabledResult>().error;
        case MessageKind::SetSessionEncodingResult:
            return m.get<proto::SetSessionEncodingResult>().error;
        case MessageKind::ClearSessionScreenResult:
            return m.get<proto::ClearSessionScreenResult>().error;
        case MessageKind::Error:
            return m.get<proto::Error>().message;
        default:
            return std::nullopt;
    }
}

TEST_F(SessionHandlerTest, EachRequestIsAnsweredByItsKind) {
    // One session serves all rows, and they run in order, so earlier rows leave traces: the rename
    // is checked after the loop, and the input row's output can reach the row that attaches.
    const auto s = create("cat");
    const auto unknown = SessionId::new_random();
    const std::string not_found = "Session not found: " + unknown.to_string();
    struct Row {
        proto::Message request;
        std::vector<MessageKind> replies;  // in order; empty: nothing is sent
        std::optional<std::string> error;  // of the first reply
    };
    // Requests with a result kind of their own report failure inside that result, as the encoding
    // row does, since cat is no UART session. Requests without one answer with a general Error.
    // Input, resize and rename are silent when they succeed.
    const Row rows[] = {
        {proto::ListSessions{}, {MessageKind::SessionList}, std::nullopt},
        {proto::ListTabGroups{}, {MessageKind::TabGroupList}, std::nullopt},
        {proto::ListTerminalProfiles{}, {MessageKind::TerminalProfileList}, std::nullopt},
        {proto::GetTabInfoList{}, {MessageKind::TabInfoList}, std::nullopt},
        {proto::ConfirmSession{s}, {MessageKind::ConfirmSessionResult}, std::nullopt},
        {proto::SetNotificationEnabled{s, false}, {MessageKind::SetNotificationEnabledResult}, std::nullopt},
        {proto::SetAutoConfirmEnabled{s, true}, {MessageKind::SetAutoConfirmEnabledResult}, std::nullopt},
        {proto::SetAutoConfirmEnabled{unknown, true}, {MessageKind::SetAutoConfirmEnabledResult}, not_found},
        {proto::SetSessionEncoding{s, " UTF-8 "},
         {MessageKind::SetSessionEncodingResult},
         "Operation not supported: encoding can only be changed for UART sessions"},
        {proto::ClearSessionScreen{s},
         {MessageKind::ClearSessionScreenResult},
         "Operation not supported: screen clearing is only supported for UART sessions"},
        {proto::Input{s, {'x'}, std::nullopt}, {}, std::nullopt},
        {proto::Resize{s, {30, 90}}, {}, std::nullopt},
        {proto::RenameSession{s, std::string("named")}, {}, std::nullopt},
        {proto::StreamStart{s, std::nullopt},
         {MessageKind::HistorySnapshot, MessageKind::SessionBufferInfo, MessageKind::QuickCommandListResult},
         std::nullopt},
        {proto::StreamStart{unknown, std::nullopt}, {MessageKind::Error}, "Session not found"},
        {proto::StreamEnd{unknown}, {}, std::nullopt},
        {proto::CreateSession{
             .shell = "", .profile_id = std::string("cat"), .server_id = std::string("elsewhere")},
         {MessageKind::Error},
         "Shared server not found"},
        {proto::CreateTabGroup{std::string("elsewhere"), "g", std::nullopt},
         {MessageKind::Error},
         "Cannot create a terminal group on an unknown server"},
        {proto::CreateTabGroup{std::string("local-server"), "g", remote_id},
         {MessageKind::Error},
         "Cannot create a terminal group on a different server"},
        {proto::DeleteTabGroup{std::string("elsewhere"), 5},
         {MessageKind::Error},
         "Cannot delete a terminal group on an unknown server"},
        {proto::RenameTabGroup{std::string("elsewhere"), 5, "x"},
         {MessageKind::Error},
         "Cannot rename a terminal group on an unknown server"},
        {proto::MoveTabToGroup{std::nullopt, remote_id, 5},
         {MessageKind::Error},
         "Cannot move a terminal to a group on a different server"},
        {proto::MoveSessionToTab{std::nullopt, remote_id, s},
         {MessageKind::Error},
         "Cannot move a session to a tab on a different server"},
        {proto::RemoveRecentProjectDirectory{std::string("elsewhere"), "/not/listed"},
         {MessageKind::RecentProjectDirectoryList},
         std::nullopt},
        {proto::FetchHistoryRaw{s, 0, 10}, {MessageKind::HistoryRawChunk}, std::nullopt},
        {proto::Ping{}, {}, std::nullopt},
    };
    for (const auto& row : rows) {
        // A new connection for each row keeps one row's replies from being counted for another.
        auto connection = connect();
        ASSERT_TRUE(handle(*connection, row.request)) << row.request.msg_name();
        if (!row.replies.empty()) {
            ASSERT_TRUE(wait_until([&] {
                return connection->replies.messages().size() >= row.replies.size();
            })) << row.request.msg_name();
        }
        // Output of the earlier rows' input may reach a row that attaches; it is no reply.
        auto replies = connection->replies.messages();
        std::erase_if(replies, [](const proto::Message& m) { return m.kind() == MessageKind::Output; });
        std::vector<MessageKind> kinds;
        for (const auto& reply : replies)
            kinds.push_back(reply.kind());
        // Compares the full list, so a surplus reply or a changed order fails as well as a missing
        // one.
        EXPECT_EQ(kinds, row.replies) << row.request.msg_name();
        if (!replies.empty()) {
            EXPECT_EQ(error_of(replies.front()), row.error) << row.request.msg_name();
        }
    }
    // The rename row sends no reply, so its effect is read from the session.
    EXPECT_EQ(with_session(s, [](session::Session& x) { return x.session_name; }),
              std::optional<std::string>("named"));
    // The recent folders answer carries this server's id, whatever server the request named.
    auto recent = connect();
    ASSERT_TRUE(handle(*recent, proto::RemoveRecentProjectDirectory{std::string("elsewhere"), "/x"}));
    auto list = recent->replies.wait_for_kind(MessageKind::RecentProjectDirectoryList);
    ASSERT_TRUE(list);
    EXPECT_EQ(list->get<proto::RecentProjectDirectoryList>().server_id,
              std::optional<std::string>("local-server"));
}

TEST_F(SessionHandlerTest, CreatingAndClosingASession) {
    auto connection = connect();
    // The server id is this server's own, so the session is created here and not forwarded.
    ASSERT_TRUE(handle(*connection, proto::CreateSession{.shell = "",
                                                         .profile_id = std::string("cat"),
                                                         .size = {30, 100},
                                                         .server_id = std::string("local-server")}));
    auto created = connection->replies.wait_for_kind(MessageKind::SessionCreated);
    ASSERT_TRUE(created);
    // The client learns the new session's id from this reply; the requests that follow depend on
    // it.
    const auto id = created->get<proto::SessionCreated>().session_id;
    EXPECT_EQ(with_session(id, [](session::Session& s) { return s.size; }), (core::TerminalSize{30, 100}));

    ASSERT_TRUE(handle(*connection, proto::StreamStart{id, std::nullopt}));
    // The watch entry is put in by hand, and the attach above fills the stream set. Closing then
    // has something to remove from both.
    connection->fs_watch_sessions().insert(id);
    ASSERT_TRUE(handle(*connection, proto::CloseSession{id}));
    EXPECT_FALSE(exists(id));
    EXPECT_FALSE(connection->stream_sessions().contains(id));
    EXPECT_FALSE(connection->fs_watch_sessions().contains(id));
    // Closing uses the removal that does not ask for an owner, and calls it once.
    EXPECT_EQ(watcher->removed, std::vector<SessionId>{id});
    EXPECT_TRUE(connection->replies.wait_for_kind(MessageKind::SessionClosed));

    // A failing local creation answers nothing (only the session limit is answered); the error goes to
    // the log.
    auto failing = connect();
    // The sibling is a random id that no session has, so the request is well formed but the
    // creation fails.
    auto failed = handle(*failing, proto::CreateSession{.shell = "",
                                                        .profile_id = std::string("cat"),
                                                        .sibling_session_id = SessionId::new_random()});
    ASSERT_FALSE(failed);
    // The failure concerns this request alone. The flag tells the caller that replies can still be
    // sent, so the connection need not end.
    EXPECT_FALSE(failed.error().writer_closed);
    EXPECT_TRUE(failing->replies.messages().empty());
}

TEST_F(SessionHandlerTest, AttachingTwiceOnlyReplaysTheScreen) {
    const auto s = create("cat");
    auto connection = connect(core::ConnectionKind::Terminal);
    // The first attach sends three messages: the snapshot, the buffer information and the quick
    // commands.
    ASSERT_TRUE(handle(*connection, proto::StreamStart{s, core::TerminalSize{24, 80}}));
    ASSERT_TRUE(wait_until([&] { return connection->replies.messages().size() == 3; }));
    ASSERT_TRUE(handle(*connection, proto::StreamStart{s, std::nullopt}));
    // The second attach adds two, making five: the snapshot and the buffer information come again,
    // the quick commands do not.
    ASSERT_TRUE(wait_until([&] { return connection->replies.messages().size() == 5; }));
    const auto messages = connection->replies.messages();
    EXPECT_EQ(messages[3].kind(), MessageKind::HistorySnapshot);
    EXPECT_EQ(messages[4].kind(), MessageKind::SessionBufferInfo);
    // The repeated start must not add the same client a second time, or it would receive live
    // output twice.
    EXPECT_EQ(viewer_count(s), 1u);
    EXPECT_EQ(with_session(s, [](session::Session& x) { return x.resize_generation; }), 0u)
        << "an initial size equal to the session's schedules nothing";

    ASSERT_TRUE(handle(*connection, proto::StreamEnd{s}));
    EXPECT_EQ(viewer_count(s), 0u);
    // Ending a stream goes through the removal that also gets the viewer, not the one used for
    // closing a session.
    EXPECT_EQ(watcher->removed_if_owner, std::vector<SessionId>{s});
}

TEST_F(SessionHandlerTest, AnAttachedViewerSeesTheScreenThenLiveOutput) {
    const auto s = create();
    // Combining marks and a conjunct come back whole from the screen and the replay.
    type(s, "printf 'before%s e\\xcc\\x81 \\xe0\\xa4\\x95\\xe0\\xa5\\x8d\\xe0\\xa4\\xb7\\n' 1\r");
    // The typed command contains "before%s", and only its output contains "before1". Waiting for
    // this text therefore cannot succeed on the echo of the command line.
    const std::string printed = "before1 e\xCC\x81 \xE0\xA4\x95\xE0\xA5\x8D\xE0\xA4\xB7";
    // The text must be on the screen before the client attaches, so that it arrives with the
    // snapshot and not as live output.
    ASSERT_TRUE(wait_for_screen(s, printed));
    auto connection = connect(core::ConnectionKind::Terminal);
    ASSERT_TRUE(handle(*connection, proto::StreamStart{s, std::nullopt}));
    auto snapshot = connection->replies.wait_for_kind(MessageKind::HistorySnapshot);
    ASSERT_TRUE(snapshot);
    const auto& data = snapshot->get<proto::HistorySnapshot>().data;
    EXPECT_NE(std::string(data.begin(), data.end()).find(printed), std::string::npos);
    // The position in the output stream up to which the snapshot reaches. The first live output
    // must start exactly there: a higher offset would mean lost bytes, a lower one repeated bytes.
    const auto base = snapshot->get<proto::HistorySnapshot>().base_offset;

    ASSERT_TRUE(handle(*connection,
                       proto::Input{s, {'e', 'c', 'h', 'o', ' ', 'l', 'i', 'v', 'e', '\r'}, std::nullopt}));
    ASSERT_TRUE(connection->replies.wait_for_output("live"));
    // Live output starts where the replay ended.
    auto first_output = connection->replies.wait_for_kind(MessageKind::Output);
    ASSERT_TRUE(first_output);
    EXPECT_EQ(first_output->get<proto::Output>().start_offset, base);
}

TEST_F(SessionHandlerTest, DebugConnectionsAddressOnlyTheSessionsTheyStarted) {
    const auto s = create();
    auto debug = connect(core::ConnectionKind::Debug);
    // Not started: input is refused and not written.
    ASSERT_TRUE(handle(*debug, proto::Input{s, {'e', 'c', 'h', 'o', ' ', 'n', 'o', '\r'}, std::nullopt}));
    // A primary connection gets a result for this request. Here it is dropped without a reply, and
    // handle() still succeeds, so the refusal does not end the connection.
    ASSERT_TRUE(handle(*debug, proto::SetAutoConfirmEnabled{s, true}));
    EXPECT_TRUE(debug->replies.messages().empty());

    // For this kind of connection a start only notes the session in its set, which is enough for
    // later input to be accepted. No snapshot is sent.
    ASSERT_TRUE(handle(*debug, proto::StreamStart{s, std::nullopt}));
    EXPECT_TRUE(debug->stream_sessions().contains(s));
    EXPECT_EQ(viewer_count(s), 0u) << "a Debug connection is no viewer";
    EXPECT_TRUE(debug->replies.messages().empty());
    ASSERT_TRUE(
        handle(*debug, proto::Input{s, {'e', 'c', 'h', 'o', ' ', 'y', 'e', 's', '\r'}, std::nullopt}));
    // The line break before the word matches the printed line and not the echoed command, where
    // "yes" follows "echo ".
    EXPECT_TRUE(wait_for_screen(s, "\nyes"));
    // Looked at after "yes" has appeared. The refused input was sent earlier, so had it been
    // written, its echo would already be on the screen.
    EXPECT_EQ(screen(s).find("echo no"), std::string::npos);

    ASSERT_TRUE(handle(*debug, proto::StreamEnd{s}));
    EXPECT_FALSE(debug->stream_sessions().contains(s));
    // The connection never became a viewer, so ending its stream does not reach the watcher.
    EXPECT_TRUE(watcher->removed_if_owner.empty());
}

TEST_F(SessionHandlerTest, TerminalConnectionsAttachImplicitly) {
    const auto s = create();
    auto terminal = connect(core::ConnectionKind::Terminal);
    // No StreamStart was sent. The input itself attaches the connection first, with snapshot and
    // viewer entry, and is then written, so the client sees its own output.
    ASSERT_TRUE(handle(*terminal, proto::Input{s, {'e', 'c', 'h', 'o', ' ', 'o', 'k', '\r'}, std::nullopt}));
    EXPECT_TRUE(terminal->stream_sessions().contains(s));
    EXPECT_EQ(viewer_count(s), 1u);
    EXPECT_TRUE(terminal->replies.wait_for_kind(MessageKind::HistorySnapshot));
    EXPECT_TRUE(terminal->replies.wait_for_output("ok"));

    // For an unknown session the implicit start answers the Error; the input is refused silently.
    auto other = connect(core::ConnectionKind::Terminal);
    const auto unknown = SessionId::new_random();
    // The request still counts as handled. The client learns of the failure from the Error
    // message, whose code lets it recognise an unknown session without reading the text.
    ASSERT_TRUE(handle(*other, proto::Input{unknown, {'x'}, std::nullopt}));
    auto error = other->replies.wait_for_kind(MessageKind::Error);
    ASSERT_TRUE(error);
    EXPECT_EQ(error->get<proto::Error>().message, "Session not found");
    EXPECT_EQ(error->get<proto::Error>().code, core::ErrorCode::UnknownSession);
}

TEST_F(SessionHandlerTest, TabRequests) {
    const auto a = create("cat");
    auto connection = connect();
    // The split creates a second session in the tab of `a`. Its id comes with SessionCreated and
    // is needed for the layout below.
    ASSERT_TRUE(handle(
        *connection, proto::SplitTerminal{a, core::TabSplitPlacement::Bottom, {24, 80}, std::string("cat")}));
    auto created = connection->replies.wait_for_kind(MessageKind::SessionCreated);
    ASSERT_TRUE(created);
    const auto b = created->get<proto::SessionCreated>().session_id;

    using core::TerminalLayout;
    // A layout that names both sessions of the tab, with `b` before `a`. It is compared as a whole
    // with the one in the tab list, so direction, size and order must all survive.
    const TerminalLayout layout = TerminalLayout::Split{core::TerminalLayoutDirection::Horizontal, 25.0f,
                                                        TerminalLayout{TerminalLayout::Terminal{b}},
                                                        TerminalLayout{TerminalLayout::Terminal{a}}};
    ASSERT_TRUE(handle(*connection, proto::UpdateTerminalLayout{a, layout}));
    auto list = connection->replies.wait_for_kind(MessageKind::TabInfoList);
    ASSERT_TRUE(list);
    EXPECT_EQ(list->get<proto::TabInfoList>().server_id, std::optional<std::string>("local-server"));
    // Two sessions but one tab, because the split stays in the tab of `a`. An ASSERT, since the
    // next line reads the first element.
    ASSERT_EQ(list->get<proto::TabInfoList>().tabs.size(), 1u);
    EXPECT_EQ(list->get<proto::TabInfoList>().tabs[0].layout, layout);

    // GetTabInfoList by server id: this server's tabs with its id; another server's: only its tabs.
    auto asking = connect();
    // Asked on a new connection, since the first one already holds other replies; here exactly two
    // messages are expected, in the order of the requests.
    ASSERT_TRUE(handle(*asking, proto::GetTabInfoList{std::string("local-server")}));
    ASSERT_TRUE(handle(*asking, proto::GetTabInfoList{std::string("peer")}));
    ASSERT_TRUE(wait_until([&] { return asking->replies.messages().size() == 2; }));
    const auto lists = asking->replies.messages();
    EXPECT_EQ(lists[0].get<proto::TabInfoList>().tabs.size(), 1u);
    EXPECT_EQ(lists[1].get<proto::TabInfoList>().server_id, std::optional<std::string>("peer"));
    EXPECT_TRUE(lists[1].get<proto::TabInfoList>().tabs.empty());

    ASSERT_TRUE(handle(*connection, proto::CreateTabGroup{std::nullopt, "Work", a}));
    // The group was created from `a`, yet `b` is checked: grouping works on the whole tab, so the
    // other session in it gets the group's id as well.
    EXPECT_NE(with_session(b, [](session::Session& s) { return s.tab_group_id; }), 0u);

    // Attaches to `a` so that closing the tab has an entry to remove from the stream set.
    ASSERT_TRUE(handle(*connection, proto::StreamStart{a, std::nullopt}));
    ASSERT_TRUE(handle(*connection, proto::CloseTab{a}));
    EXPECT_FALSE(exists(a));
    EXPECT_FALSE(exists(b));
    EXPECT_FALSE(connection->stream_sessions().contains(a));
    // Closing the tab removes the watches of both its sessions. Only the number is checked, so the
    // order in which they close does not matter.
    EXPECT_EQ(watcher->removed.size(), 2u);
}

TEST_F(SessionHandlerTest, RequestsForASharedServerAreForwarded) {
    struct Row {
        proto::Message request;
        MessageKind forwarded;
    };
    // The shared server is found in two ways: from the server id in the request or, where that is
    // missing, from the owner of the session it names. Both ids of MoveSessionToTab are remote, so
    // the move stays on one server.
    const Row rows[] = {
        {proto::CloseSession{remote_id}, MessageKind::CloseSession},
        {proto::RenameSession{remote_id, std::string("x")}, MessageKind::RenameSession},
        {proto::DetachSession{remote_id}, MessageKind::DetachSession},
        {proto::SplitTerminal{remote_id, core::TabSplitPlacement::Left, {24, 80}, std::nullopt},
         MessageKind::SplitTerminal},
        {proto::CreateSession{.shell = "zsh", .server_id = std::string("peer")}, MessageKind::CreateSession},
        {proto::CreateTabGroup{std::string("peer"), "g", std::nullopt}, MessageKind::CreateTabGroup},
        {proto::MoveTabToGroup{std::string("peer"), remote_id, 3}, MessageKind::MoveTabToGroup},
        {proto::MoveSessionToTab{std::nullopt, remote_id, remote_id}, MessageKind::MoveSessionToTab},
        {proto::CloseTab{remote_id}, MessageKind::CloseTab},
    };
    auto connection = connect();
    for (std::size_t i = 0; i < std::size(rows); ++i) {
        ASSERT_TRUE(handle(*connection, rows[i].request)) << rows[i].request.msg_name();
        // The probe collects over all rows, so after row i it must hold i + 1 messages, one for
        // each request. The last of them then belongs to this row.
        ASSERT_TRUE(wait_until([&] { return relay->peer.messages().size() == i + 1; }))
            << rows[i].request.msg_name();
        const auto forwarded = relay->peer.messages().back();
        EXPECT_EQ(forwarded.kind(), rows[i].forwarded);
        if (const auto* create = forwarded.get_if<proto::CreateSession>()) {
            // The server id is removed before forwarding, so the shared server receives a request
            // that names no other server.
            EXPECT_EQ(create->server_id, std::nullopt);
        }
        if (const auto* group = forwarded.get_if<proto::CreateTabGroup>()) {
            EXPECT_EQ(group->server_id, std::nullopt);
        }
    }
    // A forwarded request gets no answer from this server.
    EXPECT_TRUE(connection->replies.messages().empty());
    EXPECT_EQ(relay->pending_creators.size(), 2u) << "the split and the creation wait for SessionCreated";

    // Without the shared server's entry: an Error for splits, nothing for closes.
    relay->peer_registered = false;
    ASSERT_TRUE(handle(
        *connection, proto::SplitTerminal{remote_id, core::TabSplitPlacement::Left, {24, 80}, std::nullopt}));
    auto error = connection->replies.wait_for_kind(MessageKind::Error);
    ASSERT_TRUE(error);
    EXPECT_EQ(error->get<proto::Error>().message, "Session not found");
    // The close can no longer be forwarded, but the connection's own entry for the session must
    // still go, which is why one is put in first.
    connection->stream_sessions().insert(remote_id);
    ASSERT_TRUE(handle(*connection, proto::CloseSession{remote_id}));
    EXPECT_FALSE(connection->stream_sessions().contains(remote_id));
}

TEST_F(SessionHandlerTest, AClosedSharedServerChannelIsAForwardingError) {
    auto connection = connect();
    {
        // The shared server's side of the channel is gone once its probe has drained and dropped it.
        auto [sender, receiver] = common::async::make_unbounded_channel<proto::Message>();
        // Hands out a sender whose receiving end has been destroyed. The lookup succeeds, and the
        // failure comes only when the message is sent, unlike the unregistered server, for which
        // no channel is found.
        struct ClosedRelay : PeerRelay {
            using PeerRelay::PeerRelay;
            session::Viewer closed;
            Async<std::optional<session::Viewer>> shared_server_channel(std::string) override {
                co_return closed;
            }
        };
        auto closed = std::make_shared<ClosedRelay>(manager);
        closed->remote[remote_id] = "peer";
        // The relay keeps a copy of the sender beyond this block, while the receiver ends with the
        // block. That closes the channel.
        closed->closed = sender;
        relay = closed;
    }
    // Connected after the exchange of the relay, since a connection keeps the relay it was made
    // with.
    auto forwarding = connect();
    auto result = handle(*forwarding, proto::CloseSession{remote_id});
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message, "Failed to forward close session request");
    // The broken channel leads to the shared server, not to this client, so its connection can go
    // on.
    EXPECT_FALSE(result.error().writer_closed);
}

TEST_F(SessionHandlerTest, AClosedWriterStopsTheConnection) {
    const auto s = create("cat");
    struct ClosedConnection : MemoryConnection {
        using MemoryConnection::MemoryConnection;
        const session::Viewer& outgoing() const override { return closed; }
        // The receiver is destroyed when the lambda returns, so the connection starts with a
        // sender nobody reads from. outgoing() returns this one in place of the probe's.
        session::Viewer closed = [] {
            auto [sender, receiver] = common::async::make_unbounded_channel<proto::Message>();
            return sender;
        }();
    };
    ClosedConnection connection(core::ConnectionKind::Primary, manager, config, relay, watcher);
    // The session exists and the request is valid, so the failure can only come from sending the
    // reply.
    auto result = handle(connection, proto::ConfirmSession{s});
    ASSERT_FALSE(result);
    // The client's own channel is closed, so no later reply could arrive either. This flag
    // separates the case from failures that concern one request, where it stays false.
    EXPECT_TRUE(result.error().writer_closed);
    EXPECT_EQ(result.error().message, "Failed to send message");
}

}  // namespace
}  // namespace quarn::server::features
