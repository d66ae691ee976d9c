#include "ui/draw_context.hpp"

#include <cmath>
#include <deque>
#include <mutex>
#include <new>
#include <shared_mutex>
#include <string>

namespace quarn::ui {

namespace {

constexpr std::size_t kReservedCommands = 256;

// Interned names live for the process: SetFont commands and text states keep bare references.
struct FontNames {
    std::mutex mutex;
    std::deque<std::string> names;  // deque: growth never moves existing strings
};

FontNames& font_names() {
    static auto* names = new FontNames();  // never destroyed: references must outlive static teardown
    return *names;
}

struct UiFontSlot {
    std::shared_mutex mutex;
    std::string_view name = "San Francisco";
};

UiFontSlot& ui_font_slot() {
    static auto* slot = new UiFontSlot();
    return *slot;
}

struct OverlaySlot {
    std::mutex mutex;
    std::shared_ptr<const CursorOverlayPainter> painter;
};

OverlaySlot& overlay_slot() {
    static OverlaySlot slot;
    return slot;
}

std::string_view trim(std::string_view s) {
    constexpr std::string_view blanks = " \t\n\r\f\v";
    const auto first = s.find_first_not_of(blanks);
    if (first == std::string_view::npos) return {};
    const auto last = s.find_last_not_of(blanks);
    return s.substr(first, last - first + 1);
}

std::int32_t ceil_i32(float v) {
    return static_cast<std::int32_t>(std::ceil(v));
}

}  // namespace

std::string_view intern_font_family(std::string_view name) {
    auto& names = font_names();
    std::lock_guard lock(names.mutex);
    for (const auto& existing : names.names) {
        if (existing == name) return existing;
    }
    return names.names.emplace_back(name);
}

std::string_view ui_font() {
    auto& slot = ui_font_slot();
    std::shared_lock lock(slot.mutex);
    return slot.name;
}

void set_ui_font(std::string_view name) {
    const auto trimmed = trim(name);
    if (trimmed.empty()) return;
    const auto interned = intern_font_family(trimmed);
    auto& slot = ui_font_slot();
    std::unique_lock lock(slot.mutex);
    slot.name = interned;
}

void set_cursor_overlay_painter(CursorOverlayPainter painter) {
    auto& slot = overlay_slot();
    std::lock_guard lock(slot.mutex);
    slot.painter = painter ? std::make_shared<const CursorOverlayPainter>(std::move(painter)) : nullptr;
}

DrawContext::DrawContext(bool recording, float scale, std::shared_ptr<TextMeasurer> measurer)
    : recording_(recording), scale_(scale), measurer_(measurer ? std::move(measurer) : text_measurer()) {}

std::optional<DrawContext> DrawContext::begin_recording(float scale) {
    return begin_recording(scale, nullptr);
}

std::optional<DrawContext> DrawContext::begin_recording(float scale, std::shared_ptr<TextMeasurer> measurer) {
    try {
        DrawContext ctx(true, scale, std::move(measurer));
        ctx.commands_.reserve(kReservedCommands);
        return ctx;
    } catch (const std::bad_alloc&) {
        return std::nullopt;
    }
}

DrawContext DrawContext::new_measuring() {
    return new_measuring(nullptr);
}

DrawContext DrawContext::new_measuring(std::shared_ptr<TextMeasurer> measurer) {
    return DrawContext(false, 1.0f, std::move(measurer));
}

std::vector<DrawCommand> DrawContext::finish_recording() && {
    recording_ = false;
    return std::move(commands_);
}

void DrawContext::set_font(FontFamily family, float size, bool bold) {
    set_font(family, size, bold ? FontStyle::Bold : FontStyle::Regular);
}

void DrawContext::set_font(FontFamily family, float size, FontStyle style) {
    font_ = FontSpec{family, size};
    font_.set_style(style);
    if (recording_) commands_.push_back(cmd::SetFont{font_.bold, size, family, font_.italic});
}

void DrawContext::set_text_color(Color color) {
    text_color_ = color;
    if (recording_) commands_.push_back(cmd::SetTextColor{color});
}

TextMetrics DrawContext::measure_text(std::string_view text) const {
    if (text.empty()) return {};
    return measurer_->measure(text, font_);
}

void DrawContext::fill_rect(Rect rect, Color color) {
    if (recording_) commands_.push_back(cmd::FillRect{color, rect});
}

void DrawContext::fill_rounded_rect(Rect rect, std::int32_t radius, Color color) {
    fill_rounded_rect_ex(rect, Radii{radius, radius, radius, radius}, color);
}

void DrawContext::fill_rounded_rect_ex(Rect rect, Radii radii, Color color) {
    if (recording_) commands_.push_back(cmd::FillRoundedRect{color, rect, radii});
}

void DrawContext::stroke_rounded_rect(Rect rect, std::int32_t radius, Color color) {
    stroke_rounded_rect_ex(rect, Radii{radius, radius, radius, radius}, color);
}

void DrawContext::stroke_rounded_rect_ex(Rect rect, Radii radii, Color color) {
    if (recording_) commands_.push_back(cmd::StrokeRoundedRect{color, rect, radii});
}

void DrawContext::draw_line(std::int32_t x1, std::int32_t y1, std::int32_t x2, std::int32_t y2, Color color) {
    if (recording_) commands_.push_back(cmd::DrawLine{x1, y1, x2, y2, color});
}

void DrawContext::fill_circle(std::int32_t cx, std::int32_t cy, std::int32_t radius, Color color) {
    if (recording_) commands_.push_back(cmd::FillCircle{cx, cy, radius, color});
}

void DrawContext::stroke_arc(std::int32_t cx, std::int32_t cy, std::int32_t radius, float start_deg,
                             float end_deg, Color color) {
    if (recording_) commands_.push_back(cmd::StrokeArc{cx, cy, radius, start_deg, end_deg, color});
}

void DrawContext::stroke_polyline(std::span<const PointF> points, Color color, float width,
                                  std::optional<LineDash> dash) {
    if (!recording_ || points.size() < 2) return;
    commands_.push_back(
        cmd::StrokePolyline{color, width, dash, std::vector<PointF>(points.begin(), points.end())});
}

void DrawContext::fill_polygon(std::span<const PointF> points, Color color) {
    if (recording_)
        commands_.push_back(cmd::FillPolygon{color, std::vector<PointF>(points.begin(), points.end())});
}

void DrawContext::fill_radial_gradient(Rect rect, std::span<const GradientStop> stops) {
    if (recording_) {
        commands_.push_back(
            cmd::FillRadialGradient{rect, std::vector<GradientStop>(stops.begin(), stops.end())});
    }
}

void DrawContext::draw_text(std::string_view text, std::int32_t x, std::int32_t y) {
    if (!recording_ || text.empty()) return;
    const auto m = measure_text(text);
    const auto h = ceil_i32(m.height);
    // The renderer centres the line vertically in this box, which puts the baseline back at y.
    commands_.push_back(
        cmd::DrawText{Rect{x, y - h + ceil_i32(m.descent), ceil_i32(m.width), h}, std::string(text)});
}

void DrawContext::draw_text_centered(std::string_view text, Rect rect) {
    if (recording_ && !text.empty()) commands_.push_back(cmd::DrawText{rect, std::string(text)});
}

void DrawContext::draw_text_ex(std::string_view text, Rect rect, std::uint8_t align) {
    if (recording_ && !text.empty()) commands_.push_back(cmd::DrawTextEx{align, rect, std::string(text)});
}

void DrawContext::draw_text_run(std::string_view text, Rect rect, Color color) {
    if (recording_ && !text.empty()) commands_.push_back(cmd::DrawTextRun{color, rect, std::string(text)});
}

void DrawContext::push_clip(Rect rect) {
    if (recording_) commands_.push_back(cmd::PushClip{rect});
}

void DrawContext::push_clip_round_rect(Rect rect, std::int32_t radius) {
    if (recording_) commands_.push_back(cmd::PushClipRoundRect{radius, rect});
}

void DrawContext::pop_clip() {
    if (recording_) commands_.push_back(cmd::PopClip{});
}

void DrawContext::draw_image_shared(SharedPixels pixels, std::int32_t image_width, std::int32_t image_height,
                                    std::int32_t x, std::int32_t y, std::int32_t w, std::int32_t h) {
    if (!recording_) return;
    commands_.push_back(cmd::DrawImage{true, image_width, image_height, x, y, w, h, std::move(pixels)});
    maybe_draw_cursor_overlay(x, y, w, h, image_width, image_height);
}

void DrawContext::draw_svg_tint(std::string_view svg, Rect rect, Color tint) {
    if (recording_) commands_.push_back(cmd::DrawSvgTint{tint, scale_, rect, std::string(svg)});
}

void DrawContext::draw_nv12_frame(Rect rect, FrameKey key) {
    if (recording_) commands_.push_back(cmd::DrawNv12Frame{rect, key});
}

void DrawContext::maybe_draw_cursor_overlay(std::int32_t x, std::int32_t y, std::int32_t w, std::int32_t h,
                                            std::int32_t image_width, std::int32_t image_height) {
    if (!recording_ || !cursor_overlay) return;
    const auto target = *cursor_overlay;
    if (target.frame_width < 1 || target.frame_height < 1) return;
    if (image_width != target.frame_width || image_height != target.frame_height) return;
    std::shared_ptr<const CursorOverlayPainter> painter;
    {
        auto& slot = overlay_slot();
        std::lock_guard lock(slot.mutex);
        painter = slot.painter;
    }
    if (painter) (*painter)(*this, target, Rect{x, y, w, h}, image_width, image_height);
}

void DrawContext::push_command(DrawCommand command) {
    if (recording_) commands_.push_back(std::move(command));
}

}  // namespace quarn::ui
