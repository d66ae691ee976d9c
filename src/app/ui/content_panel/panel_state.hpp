#pragma once
// The content panel's reads of the application model: its window's active tab and session. Changes
// go by the intents of app_state/panel_actions.hpp.

#include <optional>

#include "app/ui/post.hpp"

namespace quarn::app::ui::content_panel::model {

using app_state::AppState;
using app_state::TabInfo;
namespace um = app_state::ui_message;

inline const TabInfo* active_tab(const AppState& s, WindowId window) {
    const auto* w = s.find_window(window);
    return w ? w->active_tab_info() : nullptr;
}

// f(const TabInfo*), the tab null without one.
template <class F>
decltype(auto) read_tab(WindowId window, F&& f) {
    return f(active_tab(ui::model(), window));
}

inline std::optional<core::SessionId> active_session(WindowId window) {
    return ui::model().active_session_id_for_window(window);
}

}  // namespace quarn::app::ui::content_panel::model
