// Tabs, groups and split layouts: the windows' tabs rebuilt from the server's tab list, and the
// queries and predicates of the tab strip, the group selector and tab drags.

#include <algorithm>

#include "app/app_state/app_state.hpp"
#include "app/app_state/layout.hpp"

namespace quarn::app::app_state {
namespace {

// Both confirming states count alike; tab_from_server uses this to decide on the tab's status
// marker.
bool is_confirming(core::SessionAppStatus status) {
    return status == core::SessionAppStatus::ConfirmingNormal ||
           status == core::SessionAppStatus::ConfirmingSpecial;
}

// The name of a tab: the first session's name, else the last component of its folder, else its title.
std::string tab_title(const std::vector<core::SessionInfo>& sessions) {
    // Only the first session names the tab. Empty strings are treated like missing ones, so a
    // blank session name falls through to the folder.
    if (sessions.empty()) return "Terminal";
    const auto& first = sessions.front();
    if (first.session_name && !first.session_name->empty()) return *first.session_name;
    if (first.current_working_path && !first.current_working_path->empty()) {
        std::string_view path = *first.current_working_path;
        std::string_view stripped = path;
        // Trailing separators of both styles go first, otherwise the last component would be
        // empty: "/home/me/src/" becomes "/home/me/src" and yields "src", and "C:\work\" yields
        // "work".
        while (!stripped.empty() && (stripped.back() == '/' || stripped.back() == '\\'))
            stripped.remove_suffix(1);
        if (stripped.empty()) return std::string(path);  // a root such as "/"
        auto last = stripped.substr(
            stripped.find_last_of("/\\") == std::string_view::npos ? 0 : stripped.find_last_of("/\\") + 1);
        if (!last.empty()) return std::string(last);
    }
    return first.title;
}

// The folder in the path style of the tab's server.
std::string path_for_server(const std::vector<core::SessionInfo>& sessions, std::string path) {
    // The first session with a known system decides, its terminal's system taking precedence over
    // the runtime's. On Windows "C:/work/app" becomes "C:\work\app"; if no session reports a
    // system the path stays as it is.
    for (const auto& s : sessions) {
        auto os = s.terminal_os ? s.terminal_os : s.runtime_os;
        if (!os) continue;
        if (*os == core::SessionTerminalOs::Windows) std::replace(path.begin(), path.end(), '/', '\\');
        break;
    }
    return path;
}

// Looks in both places, the session list and the layout tree, so a session found in just one of
// them still counts as held.
bool tab_holds(const TabInfo& tab, const SessionId& id) {
    return tab.contains_session(id) || (tab.layout && layout_contains_terminal(*tab.layout, id));
}

// The selected group of a window and the tabs shown under it, made consistent with `groups`.
void normalize_window_group_selection(WindowState& w, std::span<const TabGroup> groups) {
    // The id alone is not enough: the group's server must match too, so a group with the same
    // number on another server does not keep the selection alive.
    const bool known = std::any_of(groups.begin(), groups.end(), [&](const TabGroup& g) {
        return g.id == w.active_group_id && g.server_id == w.active_group_server_id;
    });
    if (!known) {
        // Falls back to the group with id -1 and takes over its server id, or none when the list
        // has no such group.
        auto all = std::find_if(groups.begin(), groups.end(), [](const TabGroup& g) { return g.id == -1; });
        w.active_group_id = -1;
        w.active_group_server_id = all != groups.end() ? all->server_id : std::nullopt;
    }
    auto shown = w.filtered_tab_indices(groups);
    const bool shown_has_session = std::any_of(
        shown.begin(), shown.end(), [&](std::size_t i) { return w.tabs[i].active_session_id.has_value(); });
    const bool window_has_session = std::any_of(
        w.tabs.begin(), w.tabs.end(), [](const TabInfo& t) { return t.active_session_id.has_value(); });
    // A selected group that shows no session would hide the sessions the window does have, so the
    // selection widens to -1. This must come before the active tab is checked, because it changes
    // which tabs are shown.
    if (!shown_has_session && window_has_session) {
        w.active_group_id = -1;
        w.active_group_server_id.reset();
        shown = w.filtered_tab_indices(groups);
    }
    // The leading test on active_tab_id matters for placeholders: their tab id is empty too, and
    // two empty optionals compare equal.
    const bool active_shown = std::any_of(shown.begin(), shown.end(), [&](std::size_t i) {
        return w.active_tab_id && w.tabs[i].tab_id == w.active_tab_id;
    });
    if (!active_shown) {
        // The active tab always ends up among the shown ones: the first of them when the former
        // one is hidden, or none when nothing is shown.
        w.active_tab_id = shown.empty() ? std::nullopt : w.tabs[shown.front()].tab_id;
    }
}

// The tabs and active tabs of the windows before the server's list is applied.
struct PreviousTabs {
    // Holds the sessions of the active tab only. keep_active_tab uses them to recognise that tab
    // when the server lists it under a new id.
    struct Window {
        std::optional<TabId> active_tab;
        std::vector<SessionId> active_sessions;
    };
    std::map<WindowId, Window> windows;
    std::map<TabId, TabInfo> tabs;
};

// Makes copies, because apply_tab_infos replaces the windows' tabs while it still needs the old
// ones. Tabs without an id, such as placeholders, are left out as they cannot be matched to a
// server tab.
PreviousTabs previous_tabs(const std::map<WindowId, std::unique_ptr<WindowState>>& windows) {
    PreviousTabs old;
    for (const auto& [id, w] : windows) {
        PreviousTabs::Window window{w->active_tab_id, {}};
        if (const TabInfo* tab = w->active_tab_info()) {
            for (const auto& s : tab->sessions)
                window.active_sessions.push_back(s.id);
        }
        old.windows[id] = std::move(window);
        for (const auto& tab : w->tabs) {
            if (tab.tab_id) old.tabs.insert_or_assign(*tab.tab_id, tab);
        }
    }
    return old;
}

// Where a server tab goes: the window of its first known session, else the next window that asked for a
// session, else the focused window. Its sessions are recorded as living there.
WindowId window_for_tab(AppState& state, const core::TabInfo& server_tab) {
    std::optional<WindowId> target;
    for (const auto& s : server_tab.sessions) {
        if (auto it = state.session_windows.find(s.id); it != state.session_windows.end()) {
            target = it->second;
            break;
        }
    }
    // Each waiting window serves one tab and is then removed from the queue, so with two requests
    // pending the first two unknown tabs go to the two windows in the order of asking.
    if (!target && !state.pending_session_windows.empty()) {
        target = state.pending_session_windows.front();
        state.pending_session_windows.pop_front();
    }
    const WindowId window = target.value_or(state.focused_window_id);
    // Written for every session of the tab, including one just split off, so the next list finds
    // the tab's window through whichever session remains.
    for (const auto& s : server_tab.sessions)
        state.session_windows[s.id] = window;
    return window;
}

// Builds the tab from server data alone. What the user had open in it is added afterwards by
// apply_tab_infos, through take_workbench_state.
TabInfo tab_from_server(const core::TabInfo& server_tab) {
    TabInfo tab = TabInfo::placeholder();
    tab.title = tab_title(server_tab.sessions);
    tab.sessions = server_tab.sessions;
    // The layout is taken only along with sessions; a tab without sessions therefore gets no
    // active session from the first leaf below.
    if (!server_tab.sessions.empty()) tab.layout = server_tab.layout;
    tab.tab_id = server_tab.tab_id;
    tab.server_id = server_tab.server_id;
    if (tab.layout) tab.active_session_id = first_layout_leaf(*tab.layout);
    // The group comes from the first session, with 0 for a tab that has none.
    tab.tab_group_id = tab.sessions.empty() ? 0 : tab.sessions.front().tab_group_id;
    tab.app_status_marker = std::any_of(tab.sessions.begin(), tab.sessions.end(),
                                        [](const auto& s) { return is_confirming(s.app_status); })
                                ? 3
                                : 0;
    return tab;
}

// A tab this window asked for takes its explorer folder and the file to open. True when there was such
// a request.
bool take_pending_activation(AppState& state, WindowId window, TabInfo& tab) {
    // Called for tabs that were not in the previous list, so a request is matched to a new tab by
    // window alone. One call uses up at most one request.
    auto activation =
        std::find_if(state.pending_session_activations.begin(), state.pending_session_activations.end(),
                     [&](const auto& a) { return a.window == window; });
    if (activation == state.pending_session_activations.end()) return false;
    // Copied before the erase, which makes the iterator invalid.
    const auto path = activation->path;
    state.pending_session_activations.erase(activation);
    if (path) {
        tab.explorer_root = path_for_server(tab.sessions, *path);
        tab.explorer_nailed = true;
        tab.left_panel_tab = LeftPanelTab::Explorer;
        // The panel choice is also stored under the session, so that it is not tied to this tab
        // object alone. Any persisted state already held for that session is replaced.
        if (tab.active_session_id) {
            ui::SessionPersistState persist;
            persist.set("left_panel.tab", "explorer");
            state.session_persist_states[*tab.active_session_id] = std::move(persist);
        }
    }
    auto file = std::find_if(state.pending_window_files.begin(), state.pending_window_files.end(),
                             [&](const auto& f) { return f.first == window; });
    if (file != state.pending_window_files.end()) {
        // Copied for the same reason as the path above. The request is removed even if the tab has
        // no active session, in which case no file is opened.
        const std::string file_path = file->second;
        state.pending_window_files.erase(file);
        if (tab.active_session_id) {
            tab.file_editor_visible = true;
            tab.file_editor_preview = TabInfo::file_editor_preview_by_default(file_path);
            tab.file_editor_current_file = file_path;
            // Nothing else asks for it: the editor pane only shows what arrives.
            state.request_file_content(*tab.active_session_id, file_path);
        }
    }
    return true;
}

// An empty id matches nothing, although a placeholder's empty tab id would compare equal to it.
bool lists_tab(const std::vector<TabInfo>& tabs, const std::optional<TabId>& id) {
    return id && std::any_of(tabs.begin(), tabs.end(), [&](const TabInfo& t) { return t.tab_id == id; });
}

// The active tab of a window whose tabs were replaced: the one it asked for, else the one it had, else
// the tab the server recreated under a new id with its sessions, else the first.
std::optional<TabId> keep_active_tab(const std::vector<TabInfo>& tabs, std::optional<TabId> asked_for,
                                     const PreviousTabs::Window& old, std::optional<SessionId>& restore) {
    // The order expresses priority: a tab just requested beats the one shown before, and the id is
    // tried before the sessions, as an unchanged id is the stronger match.
    if (lists_tab(tabs, asked_for)) return asked_for;
    if (lists_tab(tabs, old.active_tab)) return old.active_tab;
    for (const auto& tab : tabs) {
        if (tab.tab_id && std::any_of(old.active_sessions.begin(), old.active_sessions.end(),
                                      [&](const SessionId& s) { return tab.contains_session(s); }))
            return tab.tab_id;
    }
    // A window without an active tab yet (the first tab list of a start) shows the tab left last.
    if (restore && !old.active_tab) {
        for (const auto& tab : tabs) {
            if (tab.tab_id && tab.contains_session(*restore)) {
                // Clearing it through the reference means that the windows handled after this one
                // do not look for the same session.
                restore.reset();
                return tab.tab_id;
            }
        }
    }
    // Needs at least one tab, which the caller ensures by passing a placeholder for a window that
    // received none. The result is empty in that case.
    return tabs.front().tab_id;
}

// A split asked for beside a session focuses the session it created; requests whose session has not
// appeared yet stay pending.
void resolve_split_focus(AppState& state, const std::map<TabId, TabInfo>& old_tabs) {
    // Finds the tab holding the sibling, then compares its sessions with those the same tab had
    // before the list was applied. Requests that cannot be settled are collected and put back in
    // their old order.
    std::deque<std::pair<WindowId, SessionId>> unresolved;
    for (auto& [window, sibling] : state.pending_split_focus) {
        WindowState* w = state.find_window(window);
        TabInfo* tab = nullptr;
        if (w) {
            for (auto& t : w->tabs) {
                if (tab_holds(t, sibling)) {
                    tab = &t;
                    break;
                }
            }
        }
        // Without an earlier version of the tab there is no telling which session is new, so such
        // a request waits for a later list.
        auto old = tab && tab->tab_id ? old_tabs.find(*tab->tab_id) : old_tabs.end();
        if (old != old_tabs.end()) {
            // If the tab held A before and holds A and B now, B is the first one the old tab lacks
            // and receives the focus. w is not null here, since a tab was found in it.
            auto fresh = std::find_if(tab->sessions.begin(), tab->sessions.end(),
                                      [&](const auto& s) { return !old->second.contains_session(s.id); });
            if (fresh != tab->sessions.end()) {
                w->focused_session = fresh->id;
                continue;
            }
        }
        unresolved.emplace_back(window, sibling);
    }
    state.pending_split_focus = std::move(unresolved);
}

}  // namespace

// Returns a group only when the window's selected group lives on the server the session is meant
// for; no server id means the connected one. With group 4 of server a selected, a session for
// server b gets none. The -1 selection is excluded before the cast, which would turn it into a
// huge unsigned number.
std::optional<std::uint32_t> AppState::tab_group_id_for_new_session(
    WindowId window, const std::optional<std::string>& server_id) const {
    const WindowState* w = find_window(window);
    if (!w) return std::nullopt;
    const auto& wanted = server_id ? server_id : connected_server_id;
    if (w->active_group_server_id != wanted || w->active_group_id == -1) return std::nullopt;
    return static_cast<std::uint32_t>(w->active_group_id);
}

// Replaces the tabs of every window from the server's list in stages: note the old state, sort the
// tabs into windows, choose the active tabs, then sync caches and streams. The visible sessions
// and old tabs must be noted first, as later steps overwrite them.
void AppState::apply_tab_infos(std::vector<core::TabInfo> list) {
    // Kept for rebuild_tabs_from_cache. The parameter is a copy, so this also holds when the cache
    // itself was passed in.
    tab_infos = list;
    const auto previously_visible = visible_terminal_sessions_for_window(focused_window_id);
    PreviousTabs old = previous_tabs(windows);

    std::set<SessionId> listed;
    for (const auto& tab : list) {
        for (const auto& s : tab.sessions)
            listed.insert(s.id);
    }
    // Sessions the server no longer lists lose their window before any tab is placed, so the map
    // does not grow with closed sessions.
    std::erase_if(session_windows, [&](const auto& entry) { return !listed.contains(entry.first); });

    std::map<WindowId, std::vector<TabInfo>> new_tabs;
    std::map<WindowId, TabId> newly_activated;
    for (auto& server_tab : list) {
        const WindowId window = window_for_tab(*this, server_tab);
        TabInfo tab = tab_from_server(server_tab);
        if (auto prev = old.tabs.find(server_tab.tab_id); prev != old.tabs.end()) {
            // The user's state moves to the new tab object, but parts of it belong to the active
            // session. If the first leaf of the layout is another session now, those parts are
            // cleared.
            tab.take_workbench_state(prev->second);
            if (tab.active_session_id != prev->second.active_session_id) tab.clear_session_dependent_state();
        } else {
            // A new tab opens with the left panel shown or hidden as in the tab that was active in
            // this window, so that the panel does not jump.
            if (auto ow = old.windows.find(window); ow != old.windows.end() && ow->second.active_tab) {
                if (auto active = old.tabs.find(*ow->second.active_tab); active != old.tabs.end())
                    tab.left_panel_visible = active->second.left_panel_visible;
            }
            // If a window gets several requested tabs in one list, the last one is remembered and
            // becomes active.
            if (take_pending_activation(*this, window, tab)) newly_activated[window] = server_tab.tab_id;
        }
        new_tabs[window].push_back(std::move(tab));
    }

    auto asked_for = [&](WindowId id) -> std::optional<TabId> {
        auto n = newly_activated.find(id);
        return n != newly_activated.end() ? std::optional(n->second) : std::nullopt;
    };
    for (auto& [id, w] : windows) {
        auto it = new_tabs.find(id);
        // A window that received nothing gets a placeholder, as keep_active_tab reads the first
        // element.
        w->tabs = it != new_tabs.end() ? std::move(it->second) : std::vector<TabInfo>{TabInfo::placeholder()};
        w->active_tab_id = keep_active_tab(w->tabs, asked_for(id), old.windows[id], restore_active_session);
        w->ensure_placeholder_tab();
        // Runs after the active tab was chosen and may change it again, when the selected group
        // does not show that tab.
        normalize_window_group_selection(*w, tab_groups);
        // Entries of existing windows are removed, so what is left in new_tabs belongs to windows
        // that have to be created.
        if (it != new_tabs.end()) new_tabs.erase(it);
    }
    // Every remaining entry was made by adding a tab to it, so front() is valid here. With no
    // earlier active tab to keep, the choice is the requested tab or the first.
    for (auto& [id, tabs] : new_tabs) {
        auto w = std::make_unique<WindowState>(id);
        w->tabs = std::move(tabs);
        const auto asked = asked_for(id);
        w->active_tab_id = lists_tab(w->tabs, asked) ? asked : w->tabs.front().tab_id;
        w->ensure_placeholder_tab();
        normalize_window_group_selection(*w, tab_groups);
        windows[id] = std::move(w);
    }

    // Only the start's first tab list brings the tab left back.
    if (!list.empty()) restore_active_session.reset();
    // Needs the new tabs in their windows as well as the old copies. The syncs that follow read
    // the final active tab, and the stream sync compares the sessions visible now with those noted
    // at the start.
    resolve_split_focus(*this, old.tabs);
    sync_focused_window_cache();
    sync_active_terminal_layout();
    sync_terminal_streams_for_window(focused_window_id, previously_visible);
}

void AppState::rebuild_tabs_from_cache() {
    // An empty cache is skipped: applying it would replace the tabs of every window with
    // placeholders.
    if (!tab_infos.empty()) apply_tab_infos(tab_infos);
}

// An unknown window yields a single placeholder rather than an empty list, so a caller has a tab
// to show.
std::vector<TabInfo> AppState::tabs_for_window(WindowId window) const {
    const WindowState* w = find_window(window);
    return w ? w->tabs : std::vector<TabInfo>{TabInfo::placeholder()};
}

// The window is ignored because the groups are shared; windows differ only in which group they
// have selected.
std::vector<TabGroup> AppState::groups_for_window(WindowId) const {
    return tab_groups;
}

std::optional<TabId> AppState::active_tab_for_window(WindowId window) const {
    const WindowState* w = find_window(window);
    return w ? w->active_tab_id : std::nullopt;
}

// Empty means the window does not exist, whereas -1 is a real answer: no particular group is
// selected.
std::optional<std::int32_t> AppState::active_group_id_for_window(WindowId window) const {
    const WindowState* w = find_window(window);
    return w ? std::optional(w->active_group_id) : std::nullopt;
}

// Here an empty result has two meanings: the window is unknown, or its selected group has no
// server.
std::optional<std::string> AppState::active_group_server_id_for_window(WindowId window) const {
    const WindowState* w = find_window(window);
    return w ? w->active_group_server_id : std::nullopt;
}

// No id, the connected server and the local server all give the current server's name. Other ids
// are looked up among the relay servers, and an unlisted one is shown as the bare id.
std::string AppState::server_display_name(const std::optional<std::string>& server_id) const {
    if (!server_id || server_id == connected_server_id || server_id == local_server_id)
        return current_server_name();
    auto relay = std::find_if(relay_servers.begin(), relay_servers.end(),
                              [&](const auto& r) { return r.id == *server_id; });
    return relay != relay_servers.end() ? relay->name : *server_id;
}

void AppState::activate_tab_in_window(WindowId window, const TabId& tab) {
    WindowState* w = find_window(window);
    if (!w || !w->find_tab(tab)) return;
    // Noted before the switch, because the stream sync at the end compares it with what is visible
    // afterwards.
    const auto noted = visible_terminal_sessions_for_window(window);
    w->previous_active_session = active_session_id_for_window(window);
    // The Git data is dropped only when another tab is being left; activating the tab that is
    // already active keeps its panel.
    if (w->active_tab_id && *w->active_tab_id != tab) {
        if (TabInfo* left = w->active_tab_info()) left->clear_git_panel_data();
    }
    // The tab and the focus are both set before the syncs, which work from the focused window and
    // its active tab.
    w->active_tab_id = tab;
    focused_window_id = window;
    sync_focused_window_cache();
    sync_active_terminal_layout();
    sync_terminal_streams_for_window(window, noted);
}

bool AppState::can_move_tab_from_window(WindowId window, const TabId& tab) const {
    const WindowState* w = find_window(window);
    const TabInfo* t = w ? w->find_tab(tab) : nullptr;
    return t && !t->sessions.empty();
}

// A target showing group -1 accepts a tab from any server; with a specific group selected, the tab
// must come from that group's server. The source lookup needs no null check, since
// can_move_tab_from_window has already found window and tab.
bool AppState::can_move_tab_to_window(WindowId from, WindowId to, const TabId& tab) const {
    if (from == to || !can_move_tab_from_window(from, tab)) return false;
    const WindowState* target = find_window(to);
    if (!target) return false;
    const TabInfo* t = find_window(from)->find_tab(tab);
    return target->active_group_id == -1 || target->active_group_server_id == t->server_id;
}

// At least two tabs with sessions are required, so the source window keeps one after the tab has
// left.
bool AppState::can_detach_tab_to_new_window(WindowId window, const TabId& tab) const {
    const WindowState* w = find_window(window);
    if (!w) return false;
    const auto with_session = std::count_if(w->tabs.begin(), w->tabs.end(),
                                            [](const TabInfo& t) { return t.active_session_id.has_value(); });
    return with_session > 1 && can_move_tab_from_window(window, tab);
}

// The two windows may be the same, but the dragged tab must not be the target's active tab. Both
// tabs must belong to one server, and the session to drop beside must be in the active tab.
bool AppState::can_merge_tab_into_active_tab(WindowId from, WindowId to, const TabId& tab,
                                             const SessionId& target_session) const {
    const WindowState* source = find_window(from);
    const WindowState* target = find_window(to);
    if (!source || !target) return false;
    const TabInfo* active = target->active_tab_info();
    if (!active || active->tab_id == tab) return false;
    const TabInfo* dragged = source->find_tab(tab);
    if (!dragged || dragged->sessions.empty() || !active->active_session_id) return false;
    return dragged->server_id == active->server_id && tab_holds(*active, target_session);
}

// Searches the other tabs for one that would still be shown and stops at the first. If the group
// lists tabs 1 and 2, removing 1 gives false while 2 is in this window with a session, and true
// when 2 sits in another window. An unknown window counts as empty.
bool AppState::source_active_group_would_be_empty_after_removing(WindowId window, const TabId& tab) const {
    const WindowState* w = find_window(window);
    if (!w) return true;
    auto group = std::find_if(tab_groups.begin(), tab_groups.end(), [&](const TabGroup& g) {
        return g.id == w->active_group_id && g.server_id == w->active_group_server_id;
    });
    for (const auto& other : w->tabs) {
        if (other.tab_id == tab || !other.active_session_id) continue;
        // With -1 or a group that is no longer listed, any other tab with a session is enough, so
        // membership is not checked.
        if (group == tab_groups.end() || group->id == -1) return false;
        if (other.server_id == group->server_id && other.tab_id &&
            std::find(group->tab_ids.begin(), group->tab_ids.end(), *other.tab_id) != group->tab_ids.end())
            return false;
    }
    return true;
}

// Adds an empty local group without a server. The next group list from the server replaces
// tab_groups as a whole, so the group lasts past that only if the server lists it.
std::int32_t AppState::create_group(std::string name) {
    const auto id = static_cast<std::int32_t>(next_group_id++);
    tab_groups.push_back(TabGroup{std::move(name), {}, std::nullopt, id, false});
    return id;
}

// ---- From the server -------------------------------------------------------------------------------

UiEvents AppState::handle_tab_group_list(std::vector<core::TabGroup> groups) {
    tab_groups.clear();
    for (const auto& g : groups)
        tab_groups.push_back(TabGroup::from_protocol(g));
    // The request stays pending over as many lists as it takes until a group containing the tab
    // appears.
    if (pending_group_focus) {
        const auto& pending = *pending_group_focus;

        // The group made for the tab; the built-in ones list every tab ("All") or the rest ("Ungrouped").
        auto group = std::find_if(tab_groups.begin(), tab_groups.end(), [&](const TabGroup& g) {
            return !g.builtin && g.server_id == pending.server_id &&
                   std::find(g.tab_ids.begin(), g.tab_ids.end(), pending.tab_id) != g.tab_ids.end();
        });
        if (group != tab_groups.end()) {
            if (WindowState* w = find_window(pending.window)) {
                w->active_group_id = group->id;
                w->active_group_server_id = group->server_id;
                w->active_tab_id = pending.tab_id;
            }
            // Comes last because pending refers into this optional. It is cleared even if the
            // window has closed meanwhile, so the request is not tried again.
            pending_group_focus.reset();
        }
    }
    // The groups were rebuilt, so a window may point at one that is gone. This also checks the
    // focus set just above.
    for (auto& [id, w] : windows)
        normalize_window_group_selection(*w, tab_groups);
    return tab_strip_events(kAllWindows);
}

UiEvents AppState::handle_tab_info_list(std::vector<core::TabInfo> tabs) {
    // The active session and each window's layout are copied before apply_tab_infos, which
    // replaces the tabs they come from.
    const auto active_before = active_session_id();
    std::map<WindowId, std::optional<core::TerminalLayout>> layouts_before;
    for (const auto& [id, w] : windows) {
        const TabInfo* tab = w->active_tab_info();
        layouts_before[id] = tab ? tab->layout : std::nullopt;
    }
    apply_tab_infos(std::move(tabs));
    bool layouts_changed = false;
    for (const auto& [id, w] : windows) {
        const TabInfo* tab = w->active_tab_info();
        std::optional<core::TerminalLayout> now = tab ? tab->layout : std::nullopt;
        auto before = layouts_before.find(id);
        // A window that did not exist before counts as changed only if its active tab has a
        // layout; for the others the old and new layouts are compared.
        if (before == layouts_before.end() ? now.has_value() : before->second != now) layouts_changed = true;
    }
    const bool active_changed = active_session_id() != active_before;
    UiEvents events = tab_strip_events(focused_window_id);
    // The tab strip is refreshed for every list, since titles or markers may differ. The layout
    // events are sent just when a layout or the active session changed, which spares the panes a
    // rebuild on a mere rename.
    if (active_changed || layouts_changed) append_events(events, terminal_layout_events(focused_window_id));
    if (active_changed)
        events.push_back(window_event(focused_window_id, model_event::ActiveSessionChanged{}));
    return events;
}

}  // namespace quarn::app::app_state
