/*
 * Checks the client's application state without a window or a server: which session, server and
 * folder a request resolves to, what is sent, and which status texts appear. Most tests build a
 * Model, change its `state` directly, call one operation, then read the state, the posted statuses
 * or the messages the connected client recorded. Sending needs `connect()` first, and the tests
 * before that point check how requests behave without a connection. The last group covers the
 * single state shared by the UI thread, with its borrow rules and its channel for other threads.
 * That state outlives a test body, so its fixture resets it on both sides.
 */
#include <gtest/gtest.h>

#include "app/app_state/global.hpp"
#include "app/support/fixtures.hpp"
#include "app/support/model.hpp"
#include "core/protocol/messages.hpp"

namespace quarn::app::app_state {
namespace {

using test::Model;
using test::tab_of;
namespace protocol = core::protocol;

ClientConfig with_servers(std::int32_t index, std::vector<std::string> hosts) {
    ClientConfig config;
    config.server_index = index;
    for (auto& host : hosts)
        config.servers.push_back({"id-" + host, "name " + host, host, "", false, ""});
    return config;
}

TEST(Sessions, ActiveSessionOfAWindow) {
    const auto a = SessionId::new_random(), b = SessionId::new_random();
    Model m;
    auto& w = m.add_window(1);
    w.tabs = {tab_of({a, b})};
    w.ensure_placeholder_tab();
    // Focus goes to the second session of the tab, so a lookup that simply took the first one
    // would fail here.
    w.focused_session = b;
    EXPECT_EQ(m.state.active_session_id_for_window(WindowId{1}), b);
    // The new tab keeps the old tab's id, and `focused_session` still names b. The lookup has to
    // notice that the layout no longer holds b and answer a.
    w.tabs[0] = tab_of({a}, w.tabs[0].tab_id);  // b was closed
    EXPECT_EQ(m.state.active_session_id_for_window(WindowId{1}), a);
    w.tabs[0].layout.reset();  // no layout: the tab's own active session
    w.tabs[0].active_session_id = b;
    EXPECT_EQ(m.state.active_session_id_for_window(WindowId{1}), b);
    w.tabs = {TabInfo::placeholder()};
    w.active_tab_id.reset();
    EXPECT_EQ(m.state.active_session_id_for_window(WindowId{1}), std::nullopt);
    // An unknown window gives no session here, whereas `window_state` panics for one.
    EXPECT_EQ(m.state.active_session_id_for_window(WindowId{9}), std::nullopt);
}

TEST(Sessions, Locality) {
    const auto mine = SessionId::new_random(), bare = SessionId::new_random(),
               relayed = SessionId::new_random();
    // `connection_local` is the expected answer for the connection and also for the sessions that
    // are not relayed.
    struct Case {
        const char* name;
        ClientConfig config;
        std::optional<std::string> local_id;
        bool connection_local;
    };
    // The first four rows leave the local server id unknown, so the address decides. In the last
    // row the address is remote, but the id "srv" equals the connected server's id, and that alone
    // makes the connection local.
    const Case cases[] = {
        {"local entry while connecting", with_servers(-1, {}), std::nullopt, true},
        {"remote address", with_servers(0, {"wss://192.168.1.5:7878"}), std::nullopt, false},
        {"bare localhost is normalised first", with_servers(0, {"localhost:9000"}), std::nullopt, true},
        {"upper-case host is not local", with_servers(0, {"wss://LOCALHOST:1"}), std::nullopt, false},
        {"a known local server id", with_servers(0, {"wss://10.0.0.1:7878"}), "srv", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        test::TempHome home;
        Model m(c.config);
        m.state.local_server_id = c.local_id;
        m.state.connected_server_id = "srv";
        // One session names the connected server, one names no server and counts as being on the
        // connected one, and one names a different server.
        m.state.sessions = {test::session(mine, "srv"), test::session(bare), test::session(relayed, "other")};
        EXPECT_EQ(m.state.connection_is_local(), c.connection_local);
        EXPECT_EQ(m.state.session_is_local(mine), c.connection_local);
        EXPECT_EQ(m.state.session_is_local(bare), c.connection_local);
        EXPECT_FALSE(m.state.session_is_local(relayed));  // lives on a relay server
        // An id that is not in the session list is never local, even on a local connection.
        EXPECT_FALSE(m.state.session_is_local(SessionId::new_random()));

        auto& w = m.add_window(1);
        // With no session on show, the window's answer falls back to that of the connection.
        EXPECT_EQ(m.state.session_is_local_for_window(WindowId{1}), c.connection_local);  // no session shown
        w.tabs = {tab_of({bare})};
        w.ensure_placeholder_tab();
        EXPECT_FALSE(m.state.active_session_matches_local_server_for_window(WindowId{1}));  // no server id
        w.tabs = {tab_of({mine})};
        w.ensure_placeholder_tab();
        // This check is stricter than `session_is_local`: it needs a known local server id. In the
        // first row the connection is local but the id is unknown, so the expected answer is
        // false.
        EXPECT_EQ(m.state.active_session_matches_local_server_for_window(WindowId{1}),
                  c.local_id.has_value());
    }
}

// Without profiles there is no default. With none marked the first one is used, and a marked
// profile wins over the order, so B replaces A.
TEST(Sessions, DefaultProfile) {
    Model m;
    EXPECT_EQ(m.state.default_terminal_profile_id(), std::nullopt);
    m.state.profiles = {{"A", "a", "", {}, false, std::nullopt, std::nullopt},
                        {"B", "b", "", {}, false, std::nullopt, std::nullopt}};
    EXPECT_EQ(m.state.default_terminal_profile_id(), "A");
    m.state.profiles[1].is_default = true;
    EXPECT_EQ(m.state.default_terminal_profile_id(), "B");
}

TEST(Sessions, NewSessionRequests) {
    // The texts below expect port 7878, which holds only while the home has no server.json naming
    // another `relay_port`, as the one in SelectedServer does.
    test::TempHome home;
    Model m;
    m.add_window(1);
    m.add_window(2);
    m.state.focused_window_id = WindowId{2};

    // Disconnected: an error status, nothing queued.
    m.state.create_remote_session_for_window(WindowId{1}, 24, 80, std::nullopt);
    auto statuses = m.statuses();
    ASSERT_EQ(statuses.size(), 1u);
    EXPECT_EQ(statuses[0].level, StatusLevel::Error);
    EXPECT_EQ(statuses[0].window, WindowId{1});
    EXPECT_EQ(statuses[0].text, "Unable to connect to wss://localhost:7878. Start quarn-server first. ");
    EXPECT_TRUE(m.state.pending_session_windows.empty());
    m.state.request_new_session_with_cwd_and_env(WindowId{1}, "/tmp", {}, std::nullopt);
    EXPECT_TRUE(m.state.pending_session_windows.empty());

    auto client = m.connect();
    // The profile carries the server "relay-1". The call below names only the profile, so the
    // request must take its `server_id` from there.
    m.state.profiles = {{"p", "P", "", {}, true, "relay-1", std::nullopt}};
    // An unknown window still gets its session, queued for the focused window.
    m.state.create_remote_session_for_window(WindowId{9}, 30, 100, "p");
    ASSERT_EQ(m.state.pending_session_windows, (std::deque<WindowId>{WindowId{1}}));
    auto creates = client->sent_of<protocol::CreateSession>();
    ASSERT_EQ(creates.size(), 1u);
    EXPECT_EQ(creates[0].size, (core::TerminalSize{30, 100}));
    EXPECT_EQ(creates[0].profile_id, "p");
    EXPECT_EQ(creates[0].server_id, "relay-1");
    EXPECT_EQ(creates[0].shell, "");
    statuses = m.statuses();
    ASSERT_EQ(statuses.size(), 1u);
    EXPECT_EQ(statuses[0].text, "Creating terminal on the server");
    EXPECT_EQ(statuses[0].level, StatusLevel::Info);

    // Beside a sibling nothing is queued.
    const auto sibling = SessionId::new_random();
    m.state.create_remote_session_with_sibling(24, 80, std::nullopt, sibling);
    // The one entry is left from the request before; a session placed beside a sibling adds none.
    EXPECT_EQ(m.state.pending_session_windows.size(), 1u);
    EXPECT_EQ(client->sent_of<protocol::CreateSession>().back().sibling_session_id, sibling);

    // In a folder, with the window's selected group.
    auto& w2 = m.state.window_state(WindowId{2});
    w2.active_group_id = 4;
    m.state.request_new_session_with_cwd_and_app(WindowId{2}, "/srv/p", "title", "claude");
    // A request for a folder is remembered with its path and window in
    // `pending_session_activations`, apart from the queue of windows checked above.
    EXPECT_EQ(m.state.pending_session_activations.back().path, "/srv/p");
    EXPECT_EQ(m.state.pending_session_activations.back().window, WindowId{2});
    auto create = client->sent_of<protocol::CreateSession>().back();
    EXPECT_EQ(create.cwd, "/srv/p");
    EXPECT_EQ(create.app, "claude");
    EXPECT_EQ(create.tab_group_id, 4u);
    // The call gives no size, so 24 by 80 is the default it falls back to.
    EXPECT_EQ(create.size, (core::TerminalSize{24, 80}));
    m.state.request_session_list();
    EXPECT_EQ(client->sent.back().kind(), protocol::MessageKind::ListSessions);
}

TEST(Windows, FocusAndPlaceholderTexts) {
    test::TempHome home;
    Model m;
    m.add_window(1);
    // Moving sessions needs a second window to move them to, so a lone window answers false; an
    // unknown one does so even when two exist.
    EXPECT_FALSE(m.state.can_reassign_window_sessions(WindowId{1}));
    m.add_window(2);
    EXPECT_TRUE(m.state.can_reassign_window_sessions(WindowId{1}));
    EXPECT_TRUE(m.state.can_reassign_window_sessions(WindowId{2}));
    EXPECT_FALSE(m.state.can_reassign_window_sessions(WindowId{3}));

    m.state.focus_window(WindowId{2});
    EXPECT_EQ(m.state.focused_window_id, WindowId{2});
    m.state.focus_window(WindowId{5});  // unknown: nothing changes
    EXPECT_EQ(m.state.focused_window_id, WindowId{2});
    // The focused window is removed behind the state's back, and the main window is set to one
    // that does not exist yet. Window 1 is still there, yet the focus must go to window 3.
    m.state.windows.erase(WindowId{2});
    m.state.main_window_id = WindowId{3};
    m.state.sync_focused_window_cache();  // the focus falls back to the main window, created on demand
    EXPECT_EQ(m.state.focused_window_id, WindowId{3});
    EXPECT_EQ(m.state.window_state(WindowId{3}).tabs.size(), 1u);
    // Only the focus repair above creates a window; a plain lookup of an unknown id panics instead
    // of adding one.
    EXPECT_THROW(m.state.window_state(WindowId{8}), PanicError);

    // The placeholder has three stages: not connected, connected with an empty session list, and
    // connected with at least one session.
    EXPECT_EQ(m.state.terminal_placeholder_message(),
              "Disconnected from wss://localhost:7878. Start quarn-server first and reconnect.");
    m.connect();
    EXPECT_EQ(m.state.terminal_placeholder_message(), "Connected, waiting for server terminals");
    m.state.sessions = {test::session(SessionId::new_random())};
    EXPECT_EQ(m.state.terminal_placeholder_message(), "Connected to wss://localhost:7878");
    auto events = m.state.status_message_events(WindowId{1}, StatusLevel::Info, "x");
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].target_window, WindowId{1});
}

TEST(Requests, SelectedServer) {
    test::TempHome home;
    // The local entry's address takes its port from this file, hence 7999 in the expected
    // addresses.
    test::write_file(home.config_dir() / "server.json", R"({"server": {"relay_port": 7999}})");
    struct Case {
        ClientConfig config;
        std::string name;
        std::string address;
    };
    const Case cases[] = {
        {with_servers(-1, {"wss://a:1"}), "Local", "wss://localhost:7999"},
        {with_servers(5, {"wss://a:1", "wss://b:1", "wss://c:1"}), "Local", "wss://localhost:7999"},
        {with_servers(1, {"wss://a:1", "wss://b:1"}), "name wss://b:1", "wss://b:1"},
    };
    for (const auto& c : cases) {
        Model m(c.config);
        EXPECT_EQ(m.state.current_server_name(), c.name);
        EXPECT_EQ(m.state.current_server_address(), c.address);
        // Command history is keyed by address, so selecting another server address selects another
        // history.
        EXPECT_EQ(m.state.terminal_command_history_server_key(), c.address);
    }
}

TEST(Requests, AiConversationsOnlyForKnownToolsInAFolder) {
    Model m;
    auto client = m.connect();
    const auto id = SessionId::new_random();
    m.state.sessions = {test::session(id)};
    // This refers into the `sessions` vector, so the loop edits the entry in place; replacing or
    // growing the vector would leave it dangling.
    auto& info = m.state.sessions[0];
    struct Case {
        const char* app;
        std::optional<std::string> cwd;
        bool sends;
    };
    // A request needs both a known tool name, matched with its case, and a folder that is not
    // empty. "Claude" fails on case, codex and brenn on the folder, and vim is not a known tool.
    const Case cases[] = {{"Claude", "/p", false},        {"claude", "/p", true},   {"codex", "", false},
                          {"brenn", std::nullopt, false}, {"opencode", "/p", true}, {"vim", "/p", false}};
    for (const auto& c : cases) {
        info.app.name = c.app;
        info.current_working_path = c.cwd;
        // Cleared for each row, so that the count below belongs to that row alone.
        client->sent.clear();
        m.state.request_ai_conversations(id);
        EXPECT_EQ(client->sent.size(), c.sends ? 1u : 0u) << c.app;
    }
    // Window 3 was never added: the ids are passed on in the message without a lookup.
    m.state.request_translate_message(WindowId{3}, 11, id, "m1", "hola", std::nullopt);
    auto t = client->sent_of<protocol::TranslateMessage>();
    ASSERT_EQ(t.size(), 1u);
    EXPECT_EQ(t[0].window_id, 3u);
    EXPECT_EQ(t[0].component_id, 11u);
    m.state.client.reset();
    m.state.request_debug_launches(id);  // silent without a connection
}

TEST(Requests, PersistWritesTheSettings) {
    test::TempHome home;
    Model m;
    m.state.locale = i18n::Locale::De;
    m.state.language_follows_system = false;
    m.state.window_theme = WindowTheme::Amber;
    m.state.editor_tab_width = 8;
    m.state.persist_client_config();
    // Reading through the normal loader checks the whole round trip, including the conversion to
    // the stored enum types.
    auto loaded = load_client_config().config;
    EXPECT_EQ(loaded.language, LocaleConfig::De);
    EXPECT_EQ(loaded.window_theme, WindowThemeConfig::Amber);
    EXPECT_EQ(loaded.editor_tab_width, 8);

    EXPECT_TRUE(m.statuses().empty());

    // A write that fails keeps the setting in memory and tells the user why.
    for (const std::optional<std::string>& file :
         {std::optional<std::string>(), std::optional((home.path() / "client.json/x").string())}) {
        // A regular file stands where the second round needs a folder, so "client.json/x" cannot
        // be created. The first round has neither HOME nor a configured file, so there is no path
        // to write to.
        std::ofstream(home.path() / "client.json") << "a file, not a folder";
        testing::ScopedEnv no_home("HOME", std::nullopt);
        testing::ScopedEnv config("TERMINAL_CLIENT_CONFIG_FILE", file);
        m.state.editor_tab_width = 2;
        m.state.persist_client_config();
        EXPECT_EQ(m.state.editor_tab_width, 2);
        const auto shown = m.statuses();
        // Both rounds expect exactly one status, which works because `statuses()` does not return
        // the previous round's message again.
        ASSERT_EQ(shown.size(), 1u) << file.value_or("no home");
        EXPECT_EQ(shown[0].level, app_state::StatusLevel::Error);
        EXPECT_TRUE(shown[0].text.starts_with("Settings could not be saved: ")) << shown[0].text;
    }
}

TEST(Requests, RecentProjectsUnderTheSessionsServerKey) {
    Model m;
    const auto relayed = SessionId::new_random(), mine = SessionId::new_random();
    m.state.local_server_id = "local-id";
    // The second session has no server id, so its projects are looked up under `local_server_id`;
    // the first uses its own "relay-7".
    m.state.sessions = {test::session(relayed, "relay-7"), test::session(mine)};
    m.state.recent_project_dirs["relay-7"] = {{"/far", 1}};
    m.state.recent_project_dirs["local-id"] = {{"/near", 2}};
    EXPECT_EQ(m.state.recent_project_directories_for_current_session(relayed)[0].path, "/far");
    EXPECT_EQ(m.state.recent_project_directories_for_current_session(mine)[0].path, "/near");
    m.state.recent_project_dirs.clear();
    EXPECT_TRUE(m.state.recent_project_directories_for_current_session(mine).empty());
}

// ---- The UI-thread global ---------------------------------------------------------------------------

class Global : public ::testing::Test {
protected:
    // Resetting before and after keeps a state installed by one test out of the next; the tests of
    // use before start-up depend on finding none.
    void SetUp() override { global::reset_for_testing(); }
    void TearDown() override { global::reset_for_testing(); }
    // Only the state is moved into the global; the model around it ends with this function.
    static void install() {
        Model m;
        m.add_window(1);
        global::install(std::move(m.state));
    }
};

TEST_F(Global, SharedAndExclusiveBorrows) {
    install();
    {
        auto a = global::instance();
        auto b = global::instance();
        EXPECT_EQ(a->windows.size(), 1u);
        // The two shared borrows are still held here, so an exclusive one must fail. The end of
        // the block releases them for the next step.
        EXPECT_THROW(global::instance_mut(), PanicError);
    }
    {
        auto w = global::window_mut(WindowId{1});
        w->active_group_id = 5;
    }
    // The borrow is a temporary that ends with the statement, so it does not block the lines after
    // it.
    EXPECT_EQ(global::window(WindowId{1})->active_group_id, 5);
    EXPECT_THROW(global::window(WindowId{2}), PanicError);
    global::instance_mut();  // the failed lookup released its borrow
}

// Panics are fatal: nothing in the application catches them; here the process ends with the text.
void fatal(void (*f)()) {
    // EXPECT_DEATH does not count an escaping exception as a death, so the panic is turned into an
    // abort. Its text goes to standard error, where the expected pattern is matched.
    try {
        f();
    } catch (const PanicError& e) {
        std::fprintf(stderr, "panicked: %s\n", e.what());
        std::abort();
    }
}

TEST_F(Global, DeathOnConflictsAndUseBeforeStartUp) {
    // Each death statement runs in a child process, so an `install()` inside one never reaches
    // this process or the statements after it.
    EXPECT_DEATH(fatal([] { global::instance(); }), "AppState global not initialized");
    EXPECT_DEATH(fatal([] {
                     install();
                     // The named variable keeps the borrow alive over the next call; an unnamed
                     // result would be released at the semicolon and nothing would conflict.
                     auto held = global::instance_mut();
                     global::instance();
                 }),
                 "already mutably borrowed");
    EXPECT_DEATH(fatal([] {
                     install();
                     auto held = global::instance();
                     global::instance_mut();
                 }),
                 "already borrowed");
    EXPECT_DEATH(fatal([] {
                     install();
                     global::window(WindowId{42});
                 }),
                 "WindowState must exist for the given window_id");
}

TEST_F(Global, OffThreadMessagesBeforeStartUpAreDropped) {
    global::send_off_thread(AppMessage::TerminalUpdated{SessionId::new_random()});  // no sender yet
    auto channel = ui::make_channel<AppMessage>(nullptr);
    // The global takes the sending end while the test keeps the receiving end, so it can see what
    // arrives.
    global::install(AppState(ClientConfig{}, channel.first, nullptr));
    // Joining before the drain guarantees that the message is already in the channel.
    std::thread([] { global::send_off_thread(AppMessage::TerminalUpdated{SessionId::new_random()}); }).join();
    // One message, not two: the one sent before the installation was dropped rather than kept for
    // later.
    EXPECT_EQ(channel.second.drain().size(), 1u);
}

}  // namespace
}  // namespace quarn::app::app_state
