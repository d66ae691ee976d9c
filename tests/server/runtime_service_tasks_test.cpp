// The long-lived service tasks against in-memory services and a real configuration store.

#include <gtest/gtest.h>

#include "common/async/runtime.hpp"
#include "common/async/task.hpp"
#include "process_fixtures/fakes.hpp"
#include "process_fixtures/support.hpp"
#include "server/private_ca.hpp"
#include "server/runtime/service_tasks.hpp"

namespace quarn::server::runtime {
namespace {

namespace async = common::async;
using test::CallLog;

// Pairs a real configuration store, kept in a temporary folder, with fakes that write each call to
// one shared record. Because the record is shared, a test can check the order of calls across
// different services.
struct TasksFixture : ::testing::Test {
    test::TempDir dir;
    test::LogCapture logs;
    async::Runtime runtime;
    CallLog calls;
    std::shared_ptr<config::ConfigManager> config;

    TasksFixture() {
        // The folder is new and holds no such file, so loading has to succeed without one.
        auto loaded = config::ConfigManager::load_from_path_blocking(dir / "server.json");
        EXPECT_TRUE(loaded);
        config = *loaded;
    }
    // Stops tasks that are still running before the store, the record and the folder they use are
    // destroyed.
    ~TasksFixture() override { runtime.shutdown(); }

    // Applies an edit through the store's own update path and returns once it is done, so later
    // lines can read the new settings from config->current().
    void change(std::function<void(config::TerminalServerConfig&)> edit) {
        // A coroutine lambda keeps its captures in the lambda object, not in the coroutine. The
        // lambda itself is therefore handed to spawn, rather than the result of calling it here.
        auto body = [this, edit]() -> Async<void> {
            config::ConfigManager::Change apply = [edit](config::TerminalServerConfig& c) {
                edit(c);
                return expected<void, config::ConfigError>{};
            };
            auto done = co_await config->update(std::move(apply));
            EXPECT_TRUE(done);
        };
        runtime.block_on(runtime.spawn(std::move(body)).join()).value();
    }
};

TEST_F(TasksFixture, SessionListBroadcastsOncePerBurst) {
    auto relay = std::make_shared<test::FakeRelay>(calls);
    auto [sender, receiver] = async::make_unbounded_channel<Notice>();
    // Short debounce times keep the test quick, yet leave room for the ten notices below to be
    // sent as one burst.
    auto task = runtime.spawn(run_session_list_broadcaster(
        std::move(receiver), relay,
        DebounceTimes{std::chrono::milliseconds(300), std::chrono::milliseconds(30)}));
    for (int i = 0; i < 10; ++i)
        ASSERT_TRUE(sender.send(Notice{}));
    // The bump is recorded after the session list, so once it is there the pair is complete and
    // can be compared exactly.
    ASSERT_TRUE(calls.wait_for("relay.bump", 1));
    EXPECT_EQ(calls.calls(), (std::vector<std::string>{"relay.session_list", "relay.bump"}));
    ASSERT_TRUE(sender.send(Notice{}));
    ASSERT_TRUE(calls.wait_for("relay.bump", 2));
    EXPECT_EQ(calls.count("relay.session_list"), 2u) << "the burst of ten gave one broadcast";
    // Dropping the only sender closes the channel.
    sender = {};
    EXPECT_TRUE(task.join_blocking()) << "a closed channel ends the task";
}

TEST_F(TasksFixture, RecentProjectsAreSentWhenTheirPathsChange) {
    auto relay = std::make_shared<test::FakeRelay>(calls);
    auto [publish, receiver] = async::make_watch<test::FakeRecentProjects::State>(std::nullopt);
    auto task = runtime.spawn(run_recent_projects_broadcaster(
        std::make_unique<test::FakeRecentProjects>(std::move(receiver)), config, relay));
    // The number beside each path is its last access time. It is sent along to clients but does
    // not by itself cause a message.
    publish.send(std::vector<core::RecentProjectDirectory>{{"/p/a", 1}, {"/p/b", 2}});
    ASSERT_TRUE(calls.wait_for("relay.message RecentProjectDirectoryList", 1));
    // Newer times on the same two paths must send nothing. The next list drops /p/a, so it is the
    // second message, and the total of two below shows that this one was skipped.
    publish.send(std::vector<core::RecentProjectDirectory>{{"/p/a", 5}, {"/p/b", 6}});  // same paths
    publish.send(std::vector<core::RecentProjectDirectory>{{"/p/b", 7}});
    ASSERT_TRUE(calls.wait_for("relay.message RecentProjectDirectoryList", 2));
    const auto sent = calls.calls();
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_NE(sent[0].find(R"("path":"/p/a")"), std::string::npos) << sent[0];
    // The message also names the server, with the id taken from the current configuration.
    EXPECT_NE(sent[0].find(config->current().server.server_id), std::string::npos) << sent[0];
    EXPECT_NE(sent[1].find(R"("path":"/p/b","accessed_at_unix_secs":7)"), std::string::npos) << sent[1];
    publish = {};
    EXPECT_TRUE(task.join_blocking());
}

TEST_F(TasksFixture, ObserverEventsUpdateSessionsAndReachClientsAndNotifications) {
    auto sessions = std::make_shared<test::FakeSessions>(calls);
    auto relay = std::make_shared<test::FakeRelay>(calls);
    auto notifications = std::make_shared<test::FakeNotifications>(calls);
    // Switched off before the task starts, so the completion event below meets the setting already
    // in force.
    change([](config::TerminalServerConfig& c) { c.terminal.notify_on_completion = false; });
    auto [sender, receiver] = async::make_unbounded_channel<TerminalObserverEvent>();
    auto task =
        runtime.spawn(run_observer_events(std::move(receiver), sessions, relay, notifications, config));

    // The fake knows the first id and rejects the second, so each kind of request can be tried on
    // a session that has gone.
    const core::SessionId known = sessions->known, gone = core::SessionId::new_random();
    // Sent twice with the same content: both are applied, but just the first changes anything and
    // is broadcast. With the update for the missing session that makes three applies and one
    // broadcast.
    ASSERT_TRUE(sender.send(ObservationUpdate{known, {}, core::SessionAppStatus::Busy, "working"}));
    ASSERT_TRUE(
        sender.send(ObservationUpdate{known, {}, core::SessionAppStatus::Busy, "working"}));  // unchanged
    ASSERT_TRUE(sender.send(ObservationUpdate{gone, {}, core::SessionAppStatus::Idle, std::nullopt}));
    ASSERT_TRUE(sender.send(
        core::TerminalAttention{known, "claude", core::TerminalAttentionKind::Selection, "pick", "> 1"}));
    ASSERT_TRUE(sender.send(core::TerminalCompletion{known, "codex", "done", "$ "}));
    // The missing session comes first, so the input to the known one also shows that a failure
    // does not stop the loop.
    ASSERT_TRUE(sender.send(AutoConfirmRequest{gone}));
    ASSERT_TRUE(sender.send(AutoConfirmRequest{known}));
    // Events already queued are still handled after the sender goes. Joining the task therefore
    // replaces any waiting, and the record is final when it is read.
    sender = {};
    ASSERT_TRUE(task.join_blocking());

    const auto c = calls.calls();
    // Compared by prefix, since relay messages carry a body after their type. An automatic
    // confirmation is typed as a space and a carriage return. A prompt for input reaches both
    // clients and notifications; the completion reaches clients alone.
    const std::vector<std::string> expected_prefixes = {
        "sessions.apply " + known.short_string(),
        "sessions.broadcast",
        "sessions.apply " + known.short_string(),
        "sessions.apply " + gone.short_string(),
        "relay.message TerminalAttentionRequired",
        "notify terminal_input_required | claude needs input | > 1 | kind=selection | session_id=" +
            known.to_string() + " | summary=pick",
        "relay.message TerminalTaskCompleted",  // notify_on_completion is off: no notification
        "sessions.input " + gone.short_string() + " \r",
        "sessions.input " + known.short_string() + " \r",
    };
    ASSERT_EQ(c.size(), expected_prefixes.size());
    for (std::size_t i = 0; i < c.size(); ++i)
        EXPECT_TRUE(c[i].starts_with(expected_prefixes[i])) << i << ": " << c[i];
    EXPECT_TRUE(logs.contains("Failed to update observed terminal state for session " + gone.to_string() +
                              ": Session not found"));
    EXPECT_TRUE(logs.contains("Failed to auto-confirm terminal prompt for session " + gone.to_string() +
                              ": Session not found"));
}

TEST_F(TasksFixture, HostedFoldersRestartWhenTheirNetworkSettingsChange) {
    auto hosting = std::make_shared<test::FakeHosting>(calls);
    hosting->roots = {"/srv/a", "/srv/b"};
    // The first folder fails to restart, so reaching the second proves that one failure does not
    // hold up the rest.
    hosting->failing = "/srv/a";
    // The subscription is taken here, before the first change, and not at some later moment inside
    // the task.
    auto task = runtime.spawn(run_static_hosting_watcher(config->subscribe(), hosting));
    change([](config::TerminalServerConfig& c) { c.server.name = "renamed"; });  // not a hosting setting
    change([](config::TerminalServerConfig& c) { c.server.static_http_port_end -= 1; });
    // This is the last of the four expected calls, so the record is complete when it appears. Each
    // folder is stopped before it is hosted again, and the rename has added nothing.
    ASSERT_TRUE(calls.wait_for("hosting.host /srv/b"));
    EXPECT_EQ(calls.calls(), (std::vector<std::string>{"hosting.stop /srv/a", "hosting.host /srv/a",
                                                       "hosting.stop /srv/b", "hosting.host /srv/b"}));
    EXPECT_TRUE(logs.contains("static HTTP settings changed; restarting hosted services count=2"));
    EXPECT_TRUE(logs.contains("failed to restart static HTTP server after settings change root=/srv/a"));
    // The fixture keeps the store alive, so the watcher is stopped by hand.
    task.abort();
}

TEST_F(TasksFixture, ScreenServerFollowsTheRemoteDesktopSetting) {
    // Starting from off makes the first "screen.up" the result of the change below, not of
    // start-up.
    change([](config::TerminalServerConfig& c) { c.remote_desktop.enabled = false; });
    auto screen = std::make_shared<test::FakeScreen>(calls);
    auto task = runtime.spawn(run_screen_supervision(config->subscribe(), screen));
    change([](config::TerminalServerConfig& c) { c.remote_desktop.enabled = true; });
    // Waiting after a change lets the task act on it before the next one. Off and on in quick
    // succession might otherwise look like no change at all.
    ASSERT_TRUE(calls.wait_for("screen.stream", 1));
    // A setting changed while the server is up is pushed to it: paths and stream again, with no
    // second "screen.up".
    change([](config::TerminalServerConfig& c) { c.remote_desktop.screen_virtual_display = false; });
    ASSERT_TRUE(calls.wait_for("screen.stream", 2));
    change([](config::TerminalServerConfig& c) { c.remote_desktop.enabled = false; });
    ASSERT_TRUE(calls.wait_for("screen.stop"));
    change([](config::TerminalServerConfig& c) { c.server.name = "x"; });  // off: nothing to push to
    change([](config::TerminalServerConfig& c) { c.remote_desktop.enabled = true; });
    ASSERT_TRUE(calls.wait_for("screen.stream", 3));
    // In order: switched on (three calls), setting pushed (two), switched off (one), switched on
    // again (three). The rename made while it was off accounts for none.
    EXPECT_EQ(calls.calls(), (std::vector<std::string>{"screen.up", "screen.paths", "screen.stream",
                                                       "screen.paths", "screen.stream", "screen.stop",
                                                       "screen.up", "screen.paths", "screen.stream"}));
    // A failed push is logged, and the sequence above is still complete.
    EXPECT_TRUE(logs.contains("screen-server config push failed: control socket closed"));
    task.abort();
}

TEST_F(TasksFixture, SpeechCompanionRestartsOnlyWhenItsEndpointChanges) {
    auto speech = std::make_shared<test::FakeSpeech>(calls);
    auto task = runtime.spawn(run_speech_supervision(config->subscribe(), speech));
    change([](config::TerminalServerConfig& c) { c.asr.port = 9101; });  // nothing supervised: ignored
    // Marks a companion as running on the current endpoint, port 9101. The new model leaves that
    // endpoint alone, while the move to 9102 differs from it and forces a restart.
    speech->supervised = config->current().asr;
    change([](config::TerminalServerConfig& c) { c.asr.model_id = "other"; });  // endpoint unchanged
    change([](config::TerminalServerConfig& c) { c.asr.port = 9102; });
    ASSERT_TRUE(calls.wait_for("speech.start"));
    // The old companion is stopped before the new one starts, and the earlier change to 9101 has
    // left no trace.
    EXPECT_EQ(calls.calls(), (std::vector<std::string>{"speech.stop", "speech.start 9102"}));
    EXPECT_TRUE(logs.contains("ASR endpoint config changed; restarting supervised asr-server"));
    task.abort();
}

TEST_F(TasksFixture, CaMaintenanceRenewsOnlyWhileTheManagedIdentityIsServed) {
    auto ca = std::make_shared<PrivateCaManager>(PrivateCaManager::paths_in(dir / "certs"));
    // A period of 10 ms gives the task several chances to do unwanted work during the short sleep
    // below.
    auto task = runtime.spawn(run_ca_maintenance(ca, config, std::chrono::milliseconds(10)));
    auto tls = [&] { return std::filesystem::exists(dir / "certs" / "server.crt"); };
    // Not in use: five periods pass without any certificate work (nothing to wait on but time).
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_FALSE(tls());
    // Flipped while the task is running, so a later period has to notice it without a restart.
    ca->set_in_use(true);
    // Creating certificates takes an unknown time, so the loop polls with a generous limit. It
    // also ends when the limit passes, and the check after it tells success from a timeout.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!ca->current_identity() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::yield();
    EXPECT_TRUE(ca->current_identity());
    // The identity has to be on disk as well as in memory.
    EXPECT_TRUE(tls());
    task.abort();
}

}  // namespace
}  // namespace quarn::server::runtime
