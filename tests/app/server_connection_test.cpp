// The model against real quarn-server processes: local start, connecting, the session, tab and group
// lists, switching servers and losing the connection.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "app/app_state/helpers.hpp"
#include "app/local_server.hpp"
#include "app/support/harness.hpp"
#include "app/support/servers.hpp"
#include "common/test_deadline.hpp"
#include "core/protocol/messages.hpp"

namespace quarn::app {
namespace {

namespace protocol = core::protocol;
namespace um = app_state::ui_message;
using app_state::AppMessage;
using app_state::AppState;
using app_state::StatusLevel;
using app_state::WindowId;
using test::Harness;
using namespace std::chrono_literals;

bool connected(AppState& s) {
    return s.client != nullptr;
}

// A window's tab that holds the session, or null.
const app_state::TabInfo* tab_with(AppState& s, std::uint64_t window, const core::SessionId& id) {
    const auto* w = s.find_window(WindowId{window});
    return w ? w->tab_info_for_session(id) : nullptr;
}

AppMessage streaming(AppState& s, protocol::Message message) {
    return AppMessage::Streaming{client::connection::streaming::Message{std::move(message)},
                                 s.connection_epoch};
}

TEST(LocalServer, AddressOfTheLocalEntry) {
    using local_server::HostPort;
    const std::pair<const char*, std::optional<HostPort>> cases[] = {
        {"wss://[::1]:7878/path", HostPort{"::1", 7878}},
        {"wss://127.0.0.1:7878?x=1", HostPort{"127.0.0.1", 7878}},
        {"ws://localhost:9", HostPort{"localhost", 9}},
        {"https://127.0.0.1:7878", std::nullopt},
        {"wss://localhost", std::nullopt},
        {"wss://localhost:70000", std::nullopt},
        {"wss://[::1]7878", std::nullopt},
        {"wss://localhost:", std::nullopt},
    };
    for (const auto& [address, expected] : cases)
        EXPECT_EQ(local_server::host_port_of(address), expected) << address;

    test::TempHome home;
    EXPECT_FALSE(local_server::server_binary_path());
    test::InstalledServer installed(home.path());
    EXPECT_EQ(*local_server::server_binary_path(), installed.path());
    EXPECT_EQ(local_server::candidate(home.path()), std::nullopt);
}

// A server of this user's is told from another program by its single-instance lock, which is looked at
// and never taken; a server that ends lets go of it.
TEST(LocalServer, AServerOfThisUsersIsToldByItsLock) {
    test::TempHome home;
    EXPECT_FALSE(local_server::own_server_running());
    std::optional<test::TestServer> server;
    server.emplace(home.path());
    ASSERT_TRUE(server->ready());
    EXPECT_TRUE(local_server::own_server_running());
    EXPECT_EQ(local_server::ensure_local_server_ready().refusal, std::nullopt);
    server->kill();
    bool released = false;
    for (const auto end = std::chrono::steady_clock::now() + quarn::test::kDeadline;
         !(released = !local_server::own_server_running()) && std::chrono::steady_clock::now() < end;)
        std::this_thread::sleep_for(50ms);
    EXPECT_TRUE(released);
}

// A flock belongs to the open file: a child forked before its exec keeps a killed server's lock, and
// the server's sockets close before the lock does. A lock whose taker is gone is no server.
TEST(LocalServer, ALockWhoseTakerIsGoneIsNoServer) {
    test::TempHome home;
    const auto folder = home.path() / ".ostrelterminal";
    std::filesystem::create_directories(folder);
    const auto lock_file = folder / "quarn-server.lock";
    std::ofstream(lock_file).put('\n');
    int locked[2], hold[2];
    ASSERT_EQ(::pipe(locked), 0);
    ASSERT_EQ(::pipe(hold), 0);
    const pid_t taker = ::fork();
    ASSERT_GE(taker, 0);
    if (taker == 0) {
        const int fd = ::open(lock_file.c_str(), O_RDONLY);
        if (fd < 0 || ::flock(fd, LOCK_EX) != 0) ::_exit(1);
        // The heir keeps the descriptor, as a child between its fork and its exec does.
        if (::fork() == 0) {
            char c;
            ::close(hold[1]);
            (void)::write(locked[1], "l", 1);
            (void)::read(hold[0], &c, 1);
            ::_exit(0);
        }
        char c;
        ::close(hold[1]);
        (void)::read(hold[0], &c, 1);
        ::_exit(0);
    }
    ::close(hold[0]);
    ::close(locked[1]);
    char c;
    ASSERT_EQ(::read(locked[0], &c, 1), 1);
    EXPECT_TRUE(local_server::own_server_running());
    ::kill(taker, SIGKILL);
    int status = 0;
    ASSERT_EQ(::waitpid(taker, &status, 0), taker);
    // The heir still holds the lock: /proc/locks names the taker, which is gone.
    EXPECT_FALSE(local_server::own_server_running());
    ::close(hold[1]);
    ::close(locked[0]);
}

TEST(ServerConnection, LocalStartSpawnsTheServerAndOpensOneTerminal) {
    test::TempHome home;
    testing::ScopedEnv config_port("CONFIG_PORT", std::to_string(test::free_port()));
    testing::ScopedEnv shell("SHELL", "/bin/sh");
    const auto port = test::free_port();
    test::write_server_json(home.path(), port, "correct-horse-42");
    test::InstalledServer installed(home.path());
    Harness h;
    h.connect();
    ASSERT_TRUE(h.run_until(connected)) << ::testing::PrintToString(h.status_texts());
    EXPECT_EQ(test::servers_running(installed.path()).size(), 1u);
    EXPECT_EQ(h.state()->current_server_address(), "wss://localhost:" + std::to_string(port));
    EXPECT_TRUE(h.state()->local_server_id.has_value());

    // The first session list opens exactly one terminal, 24 by 80.
    ASSERT_TRUE(h.run_until([&](AppState& s) { return !s.sessions.empty(); }));
    h.settle(500ms);
    auto creates = h.client()->sent_of<protocol::CreateSession>();
    ASSERT_EQ(creates.size(), 1u);
    EXPECT_EQ(creates[0].size, (core::TerminalSize{24, 80}));
    EXPECT_EQ(creates[0].profile_id, h.state()->default_terminal_profile_id());
    std::optional<core::SessionId> opened;
    ASSERT_TRUE(h.run_until([&](AppState& s) {
        const auto* w = s.find_window(WindowId{1});
        if (w) opened = w->active_session_id();
        return opened.has_value();
    }));

    // A later empty list asks for nothing and says so.
    {
        auto s = h.state();
        auto message = streaming(*s, protocol::SessionList{});
        auto events = s->handle_app_message(std::move(message));
    }
    h.settle(200ms);
    EXPECT_EQ(h.client()->sent_of<protocol::CreateSession>().size(), 1u);
    EXPECT_TRUE(h.has_status("Connected, waiting for server terminals"));

    // Steps under way carry no success mark; their outcome does.
    const auto address = "wss://localhost:" + std::to_string(port);
    for (const auto& [text, level] : std::vector<std::pair<std::string, StatusLevel>>{
             {"Connecting to " + address, StatusLevel::Info},
             {"Creating terminal on the server", StatusLevel::Info},
             {"Connected, waiting for server terminals", StatusLevel::Info},
             {"Streaming terminal " + app_state::short_session_id(*opened), StatusLevel::Info},
             {"Connected to " + address, StatusLevel::Success}})
        EXPECT_EQ(h.status_level(text), level)
            << text << " in " << ::testing::PrintToString(h.status_texts());
}

// Start-up starts the local server before the first window, and the connect that follows is its first:
// a server whose port answers before it serves TLS there (as on a loaded machine, where its TLS identity
// is written late) is connected to again. A stand-in holds the port, turns away the first TLS hello,
// then hands over to the real server.
TEST(ServerConnection, AServerStartedAtStartUpIsConnectedToAgainUntilItServes) {
    test::TempHome home;
    testing::ScopedEnv config_port("CONFIG_PORT", std::to_string(test::free_port()));
    testing::ScopedEnv shell("SHELL", "/bin/sh");
    const auto port = test::free_port();
    test::write_server_json(home.path(), port, "correct-horse-42");
    test::InstalledServer real(home.path() / "real");
    const auto program = home.config_dir() / "bin" / "quarn-server";
    std::filesystem::create_directories(program.parent_path());
    {
        std::ofstream script(program);
        script << "#!/bin/sh\n"
               << QUARN_PYTHON3 << " -c '\n"
               << "import socket\n"
               << "s = socket.socket()\n"
               << "s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)\n"
               << "s.bind((\"127.0.0.1\", " << port << "))\n"
               << "s.listen(16)\n"
               << "s.settimeout(120)\n"
               << "while True:\n"
               << "    c = s.accept()[0]\n"
               << "    hello = c.recv(1)\n"  // a probe sends nothing
               << "    c.close()\n"
               << "    if hello:\n"
               << "        break\n"
               << "' || exit 1\n"
               << "exec " << real.path().string() << "\n";
    }
    std::filesystem::permissions(program, std::filesystem::perms::owner_all);
    EXPECT_TRUE(local_server::ensure_local_server_ready().started);
    Harness h;
    h.connect();
    ASSERT_TRUE(h.run_until(connected)) << ::testing::PrintToString(h.status_texts());
    EXPECT_EQ(test::servers_running(real.path()).size(), 1u);
}

TEST(ServerConnection, AListeningServerIsNotStartedAgain) {
    test::TempHome home;
    test::TestServer server(home.path());
    ASSERT_TRUE(server.ready());
    test::InstalledServer installed(home.path());
    Harness h;
    h.connect();
    ASSERT_TRUE(h.run_until(connected));
    EXPECT_TRUE(test::pids_running(installed.path()).empty());
}

TEST(ServerConnection, TabsGroupsAndWindowsFollowTheServer) {
    test::TempHome home;
    test::TestServer server(home.path());
    ASSERT_TRUE(server.ready());
    Harness h(ClientConfig{}, {1, 2});
    h.connect();
    ASSERT_TRUE(h.run_until(connected));
    // The start-up terminal lands in the focused (main) window.
    core::SessionId first;
    ASSERT_TRUE(h.run_until([&](AppState& s) {
        auto id = s.active_session_id_for_window(WindowId{1});
        if (id) first = *id;
        return id.has_value();
    }));

    // "New terminal" in the second window puts the tab there.
    h.command(um::NewSessionInWindow{WindowId{2}});
    core::SessionId second;
    ASSERT_TRUE(h.run_until([&](AppState& s) {
        auto id = s.active_session_id_for_window(WindowId{2});
        if (id) second = *id;
        return id.has_value();
    }));
    EXPECT_EQ(tab_with(*h.state(), 1, second), nullptr);

    // A split focuses the new session in its window.
    h.command(um::SplitTerminal{std::nullopt, first, 1});
    core::SessionId split;
    ASSERT_TRUE(h.run_until([&](AppState& s) {
        auto id = s.active_session_id_for_window(WindowId{1});
        if (id && *id != first) split = *id;
        return id && *id != first;
    }));
    {
        auto s = h.state();
        const auto* tab = tab_with(*s, 1, first);
        ASSERT_NE(tab, nullptr);
        EXPECT_TRUE(tab->contains_session(split));
        EXPECT_TRUE(s->pending_split_focus.empty());
    }

    // A group made with the tab is selected once the server's group list shows it.
    const auto first_tab = *tab_with(*h.state(), 1, first)->tab_id;
    h.command(um::CreateGroupWithTab{"work", WindowId{1}, first_tab});
    ASSERT_TRUE(h.run_until([&](AppState& s) { return !s.pending_group_focus; }));
    {
        auto s = h.state();
        const auto& w = s->window_state(WindowId{1});
        auto group = std::find_if(s->tab_groups.begin(), s->tab_groups.end(),
                                  [](const auto& g) { return g.name == "work"; });
        ASSERT_NE(group, s->tab_groups.end());
        EXPECT_EQ(w.active_group_id, group->id);
        EXPECT_EQ(w.active_tab_id, first_tab);
    }

    // The second window's tab dropped on a pane of the first window's tab joins its layout.
    const auto second_tab = *tab_with(*h.state(), 2, second)->tab_id;
    h.command(um::MergeTabIntoActiveTab{WindowId{2}, WindowId{1}, second_tab, first,
                                        core::TabSplitPlacement::Right});
    EXPECT_EQ(h.client()->sent_of<protocol::MoveSessionToTab>().size(), 1u);
    EXPECT_EQ(h.client()->sent_of<protocol::UpdateTerminalLayout>().size(), 1u);
    ASSERT_TRUE(h.run_until([&](AppState& s) {
        // The server's own tab list now shows the merged layout, and the window follows it (the list
        // may first arrive with the moved session's old tab still in it).
        const auto* merged = tab_with(s, 1, second);
        if (!merged || merged->tab_id != first_tab) return false;
        for (const auto& t : s.tab_infos) {
            if (t.tab_id == first_tab)
                return app_state::layout_contains_terminal(t.layout, second) &&
                       app_state::layout_contains_terminal(t.layout, first);
        }
        return false;
    }));
    EXPECT_EQ(tab_with(*h.state(), 1, second)->tab_id, first_tab);

    // Its only tab gone, the second window's model went with it (the main loop closes the window).
    EXPECT_EQ(h.state()->find_window(WindowId{2}), nullptr);

    // Closing a tab through the server, then closing a window: its sessions go to the heir.
    h.state()->windows[WindowId{3}] = std::make_unique<app_state::WindowState>(WindowId{3});
    auto new_session_in_3 = [&] {
        h.command(um::NewSessionInWindow{WindowId{3}});
        core::SessionId id;
        EXPECT_TRUE(h.run_until([&](AppState& s) {
            auto active = s.active_session_id_for_window(WindowId{3});
            if (active) id = *active;
            return active.has_value();
        }));
        return id;
    };
    const auto third = new_session_in_3();
    const auto third_tab = *tab_with(*h.state(), 3, third)->tab_id;
    h.command(um::CloseTab{third_tab.to_string(), WindowId{3}});
    ASSERT_TRUE(h.run_until([&](AppState& s) { return tab_with(s, 3, third) == nullptr; }));
    const auto fourth = new_session_in_3();
    h.command(um::CloseWindow{WindowId{3}});
    {
        auto s = h.state();
        EXPECT_EQ(s->find_window(WindowId{3}), nullptr);
        EXPECT_EQ(s->session_windows.at(fourth), WindowId{1});
        EXPECT_NE(tab_with(*s, 1, fourth), nullptr);
        EXPECT_EQ(s->focused_window_id, WindowId{1});
    }
}

}  // namespace
}  // namespace quarn::app

namespace quarn::app {
namespace {

ClientConfig remote_entry(const test::TestServer& server, std::string secret, std::string ca_pem) {
    ClientConfig config;
    config.server_index = 0;
    config.servers.push_back({"b", "B", "wss://127.0.0.1:" + std::to_string(server.port()), std::move(secret),
                              false, std::move(ca_pem)});
    return config;
}

TEST(ServerConnection, SwitchingServersDropsTheOldOne) {
    test::TempHome home;
    test::TestServer local(home.path());
    quarn::test::TempDir other_home;
    test::TestServer other(other_home.path(), "other-key-123456");
    ASSERT_TRUE(local.ready() && other.ready());
    auto config = remote_entry(other, "other-key-123456", other.root_pem());
    config.server_index = -1;
    Harness h(config);
    h.connect();
    ASSERT_TRUE(h.run_until(connected));
    ASSERT_TRUE(h.run_until([](AppState& s) { return !s.sessions.empty(); }));
    const auto old_client = h.client();
    const auto old_id = *h.state()->connected_server_id;

    h.command(um::SwitchServer{0});
    {
        auto s = h.state();
        EXPECT_EQ(s->connection_epoch, 1u);
        EXPECT_EQ(s->client, nullptr);
        EXPECT_TRUE(s->sessions.empty());
        EXPECT_EQ(s->connection_state, app_state::ConnectionState::Connecting);
    }
    EXPECT_TRUE(old_client->closed());
    EXPECT_EQ(load_client_config().config.server_index, 0);  // persisted
    ASSERT_TRUE(h.run_until(connected)) << ::testing::PrintToString(h.status_texts());
    EXPECT_NE(*h.state()->connected_server_id, old_id);

    // Late messages of the old connection are dropped; each (stale, current) pair is noted once.
    for (int i = 0; i < 3; ++i) {
        auto s = h.state();
        auto events = s->handle_app_message(
            AppMessage::Streaming{client::connection::streaming::Message{protocol::SessionList{}}, 0});
        EXPECT_TRUE(events.empty());
        EXPECT_EQ(s->last_stale_epoch_logged, (std::pair<std::uint64_t, std::uint64_t>{0, 1}));
    }
}

TEST(ServerConnection, ASecondConnectMakesTheFirstResultStale) {
    test::TempHome home;
    test::TestServer local(home.path());
    ASSERT_TRUE(local.ready());
    Harness h;
    h.connect();
    h.connect();
    EXPECT_EQ(h.state()->connection_generation, 2u);
    ASSERT_TRUE(h.run_until([&](AppState&) { return h.clients.size() == 2; }));
    // Either attempt may finish first; only the second one's client is kept.
    auto current = h.state()->client;
    ASSERT_TRUE(current == h.clients[0] || current == h.clients[1]);
    const bool first_kept = current == h.clients[0];
    EXPECT_TRUE(h.clients[first_kept ? 1 : 0]->closed());
    EXPECT_FALSE(h.clients[first_kept ? 0 : 1]->closed());
}

TEST(ServerConnection, AWrongKeyFailsWithTheConnectionError) {
    test::TempHome home;
    quarn::test::TempDir other_home;
    test::TestServer other(other_home.path(), "right-key-123456");
    ASSERT_TRUE(other.ready());
    Harness h(remote_entry(other, "wrong-key-654321", other.root_pem()));
    h.connect();
    ASSERT_TRUE(
        h.run_until([](AppState& s) { return s.connection_state == app_state::ConnectionState::Failed; }));
    // A full refresh, then the connection-state event.
    ASSERT_GE(h.events.size(), 20u);
    const auto& last = h.events.back();
    EXPECT_TRUE(app_state::holds<app_state::model_event::ConnectionStateChanged>(last));
    EXPECT_TRUE(app_state::holds<app_state::model_event::FindResultsChanged>(h.events[h.events.size() - 2]))
        << "the full sync ends with the find results";
    h.settle(300ms);
    const std::string prefix = "Unable to connect to wss://127.0.0.1:" + std::to_string(other.port()) +
                               ". Start quarn-server first. ";
    bool found = false;
    for (const auto& text : h.status_texts()) {
        if (text.starts_with(prefix) && text.size() > prefix.size()) found = true;
    }
    EXPECT_TRUE(found) << ::testing::PrintToString(h.status_texts());
}

// A local server that is killed takes its sessions with it: the model forgets them, says so, and starts
// a local server again (the copy in ~/.ostrelterminal/bin) with a terminal, as at start-up. A server of
// another entry is not started again (the switch tests see it fail and stay so).
TEST(ServerConnection, ALostLocalServerResetsTheModelAndIsStartedAgain) {
    test::TempHome home;
    testing::ScopedEnv config_port("CONFIG_PORT", std::to_string(test::free_port()));
    testing::ScopedEnv shell("SHELL", "/bin/sh");
    test::TestServer local(home.path());
    ASSERT_TRUE(local.ready());
    test::InstalledServer installed(home.path());
    Harness h(ClientConfig{}, {1, 2});
    h.connect();
    ASSERT_TRUE(h.run_until(connected));
    core::SessionId first;
    ASSERT_TRUE(h.run_until([&](AppState& s) {
        const auto* w = s.find_window(WindowId{1});
        if (w && w->active_session_id()) first = *w->active_session_id();
        return w && w->active_session_id();
    }));
    local.kill();
    // A new server, a new client, and a new terminal in the first window.
    ASSERT_TRUE(h.run_until([&](AppState& s) {
        const auto* w = s.find_window(WindowId{1});
        return h.clients.size() == 2 && s.connection_state == app_state::ConnectionState::Connected && w &&
               w->active_session_id() && *w->active_session_id() != first;
    })) << ::testing::PrintToString(h.status_texts());
    EXPECT_EQ(test::pids_running(installed.path()).size(), 1u);
    EXPECT_TRUE(h.has_status("The server stopped and its terminals ended (1). Starting a new local server…"))
        << ::testing::PrintToString(h.status_texts());
    EXPECT_TRUE(
        h.has_status("The server stopped and its terminals ended (1). A new local server is running."))
        << ::testing::PrintToString(h.status_texts());
    EXPECT_EQ(h.state()->windows.size(), 1u);
}

// A local server that ends again and again is not started for ever: the fourth loss within a minute is
// left to the user's Retry.
TEST(ServerConnection, ALocalServerLostFourTimesWithinAMinuteIsLeftToRetry) {
    test::TempHome home;
    testing::ScopedEnv config_port("CONFIG_PORT", std::to_string(test::free_port()));
    testing::ScopedEnv shell("SHELL", "/bin/sh");
    test::write_server_json(home.path(), test::free_port(), "correct-horse-42");
    test::InstalledServer installed(home.path());
    Harness h;
    h.connect();
    ASSERT_TRUE(h.run_until(connected)) << ::testing::PrintToString(h.status_texts());
    for (std::size_t loss = 1; loss <= 4; ++loss) {
        SCOPED_TRACE(loss);
        const auto running = test::servers_running(installed.path());
        ASSERT_EQ(running.size(), 1u);
        ASSERT_EQ(::kill(running[0], SIGKILL), 0);
        if (loss < 4) {
            ASSERT_TRUE(h.run_until([&](AppState& s) {
                return h.clients.size() == loss + 1 &&
                       s.connection_state == app_state::ConnectionState::Connected;
            })) << ::testing::PrintToString(h.status_texts());
        }
    }
    ASSERT_TRUE(
        h.run_until([](AppState& s) { return s.connection_state == app_state::ConnectionState::Failed; }));
    h.settle(2s);
    EXPECT_EQ(h.clients.size(), 4u);
    EXPECT_TRUE(test::servers_running(installed.path()).empty());
}

}  // namespace
}  // namespace quarn::app
