/*
 * Computes the terminal view's grid size, selection tests, scrollbar and split rectangles, and
 * searches and edits layout trees. The functions share no state; apart from the two tree helpers
 * that write through a reference, they just return values. split_rects turns a share into pixels
 * and dragged_percent turns a pointer position back into a share, both under the same limits. The
 * tree helpers compare nodes by the sorted session ids from layout_session_ids, which is how a
 * replaced subtree finds its place.
 */
#include "app/ui/terminal/terminal_geometry.hpp"

#include <algorithm>
#include <cmath>

namespace quarn::app::terminal {

// Only whole cells count, and the result is at least 1 by 1 even for an empty rectangle. With 800
// by 600 pixels and cells 10 wide and 20 high, the padding leaves 784 by 584, giving 78 columns
// and 29 rows.
GridSize terminal_size_for_rect(float width, float height, int cell_height, float cell_width) {
    cell_height = std::max(cell_height, 1);
    cell_width = std::max(cell_width, 1.0f);
    const int inner_h = std::max(static_cast<int>(height) - 2 * kTerminalPadding, cell_height);
    const int rows = std::max(1, inner_h / cell_height);
    const float inner_w = std::max(width - 2.0f * kTerminalPadding, cell_width);
    // Limited while still a float, because converting an out-of-range float to a 16-bit integer is
    // undefined.
    const float cols = std::min(65535.0f, std::max(1.0f, std::floor(inner_w / cell_width)));
    return GridSize{static_cast<std::uint16_t>(std::min(rows, 65535)), static_cast<std::uint16_t>(cols)};
}

// Both ends are inclusive, and start must not lie after end.
bool cell_is_selected_raw(const Selection& selection, std::size_t line, std::size_t col) {
    if (!selection) return false;
    const auto& [start, end] = *selection;
    if (line < start.line || line > end.line) return false;
    // Has to come before the start-line test, which would otherwise select everything right of
    // start and ignore the end column.
    if (start.line == end.line) return col >= start.col && col <= end.col;
    if (line == start.line) return col >= start.col;
    if (line == end.line) return col <= end.col;
    return true;
}

bool cell_is_selected(const Selection& selection, std::size_t line, std::size_t col,
                      std::span<const emulator::Cell> cells) {
    if (cell_is_selected_raw(selection, line, col)) return true;
    // col > 0 keeps col - 1 from wrapping, and the size test allows columns past the end of the
    // row's cells.
    return col > 0 && col < cells.size() && cells[col].is_continuation() &&
           cell_is_selected_raw(selection, line, col - 1);
}

bool selection_reaches_line(const Selection& selection, std::size_t line) {
    return selection && line >= selection->first.line && line <= selection->second.line;
}

// Example: height 208, 50 rows, 150 loaded lines and 50 extra give a track of 200, a thumb of 50,
// and travel and range of 150. Offset 0 puts the thumb at 150, the bottom; offset 100, the top of
// the loaded lines, puts it at 50, leaving room for the extra history above.
ScrollbarMetrics scrollbar_geometry(Rect frame, std::uint64_t rows, std::uint64_t total_lines,
                                    std::uint64_t extra, std::uint64_t scroll_offset) {
    ScrollbarMetrics m;
    const std::uint64_t lines = total_lines + extra;
    // Past this point lines exceeds rows, so neither lines nor range, both divisors below, can be
    // zero.
    if (rows >= lines || frame.h <= 0) return m;
    m.visible = true;
    m.track_height = frame.h < 10 ? 1 : frame.h - 8;
    const auto track = static_cast<std::uint64_t>(m.track_height);
    // At least 18 pixels high, but never higher than the track; the upper limit is applied last so
    // that it wins on tracks shorter than 18.
    m.thumb_height =
        static_cast<int>(std::min<std::uint64_t>(std::max<std::uint64_t>(rows * track / lines, 18), track));
    m.travel = std::max(0, m.track_height - m.thumb_height);
    m.range = lines - rows;
    // Compared before subtracting, since the unsigned difference would wrap when the offset
    // reaches past the loaded lines.
    const std::uint64_t above = total_lines > scroll_offset + rows ? total_lines - (scroll_offset + rows) : 0;
    const std::uint64_t position = extra + above;
    int offset = 0;
    if (m.travel >= 1)
        offset =
            static_cast<int>(static_cast<std::uint64_t>(m.travel) * std::min(m.range, position) / m.range);
    m.hit_left = frame.x + frame.w - 14;
    m.bar_x = frame.x + frame.w - 7;
    m.track_top = frame.y + 4;
    m.thumb_top = m.track_top + offset;
    return m;
}

// Needs end >= start, as the difference is unsigned. The width is rounded up: cells 2 to 5 at
// width 8.4 in a frame at 0 start at 24.8, drawn at 25, and take 25.2, drawn as 26.
std::pair<int, int> cell_span_pixels(int frame_x, float cell_width, std::size_t start, std::size_t end) {
    const double x = std::round(frame_x + kTerminalPadding + double(cell_width) * double(start));
    const double w = std::ceil(double(cell_width) * double(end - start));
    return {static_cast<int>(x), static_cast<int>(w)};
}

// At 30 percent of a width of 1000 the split line is at 300: the first pane takes 297, the divider
// 6 and the second pane 697. In areas too small for the divider a pane's size stops at zero
// instead of going negative.
SplitRects split_rects(Rect area, TerminalLayoutDirection direction, float first_percent) {
    const float p = std::clamp(first_percent, kMinSplitPercent, kMaxSplitPercent);
    const bool horizontal = direction == TerminalLayoutDirection::Horizontal;
    const float extent = static_cast<float>(horizontal ? area.w : area.h);
    const int s = static_cast<int>(p * extent / 100.0f);
    if (horizontal) {
        return {Rect{area.x, area.y, std::max(0, s - 3), area.h}, Rect{area.x + s - 3, area.y, 6, area.h},
                Rect{area.x + s + 3, area.y, std::max(0, area.w - s - 3), area.h}};
    }
    return {Rect{area.x, area.y, area.w, std::max(0, s - 3)}, Rect{area.x, area.y + s - 3, area.w, 6},
            Rect{area.x, area.y + s + 3, area.w, std::max(0, area.h - s - 3)}};
}

// A pointer at x 200 over an area starting at 100 and 400 wide gives 25 percent; one beyond the
// area's edge gives the nearest limit.
std::optional<float> dragged_percent(Rect area, TerminalLayoutDirection direction, int pointer_x,
                                     int pointer_y) {
    const bool horizontal = direction == TerminalLayoutDirection::Horizontal;
    const int extent = horizontal ? area.w : area.h;
    if (extent <= 0) return std::nullopt;
    const float along = static_cast<float>(horizontal ? pointer_x - area.x : pointer_y - area.y);
    return std::clamp(along / static_cast<float>(extent) * 100.0f, kMinSplitPercent, kMaxSplitPercent);
}

// Four lines per second for each cell of distance: 60 pixels at a cell height of 20 give 12. The
// floor of 8 holds up to two cells, the ceiling of 40 from ten cells on.
double autoscroll_lines_per_second(double distance, int cell_height) {
    const double cells = std::max(1.0, distance / std::max(1, cell_height));
    return std::clamp(4.0 * cells, 8.0, 40.0);
}

// Appends in tree order, first before second, and keeps repeats. A split must have both children,
// as they are dereferenced unchecked.
void collect_layout_session_ids(const TerminalLayout& layout, std::vector<core::SessionId>& out) {
    if (auto* leaf = std::get_if<TerminalLayout::Terminal>(&layout)) {
        out.push_back(leaf->session_id);
        return;
    }
    const auto& split = std::get<TerminalLayout::Split>(layout);
    collect_layout_session_ids(*split.first, out);
    collect_layout_session_ids(*split.second, out);
}

std::vector<core::SessionId> layout_session_ids(const TerminalLayout& layout) {
    std::vector<core::SessionId> ids;
    collect_layout_session_ids(layout, ids);
    // unique removes only neighbouring repeats, so the sort must come first; it also makes two
    // layouts of the same sessions compare equal.
    std::sort(ids.begin(), ids.end());
    ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
    return ids;
}

// Counts leaves, so a session shown twice counts twice, unlike in layout_session_ids.
std::size_t count_terminal_sessions(const TerminalLayout& layout) {
    if (std::holds_alternative<TerminalLayout::Terminal>(layout)) return 1;
    const auto& split = std::get<TerminalLayout::Split>(layout);
    return count_terminal_sessions(*split.first) + count_terminal_sessions(*split.second);
}

namespace {
// Arrangement is ignored: a subtree of sessions a and b replaces a node holding b and a, whatever
// its direction or share. Testing the node before its children makes the outermost match win, and
// || stops after one replacement.
bool replace_in(TerminalLayout& node, const TerminalLayout& subtree,
                const std::vector<core::SessionId>& wanted) {
    if (layout_session_ids(node) == wanted) {
        node = subtree;
        return true;
    }
    if (auto* split = std::get_if<TerminalLayout::Split>(&node))
        return replace_in(*split->first, subtree, wanted) || replace_in(*split->second, subtree, wanted);
    return false;
}
}  // namespace

// Returns false and leaves the layout untouched when no node holds exactly the subtree's sessions.
bool replace_matching_layout_subtree(TerminalLayout& layout, const TerminalLayout& subtree) {
    return replace_in(layout, subtree, layout_session_ids(subtree));
}

}  // namespace quarn::app::terminal
