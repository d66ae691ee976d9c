#pragma once
// The content panel's short borrows of the application model: each helper takes the borrow for one
// read or change and drops it before returning, so that panes called afterwards can borrow again.

#include <optional>

#include "app/app_state/global.hpp"

namespace quarn::app::ui::content_panel::model {

namespace global = app_state::global;
using app_state::AppState;
using app_state::TabInfo;

inline const TabInfo* active_tab(const AppState& s, WindowId window) {
    const auto* w = s.find_window(window);
    return w ? w->active_tab_info() : nullptr;
}
inline TabInfo* active_tab(AppState& s, WindowId window) {
    auto* w = s.find_window(window);
    return w ? w->active_tab_info() : nullptr;
}

// f(const TabInfo*), the tab null without one.
template <class F>
decltype(auto) read_tab(WindowId window, F&& f) {
    auto s = global::instance();
    return f(active_tab(*s, window));
}
// f(TabInfo&) when the window has an active tab; false without one.
template <class F>
bool change_tab(WindowId window, F&& f) {
    auto s = global::instance_mut();
    TabInfo* tab = active_tab(*s, window);
    if (!tab) return false;
    f(*tab);
    return true;
}

inline std::optional<core::SessionId> active_session(WindowId window) {
    return global::instance()->active_session_id_for_window(window);
}

}  // namespace quarn::app::ui::content_panel::model
