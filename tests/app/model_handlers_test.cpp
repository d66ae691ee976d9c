// Server messages, connection events, UI-channel messages and commands applied to a model without a
// network: tables of the cases the handlers must get right.

#include <gtest/gtest.h>

#include "app/support/fixtures.hpp"
#include "app/support/model.hpp"
#include "app/support/model_events.hpp"
#include "core/protocol/messages.hpp"

namespace quarn::app::app_state {
namespace {

using test::Model;
using test::tab_of;
namespace protocol = core::protocol;
namespace cs = client::connection::streaming;

using test::EventKinds;
using test::kinds;
using test::kinds_of;
using test::status_of;
namespace ev = model_event;

TEST(ConnectionEvents, Table) {
    test::TempHome home;
    {
        Model m;
        m.add_window(0);
        auto events = m.state.handle_streaming_message(cs::ProtocolMismatch{"2.1.0", 10, 9});
        ASSERT_NE(status_of(events), nullptr);
        EXPECT_EQ(
            status_of(events)->text,
            "Protocol version mismatch: server uses 9 (server 2.1.0), this client uses 10. Some features may "
            "not work.");
        EXPECT_EQ(status_of(events)->level, StatusLevel::Warning);
    }
    {
        // Without a client a stream error is only reported.
        Model m;
        m.add_window(0);
        auto events = m.state.handle_streaming_message(cs::StreamError{"x"});
        ASSERT_EQ(events.size(), 1u);
        EXPECT_EQ(status_of(events)->text, "x");
        EXPECT_EQ(status_of(events)->level, StatusLevel::Error);
        EXPECT_EQ(m.state.connection_state, ConnectionState::Connected);
    }
    {
        Model m;
        m.add_window(0);
        auto client = m.connect();
        m.state.sessions = {test::session(SessionId::new_random())};
        auto events = m.state.handle_streaming_message(cs::StreamError{"broken pipe"});
        EXPECT_TRUE(client->closed);
        EXPECT_TRUE(m.state.sessions.empty());
        EXPECT_EQ(m.state.connection_state, ConnectionState::Failed);
        EXPECT_TRUE(holds<ev::ConnectionStateChanged>(events.back()));
        auto statuses = m.statuses();
        ASSERT_EQ(statuses.size(), 1u);
        EXPECT_EQ(statuses[0].text, "Disconnected from wss://localhost:7878. broken pipe");
        // Disconnected while disconnected still resets and reports.
        m.state.handle_streaming_message(cs::Disconnected{});
        m.state.handle_streaming_message(cs::Disconnected{});
        statuses = m.statuses();
        ASSERT_EQ(statuses.size(), 2u);
        EXPECT_EQ(statuses[1].level, StatusLevel::Warning);
        EXPECT_EQ(statuses[1].text,
                  "Disconnected from wss://localhost:7878. Start quarn-server first and reconnect.");
    }
    {
        // A lost history request may be asked for again; other kinds touch nothing.
        Model m;
        m.add_window(0);
        const auto id = SessionId::new_random();
        auto runtime = SessionRuntimeState::new_with_encoding(24, 80, std::nullopt, std::nullopt);
        runtime.history_request_in_flight = true;
        m.state.session_runtimes.emplace(id, std::move(runtime));
        auto events =
            m.state.handle_streaming_message(cs::RequestFailed{"GitStage", "lost", std::nullopt, id});
        EXPECT_TRUE(m.state.session_runtimes.at(id).history_request_in_flight);
        EXPECT_EQ(status_of(events)->text, "Request GitStage failed: lost");
        m.state.handle_streaming_message(cs::RequestFailed{"FetchHistoryRaw", "lost", std::nullopt, id});
        EXPECT_FALSE(m.state.session_runtimes.at(id).history_request_in_flight);
    }
    {
        Model m;
        m.add_window(0);
        EXPECT_TRUE(m.state.handle_streaming_message(cs::Message{protocol::Ping{}}).empty());
        EXPECT_TRUE(m.state.handle_streaming_message(cs::Message{protocol::CreateSession{}}).empty());
        auto connected = m.state.handle_streaming_message(cs::Connected{});
        EXPECT_EQ(connected.size(), 20u);
        EXPECT_EQ(status_of(connected)->text, "Connected to wss://localhost:7878");
    }
}

TEST(ErrorMessage, Table) {
    struct Case {
        core::ErrorCode code;
        const char* message;
        bool clears_git;
        EventKinds kinds;
        const char* status;
    };
    const Case cases[] = {
        {core::ErrorCode::ServerError, "fatal: not a git repository", true,
         kinds_of<ev::GitFilesChanged, StatusMessage>(), "Server error: fatal: not a git repository"},
        {core::ErrorCode::ServerError, "git: cannot lock index.lock", false,
         kinds_of<ev::TerminalScreenChanged, StatusMessage>(), "Server error: git: cannot lock index.lock"},
        {core::ErrorCode::InvalidMessage, "no Working Path for session", true,
         kinds_of<ev::GitFilesChanged, StatusMessage>(), "Invalid message: no Working Path for session"},
        {core::ErrorCode::UnknownSession, "git repository", false,
         kinds_of<ev::TerminalScreenChanged, StatusMessage>(), "Unknown session: git repository"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.message);
        Model m;
        auto& w = m.add_window(0);
        w.tabs = {tab_of({SessionId::new_random()})};
        w.ensure_placeholder_tab();
        w.tabs[0].git_repo_root = "/r";
        w.tabs[0].explorer_pending = "/r/x";
        auto events = m.state.handle_error_message(protocol::Error{c.code, c.message});
        EXPECT_EQ(kinds(events), c.kinds);
        EXPECT_EQ(w.tabs[0].git_repo_root.has_value(), !c.clears_git);
        EXPECT_EQ(w.tabs[0].explorer_pending, std::nullopt);  // every code
        EXPECT_EQ(status_of(events)->text, c.status);
    }
}

TEST(AppMessages, StaleConnectionsAreDropped) {
    test::TempHome home;
    Model m;
    m.add_window(0);
    m.state.connection_epoch = 4;
    m.state.connection_generation = 7;
    for (int i = 0; i < 1000; ++i)
        m.state.handle_app_message(AppMessage::Streaming{cs::Message{protocol::SessionList{}}, 3});
    EXPECT_EQ(m.state.last_stale_epoch_logged, (std::pair<std::uint64_t, std::uint64_t>{3, 4}));
    m.state.connection_epoch = 5;
    m.state.handle_app_message(AppMessage::Streaming{cs::Message{protocol::SessionList{}}, 3});
    EXPECT_EQ(m.state.last_stale_epoch_logged, (std::pair<std::uint64_t, std::uint64_t>{3, 5}));

    // An abandoned attempt's client is closed; the current one stays.
    auto current = m.connect();
    auto abandoned = std::make_shared<test::RecordingClient>();
    EXPECT_TRUE(m.state.handle_app_message(AppMessage::ConnectedToServer{abandoned, 5, 6}).empty());
    EXPECT_TRUE(abandoned->closed);
    EXPECT_FALSE(current->closed);
    EXPECT_EQ(m.state.client, current);
    EXPECT_TRUE(m.state.handle_app_message(AppMessage::ConnectionError{"late", 5, 6}).empty());
    EXPECT_EQ(m.state.client, current);

    auto events = m.state.handle_app_message(AppMessage::ConnectionError{"refused", 5, 7});
    EXPECT_EQ(m.state.client, nullptr);
    EXPECT_EQ(m.state.connection_state, ConnectionState::Failed);
    EXPECT_TRUE(holds<ev::ConnectionStateChanged>(events.back()));
    EXPECT_EQ(m.statuses().back().text,
              "Unable to connect to wss://localhost:7878. Start quarn-server first. refused");
}

TEST(AppMessages, ConnectedToTheLocalServerLoadsItsSessionStates) {
    test::TempHome home;
    const auto id = SessionId::new_random();
    const auto folder = home.config_dir() / "sessions" / "srv-1";
    test::write_file(folder / (id.to_string() + ".json"), R"({"data": {"left_panel.tab": "git"}})");
    const auto broken = SessionId::new_random();
    test::write_file(folder / (broken.to_string() + ".json"), "{not json");
    test::write_file(folder / "notes.json", "{}");
    test::write_file(folder / (SessionId::new_random().to_string() + ".txt"), "{}");

    // A remote server leaves the states of the last local connection in place.
    ClientConfig remote;
    remote.server_index = 0;
    remote.servers.push_back({"r", "R", "wss://10.1.2.3:7878", "", false, ""});
    Model far(remote);
    far.add_window(0);
    far.state.session_persist_states[broken] = {};
    auto far_client = std::make_shared<test::RecordingClient>();
    far_client->id = "srv-far";
    far.state.handle_app_message(AppMessage::ConnectedToServer{far_client, 0, 0});
    EXPECT_EQ(far.state.local_server_id, std::nullopt);
    EXPECT_EQ(far.state.session_persist_states.size(), 1u);
    EXPECT_FALSE(far.state.first_session_pending);

    Model m;
    m.add_window(0);
    auto client = std::make_shared<test::RecordingClient>();
    client->id = "srv-1";
    auto events = m.state.handle_app_message(AppMessage::ConnectedToServer{client, 0, 0});
    EXPECT_EQ(m.state.local_server_id, "srv-1");
    EXPECT_TRUE(m.state.first_session_pending);
    ASSERT_EQ(m.state.session_persist_states.size(), 2u);
    EXPECT_EQ(m.state.session_persist_states.at(id).get_str("left_panel.tab"), "git");
    EXPECT_TRUE(m.state.session_persist_states.at(broken).data.empty());
    std::vector<protocol::MessageKind> sent;
    for (const auto& message : client->sent)
        sent.push_back(message.kind());
    EXPECT_EQ(sent, (std::vector{protocol::MessageKind::ListSessions, protocol::MessageKind::ListTabGroups,
                                 protocol::MessageKind::ListTerminalProfiles,
                                 protocol::MessageKind::ListRelayServers}));
    EXPECT_TRUE(holds<ev::ConnectionStateChanged>(events.back()));
}

TEST(AppMessages, ServersTrustedOnFirstUseArePinnedWithTheirEntry) {
    test::PinnedMachineId machine;
    test::TempHome home;
    ClientConfig config;
    config.server_index = 0;
    config.servers.push_back({"r", "R", "wss://10.1.2.3:7878", "key", false, ""});
    Model m(config);
    m.add_window(0);
    auto client = std::make_shared<test::RecordingClient>();
    client->key = "SHA256:abc";
    m.state.handle_app_message(AppMessage::ConnectedToServer{client, 0, 0});
    EXPECT_EQ(m.state.servers[0].pinned_key, "SHA256:abc");
    EXPECT_EQ(load_client_config().config.servers.at(0).pinned_key, "SHA256:abc");
}

TEST(AppMessages, InstanceSocketRequests) {
    Model m;
    m.add_window(1);
    m.add_window(2);
    m.add_window(3);
    m.state.focused_window_id = WindowId{2};
    auto [snapshot_tx, snapshot_rx] = common::async::make_channel<IpcStateSnapshot>(1);
    m.state.handle_app_message(AppMessage::IpcQuery{snapshot_tx});
    auto snapshot = snapshot_rx.try_receive();
    ASSERT_TRUE(snapshot);
    EXPECT_EQ(snapshot->windows, 3u);
    EXPECT_FALSE(snapshot->connected);

    auto [ack_tx, ack_rx] = common::async::make_channel<IpcOpenAck>(2);
    m.state.handle_app_message(AppMessage::IpcOpenTerminal{"/srv", "/srv/a.txt", {}, ack_tx});
    auto rejected = ack_rx.try_receive();
    ASSERT_TRUE(rejected);
    EXPECT_FALSE(rejected->accepted);
    EXPECT_EQ(rejected->reason, "not connected to the local server");

    auto client = m.connect();
    m.state.local_server_id = "srv";
    m.state.handle_app_message(AppMessage::IpcOpenTerminal{"/srv", "/srv/a.txt", {{"K", "V"}}, ack_tx});
    auto accepted = ack_rx.try_receive();
    ASSERT_TRUE(accepted);
    EXPECT_TRUE(accepted->accepted);
    auto creates = client->sent_of<protocol::CreateSession>();
    ASSERT_EQ(creates.size(), 1u);
    EXPECT_EQ(creates[0].cwd, "/srv");
    EXPECT_EQ(creates[0].env.at("K"), "V");
    EXPECT_EQ(m.state.pending_window_files.back(),
              (std::pair<WindowId, std::string>{WindowId{2}, "/srv/a.txt"}));

    auto [done_tx, done_rx] = common::async::make_channel<std::monostate>(1);
    m.state.windows_to_raise.clear();
    m.state.handle_app_message(AppMessage::IpcActivate{done_tx});
    EXPECT_EQ(m.state.windows_to_raise, (std::vector<WindowId>{WindowId{2}, WindowId{1}, WindowId{3}}));
    EXPECT_TRUE(done_rx.try_receive());
}

TEST(SessionList, StartUpFolderAndFile) {
    Model m;
    m.add_window(1);
    m.add_window(2);
    m.state.main_window_id = WindowId{1};
    m.state.focused_window_id = WindowId{2};
    auto client = m.connect();
    m.state.first_session_pending = true;
    m.state.set_pending_startup_cwd("/work", {{"A", "1"}}, "/work/main.c");
    m.state.handle_session_list({});
    auto creates = client->sent_of<protocol::CreateSession>();
    ASSERT_EQ(creates.size(), 1u);
    EXPECT_EQ(creates[0].cwd, "/work");
    EXPECT_EQ(m.state.pending_session_windows.front(), WindowId{1});
    EXPECT_EQ(m.state.pending_window_files.front(),
              (std::pair<WindowId, std::string>{WindowId{1}, "/work/main.c"}));
    EXPECT_FALSE(m.state.first_session_pending);
    EXPECT_EQ(m.state.pending_startup_cwd, std::nullopt);
    // No "waiting" status: a terminal was requested.
    for (const auto& s : m.statuses())
        EXPECT_NE(s.text, "Connected, waiting for server terminals");
}

TEST(SessionList, WindowsRuntimesAndFiles) {
    test::TempHome home;
    Model m;
    m.add_window(1);
    m.add_window(2);
    m.state.focused_window_id = WindowId{1};
    m.state.local_server_id = "srv";
    const auto a = SessionId::new_random(), b = SessionId::new_random(), gone = SessionId::new_random();
    // Two sessions of one tab end in the window of the first, even when the second was asked for
    // elsewhere.
    auto sa = test::session(a);
    auto sb = test::session(b);
    sb.tab_id = a;
    m.state.session_windows[a] = WindowId{1};
    m.state.pending_session_windows = {WindowId{2}};
    // A vanished session loses its runtime and its state file.
    m.state.session_runtimes.emplace(
        gone, SessionRuntimeState::new_with_encoding(24, 80, std::nullopt, std::nullopt));
    m.state.streamed_sessions.insert(gone);
    const auto file = session_state_path("srv", gone);
    test::write_file(file, "{}");
    // A session whose type changes and that has no raw history gets a new emulator with the old modes.
    auto runtime = SessionRuntimeState::new_with_encoding(30, 100, std::nullopt, std::nullopt);
    runtime.terminal_write()->process("\x1b[?2004h\x1b[?1000h");
    const auto old_terminal = runtime.terminal_read()->instance_id();
    m.state.session_runtimes.emplace(a, std::move(runtime));
    sa.terminal_type = "xterm-256color";

    m.state.handle_session_list({sa, sb});
    EXPECT_EQ(m.state.session_windows.at(b), WindowId{1});
    EXPECT_FALSE(m.state.session_runtimes.contains(gone));
    EXPECT_FALSE(m.state.streamed_sessions.contains(gone));
    EXPECT_FALSE(std::filesystem::exists(file));
    const auto& kept = m.state.session_runtimes.at(a);
    EXPECT_EQ(kept.terminal_type, "xterm-256color");
    auto t = kept.terminal_read();
    EXPECT_NE(t->instance_id(), old_terminal);
    EXPECT_EQ(t->rows(), 30);
    EXPECT_EQ(t->interactive_modes().bracketed_paste, 1);
    EXPECT_EQ(t->interactive_modes().mouse_tracking, 2);
    // The client's size of a session wins over the server's.
    EXPECT_EQ(m.state.session_info(a)->size, (core::TerminalSize{30, 100}));

    // Without a local server id no file is deleted.
    Model remote;
    remote.add_window(1);
    const auto other = SessionId::new_random();
    const auto other_file = session_state_path("srv", other);
    test::write_file(other_file, "{}");
    remote.state.session_persist_states[other] = {};
    remote.state.handle_session_list({});
    EXPECT_TRUE(std::filesystem::exists(other_file));
    EXPECT_FALSE(remote.state.session_persist_states.contains(other));
}

TEST(SessionList, AttentionMarkers) {
    Model m;
    auto& w = m.add_window(1);
    m.state.focused_window_id = WindowId{1};
    const auto a = SessionId::new_random();
    auto sa = test::session(a);
    m.state.session_windows[a] = WindowId{1};
    sa.app_status = core::SessionAppStatus::ConfirmingNormal;
    sa.app_status_summary = "Allow edit?";
    auto events = m.state.handle_session_list({sa});
    EXPECT_TRUE(holds<ev::AttentionChanged>(events.back()));
    EXPECT_FALSE(events.back().target_window.has_value());
    ASSERT_TRUE(w.attention.contains(a));
    EXPECT_EQ(w.attention.at(a).summary, "Allow edit?");
    events = m.state.handle_session_list({sa});  // unchanged: no event
    EXPECT_FALSE(holds<ev::AttentionChanged>(events.back()));
    sa.app_status = core::SessionAppStatus::Busy;
    events = m.state.handle_session_list({sa});
    EXPECT_TRUE(holds<ev::AttentionChanged>(events.back()));
    EXPECT_TRUE(w.attention.empty());
}

TEST(TabInfoList, LayoutChangeWithoutNewActiveSession) {
    Model m;
    m.add_window(0);
    const auto a = SessionId::new_random(), b = SessionId::new_random();
    core::TabInfo tab;
    tab.tab_id = a;
    tab.sessions = {test::session(a), test::session(b)};
    tab.layout = *layout_for_sessions(std::vector{a, b});
    m.state.handle_tab_info_list({tab});
    std::get<core::TerminalLayout::Split>(tab.layout).first_percent = 30.0f;
    auto events = m.state.handle_tab_info_list({tab});
    EXPECT_EQ(kinds(events), (kinds_of<ev::TabsChanged, ev::TabGroupsChanged, ev::TerminalLayoutChanged,
                                       ev::TerminalScreenChanged>()));
}

TEST(Commands, SettingsAndWindows) {
    test::TempHome home;
    Model m;
    m.add_window(1);
    m.state.main_window_id = m.state.focused_window_id = WindowId{1};
    i18n::set_current_locale(i18n::Locale::En);
    m.state.handle_ui_message(UiMessage{ui_message::SetLanguage{i18n::Locale::De}});
    EXPECT_EQ(i18n::current_locale(), i18n::Locale::De);
    EXPECT_FALSE(m.state.language_follows_system);
    EXPECT_EQ(load_client_config().config.language, LocaleConfig::De);
    i18n::set_current_locale(i18n::Locale::En);
    m.state.handle_ui_message(UiMessage{ui_message::SetEditorTabWidth{2}});
    EXPECT_EQ(load_client_config().config.editor_tab_width, 2);

    // The only window closing keeps its sessions where they are.
    const auto a = SessionId::new_random();
    m.state.session_windows[a] = WindowId{1};
    m.state.handle_ui_message(UiMessage{ui_message::CloseWindow{WindowId{1}}});
    EXPECT_EQ(m.state.session_windows.at(a), WindowId{1});
    EXPECT_EQ(m.state.main_window_id, WindowId{1});

    // Commands that need the server report it without one.
    m.add_window(1);
    m.statuses();
    m.state.handle_ui_message(UiMessage{ui_message::SplitTerminal{std::nullopt, a, 2}});
    m.state.handle_ui_message(UiMessage{ui_message::CloseTab{a.to_string(), WindowId{1}}});
    auto statuses = m.statuses();
    ASSERT_EQ(statuses.size(), 2u);
    EXPECT_EQ(statuses[0].level, StatusLevel::Error);

    // Switching to the local entry selects it and persists the choice.
    ClientConfig remote;
    remote.server_index = 0;
    remote.servers.push_back({"r", "R", "wss://10.1.2.3:7878", "", false, ""});
    Model switching(remote);
    switching.add_window(1);
    auto events = switching.state.handle_ui_message(UiMessage{ui_message::SwitchServer{-1}});
    EXPECT_EQ(switching.state.connection_epoch, 1u);
    EXPECT_EQ(switching.state.current_server_address(), "wss://localhost:7878");
    EXPECT_EQ(load_client_config().config.server_index, -1);
    EXPECT_TRUE(holds<ev::ConnectionStateChanged>(events.back()));
}

TEST(Commands, LocalGroupWithoutAServer) {
    Model m;
    auto& w = m.add_window(1);
    const auto a = SessionId::new_random();
    w.tabs = {tab_of({a})};
    w.ensure_placeholder_tab();
    m.state.handle_ui_message(UiMessage{ui_message::CreateGroupWithTab{"mine", WindowId{1}, a}});
    ASSERT_EQ(m.state.tab_groups.size(), 3u);
    EXPECT_EQ(m.state.tab_groups.back().id, 1);
    EXPECT_EQ(m.state.next_group_id, 2u);
    EXPECT_EQ(w.active_group_id, 1);
    EXPECT_EQ(w.tabs[0].tab_group_id, 1u);
    auto events = m.state.handle_ui_message(UiMessage{ui_message::SelectGroup{std::nullopt, WindowId{1}, 1}});
    // Already selected, the tab inside: the active session did not change.
    EXPECT_EQ(kinds(events), (kinds_of<ev::TabsChanged, ev::TabGroupsChanged>()));
}

}  // namespace
}  // namespace quarn::app::app_state
