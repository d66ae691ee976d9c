#pragma once
// One region screenshot in progress: the frozen displays, the selection chosen with the pointer (made,
// moved or resized by its eight handles), the rectangles and ellipses drawn on it with undo and redo,
// and the toolbar below it. Coordinates are global screen points; each display's overlay window
// paints its own part.

#include <array>
#include <cstdint>
#include <optional>
#include <vector>

// Widget headers first: inside quarn::app they say `ui::` for the framework, which the namespace
// quarn::app::ui hides once declared (so the include sorter must leave them here).
// clang-format off
#include "app/widgets/theme/theme.hpp"
// clang-format on

#include "app/ui/screenshot/export.hpp"
#include "ui/draw_context.hpp"
#include "ui/types.hpp"

namespace quarn::app::ui::screenshot {

using quarn::ui::Color;
using quarn::ui::Rect;

inline constexpr std::array<Color, 6> kToolbarColors = {
    Color::rgba(0xf4, 0x43, 0x36), Color::rgba(0x21, 0x96, 0xf3), Color::rgba(0xff, 0xeb, 0x3b),
    Color::rgba(0x00, 0x00, 0x00), Color::rgba(0xff, 0xff, 0xff), Color::rgba(0x4c, 0xaf, 0x50)};
inline constexpr std::uint8_t kNoTool = 3;
inline constexpr std::int32_t kToolbarWidth = 358;
inline constexpr std::int32_t kToolbarHeight = 40;

// The rectangle two points span, each side capped at the largest signed 32-bit value.
Rect normalized_rect(std::int64_t x1, std::int64_t y1, std::int64_t x2, std::int64_t y2);
// Handle 0-7: the corners and edge midpoints, row by row.
std::pair<std::int32_t, std::int32_t> handle_point(const Rect& selection, int index);
// The toolbar under (or over) the selection, kept inside the union of the displays.
Rect toolbar_rect_for(const Rect& selection, const Rect& displays_union);

enum class Mode { Idle, Select, Move, Resize, Draw };
enum class Request { None, Cancel, Save, Copy };

class Session {
public:
    explicit Session(std::vector<DisplaySnapshot> displays);

    const std::vector<DisplaySnapshot>& displays() const { return displays_; }
    Rect displays_union() const;
    std::optional<Rect> current_selection() const;
    Rect toolbar_rect() const;
    Mode mode() const { return mode_; }
    std::uint8_t tool() const { return tool_; }
    std::size_t color_index() const { return color_index_; }
    const std::vector<Annotation>& annotations() const { return annotations_; }
    const std::vector<Annotation>& redo() const { return redo_; }
    bool saving() const { return saving_; }
    void set_saving(bool saving) { saving_ = saving; }
    // Crosshair while there is no selection (or one is being made), else the arrow.
    bool crosshair() const { return crosshair_; }

    // Pointer events in global points. A press may ask for cancel, save or copy.
    Request mouse_down(std::int32_t x, std::int32_t y);
    void mouse_drag(std::int32_t x, std::int32_t y);
    void mouse_up(std::int32_t x, std::int32_t y);
    // Hover over the toolbar's buttons.
    void mouse_move(std::int32_t x, std::int32_t y);
    Request key_down(const quarn::ui::KeyEvent& e);

    // Paints display `index`'s window (its origin at the display's origin).
    void paint(quarn::ui::DrawContext& ctx, std::size_t index, const widgets::ThemeColors& colors) const;

private:
    struct Button {
        enum class Kind { Tool, Swatch, Cancel, Save, Copy } kind;
        std::size_t value;
        Rect rect;
    };
    std::vector<Button> toolbar_buttons() const;
    Request press_toolbar(std::int32_t x, std::int32_t y);
    Request request(Request r);
    void start_selection(std::int32_t x, std::int32_t y);
    Color annotation_color(std::uint8_t kind) const;
    void paint_annotation(quarn::ui::DrawContext& ctx, const Annotation& a, std::int32_t dx,
                          std::int32_t dy) const;
    void paint_toolbar(quarn::ui::DrawContext& ctx, std::int32_t dx, std::int32_t dy,
                       const widgets::ThemeColors& colors) const;

    std::vector<DisplaySnapshot> displays_;
    // Each display's pixels in the renderer's byte order (B, G, R, A); the snapshots stay RGBA.
    std::vector<quarn::ui::SharedPixels> screen_pixels_;
    Mode mode_ = Mode::Idle;
    std::int32_t anchor_x_ = 0, anchor_y_ = 0;
    std::int32_t origin_x_ = 0, origin_y_ = 0;  // Move: the selection's origin; Draw: the start point
    std::int32_t draw_x_ = 0, draw_y_ = 0;      // Draw: the end point
    int handle_ = 0;
    Rect resize_start_;
    bool has_selection_ = false;
    Rect selection_;
    std::uint8_t tool_ = kNoTool;
    std::size_t color_index_ = 0;
    std::vector<Annotation> annotations_;
    std::vector<Annotation> redo_;
    bool saving_ = false;
    bool crosshair_ = true;
    std::optional<std::size_t> hovered_button_;
};

}  // namespace quarn::app::ui::screenshot
