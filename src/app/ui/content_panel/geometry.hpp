#pragma once
// The content panel's rectangles, as pure functions of its frame and the active tab's settings, and
// the dock target of a tab dragged over a split layout.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "app/ui/framework.hpp"
#include "core/records/session.hpp"

namespace quarn::app::ui::content_panel {

inline constexpr std::int32_t kDividerWidth = 6;
inline constexpr std::int32_t kMinPaneWidth = 120;
inline constexpr float kMinSplitPercent = 15.0f;
inline constexpr float kMaxSplitPercent = 85.0f;

// What the layout reads: the panel's frame, the widths it keeps and the active tab's settings.
struct PanelGeometry {
    Rect frame;
    std::int32_t left_panel_width = 220;
    std::int32_t chat_panel_width = 300;
    bool left_panel_visible = false;
    bool chat_panel_visible = false;
    float split_percent = 50.0f;  // clamped by the caller
    bool primary_right = false;

    // The frame below its 1-pixel top border.
    Rect content_area() const;
    Rect left_panel_rect() const;  // empty while hidden
    Rect left_panel_divider_rect() const;
    Rect chat_rect() const;
    Rect chat_divider_rect() const;
    Rect terminal_rect() const;
    // The editor or diff pane, the terminal beside it and the divider between them, for a split
    // inside the terminal rectangle.
    Rect split_primary_rect() const;
    Rect split_secondary_rect() const;
    Rect split_divider_rect() const;
};

// 15..85; NaN gives 50.
float clamp_split_percent(float percent);

// The split percentage for a divider dragged to x over the terminal rectangle; none when it has no width.
std::optional<float> split_percent_at(const Rect& terminal, std::int32_t x, bool primary_right);

// A sidebar or chat width after a divider drag: never below 120.
std::int32_t dragged_width(std::int32_t start_width, std::int32_t dx, bool grows_with_dx);

// Where a tab dragged over a split layout would dock.
struct TabDockTarget {
    core::SessionId session_id;
    Rect rect;
    std::optional<core::TabSplitPlacement> placement;
    // Two targets without placement are equal whatever else they hold.
    bool same_as(const TabDockTarget& other) const;
};

TabDockTarget tab_dock_target_in_layout(const core::TerminalLayout& node, const Rect& r, std::int32_t x,
                                        std::int32_t y);

// Backslashes read as "/"; equal, or one ends with "/" and the other.
bool paths_match(std::string_view a, std::string_view b);

// The folder the explorer shows for a file dropped on the sidebar: the path without its last
// component, "/" for a file at the root, "C:\" for one at a drive's root; none without a separator.
std::optional<std::string> parent_folder_for_navigation(std::string_view path, bool windows_style);

}  // namespace quarn::app::ui::content_panel
