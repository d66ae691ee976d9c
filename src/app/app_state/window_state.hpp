#pragma once
// One window's model: its tabs, the tab group it shows, the active tab, the session the user last
// focused, and the attention notices of its sessions.

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "app/app_state/tab_info.hpp"
#include "core/records/server_lists.hpp"
#include "core/records/session.hpp"
#include "ui/window_id.hpp"

namespace quarn::app::app_state {

using ui::WindowId;

// The application's view of a tab group. Id -1 is "All", 0 "Ungrouped".
struct TabGroup {
    std::string name;
    std::vector<TabId> tab_ids;
    std::optional<std::string> server_id;
    std::int32_t id = 0;
    bool builtin = false;

    static TabGroup from_protocol(const core::TabGroup& group);
    // "All" (-1) and "Ungrouped" (0), built in, without server or members.
    static std::vector<TabGroup> defaults();
    bool operator==(const TabGroup&) const = default;
};

struct WindowState {
    std::vector<TabInfo> tabs;  // display order; never empty after ensure_placeholder_tab
    std::optional<std::string> active_group_server_id;
    std::map<SessionId, core::TerminalAttention> attention;
    WindowId window_id;
    std::int32_t active_group_id = -1;
    std::optional<TabId> active_tab_id;
    std::optional<SessionId> focused_session;
    std::optional<SessionId> previous_active_session;

    // One placeholder tab, group "All", nothing selected.
    explicit WindowState(WindowId id);

    // The tab whose id is active_tab_id; null when none is selected or it is gone (no fallback).
    const TabInfo* active_tab_info() const;
    TabInfo* active_tab_info();
    // The focused session while it belongs to the active tab, else the tab's active session, else
    // its first session.
    std::optional<SessionId> active_session_id() const;
    // The first tab whose active session is `id` or whose sessions hold it.
    const TabInfo* tab_info_for_session(const SessionId& id) const;
    TabInfo* tab_info_for_session(const SessionId& id);
    // Indices of the tabs shown under the selected group of `groups`.
    std::vector<std::size_t> filtered_tab_indices(std::span<const TabGroup> groups) const;
    // At least one tab, and active_tab_id naming one of them (the first when it named none).
    void ensure_placeholder_tab();
    // The tab with this id, or null.
    TabInfo* find_tab(const TabId& id);
    const TabInfo* find_tab(const TabId& id) const;
};

}  // namespace quarn::app::app_state
