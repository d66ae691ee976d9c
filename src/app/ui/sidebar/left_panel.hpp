#pragma once
// The sidebar (explorer, search, git, debug and recent lists). Stand-in body: the operations the
// content panel calls, and the callbacks it installs.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "app/app_state/tab_info.hpp"
#include "app/ui/stand_in_pane.hpp"

namespace quarn::app::ui::sidebar {

struct FileDragItem {
    std::string path;
    std::string display_name;
    bool is_dir = false;
};

// A drag a list prepared on press; the content panel takes it once the pointer moves.
struct FileDragInfo {
    std::vector<FileDragItem> items;
    std::optional<std::string> origin;
};

class LeftPanel : public StandInPane {
public:
    LeftPanel() : StandInPane("Sidebar") {}

    void refresh_active_tab() { ++refreshes; }
    void sync_active_left_panel_tab() { ++tab_syncs; }
    app_state::LeftPanelTab active_tab() const { return tab; }
    bool debug_tab_visible() const { return tab == app_state::LeftPanelTab::Debug; }
    // The debug panel's source list.
    void refresh_debug_sources() { ++debug_source_refreshes; }
    // The prepared drags of the explorer and the file lists, in the order the panel asks them.
    std::optional<FileDragInfo> take_pending_file_drag() { return std::exchange(pending_drag, std::nullopt); }

    std::function<void(const std::string& path)> on_open_file;
    std::function<void(const std::string& path, std::uint32_t line, const std::string& match)>
        on_open_search_result;

    app_state::LeftPanelTab tab = app_state::LeftPanelTab::Explorer;
    std::optional<FileDragInfo> pending_drag;
    int refreshes = 0;
    int tab_syncs = 0;
    int debug_source_refreshes = 0;
};

}  // namespace quarn::app::ui::sidebar
