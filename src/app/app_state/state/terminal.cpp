// Terminals of the sessions that windows show: visibility, sizes and window lookups.

#include "app/app_state/app_state.hpp"
#include "app/app_state/layout.hpp"

namespace quarn::app::app_state {
namespace {

constexpr core::TerminalSize kDefaultSize{24, 80};

bool usable(core::TerminalSize size) {
    return size.rows != 0 && size.cols != 0;
}

core::TerminalSize terminal_size(const SessionRuntimeState& runtime) {
    auto t = runtime.terminal_read();
    return {t->rows(), t->cols()};
}

}  // namespace

std::set<SessionId> AppState::visible_terminal_sessions_for_window(WindowId window) const {
    std::set<SessionId> visible;
    const WindowState* w = find_window(window);
    if (!w) return visible;
    const TabInfo* tab = w->active_tab_info();
    if (tab && tab->layout) collect_terminal_sessions(*tab->layout, visible);
    return visible;
}

core::TerminalSize AppState::desired_terminal_size_for_window(WindowId window) const {
    auto id = active_session_id_for_window(window);
    if (!id) return kDefaultSize;
    if (auto it = session_runtimes.find(*id); it != session_runtimes.end()) {
        auto size = terminal_size(it->second);
        if (usable(size)) return size;
    }
    if (const auto* info = session_info(*id); info && usable(info->size)) return info->size;
    return kDefaultSize;
}

core::TerminalSize AppState::desired_terminal_size_for_session(const SessionId& id) const {
    if (auto it = session_runtimes.find(id); it != session_runtimes.end()) {
        auto size = terminal_size(it->second);
        if (usable(size)) return size;
    }
    if (const auto* info = session_info(id); info && usable(info->size)) return info->size;
    return desired_terminal_size_for_window(window_id_for_session(id).value_or(focused_window_id));
}

std::optional<WindowId> AppState::window_id_for_session(const SessionId& id) const {
    if (auto it = session_windows.find(id); it != session_windows.end()) return it->second;
    for (const auto& [window_id, w] : windows) {
        for (const auto& tab : w->tabs) {
            if ((tab.layout && layout_contains_terminal(*tab.layout, id)) || tab.contains_session(id))
                return window_id;
        }
    }
    return std::nullopt;
}

std::optional<WindowId> AppState::window_id_showing_runtime(const SessionId& id) const {
    for (const auto& [window_id, w] : windows) {
        const TabInfo* tab = w->active_tab_info();
        if (tab && tab->layout && layout_contains_terminal(*tab->layout, id)) return window_id;
    }
    return std::nullopt;
}

void AppState::sync_active_terminal_layout() {
    WindowState* w = find_window(focused_window_id);
    if (!w || !w->focused_session) return;
    if (!visible_terminal_sessions_for_window(focused_window_id).contains(*w->focused_session))
        w->focused_session.reset();
}

}  // namespace quarn::app::app_state

namespace quarn::app::app_state {

void AppState::sync_terminal_streams_for_window(WindowId, const std::set<SessionId>&) {
    // Streams follow visibility with the terminal streams of the next step.
}

void AppState::schedule_terminal_rebuild(const SessionId&, bool) {}

UiEvents AppState::terminal_update_for_runtime(const SessionId& id) const {
    UiEvents events;
    if (auto window = window_id_showing_runtime(id))
        events.emplace_back(event_kind::kTerminalBuffer, id, std::optional<WindowId>(*window));
    return events;
}

}  // namespace quarn::app::app_state
