// Tabs and groups of the windows.

#include "app/app_state/app_state.hpp"

namespace quarn::app::app_state {

std::optional<std::uint32_t> AppState::tab_group_id_for_new_session(
    WindowId window, const std::optional<std::string>& server_id) const {
    const WindowState* w = find_window(window);
    if (!w) return std::nullopt;
    const auto& wanted = server_id ? server_id : connected_server_id;
    if (w->active_group_server_id != wanted || w->active_group_id == -1) return std::nullopt;
    return static_cast<std::uint32_t>(w->active_group_id);
}

}  // namespace quarn::app::app_state
