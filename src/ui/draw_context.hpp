#pragma once
// The recorded drawing API: components paint into a DrawContext, which only appends DrawCommands;
// the render thread replays the finished list. A measuring context serves layout code that needs
// text widths outside painting: its drawing operations do nothing.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "ui/draw_command.hpp"
#include "ui/text_measurer.hpp"
#include "ui/types.hpp"

namespace quarn::ui {

// The interface font family (initially "San Francisco"); the platform maps it to an installed font.
std::string_view ui_font();
// Trims blanks; an empty result leaves the font unchanged. Names handed out earlier stay valid.
void set_ui_font(std::string_view name);
// A process-lifetime copy of a family name, for SetFont commands that outlive the caller's string.
std::string_view intern_font_family(std::string_view name);

// Target of the remote-pointer overlay drawn over a streamed frame.
struct CursorOverlayTarget {
    std::uint64_t shape_key = 0;
    std::int32_t frame_width = 0;
    std::int32_t frame_height = 0;
    friend constexpr bool operator==(const CursorOverlayTarget&, const CursorOverlayTarget&) = default;
};

class DrawContext;

// Draws the remote pointer for `target` over a frame shown in `dest` (image_width × image_height
// pixels) into the context. Installed by the platform layer, which owns the cursor-shape registry.
using CursorOverlayPainter =
    std::function<void(DrawContext& ctx, const CursorOverlayTarget& target, Rect dest,
                       std::int32_t image_width, std::int32_t image_height)>;
void set_cursor_overlay_painter(CursorOverlayPainter painter);

class DrawContext {
public:
    // A recording context at `scale` device pixels per point, measuring through the installed text
    // measurer (or the one given). None only when the command list cannot be allocated.
    static std::optional<DrawContext> begin_recording(float scale);
    static std::optional<DrawContext> begin_recording(float scale, std::shared_ptr<TextMeasurer> measurer);
    // A context that only measures: scale 1.0, default font, drawing off.
    static DrawContext new_measuring();
    static DrawContext new_measuring(std::shared_ptr<TextMeasurer> measurer);

    DrawContext(DrawContext&&) noexcept = default;
    DrawContext& operator=(DrawContext&&) noexcept = default;
    DrawContext(const DrawContext&) = delete;
    DrawContext& operator=(const DrawContext&) = delete;

    // The recorded commands in call order; empty for a measuring context. Consumes the context.
    std::vector<DrawCommand> finish_recording() &&;
    // What has been recorded so far.
    const std::vector<DrawCommand>& commands() const { return commands_; }
    bool is_recording() const { return recording_; }
    float scale() const { return scale_; }

    // Set by the remote-screen panel around drawing a streamed frame; none otherwise.
    std::optional<CursorOverlayTarget> cursor_overlay;

    // Text state. `family` must outlive every command list (static or interned); none = ui_font().
    void set_font(FontFamily family, float size, bool bold);
    void set_font(FontFamily family, float size, FontStyle style);
    void set_text_color(Color color);
    FontSpec font() const { return font_; }
    Color text_color() const { return text_color_; }
    // (width, height, descent) in points of `text` as one line in the current font.
    TextMetrics measure_text(std::string_view text) const;

    // Shapes. Strokes and lines are 1 point wide.
    void fill_rect(Rect rect, Color color);
    void fill_rounded_rect(Rect rect, std::int32_t radius, Color color);
    void fill_rounded_rect_ex(Rect rect, Radii radii, Color color);
    void stroke_rounded_rect(Rect rect, std::int32_t radius, Color color);
    void stroke_rounded_rect_ex(Rect rect, Radii radii, Color color);
    void draw_line(std::int32_t x1, std::int32_t y1, std::int32_t x2, std::int32_t y2, Color color);
    void fill_circle(std::int32_t cx, std::int32_t cy, std::int32_t radius, Color color);
    void stroke_arc(std::int32_t cx, std::int32_t cy, std::int32_t radius, float start_deg, float end_deg,
                    Color color);
    // Fewer than 2 points records nothing.
    void stroke_polyline(std::span<const PointF> points, Color color, float width,
                         std::optional<LineDash> dash);
    void fill_polygon(std::span<const PointF> points, Color color);
    void fill_radial_gradient(Rect rect, std::span<const GradientStop> stops);

    // Text; empty texts record nothing. draw_text takes the baseline origin.
    void draw_text(std::string_view text, std::int32_t x, std::int32_t y);
    void draw_text_centered(std::string_view text, Rect rect);
    void draw_text_ex(std::string_view text, Rect rect, std::uint8_t align);
    void draw_text_run(std::string_view text, Rect rect, Color color);

    // Clips must be balanced within one frame.
    void push_clip(Rect rect);
    void push_clip_round_rect(Rect rect, std::int32_t radius);
    void pop_clip();

    // Images and media.
    void draw_image_shared(SharedPixels pixels, std::int32_t image_width, std::int32_t image_height,
                           std::int32_t x, std::int32_t y, std::int32_t w, std::int32_t h);
    void draw_svg_tint(std::string_view svg, Rect rect, Color tint);
    void draw_nv12_frame(Rect rect, FrameKey key);
    // Draws the remote pointer over a frame when `cursor_overlay` targets a frame of exactly this
    // pixel size (through the installed overlay painter).
    void maybe_draw_cursor_overlay(std::int32_t x, std::int32_t y, std::int32_t w, std::int32_t h,
                                   std::int32_t image_width, std::int32_t image_height);

    // Appends a command as it is (terminal cell runs, region markers); nothing when measuring.
    void push_command(DrawCommand command);

private:
    DrawContext(bool recording, float scale, std::shared_ptr<TextMeasurer> measurer);

    bool recording_ = false;
    float scale_ = 1.0f;
    std::shared_ptr<TextMeasurer> measurer_;
    FontSpec font_;
    Color text_color_{0xff000000};
    std::vector<DrawCommand> commands_;
};

}  // namespace quarn::ui
