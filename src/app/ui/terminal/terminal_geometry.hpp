#pragma once
// Geometry of the terminal view and its split container: grid size, selection test, scrollbar,
// split rectangles and the layout tree helpers. Pure functions.

#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "core/records/session.hpp"
#include "emulator/types.hpp"
#include "ui/types.hpp"

namespace quarn::app::terminal {

using quarn::ui::Rect;

// Padding of the text area inside the view, on every side.
inline constexpr int kTerminalPadding = 8;

struct GridSize {
    std::uint16_t rows = 0;
    std::uint16_t cols = 0;
    friend bool operator==(const GridSize&, const GridSize&) = default;
};
GridSize terminal_size_for_rect(float width, float height, int cell_height, float cell_width);

using Selection = std::optional<std::pair<emulator::AbsolutePosition, emulator::AbsolutePosition>>;
bool cell_is_selected_raw(const Selection& selection, std::size_t line, std::size_t col);
// Also true for the second half of a wide character whose first half is selected.
bool cell_is_selected(const Selection& selection, std::size_t line, std::size_t col,
                      std::span<const emulator::Cell> cells);
// Whether the selection covers any column of `line`.
bool selection_reaches_line(const Selection& selection, std::size_t line);

struct ScrollbarMetrics {
    bool visible = false;
    std::uint64_t range = 0;  // lines
    int hit_left = 0;
    int bar_x = 0;
    int track_top = 0;
    int track_height = 0;
    int thumb_top = 0;
    int thumb_height = 0;
    int travel = 0;
    friend bool operator==(const ScrollbarMetrics&, const ScrollbarMetrics&) = default;
};
// `extra` is the estimate of history the server holds beyond the loaded lines.
ScrollbarMetrics scrollbar_geometry(Rect frame, std::uint64_t rows, std::uint64_t total_lines,
                                    std::uint64_t extra, std::uint64_t scroll_offset);

// Thickness of the hovered-link underline for a cell height.
inline int link_underline_thickness(int cell_height) {
    return cell_height <= 27 ? 1 : 2;
}

// x and width of the cells [start, end) of a row, rounded as the painter does.
std::pair<int, int> cell_span_pixels(int frame_x, float cell_width, std::size_t start, std::size_t end);

using core::TerminalLayout;
using core::TerminalLayoutDirection;

struct SplitRects {
    Rect first;
    Rect divider;
    Rect second;
    friend bool operator==(const SplitRects&, const SplitRects&) = default;
};
inline constexpr float kMinSplitPercent = 15.0f;
inline constexpr float kMaxSplitPercent = 85.0f;
// A split's panes and its 6-pixel divider centred on the split line; the share is drawn clamped to
// 15..85 percent.
SplitRects split_rects(Rect area, TerminalLayoutDirection direction, float first_percent);
// The share a divider dragged to `pointer` gives; none when the extent is not positive.
std::optional<float> dragged_percent(Rect area, TerminalLayoutDirection direction, int pointer_x,
                                     int pointer_y);

// Lines per second of selection autoscroll at `distance` pixels outside the text area.
double autoscroll_lines_per_second(double distance, int cell_height);

void collect_layout_session_ids(const TerminalLayout& layout, std::vector<core::SessionId>& out);
// Sorted, without repeats.
std::vector<core::SessionId> layout_session_ids(const TerminalLayout& layout);
std::size_t count_terminal_sessions(const TerminalLayout& layout);
// Replaces the first node (parents before children, first before second) whose sessions are the
// subtree's sessions by the subtree.
bool replace_matching_layout_subtree(TerminalLayout& layout, const TerminalLayout& subtree);

}  // namespace quarn::app::terminal
