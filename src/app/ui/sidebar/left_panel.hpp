#pragma once
// The sidebar (explorer, search, git, debug and recent lists). Its body shows the explorer: the
// breadcrumb row over the explorer list. The operations the content panel calls, and the callbacks
// it installs.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "app/app_state/tab_info.hpp"
#include "app/ui/framework.hpp"
#include "app/ui/sidebar/file_list.hpp"

namespace quarn::app::ui::sidebar {

class LeftPanel : public UIComponent {
public:
    static constexpr std::int32_t kBreadcrumbHeight = 24;

    LeftPanel();

    void refresh_active_tab() { ++refreshes; }
    void sync_active_left_panel_tab() { ++tab_syncs; }
    app_state::LeftPanelTab active_tab() const { return tab; }
    bool debug_tab_visible() const { return tab == app_state::LeftPanelTab::Debug; }
    // The debug panel's source list.
    void refresh_debug_sources() { ++debug_source_refreshes; }
    // The prepared drags of the explorer and the file lists, in the order the panel asks them.
    std::optional<FileDragInfo> take_pending_file_drag();

    FileList& file_list() { return file_list_; }
    Breadcrumbs& breadcrumbs() { return file_list_.breadcrumbs(); }

    Size measure(const Constraints& c) override { return c.clamp(c.max_w, c.max_h); }
    void arrange(const Rect& rect) override;
    void register_children() override;
    void paint(DrawContext& ctx) override;
    EventResult on_mouse_down(const MouseEvent& e) override;
    EventResult on_mouse_up(const MouseEvent& e) override;

    std::function<void(const std::string& path)> on_open_file;
    std::function<void(const std::string& path, std::uint32_t line, const std::string& match)>
        on_open_search_result;

    app_state::LeftPanelTab tab = app_state::LeftPanelTab::Explorer;
    std::optional<FileDragInfo> pending_drag;
    int refreshes = 0;
    int tab_syncs = 0;
    int debug_source_refreshes = 0;

private:
    FileList file_list_;
};

}  // namespace quarn::app::ui::sidebar
