#include "app/app_state/window_state.hpp"

#include <algorithm>

namespace quarn::app::app_state {

TabGroup TabGroup::from_protocol(const core::TabGroup& group) {
    return TabGroup{group.name, group.tab_ids, group.server_id, static_cast<std::int32_t>(group.id),
                    group.builtin};
}

std::vector<TabGroup> TabGroup::defaults() {
    return {TabGroup{"All", {}, std::nullopt, -1, true}, TabGroup{"Ungrouped", {}, std::nullopt, 0, true}};
}

WindowState::WindowState(WindowId id) : tabs{TabInfo::placeholder()}, window_id(id) {}

const TabInfo* WindowState::active_tab_info() const {
    return const_cast<WindowState*>(this)->active_tab_info();
}

TabInfo* WindowState::active_tab_info() {
    if (!active_tab_id) return nullptr;
    return find_tab(*active_tab_id);
}

TabInfo* WindowState::find_tab(const TabId& id) {
    auto it = std::find_if(tabs.begin(), tabs.end(), [&](const TabInfo& t) { return t.tab_id == id; });
    return it == tabs.end() ? nullptr : &*it;
}

const TabInfo* WindowState::find_tab(const TabId& id) const {
    return const_cast<WindowState*>(this)->find_tab(id);
}

std::optional<SessionId> WindowState::active_session_id() const {
    const TabInfo* tab = active_tab_info();
    if (!tab) return std::nullopt;
    if (focused_session && tab->contains_session(*focused_session)) return focused_session;
    if (tab->active_session_id) return tab->active_session_id;
    if (!tab->sessions.empty()) return tab->sessions.front().id;
    return std::nullopt;
}

const TabInfo* WindowState::tab_info_for_session(const SessionId& id) const {
    return const_cast<WindowState*>(this)->tab_info_for_session(id);
}

TabInfo* WindowState::tab_info_for_session(const SessionId& id) {
    for (auto& tab : tabs) {
        if (tab.active_session_id == id || tab.contains_session(id)) return &tab;
    }
    return nullptr;
}

std::vector<std::size_t> WindowState::filtered_tab_indices(std::span<const TabGroup> groups) const {
    auto group = std::find_if(groups.begin(), groups.end(), [&](const TabGroup& g) {
        return g.id == active_group_id && g.server_id == active_group_server_id;
    });
    std::vector<std::size_t> shown;
    for (std::size_t i = 0; i < tabs.size(); ++i) {
        const TabInfo& tab = tabs[i];
        const bool all = group == groups.end() || group->id == -1;
        if (all ||
            (tab.server_id == group->server_id && tab.tab_id &&
             std::find(group->tab_ids.begin(), group->tab_ids.end(), *tab.tab_id) != group->tab_ids.end())) {
            shown.push_back(i);
        }
    }
    return shown;
}

void WindowState::ensure_placeholder_tab() {
    if (tabs.empty()) tabs.push_back(TabInfo::placeholder());
    if (!active_tab_id || !find_tab(*active_tab_id)) active_tab_id = tabs.front().tab_id;
}

}  // namespace quarn::app::app_state
