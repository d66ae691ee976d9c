// The hub's merged lists: orders, synthesised groups, names and layouts.

#include <gtest/gtest.h>

#include "server/relay/merge.hpp"

namespace quarn::server::relay {
namespace {

core::SessionId id(std::uint8_t last, std::uint8_t first = 0) {
    std::array<std::uint8_t, 16> bytes{};
    bytes[0] = first;
    bytes[15] = last;
    return core::SessionId(bytes);
}

core::SessionInfo session(core::SessionId sid, core::SessionId tab, std::uint64_t sequence,
                          std::uint32_t group = 0) {
    core::SessionInfo info;
    info.id = sid;
    info.tab_id = tab;
    info.sequence = sequence;
    info.tab_group_id = group;
    return info;
}

SharedServerLists server(std::string sid, std::string name, std::vector<core::SessionInfo> sessions) {
    SharedServerLists lists;
    lists.id = std::move(sid);
    lists.name = std::move(name);
    for (auto& s : sessions)
        lists.sessions.emplace(s.id, s);
    return lists;
}

std::vector<core::SessionId> ids(const std::vector<core::SessionInfo>& sessions) {
    std::vector<core::SessionId> out;
    for (const auto& s : sessions)
        out.push_back(s.id);
    return out;
}

TEST(RelayMerge, BlankNamesBecomeSharedServer) {
    const std::pair<std::string, std::string> cases[] = {{"", "Shared Server"},
                                                         {"   ", "Shared Server"},
                                                         {"\t\n", "Shared Server"},
                                                         {"  Lab ", "Lab"},
                                                         {"A B", "A B"}};
    for (const auto& [in, out] : cases)
        EXPECT_EQ(normalize_server_name(in), out) << '"' << in << '"';
}

TEST(RelayMerge, SessionsFollowTheLocalOnesByServerThenSequenceThenId) {
    // Local order is kept as the session manager gave it; shared servers by name, then id; inside one,
    // by sequence and then by the id's bytes.
    std::vector<core::SessionInfo> local{session(id(9), id(9), 5), session(id(8), id(8), 1)};
    auto b = server("id-b", "Beta",
                    {session(id(3), id(30), 2), session(id(2), id(30), 2), session(id(1), id(31), 7)});
    auto a2 = server("id-z", "Alpha", {session(id(5), id(50), 0)});
    auto a1 = server("id-a", "Alpha", {session(id(6), id(60), 0)});
    auto merged = merge_shared_server_sessions(local, {&b, &a2, &a1});
    EXPECT_EQ(ids(merged), (std::vector{id(9), id(8), id(6), id(5), id(2), id(3), id(1)}));
}

TEST(RelayMerge, TabsCarryTheServerAndFallBackToASingleTerminalLayout) {
    auto lab = server("lab", "Lab",
                      {session(id(4), id(40), 9), session(id(2), id(20), 3), session(id(1), id(20), 4),
                       session(id(3), id(10), 3)});
    core::TerminalLayout split = core::TerminalLayout::Split{core::TerminalLayoutDirection::Vertical, 50.0f,
                                                             core::TerminalLayout::Terminal{id(2)},
                                                             core::TerminalLayout::Terminal{id(1)}};
    lab.tab_layouts.emplace(id(20), split);
    core::TabInfo local_tab;
    local_tab.tab_id = id(99);
    auto tabs = merge_shared_server_tab_infos({local_tab}, {&lab});
    ASSERT_EQ(tabs.size(), 4u);
    EXPECT_EQ(tabs[0].tab_id, id(99));
    EXPECT_FALSE(tabs[0].server_id);
    // Tabs 10 and 20 both start at sequence 3: the tab id's bytes decide.
    EXPECT_EQ(tabs[1].tab_id, id(10));
    EXPECT_EQ(tabs[2].tab_id, id(20));
    EXPECT_EQ(tabs[3].tab_id, id(40));
    EXPECT_EQ(tabs[1].server_id, "lab");
    EXPECT_EQ(tabs[2].layout, split);
    EXPECT_EQ(ids(tabs[2].sessions), (std::vector{id(2), id(1)}));
    EXPECT_EQ(tabs[3].layout, core::TerminalLayout(core::TerminalLayout::Terminal{id(4)}));
}

TEST(RelayMerge, GroupsStartWithOneAllThatUnitesEveryAll) {
    core::TabGroup local_all{std::nullopt, kAllGroupId, "All", true, {id(7)}};
    core::TabGroup local_work{std::nullopt, 3, "Work", false, {id(7)}};

    // Without shared servers the local groups are only reordered.
    auto alone = merge_shared_server_tab_groups({local_work, local_all}, {});
    ASSERT_EQ(alone.size(), 2u);
    EXPECT_EQ(alone[0], local_all);
    EXPECT_EQ(alone[1], local_work);

    // A server without groups gets a synthesised "All" and "Ungrouped"...
    auto lab =
        server("lab", "Lab",
               {session(id(1), id(20), 1, 0), session(id(2), id(10), 2, 5), session(id(3), id(20), 3, 0)});
    auto merged = merge_shared_server_tab_groups({local_all, local_work}, {&lab});
    ASSERT_EQ(merged.size(), 3u);
    EXPECT_EQ(merged[0], (core::TabGroup{std::nullopt, kAllGroupId, "All", true, {id(7), id(10), id(20)}}));
    EXPECT_EQ(merged[1], local_work);
    EXPECT_EQ(merged[2], (core::TabGroup{"lab", 0, "Ungrouped", true, {id(20)}}));

    // ...which its reported groups replace.
    lab.tab_groups = {core::TabGroup{"lab", kAllGroupId, "All", true, {id(20)}},
                      core::TabGroup{"lab", 5, "Ops", false, {id(10)}}};
    merged = merge_shared_server_tab_groups({local_all}, {&lab});
    ASSERT_EQ(merged.size(), 2u);
    EXPECT_EQ(merged[0].tab_ids, (std::vector{id(7), id(20)}));
    EXPECT_EQ(merged[1].name, "Ops");
}

TEST(RelayMerge, ServersListByNameAndProfilesKeepDuplicates) {
    auto b = server("1", "b", {session(id(1), id(1), 0)});
    auto a = server("2", "a", {});
    b.profiles = {core::TerminalProfile{"bash", "Bash", "bash", {}, true, "1", "b"}};
    a.profiles = {core::TerminalProfile{"bash", "Bash", "bash", {}, true, "2", "a"}};
    auto infos = relay_server_infos({&b, &a});
    EXPECT_EQ(infos, (std::vector<core::RelayServerInfo>{{"2", "a", 0}, {"1", "b", 1}}));
    auto profiles = merge_shared_server_profiles({core::TerminalProfile{"bash"}}, {&b, &a});
    ASSERT_EQ(profiles.size(), 3u);
    EXPECT_EQ(profiles[1].server_id, "2");
    EXPECT_EQ(profiles[2].server_id, "1");
}

}  // namespace
}  // namespace quarn::server::relay
