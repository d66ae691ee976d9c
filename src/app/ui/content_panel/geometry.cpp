/*
 * Cuts the content panel's frame into rectangles for the side panels, the dividers and the
 * terminal, and turns pointer positions back into widths, split percentages and dock targets. The
 * panel's rectangles build on each other: they start from content_area, and the split ones cut up
 * terminal_rect with the help of split_of. Nothing is cached, so a changed width or percentage
 * shows in the next call. The two path helpers at the end stand apart and work on text alone.
 */
#include "app/ui/content_panel/geometry.hpp"

#include <algorithm>
#include <cmath>

namespace quarn::app::ui::content_panel {
namespace {

constexpr Rect kEmpty{};

struct Split {
    std::int32_t s = 0;   // the primary's share before the divider's half is taken off
    std::int32_t pw = 0;  // primary width
};

// Width 1000 at 50 percent gives s = 500 and pw = 497, so the 6-pixel divider lies centred on s,
// from 497 to 503. The primary width stays between 0 and the whole width, however narrow the
// terminal gets.
Split split_of(std::int32_t width, float percent) {
    const float share = percent * static_cast<float>(width) / 100.0f;
    const auto s = static_cast<std::int32_t>(std::round(share));  // halves away from zero
    return Split{s, std::min(width, std::max(s - kDividerWidth / 2, 0))};
}

}  // namespace

Rect PanelGeometry::content_area() const {
    return Rect{frame.x, frame.y + 1, frame.w, std::max(frame.h - 1, 0)};
}

Rect PanelGeometry::left_panel_rect() const {
    if (!left_panel_visible) return kEmpty;
    const Rect a = content_area();
    return Rect{a.x, a.y, left_panel_width, a.h};
}

Rect PanelGeometry::left_panel_divider_rect() const {
    if (!left_panel_visible) return kEmpty;
    const Rect a = content_area();
    return Rect{a.x + left_panel_width, a.y, kDividerWidth, a.h};
}

Rect PanelGeometry::chat_rect() const {
    if (!chat_panel_visible) return kEmpty;
    const Rect a = content_area();
    return Rect{a.x + a.w - chat_panel_width, a.y, chat_panel_width, a.h};
}

Rect PanelGeometry::chat_divider_rect() const {
    if (!chat_panel_visible) return kEmpty;
    const Rect a = content_area();
    return Rect{a.x + a.w - chat_panel_width - kDividerWidth, a.y, kDividerWidth, a.h};
}

Rect PanelGeometry::terminal_rect() const {
    const Rect a = content_area();
    // Summed in 64 bits because dragged_width lets a panel grow up to INT32_MAX, where adding the
    // divider would overflow 32 bits. In a frame at x = 0, 1000 wide, with panels of 220 and 300,
    // left is 226 and right 694, which leaves 468. Panels that do not fit leave width 0.
    std::int64_t left = a.x;
    std::int64_t right = std::int64_t{a.x} + a.w;
    if (left_panel_visible) left += std::int64_t{left_panel_width} + kDividerWidth;
    if (chat_panel_visible) right -= std::int64_t{chat_panel_width} + kDividerWidth;
    return Rect{static_cast<std::int32_t>(left), a.y,
                static_cast<std::int32_t>(std::max<std::int64_t>(right - left, 0)), a.h};
}

Rect PanelGeometry::split_primary_rect() const {
    const Rect t = terminal_rect();
    const Split sp = split_of(t.w, split_percent);
    return Rect{primary_right ? t.x + t.w - sp.pw : t.x, t.y, sp.pw, t.h};
}

Rect PanelGeometry::split_secondary_rect() const {
    const Rect t = terminal_rect();
    const Split sp = split_of(t.w, split_percent);
    // With the primary on the right, the secondary keeps the left edge: at width 1000 and 50
    // percent it is 497 wide, the divider follows, and the primary starts at 503.
    if (primary_right) return Rect{t.x, t.y, std::max(t.w - sp.pw - kDividerWidth, 0), t.h};
    const std::int32_t x = std::min(t.x + t.w, t.x + sp.s + kDividerWidth / 2);
    return Rect{x, t.y, std::max(t.x + t.w - x, 0), t.h};
}

Rect PanelGeometry::split_divider_rect() const {
    const Rect t = terminal_rect();
    const Split sp = split_of(t.w, split_percent);
    return Rect{t.x + (primary_right ? t.w - sp.pw - kDividerWidth : sp.pw), t.y, kDividerWidth, t.h};
}

float clamp_split_percent(float percent) {
    // NaN has to be caught first: it compares false with both bounds, so std::clamp would hand it
    // back unchanged.
    if (std::isnan(percent)) return 50.0f;
    return std::clamp(percent, kMinSplitPercent, kMaxSplitPercent);
}

std::optional<float> split_percent_at(const Rect& terminal, std::int32_t x, bool primary_right) {
    if (terminal.w <= 0) return std::nullopt;
    // A pointer past either edge counts as being on it. For a terminal at x = 100, 400 wide, x =
    // 200 gives d = 100 and so 25 percent, or 75 when the primary is on the right and its share
    // runs from the right edge.
    const std::int32_t d = std::clamp(x - terminal.x, 0, terminal.w);
    const float along = static_cast<float>(primary_right ? terminal.w - d : d);
    return clamp_split_percent(along / static_cast<float>(terminal.w) * 100.0f);
}

std::int32_t dragged_width(std::int32_t start_width, std::int32_t dx, bool grows_with_dx) {
    // A width of 220 dragged by -150 gives 70, which is raised to 120. The 64-bit sum keeps a
    // width near INT32_MAX from wrapping.
    const std::int64_t w = grows_with_dx ? std::int64_t{start_width} + dx : std::int64_t{start_width} - dx;
    return static_cast<std::int32_t>(std::clamp<std::int64_t>(w, kMinPaneWidth, INT32_MAX));
}

bool TabDockTarget::same_as(const TabDockTarget& other) const {
    if (!placement && !other.placement) return true;
    return placement == other.placement && session_id == other.session_id && rect == other.rect;
}

TabDockTarget tab_dock_target_in_layout(const core::TerminalLayout& node, const Rect& r, std::int32_t x,
                                        std::int32_t y) {
    // Each recursion narrows r to one child. A point outside r, or in the gap between two
    // children, ends as a target without placement.
    if (r.is_empty() || !r.contains(x, y)) return {};
    if (const auto* split = std::get_if<core::TerminalLayout::Split>(&node)) {
        const float ratio =
            std::isnan(split->first_percent) ? 50.0f : std::clamp(split->first_percent, 15.0f, 85.0f);
        Rect first;
        Rect second;
        if (split->direction == core::TerminalLayoutDirection::Vertical) {
            // Cut off rather than rounded, with 3 pixels left free on both sides: height 400 at 50
            // percent gives s = 200, a first child 197 high and a second one starting at 203.
            const auto s = static_cast<std::int32_t>(static_cast<float>(r.h) * ratio / 100.0f);
            first = Rect{r.x, r.y, r.w, std::max(s - 3, 0)};
            second = Rect{r.x, r.y + s + 3, r.w, std::max(r.h - s - 3, 0)};
        } else {
            const auto s = static_cast<std::int32_t>(static_cast<float>(r.w) * ratio / 100.0f);
            first = Rect{r.x, r.y, std::max(s - 3, 0), r.h};
            second = Rect{r.x + s + 3, r.y, std::max(r.w - s - 3, 0), r.h};
        }
        TabDockTarget hit = tab_dock_target_in_layout(*split->first, first, x, y);
        if (hit.placement) return hit;
        return tab_dock_target_in_layout(*split->second, second, x, y);
    }
    const auto& leaf = std::get<core::TerminalLayout::Terminal>(node);
    const std::int32_t l = x - r.x;
    const std::int32_t rr = r.w - l;
    const std::int32_t t = y - r.y;
    const std::int32_t b = r.h - t;
    // The nearest edge wins; ties go to left, right, top, then bottom. In a pane of 400 by 300,
    // the point (50, 100) is 50, 350, 100 and 200 away from them, so the tab docks left.
    const std::int32_t m = std::min({rr, l, t, b});
    TabDockTarget out;
    out.session_id = leaf.session_id;
    if (m == l) {
        out.placement = core::TabSplitPlacement::Left;
        out.rect = Rect{r.x, r.y, std::max(r.w / 2, 1), r.h};
    } else if (m == rr) {
        out.placement = core::TabSplitPlacement::Right;
        // The right half takes the odd pixel, so both halves cover the pane: 401 splits into 200
        // and 201. The minimum of 1 keeps the marked area from vanishing in a tiny pane.
        out.rect = Rect{r.x + r.w / 2, r.y, std::max(r.w - r.w / 2, 1), r.h};
    } else if (m == t) {
        out.placement = core::TabSplitPlacement::Top;
        out.rect = Rect{r.x, r.y, r.w, std::max(r.h / 2, 1)};
    } else {
        out.placement = core::TabSplitPlacement::Bottom;
        out.rect = Rect{r.x, r.y + r.h / 2, r.w, std::max(r.h - r.h / 2, 1)};
    }
    return out;
}

bool paths_match(std::string_view a, std::string_view b) {
    std::string na(a);
    std::string nb(b);
    std::replace(na.begin(), na.end(), '\\', '/');
    std::replace(nb.begin(), nb.end(), '\\', '/');
    if (na == nb) return true;
    // The "/" before the tail makes whole components match: "src/a.cpp" fits "/home/src/a.cpp",
    // but "a.cpp" does not fit "ba.cpp". The strict size check keeps the index from going below
    // zero.
    const auto ends_with_component = [](const std::string& whole, const std::string& tail) {
        return whole.size() > tail.size() && whole.ends_with(tail) &&
               whole[whole.size() - tail.size() - 1] == '/';
    };
    return ends_with_component(na, nb) || ends_with_component(nb, na);
}

std::optional<std::string> parent_folder_for_navigation(std::string_view path, bool windows_style) {
    std::string p(path);
    if (windows_style) std::replace(p.begin(), p.end(), '/', '\\');
    // Trailing separators go first, so "C:\dir\" has the same parent as "C:\dir". A path of
    // separators alone becomes empty and yields no folder.
    while (!p.empty() && (p.back() == '/' || p.back() == '\\'))
        p.pop_back();
    const char sep = windows_style ? '\\' : '/';
    const auto pos = p.rfind(sep);
    if (pos == std::string::npos) return std::nullopt;
    if (pos == 0) return std::string("/");
    // The backslash is kept because "C:" alone means the drive's current directory, not its root.
    if (windows_style && pos == 2 && p[1] == ':' && std::isalpha(static_cast<unsigned char>(p[0])))
        return p.substr(0, 3);
    return p.substr(0, pos);
}

}  // namespace quarn::app::ui::content_panel
