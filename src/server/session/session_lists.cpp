// Lists of sessions, tabs, tab groups, profiles and known applications, built from the tables; the
// tab listing also repairs stored split layouts that no longer fit their tab.

#include <spdlog/spdlog.h>

#include <algorithm>
#include <cstdlib>

#include "common/async/async.hpp"
#include "server/config/store.hpp"
#include "server/session/session_launch.hpp"
#include "server/session/session_manager.hpp"
#include "server/session/shell_integration.hpp"
#include "server/session/terminal_profiles.hpp"

namespace quarn::server::session {

namespace {

struct ListContext {
    std::optional<std::string> server_id;
    std::optional<std::string> server_name;
    std::vector<core::EnvironmentProfileInfo> environments;
    std::vector<core::EnvironmentNodeInfo> environments_tree;
};

core::EnvironmentNodeInfo node_info(const config::EnvironmentNode& node) {
    if (const auto* leaf = node.leaf()) return core::EnvironmentNodeInfo::Leaf{leaf->id, leaf->name};
    const auto& group = *node.group();
    core::EnvironmentNodeInfo::Group info{group.id, group.name, {}};
    for (const auto& child : group.children)
        info.children.push_back(node_info(child));
    return info;
}

std::optional<std::string> own_server_id(const config::TerminalServerConfig& config) {
    if (config.server.server_id.empty()) return std::nullopt;
    return config.server.server_id;
}

ListContext list_context(const config::TerminalServerConfig& config) {
    ListContext context;
    context.server_id = own_server_id(config);
    context.server_name = local_server_name(config.server.name);
    for (const auto& node : config.environment.root.children) {
        std::vector<const config::EnvironmentLeaf*> leaves;
        config::collect_leaves_inner(node, leaves);
        for (const auto* leaf : leaves)
            context.environments.push_back(core::EnvironmentProfileInfo{leaf->id, leaf->name});
        context.environments_tree.push_back(node_info(node));
    }
    return context;
}

core::SessionInfo session_info(const Session& s, const ListContext& context) {
    core::SessionInfo info;
    info.id = s.id;
    info.tab_id = s.tab_id;
    info.group_id = s.group_id;
    info.tab_group_id = s.tab_group_id;
    info.title = s.title;
    info.sequence = s.sequence;
    info.session_name = s.session_name;
    info.size = s.size;
    info.viewer_count = static_cast<std::uint32_t>(s.viewers.size());
    info.current_working_path = s.current_working_path;
    info.viewing_path = s.viewing_path;
    info.terminal_type = s.terminal_type;
    info.encoding = s.encoding;
    info.is_uart = s.is_uart();
    info.terminal_os = s.terminal_os;
    info.runtime_os = kHostOs;
    info.app = s.app;
    info.app_status = s.app_status;
    info.app_status_summary = s.app_status_summary;
    info.server_id = context.server_id;
    info.server_name = context.server_name;
    info.environments = context.environments;
    info.environments_tree = context.environments_tree;
    info.recent_files = s.recent_files;
    info.notification_enabled = s.notification_enabled;
    info.auto_confirm_enabled = s.auto_confirm_enabled;
    return info;
}

std::string id_list(const std::vector<SessionId>& ids) {
    std::string out = "[";
    for (std::size_t i = 0; i < ids.size(); ++i) {
        if (i) out += ", ";
        out += ids[i].to_string();
    }
    return out + "]";
}

std::vector<SessionId> distinct_sorted(std::vector<SessionId> ids) {
    std::sort(ids.begin(), ids.end());
    ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
    return ids;
}

struct BuiltinApp {
    const char* executable;
    const char* display_name;
};
constexpr BuiltinApp kBuiltinApps[] = {
    {"claude", "Claude Code"}, {"codex", "Codex"},    {"kimi", "Kimi Code"},      {"pi", "Pi Agent"},
    {"opencode", "OpenCode"},  {"qwen", "Qwen Code"}, {"brenn", "Brenn Harness"},
};

}  // namespace

Async<Result<void>> SessionManager::broadcast_session_list() {
    std::optional<common::async::UnboundedSender<std::monostate>> notifier;
    {
        auto guard = co_await state_change_notifier_.read();
        notifier = *guard;
    }
    if (notifier) (void)notifier->send(std::monostate{});
    co_return Result<void>{};
}

Async<std::vector<core::SessionInfo>> SessionManager::collect_session_info() {
    const auto config = co_await config_->snapshot();
    const auto context = list_context(config);
    auto handles = co_await session_handles();
    std::vector<core::SessionInfo> infos;
    infos.reserve(handles.size());
    for (auto& [id, session] : handles) {
        auto guard = co_await session->lock();
        infos.push_back(session_info(*guard, context));
    }
    std::sort(infos.begin(), infos.end(),
              [](const auto& a, const auto& b) { return a.sequence < b.sequence; });
    co_return infos;
}

Async<std::vector<core::TabInfo>> SessionManager::tab_infos_from_sessions(
    std::optional<std::string> server_id, std::vector<core::SessionInfo> sessions) {
    std::vector<std::pair<SessionId, std::vector<core::SessionInfo>>> tabs;
    std::unordered_map<SessionId, std::size_t> index;
    for (auto& info : sessions) {
        auto [it, added] = index.try_emplace(info.tab_id, tabs.size());
        if (added) tabs.emplace_back(info.tab_id, std::vector<core::SessionInfo>{});
        tabs[it->second].second.push_back(std::move(info));
    }
    auto by_sequence = [](const core::SessionInfo& a, const core::SessionInfo& b) {
        return a.sequence < b.sequence;
    };
    for (auto& tab : tabs)
        std::stable_sort(tab.second.begin(), tab.second.end(), by_sequence);
    std::stable_sort(tabs.begin(), tabs.end(), [](const auto& a, const auto& b) {
        return a.second.front().sequence < b.second.front().sequence;
    });

    std::vector<core::TabInfo> result;
    result.reserve(tabs.size());
    for (auto& [tab_id, records] : tabs) {
        std::vector<SessionId> ids;
        for (const auto& record : records)
            ids.push_back(record.id);
        std::optional<core::TerminalLayout> chosen;
        {
            auto layouts = co_await tab_layouts_.write();
            if (auto it = layouts->find(tab_id); it != layouts->end()) {
                auto pruned = prune_layout_to_sessions(it->second, ids);
                if (!pruned) {
                    spdlog::warn(
                        "TabInfo layout for tab={} was pruned to None (session mismatch), using fallback",
                        tab_id.to_string());
                } else {
                    std::vector<SessionId> present;
                    collect_layout_sessions(*pruned, present);
                    std::vector<SessionId> missing;
                    for (const auto& id : ids)
                        if (std::find(present.begin(), present.end(), id) == present.end())
                            missing.push_back(id);
                    if (missing.empty()) {
                        it->second = *pruned;
                        chosen = std::move(*pruned);
                    } else {
                        spdlog::warn("TabInfo layout for tab={} is missing sessions: {}, using fallback",
                                     tab_id.to_string(), id_list(missing));
                    }
                }
            }
            if (!chosen) {
                chosen = fallback_layout(ids);
                (*layouts)[tab_id] = *chosen;
            }
        }
        result.push_back(core::TabInfo{server_id, tab_id, std::move(records), std::move(*chosen)});
    }
    co_return result;
}

Async<std::vector<core::TabGroup>> SessionManager::tab_groups_from_parts(
    std::optional<std::string> server_id, const std::vector<core::TabInfo>& tabs,
    const std::vector<core::SessionInfo>& sessions) {
    std::vector<core::TabGroup> groups;
    core::TabGroup all{server_id, kAllGroupId, "All", true, {}};
    for (const auto& tab : tabs)
        all.tab_ids.push_back(tab.tab_id);
    groups.push_back(std::move(all));

    auto tabs_of = [&](std::uint32_t group_id) {
        std::vector<SessionId> ids;
        for (const auto& info : sessions)
            if (info.tab_group_id == group_id) ids.push_back(info.tab_id);
        return distinct_sorted(std::move(ids));
    };
    groups.push_back(core::TabGroup{server_id, 0, "Ungrouped", true, tabs_of(0)});

    std::vector<core::TabGroup> user;
    {
        auto table = co_await tab_groups_.read();
        for (const auto& [id, name] : *table)
            user.push_back(core::TabGroup{server_id, id, name, false, tabs_of(id)});
    }
    std::stable_sort(user.begin(), user.end(), [](const auto& a, const auto& b) {
        return a.name != b.name ? a.name < b.name : a.id < b.id;
    });
    groups.insert(groups.end(), std::make_move_iterator(user.begin()), std::make_move_iterator(user.end()));
    co_return groups;
}

Async<std::vector<core::TabInfo>> SessionManager::list_tab_infos() {
    auto sessions = co_await collect_session_info();
    const auto config = co_await config_->snapshot();
    co_return co_await tab_infos_from_sessions(own_server_id(config), std::move(sessions));
}

Async<std::vector<core::TabGroup>> SessionManager::list_tab_groups() {
    auto sessions = co_await collect_session_info();
    const auto config = co_await config_->snapshot();
    const auto server_id = own_server_id(config);
    auto tabs = co_await tab_infos_from_sessions(server_id, sessions);
    co_return co_await tab_groups_from_parts(server_id, tabs, sessions);
}

Async<SessionListsSnapshot> SessionManager::session_lists_snapshot() {
    SessionListsSnapshot snapshot;
    snapshot.sessions = co_await collect_session_info();
    const auto config = co_await config_->snapshot();
    const auto server_id = own_server_id(config);
    snapshot.tabs = co_await tab_infos_from_sessions(server_id, snapshot.sessions);
    snapshot.groups = co_await tab_groups_from_parts(server_id, snapshot.tabs, snapshot.sessions);
    co_return snapshot;
}

Async<std::vector<core::TerminalProfile>> SessionManager::list_terminal_profiles() {
    const auto config = co_await config_->snapshot();
    auto profiles = available_terminal_profiles(config.uart.ports, local_profiles_);
    const auto server_id = own_server_id(config);
    const auto server_name = local_server_name(config.server.name);
    for (auto& profile : profiles) {
        profile.server_id = server_id;
        profile.server_name = server_name;
    }
    co_return profiles;
}

Async<std::vector<core::KnownAppInfo>> SessionManager::known_apps() {
    auto observer = co_await terminal_observer();
    if (!observer) co_return std::vector<core::KnownAppInfo>{};
    auto cache = co_await observer->known_apps_cache().lock();
    const auto now = std::chrono::steady_clock::now();
    if (*cache && std::chrono::duration_cast<std::chrono::seconds>(now - (*cache)->filled_at).count() < 60) {
        co_return (*cache)->apps;
    }
    const auto config = co_await config_->snapshot();
    std::optional<std::string> search_path;
    const auto login = co_await bash_login_environment_async("bash", {});
    if (auto it = login.find("PATH"); it != login.end()) {
        search_path = it->second;
    } else if (const char* path = std::getenv("PATH")) {
        search_path = std::string(path);
    }

    std::vector<core::KnownAppInfo> apps;
    for (const auto& app : kBuiltinApps) {
        if (!command_is_available(app.executable, search_path)) continue;
        apps.push_back(core::KnownAppInfo{app.executable, app.display_name,
                                          mcp_command_target_for_app(app.executable, config.mcp)});
    }
    const std::size_t builtin_count = apps.size();
    for (const auto& entry : observer->app_addon_entries()) {
        if (!command_is_available(entry.program_name, search_path)) continue;
        const bool duplicate =
            std::any_of(apps.begin(), apps.begin() + static_cast<std::ptrdiff_t>(builtin_count),
                        [&](const auto& app) { return app.executable == entry.program_name; });
        if (duplicate) continue;
        auto name = observer->installed_addon_name(entry.addon_id);
        if (!name) continue;
        apps.push_back(core::KnownAppInfo{entry.program_name, *name,
                                          mcp_command_target_for_app(entry.program_name, config.mcp)});
    }
    std::stable_sort(apps.begin(), apps.end(),
                     [](const auto& a, const auto& b) { return a.display_name < b.display_name; });
    *cache = KnownAppsCacheEntry{now, apps};
    co_return apps;
}

}  // namespace quarn::server::session
