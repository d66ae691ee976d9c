#pragma once
// The one style record of a window (its colours and the widget kit's metrics) and the stack that
// widgets read it from at paint time.
//
// Each window owns a `StyleStack` whose bottom entry is the window's record. The window makes its
// stack current (`StyleScope`) while it paints or handles an event, and every widget reads `style()`
// then: no widget keeps a copy of the colours, so switching light/dark or the window theme replaces
// the one record and repaints. The few widgets that paint a part differently push an override
// (`StyleOverride`) for the length of that paint and pop it after.

#include <cstdint>
#include <deque>
#include <functional>

#include "app/widgets/theme/theme.hpp"
#include "ui/window_id.hpp"

namespace quarn::app::widgets {

// Type sizes, paddings, corner radii and line heights of the widget kit and the views, in points.
struct Metrics {
    float font_size = 12.0f;          // body text: buttons, check boxes, menu items, list rows
    float small_font_size = 11.0f;    // hints, notes, text fields, secondary lines
    float caption_font_size = 10.0f;  // captions, counts, section labels
    float badge_font_size = 9.0f;     // status letters and badges inside rows
    float title_font_size = 13.0f;    // a dialog's or a card's title
    float heading_font_size = 14.0f;  // the heading of a view's empty or finished state
    float mono_font_size = 11.0f;     // figures and timings set in the monospaced face
    std::int32_t padding_x = 12;      // a button's left and right padding
    std::int32_t padding_y = 4;       // a button's top and bottom padding
    std::int32_t radius = 6;          // buttons, icon buttons, drop-down fields and lists
    std::int32_t field_radius = 4;    // text fields, hovered rows and check-box hover
    std::int32_t box_radius = 3;      // the check box's square, small chips
    std::int32_t thumb_radius = 2;    // scroll-bar tracks and thumbs, match highlights
    std::int32_t card_radius = 8;     // dialog cards, popups and drop-down lists
    std::int32_t panel_radius = 12;   // dialogs drawn by a view, large tiles, segmented pills
    std::int32_t pill_radius = 10;    // round badges
    std::int32_t icon_size = 14;      // a button's icon
    std::int32_t icon_gap = 4;        // between a button's icon and its label
    std::int32_t line_gap = 5;        // a text field's line height over its font size

    friend bool operator==(const Metrics&, const Metrics&) = default;
};

struct Style {
    ThemeColors colors;
    Metrics metrics;

    // The record of a theme mode and window theme, with the kit's metrics.
    static Style for_mode(ThemeModeConfig mode, WindowThemeConfig theme);
    static Style with_colors(const ThemeColors& colors) { return Style{colors, Metrics{}}; }

    friend bool operator==(const Style&, const Style&) = default;
};

class StyleStack {
public:
    StyleStack();
    explicit StyleStack(const Style& base);

    // The window's record with no override pushed.
    const Style& base() const { return entries_.front().style; }
    const Style& top() const { return entries_.back().style; }
    // Replaces the window's record; true when it changed, and the owner repaints then.
    bool set_base(const Style& style);
    void push(const Style& style);
    // Drops the latest override; the window's record itself stays.
    void pop();
    std::size_t depth() const { return entries_.size() - 1; }
    // Names the record on top: another value after every change of the base and every push, unique
    // across stacks, so caches built from colours can tell that they are stale.
    std::uint64_t generation() const { return entries_.back().generation; }

private:
    struct Entry {
        Style style;
        std::uint64_t generation = 0;
    };
    // A deque keeps references to lower records valid while overrides come and go.
    std::deque<Entry> entries_;
};

// The style being painted with: the top of the current window's stack, else of the fallback stack.
const Style& style();
StyleStack& current_style_stack();
inline const ThemeColors& colors() {
    return style().colors;
}
inline const Metrics& metrics() {
    return style().metrics;
}
inline std::uint64_t style_generation() {
    return current_style_stack().generation();
}

// Makes `stack` current until the end of the scope (scopes nest; the previous one comes back).
class StyleScope {
public:
    explicit StyleScope(StyleStack& stack);
    ~StyleScope();
    StyleScope(const StyleScope&) = delete;
    StyleScope& operator=(const StyleScope&) = delete;

private:
    StyleStack* previous_;
};

// Pushes an override onto the current stack until the end of the scope.
class StyleOverride {
public:
    explicit StyleOverride(const Style& style);
    // The current record changed by `edit`.
    explicit StyleOverride(const std::function<void(Style&)>& edit);
    ~StyleOverride();
    StyleOverride(const StyleOverride&) = delete;
    StyleOverride& operator=(const StyleOverride&) = delete;

private:
    StyleStack& stack_;
};

// The stack of a main window (UI thread only); any other window's is the fallback. Popups, dialogs
// and cards paint with the stack of the window that owns them.
StyleStack& window_style(::quarn::ui::WindowId window);
void drop_window_style(::quarn::ui::WindowId window);
// Gives a main window its record; true when it changed, and the window repaints then.
bool set_window_style(::quarn::ui::WindowId window, const Style& style);

// The stack used outside any window's scope (measuring before a window exists, headless tests). The
// window manager keeps its record equal to the model's theme.
StyleStack& fallback_style_stack();

}  // namespace quarn::app::widgets
