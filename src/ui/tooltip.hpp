#pragma once
// Tooltips: a small borderless window per owning window that shows a component's tooltip text,
// word-wrapped to a fixed width and placed next to its anchor so that it stays on screen. The
// application's tooltip host decides when to show or hide; this module lays the text out, places
// and paints the window. The windows themselves come from the window layer through TooltipWindows.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ui/componentstate.hpp"
#include "ui/draw_command.hpp"
#include "ui/types.hpp"
#include "ui/window_id.hpp"

namespace quarn::ui {

class DrawContext;

// Records one frame of a tooltip window at its size (points) and scale; none when there is nothing
// to draw.
using TooltipPaint = std::function<std::optional<std::vector<DrawCommand>>(std::int32_t width,
                                                                           std::int32_t height, float scale)>;

// What tooltips need of the window layer (UI thread only).
class TooltipWindows {
public:
    virtual ~TooltipWindows() = default;
    virtual bool window_alive(WindowId window) = 0;
    // A hidden borderless pop-up of 60 × 24 points with a shadow, not opaque, clear background and a
    // 2-point corner radius, that never takes focus and ignores its events. Its paint callback calls
    // `paint` and hands the frame to the render thread. None when it cannot be made.
    virtual std::optional<WindowId> create_tooltip_window(WindowId owner, TooltipPaint paint) = 0;
    virtual bool is_shown(WindowId window) = 0;
    // Moves and sizes the window; `frame` is in screen points, origin top-left.
    virtual void set_frame(WindowId window, const Rect& frame) = 0;
    virtual void show(WindowId window) = 0;
    virtual void hide(WindowId window) = 0;
    virtual void redraw(WindowId window) = 0;
    virtual void close(WindowId window) = 0;
    // A point of the owner's content in screen points.
    virtual std::pair<std::int32_t, std::int32_t> client_to_screen(WindowId owner, std::int32_t x,
                                                                   std::int32_t y) = 0;
    // Size of the screen the owner is on, in points.
    virtual Size screen_size(WindowId owner) = 0;
};

// Installed by the window layer at start-up; without it tooltips are never shown.
void set_tooltip_windows(std::shared_ptr<TooltipWindows> windows);

// Layout constants, points.
inline constexpr float kTooltipFontSize = 12.0f;
inline constexpr std::int32_t kTooltipMaxLineWidth = 312;
inline constexpr std::int32_t kTooltipLineHeight = 17;
inline constexpr std::int32_t kTooltipMargin = 4;

class TooltipState {
public:
    explicit TooltipState(WindowId owner) : owner(owner) {}

    std::string text;
    std::vector<std::string> lines;
    std::optional<ComponentId> shown_for;
    std::optional<ComponentId> suppressed_for;
    WindowId owner;
    std::optional<WindowId> window;  // the tooltip's own window
    Color background;
    Color border;
    Color text_color;
    std::int32_t width = 0;
    std::int32_t height = 0;

    // Shows `text` for a component next to `anchor` (owner content coordinates); see tooltip.cpp.
    static void show(WindowId owner, ComponentId component, std::string_view text, const Rect& anchor,
                     Color background, Color border, Color text_color);
    void hide();
};

namespace tooltip {
// The pointer left the owner window: hide and forget the suppression.
void pointer_left(WindowId owner);
// Hide until the host shows another component or the pointer leaves (after a click).
void suppress_for_window(WindowId owner);
// The owner window closes: drop its tooltip state and window.
void close_for_window(WindowId owner);
// The owner window is hidden: hide its tooltip.
void hide_for_window(WindowId owner);
// The owner's state, or nullptr before the first show.
const TooltipState* state_for(WindowId owner);
}  // namespace tooltip

// Pure layout helpers.
// Wraps `text` to kTooltipMaxLineWidth with `ctx`'s current font (see tooltip.cpp for the rules).
std::vector<std::string> wrap_tooltip_lines(std::string_view text, const DrawContext& ctx);
// Window size for wrapped lines: (min(widest, 312) + 8) × (17 × lines + 8).
Size tooltip_size(const std::vector<std::string>& lines, const DrawContext& ctx);
// Top-left of a w × h tooltip for an anchor at (sx, sy) on a screen of `screen` points.
std::pair<std::int32_t, std::int32_t> place_tooltip(std::int32_t sx, std::int32_t sy, std::int32_t anchor_w,
                                                    std::int32_t anchor_h, std::int32_t w, std::int32_t h,
                                                    Size screen);
// Records the tooltip into `ctx` for a window of width × height points.
void paint_tooltip(const TooltipState& state, DrawContext& ctx);
// The tooltip window's frame: none when the size is empty or no context can be made.
std::optional<std::vector<DrawCommand>> record_tooltip_frame(const TooltipState& state, std::int32_t width,
                                                             std::int32_t height, float scale);

}  // namespace quarn::ui
