#include "server/relay/merge.hpp"

#include <algorithm>
#include <limits>
#include <set>

namespace quarn::server::relay {

namespace {

bool is_space(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

}  // namespace

std::string normalize_server_name(std::string_view name) {
    while (!name.empty() && is_space(name.front()))
        name.remove_prefix(1);
    while (!name.empty() && is_space(name.back()))
        name.remove_suffix(1);
    if (name.empty()) return "Shared Server";
    return std::string(name);
}

void sort_session_infos(std::vector<core::SessionInfo>& sessions) {
    std::stable_sort(sessions.begin(), sessions.end(),
                     [](const core::SessionInfo& a, const core::SessionInfo& b) {
                         if (a.sequence != b.sequence) return a.sequence < b.sequence;
                         return a.id.bytes() < b.id.bytes();
                     });
}

std::vector<const SharedServerLists*> sorted_shared_servers(
    const std::vector<const SharedServerLists*>& servers) {
    auto sorted = servers;
    std::stable_sort(sorted.begin(), sorted.end(),
                     [](const SharedServerLists* a, const SharedServerLists* b) {
                         if (a->name != b->name) return a->name < b->name;
                         return a->id < b->id;
                     });
    return sorted;
}

std::vector<core::SessionInfo> merge_shared_server_sessions(
    std::vector<core::SessionInfo> local, const std::vector<const SharedServerLists*>& servers) {
    for (const auto* server : sorted_shared_servers(servers)) {
        std::vector<core::SessionInfo> part;
        part.reserve(server->sessions.size());
        for (const auto& [id, info] : server->sessions)
            part.push_back(info);
        sort_session_infos(part);
        local.insert(local.end(), std::make_move_iterator(part.begin()), std::make_move_iterator(part.end()));
    }
    return local;
}

std::vector<core::TabInfo> merge_shared_server_tab_infos(
    std::vector<core::TabInfo> local, const std::vector<const SharedServerLists*>& servers) {
    for (const auto* server : sorted_shared_servers(servers)) {
        std::map<core::SessionId, std::vector<core::SessionInfo>> by_tab;
        for (const auto& [id, info] : server->sessions)
            by_tab[info.tab_id].push_back(info);
        std::vector<core::TabInfo> tabs;
        tabs.reserve(by_tab.size());
        for (auto& [tab_id, sessions] : by_tab) {
            sort_session_infos(sessions);
            core::TabInfo tab;
            tab.server_id = server->id;
            tab.tab_id = tab_id;
            if (auto layout = server->tab_layouts.find(tab_id); layout != server->tab_layouts.end())
                tab.layout = layout->second;
            else
                tab.layout = core::TerminalLayout::Terminal{sessions.front().id};
            tab.sessions = std::move(sessions);
            tabs.push_back(std::move(tab));
        }
        // A tab without sessions sorts last; the map already orders equal sequences by the tab id's bytes.
        auto first_sequence = [](const core::TabInfo& tab) {
            return tab.sessions.empty() ? std::numeric_limits<std::uint64_t>::max()
                                        : tab.sessions.front().sequence;
        };
        std::stable_sort(tabs.begin(), tabs.end(), [&](const core::TabInfo& a, const core::TabInfo& b) {
            const auto sa = first_sequence(a), sb = first_sequence(b);
            if (sa != sb) return sa < sb;
            return a.tab_id.bytes() < b.tab_id.bytes();
        });
        local.insert(local.end(), std::make_move_iterator(tabs.begin()), std::make_move_iterator(tabs.end()));
    }
    return local;
}

std::vector<core::TabGroup> merge_shared_server_tab_groups(
    std::vector<core::TabGroup> local, const std::vector<const SharedServerLists*>& servers) {
    for (const auto* server : sorted_shared_servers(servers)) {
        if (!server->tab_groups.empty()) {
            local.insert(local.end(), server->tab_groups.begin(), server->tab_groups.end());
            continue;
        }
        std::set<core::SessionId> all, ungrouped;
        for (const auto& [id, info] : server->sessions) {
            all.insert(info.tab_id);
            if (info.tab_group_id == 0) ungrouped.insert(info.tab_id);
        }
        // SessionId orders by its bytes, so the sets are already in the order the lists need.
        local.push_back(core::TabGroup{server->id, kAllGroupId, "All", true, {all.begin(), all.end()}});
        local.push_back(
            core::TabGroup{server->id, 0, "Ungrouped", true, {ungrouped.begin(), ungrouped.end()}});
    }
    std::set<core::SessionId> all_tabs;
    for (const auto& group : local)
        if (group.id == kAllGroupId) all_tabs.insert(group.tab_ids.begin(), group.tab_ids.end());
    std::vector<core::TabGroup> merged;
    merged.reserve(local.size() + 1);
    merged.push_back(
        core::TabGroup{std::nullopt, kAllGroupId, "All", true, {all_tabs.begin(), all_tabs.end()}});
    for (auto& group : local)
        if (group.id != kAllGroupId) merged.push_back(std::move(group));
    return merged;
}

std::vector<core::TerminalProfile> merge_shared_server_profiles(
    std::vector<core::TerminalProfile> local, const std::vector<const SharedServerLists*>& servers) {
    for (const auto* server : sorted_shared_servers(servers))
        local.insert(local.end(), server->profiles.begin(), server->profiles.end());
    return local;
}

std::vector<core::RelayServerInfo> relay_server_infos(const std::vector<const SharedServerLists*>& servers) {
    std::vector<core::RelayServerInfo> infos;
    infos.reserve(servers.size());
    for (const auto* server : servers)
        infos.push_back({server->id, server->name, static_cast<std::uint32_t>(server->sessions.size())});
    std::stable_sort(
        infos.begin(), infos.end(),
        [](const core::RelayServerInfo& a, const core::RelayServerInfo& b) { return a.name < b.name; });
    return infos;
}

std::string session_id_hex(const core::SessionId& id) {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string text;
    text.reserve(32);
    for (auto byte : id.bytes()) {
        text.push_back(kDigits[byte >> 4]);
        text.push_back(kDigits[byte & 0xF]);
    }
    return text;
}

}  // namespace quarn::server::relay
