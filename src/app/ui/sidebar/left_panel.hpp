#pragma once
// The left sidebar of a main window: a tab bar over one content area that shows the panel of the
// active tab (explorer with its breadcrumb and the pinned tree's filter, find in files, git, debug or
// the recent folders). It lays the panels out, switches between them, asks the model for the shown
// tab's data, records the tab per session, and wires the panels' callbacks to each other.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "app/app_state/tab_info.hpp"
#include "app/ui/debug/debug_panel.hpp"
#include "app/ui/framework.hpp"
#include "app/ui/git/git_panel.hpp"
#include "app/ui/search/search_panel.hpp"
#include "app/ui/sidebar/file_list.hpp"
#include "app/ui/sidebar/recent_panel.hpp"
#include "app/ui/sidebar/tab_bar.hpp"
#include "app/widgets/text_input/text_input.hpp"

namespace quarn::app::ui::sidebar {

class LeftPanel : public UIComponent, public Ticking {
public:
    static constexpr std::int32_t kTabBarHeight = TabBar::kHeight;
    static constexpr std::int32_t kBreadcrumbHeight = 24;
    // The filter row of the pinned tree: a 28-pixel field with 8 pixels around it.
    static constexpr std::int32_t kFilterRowHeight = 36;

    explicit LeftPanel(WindowId window = WindowId::none());

    LeftPanelTab active_tab() const { return active_tab_; }
    void switch_active_tab(LeftPanelTab tab);
    void refresh_active_tab();
    void sync_active_left_panel_tab();
    bool debug_tab_visible() const { return active_tab_ == LeftPanelTab::Debug; }
    void refresh_debug_sources() { debug_panel_.refresh_sources(); }
    // The explorer list and the git breadcrumb show `path`.
    void set_path(const std::string& path, bool windows);

    // ---- frames ----
    Rect content_frame() const;
    Rect breadcrumbs_frame() const;
    bool search_bar_visible() const;
    Rect search_bar_frame() const;
    Rect file_list_frame() const;
    void arrange_search_bar();
    void apply_active_tab_layout();
    void reapply_explorer_layout();
    void sync_search_query_from_state();
    void mirror_nail_state_to_tab_info();

    // ---- actions the panels' callbacks run ----
    void go_home();
    void search_in_folder(const std::string& path, bool from_git);
    void view_file_history(const std::string& path);
    void open_recent_folder(const std::string& path);
    void start_selected_launch();

    std::optional<TimePoint> tick(TimePoint now) override;

    // The prepared drags of the sidebar's lists, in the order the panel asks them.
    std::optional<FileDragInfo> take_pending_file_drag();

    TabBar& tab_bar() { return tab_bar_; }
    FileList& file_list() { return file_list_; }
    Breadcrumbs& breadcrumbs() { return file_list_.breadcrumbs(); }
    RecentPanel& recent_panel() { return recent_panel_; }
    search::SearchPanel& search_panel() { return search_panel_; }
    git::GitPanel& git_panel() { return git_panel_; }
    debug::DebugPanel& debug_panel() { return debug_panel_; }
    widgets::TextInput& search_input() { return search_input_; }

    Size measure(const Constraints& c) override { return c.clamp(c.max_w, c.max_h); }
    void arrange(const Rect& rect) override;
    void register_children() override;
    void paint(DrawContext& ctx) override;
    void handle_event(UIEvent& e) override;
    void save_state(fw::SessionPersistState& s) override;
    void restore_state(const fw::SessionPersistState& s) override;
    EventResult on_mouse_down(const MouseEvent& e) override;
    EventResult on_mouse_up(const MouseEvent& e) override;

    std::function<void(const std::string& path)> on_open_file;
    std::function<void(const std::string& path, std::uint32_t line, const std::string& match)>
        on_open_search_result;

    std::optional<FileDragInfo> pending_drag;

private:
    std::optional<core::SessionId> active_session() const;
    void on_tab_change(LeftPanelTab tab);
    void request_tab_data(LeftPanelTab tab, bool refreshing);
    void reload_recent_items();
    void pin_folder(const std::string& folder, bool windows);
    void clear_filter();
    void on_filter_changed();

    WindowId window_;
    git::GitPanel git_panel_;
    debug::DebugPanel debug_panel_;
    search::SearchPanel search_panel_;
    TabBar tab_bar_;
    FileList file_list_;
    RecentPanel recent_panel_;
    widgets::TextInput search_input_;
    LeftPanelTab active_tab_ = LeftPanelTab::Recent;
};

}  // namespace quarn::app::ui::sidebar
