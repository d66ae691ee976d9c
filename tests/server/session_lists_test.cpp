// Session, tab, group, profile and known-application lists, and the batching of list broadcasts.

#include <sys/stat.h>

#include <cstdlib>

#include "common/async/async.hpp"
#include "common/async/task.hpp"
#include "server/session/relay_manager.hpp"
#include "session_test_support.hpp"

namespace quarn::server::session::testing {
namespace {

class SessionListsTest : public SessionTest {
protected:
    SessionListsTest() {
        config_text = R"({"server": {"server_id": "local-server", "name": "  Test box  "},
            "terminal": {"auto_confirm": false},
            "environment": {"root": {"children": [
              {"kind": "group", "id": "g", "name": "Group", "children": [
                {"kind": "leaf", "id": "dev", "name": "Dev", "variables": []}]},
              {"kind": "leaf", "id": "prod", "name": "Prod", "variables": []}]}}})";
    }
    SessionId cat() { return create("cat"); }
};

TEST_F(SessionListsTest, WithoutSessionsOnlyTheGroupsAreListed) {
    ASSERT_TRUE(run(manager->create_tab_group("Zed", std::nullopt)));
    ASSERT_TRUE(run(manager->create_tab_group("Alpha", std::nullopt)));
    ASSERT_TRUE(run(manager->create_tab_group("Alpha", std::nullopt)));
    const auto snapshot = run(manager->session_lists_snapshot());
    EXPECT_TRUE(snapshot.sessions.empty());
    EXPECT_TRUE(snapshot.tabs.empty());
    std::vector<std::pair<std::uint32_t, std::string>> groups;
    for (const auto& group : snapshot.groups) {
        groups.emplace_back(group.id, group.name);
        EXPECT_TRUE(group.tab_ids.empty());
        EXPECT_EQ(group.server_id, std::optional<std::string>("local-server"));
        EXPECT_EQ(group.builtin, group.id == 0 || group.id == SessionManager::kAllGroupId);
    }
    EXPECT_EQ(
        groups,
        (std::vector<std::pair<std::uint32_t, std::string>>{
            {SessionManager::kAllGroupId, "All"}, {0, "Ungrouped"}, {2, "Alpha"}, {3, "Alpha"}, {1, "Zed"}}));
}

TEST_F(SessionListsTest, SessionRecordsCarryTheServerAndItsEnvironmentProfiles) {
    const auto id = cat();
    const auto sessions = run(manager->list_sessions());
    ASSERT_TRUE(sessions);
    ASSERT_EQ(sessions->size(), 1u);
    const auto& info = sessions->front();
    EXPECT_EQ(info.id, id);
    EXPECT_EQ(info.tab_id, id);
    EXPECT_EQ(info.title, "cat");
    EXPECT_EQ(info.server_id, std::optional<std::string>("local-server"));
    EXPECT_EQ(info.server_name, std::optional<std::string>("Test box"));
    EXPECT_EQ(info.runtime_os, core::SessionTerminalOs::Linux);
    EXPECT_EQ(info.terminal_os, core::SessionTerminalOs::Linux);
    EXPECT_FALSE(info.is_uart);
    EXPECT_EQ(info.size, (TerminalSize{24, 80}));
    EXPECT_EQ(info.environments,
              (std::vector<core::EnvironmentProfileInfo>{{"dev", "Dev"}, {"prod", "Prod"}}));
    ASSERT_EQ(info.environments_tree.size(), 2u);
    const auto& group = std::get<core::EnvironmentNodeInfo::Group>(info.environments_tree[0]);
    EXPECT_EQ(group.children.size(), 1u);
    EXPECT_FALSE(info.auto_confirm_enabled) << "from the configuration's terminal section";
    EXPECT_TRUE(info.notification_enabled);

    const auto profiles = run(manager->list_terminal_profiles());
    ASSERT_FALSE(profiles.empty());
    for (const auto& profile : profiles) {
        EXPECT_EQ(profile.server_id, std::optional<std::string>("local-server"));
        EXPECT_EQ(profile.server_name, std::optional<std::string>("Test box"));
    }
}

TEST_F(SessionListsTest, TabsFollowTheirOldestSessionAndGroupsListTheirTabs) {
    const auto a = cat();
    const auto b = cat();
    const auto c = cat();
    ASSERT_TRUE(run(manager->move_session_to_tab(c, a)));  // tab A: A, C
    auto group = run(manager->create_tab_group("Work", b));
    ASSERT_TRUE(group);
    // A session naming a group that does not exist is listed in "All" only.
    with_session(c, [](Session& s) {
        s.tab_group_id = 77;
        return 0;
    });

    auto snapshot = run(manager->session_lists_snapshot());
    ASSERT_EQ(snapshot.tabs.size(), 2u);
    EXPECT_EQ(snapshot.tabs[0].tab_id, a);
    ASSERT_EQ(snapshot.tabs[0].sessions.size(), 2u);
    EXPECT_EQ(snapshot.tabs[0].sessions[0].id, a);
    EXPECT_EQ(snapshot.tabs[0].sessions[1].id, c);
    EXPECT_EQ(snapshot.tabs[1].tab_id, b);
    ASSERT_EQ(snapshot.groups.size(), 3u);
    EXPECT_EQ(snapshot.groups[0].tab_ids, (std::vector<SessionId>{a, b}));
    EXPECT_EQ(snapshot.groups[1].tab_ids, std::vector<SessionId>{a}) << "A's own session is ungrouped";
    EXPECT_EQ(snapshot.groups[2].tab_ids, std::vector<SessionId>{b});

    // When a tab's oldest session closes, the tab's place follows its next oldest.
    ASSERT_TRUE(run(manager->close_session(a)));
    snapshot = run(manager->session_lists_snapshot());
    ASSERT_EQ(snapshot.tabs.size(), 2u);
    EXPECT_EQ(snapshot.tabs[0].tab_id, b);
    EXPECT_EQ(snapshot.tabs[1].tab_id, c);
}

// An observer manager that only answers the known-applications lookups.
class AppsObserver : public TerminalObserverManager {
public:
    ObserverHandle spawn_observer_actor(std::shared_ptr<SessionManager>, SharedSession,
                                        const ObserverStart&) override {
        auto [sender, receiver] = make_observer_channel();
        return ObserverHandle(std::move(sender));
    }
    std::vector<AppAddonEntry> app_addon_entries() const override {
        return {{"addon.mine", "myagent"}, {"addon.dup", "claude"}, {"addon.gone", "ghost"}};
    }
    std::optional<std::string> installed_addon_name(const std::string& addon_id) const override {
        if (addon_id == "addon.mine") return "My Agent";
        if (addon_id == "addon.dup") return "Claude Again";
        return std::nullopt;
    }
};

TEST_F(SessionListsTest, KnownApplicationsAreFoundOnThePathAndCached) {
    EXPECT_TRUE(run(manager->known_apps()).empty()) << "no observer manager: nothing";

    const auto bin = temp / "bin";
    std::filesystem::create_directories(bin);
    for (const char* name : {"claude", "opencode", "myagent", "ghost"})
        std::ofstream(bin / name) << "#!/bin/sh\n";
    const char* old_path = std::getenv("PATH");
    const std::string saved = old_path ? old_path : "";
    ::setenv("PATH", bin.c_str(), 1);
    run(manager->set_terminal_observer(std::make_shared<AppsObserver>()));
    auto apps = run(manager->known_apps());
    std::filesystem::create_directories(bin);
    std::ofstream(bin / "codex") << "#!/bin/sh\n";
    auto cached = run(manager->known_apps());
    ::setenv("PATH", saved.c_str(), 1);

    std::vector<std::string> names;
    for (const auto& app : apps)
        names.push_back(app.display_name);
    EXPECT_EQ(names, (std::vector<std::string>{"Claude Code", "My Agent", "OpenCode"}));
    EXPECT_EQ(apps[1].executable, "myagent");
    EXPECT_EQ(apps[1].mcp_command_target, core::McpCommandTarget::Terminal);
    EXPECT_EQ(cached, apps) << "an application installed since is listed only once the cache expires";
}

// A relay that counts the broadcasts it is asked for.
class CountingRelay : public LocalRelayManager {
public:
    using LocalRelayManager::LocalRelayManager;
    Async<void> broadcast_session_list() override {
        broadcasts.fetch_add(1);
        co_return;
    }
    std::atomic<int> broadcasts{0};
};

TEST_F(SessionListsTest, ABurstOfChangesMakesOneBroadcast) {
    auto relay = std::make_shared<CountingRelay>(manager);
    auto [notifier, notifications] = common::async::make_unbounded_channel<std::monostate>();
    run(manager->set_state_change_notifier(notifier));
    auto broadcaster = runtime.spawn(run_session_list_broadcaster(
        std::move(notifications), relay,
        BroadcastTiming{std::chrono::milliseconds(60), std::chrono::milliseconds(300)}));
    for (int i = 0; i < 10; ++i)
        ASSERT_TRUE(run(manager->broadcast_session_list()));
    ASSERT_TRUE(wait_until([&] { return relay->broadcasts.load() == 1; }));
    EXPECT_EQ(relay->local_state_version(), 1u);

    // Changes that never leave a quiet gap still go out once the batch is old enough.
    const auto start = std::chrono::steady_clock::now();
    while (std::chrono::steady_clock::now() - start < std::chrono::milliseconds(900)) {
        ASSERT_TRUE(run(manager->broadcast_session_list()));
        std::this_thread::sleep_for(std::chrono::milliseconds(15));
    }
    EXPECT_GE(relay->broadcasts.load(), 3);
    broadcaster.abort();
}

TEST_F(SessionListsTest, TheLocalRelaySendsTheThreeListsToEveryClient) {
    auto relay = std::make_shared<LocalRelayManager>(manager);
    ViewerProbe client;
    relay->register_client(client.sender());
    cat();
    run(relay->broadcast_session_list());
    ASSERT_TRUE(wait_until([&] { return client.messages().size() == 3; }));
    const auto messages = client.messages();
    EXPECT_EQ(messages[0].kind(), MessageKind::SessionList);
    EXPECT_EQ(messages[1].kind(), MessageKind::TabGroupList);
    ASSERT_EQ(messages[2].kind(), MessageKind::TabInfoList);
    EXPECT_EQ(messages[2].get<core::protocol::TabInfoList>().server_id, std::nullopt);
    EXPECT_EQ(messages[2].get<core::protocol::TabInfoList>().tabs.size(), 1u);
}

}  // namespace
}  // namespace quarn::server::session::testing
