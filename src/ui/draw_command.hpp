#pragma once
// The recorded drawing commands that a paint produces and the render thread replays. The variant
// order is fixed: a command's position is its tag.

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "ui/types.hpp"

namespace quarn::ui {

struct PointF {
    float x = 0.0f;
    float y = 0.0f;
    friend constexpr bool operator==(PointF, PointF) = default;
};

// Dash pattern in points. A non-positive on or off length means "no dash".
struct LineDash {
    float on = 0.0f;
    float off = 0.0f;
    float phase = 0.0f;
    friend constexpr bool operator==(const LineDash&, const LineDash&) = default;
};

struct GradientStop {
    float offset = 0.0f;
    Color color;
    friend constexpr bool operator==(const GradientStop&, const GradientStop&) = default;
};

// Font families are static strings (see intern_font_family); commands keep the reference. None
// means the interface font (ui_font()).
using FontFamily = std::optional<std::string_view>;

// Corner radii: top-left, top-right, bottom-right, bottom-left.
using Radii = std::array<std::int32_t, 4>;

// Premultiplied BGRA, 4 bytes a pixel, rows back to back. Shared, never copied.
using SharedPixels = std::shared_ptr<const std::vector<std::uint8_t>>;

// Identity of a decoded video frame in the NV12 frame cache.
struct FrameKey {
    std::uint64_t a = 0;
    std::uint64_t b = 0;
    friend constexpr bool operator==(FrameKey, FrameKey) = default;
};

namespace cmd {
struct FillRect {
    Color color;
    Rect rect;
    friend bool operator==(const FillRect&, const FillRect&) = default;
};
struct FillRoundedRect {
    Color color;
    Rect rect;
    Radii radii{};
    friend bool operator==(const FillRoundedRect&, const FillRoundedRect&) = default;
};
struct StrokeRoundedRect {
    Color color;
    Rect rect;
    Radii radii{};
    friend bool operator==(const StrokeRoundedRect&, const StrokeRoundedRect&) = default;
};  // always 1 point wide
struct DrawLine {
    std::int32_t x1 = 0, y1 = 0, x2 = 0, y2 = 0;
    Color color;
    friend bool operator==(const DrawLine&, const DrawLine&) = default;
};
struct FillCircle {
    std::int32_t cx = 0, cy = 0, radius = 0;
    Color color;
    friend bool operator==(const FillCircle&, const FillCircle&) = default;
};
// Degrees, 0 pointing right, growing counter-clockwise on screen.
struct StrokeArc {
    std::int32_t cx = 0, cy = 0, radius = 0;
    float start_deg = 0, end_deg = 0;
    Color color;
    friend bool operator==(const StrokeArc&, const StrokeArc&) = default;
};
struct StrokePolyline {
    Color color;
    float width = 1.0f;
    std::optional<LineDash> dash;
    std::vector<PointF> points;
    friend bool operator==(const StrokePolyline&, const StrokePolyline&) = default;
};
struct FillPolygon {
    Color color;
    std::vector<PointF> points;
    friend bool operator==(const FillPolygon&, const FillPolygon&) = default;
};
struct SetFont {
    bool bold = false;
    float size = 12.0f;
    FontFamily family;
    bool italic = false;
    friend bool operator==(const SetFont&, const SetFont&) = default;
};
struct SetTextColor {
    Color color;
    friend bool operator==(const SetTextColor&, const SetTextColor&) = default;
};
struct SetTextFlag {
    std::uint8_t flag = 0;
    friend bool operator==(const SetTextFlag&, const SetTextFlag&) = default;
};
struct DrawTextAt {
    std::int32_t x = 0, y = 0;
    std::string text;
    friend bool operator==(const DrawTextAt&, const DrawTextAt&) = default;
};  // baseline origin
struct DrawText {
    Rect rect;
    std::string text;
    friend bool operator==(const DrawText&, const DrawText&) = default;
};  // left-aligned, vertically centred
struct DrawTextEx {
    std::uint8_t align = 0;
    Rect rect;
    std::string text;
    friend bool operator==(const DrawTextEx&, const DrawTextEx&) = default;
};  // 0 left, 1 centre, else right
struct DrawChar {
    std::uint8_t align = 0;
    Rect rect;
    char32_t ch = 0;
    friend bool operator==(const DrawChar&, const DrawChar&) = default;
};
struct DrawTextRun {
    Color color;
    Rect rect;
    std::string text;
    friend bool operator==(const DrawTextRun&, const DrawTextRun&) = default;
};
// A terminal row fragment: one cell width and one colour per character, all shared.
struct DrawCellRun {
    float cell_width = 0.0f;
    Rect rect;
    std::shared_ptr<const std::string> text;
    std::shared_ptr<const std::vector<std::uint16_t>> cell_widths;
    std::shared_ptr<const std::vector<Color>> colors;
    friend bool operator==(const DrawCellRun&, const DrawCellRun&) = default;
};
struct PushClip {
    Rect rect;
    friend bool operator==(const PushClip&, const PushClip&) = default;
};
struct PushClipRoundRect {
    std::int32_t radius = 0;
    Rect rect;
    friend bool operator==(const PushClipRoundRect&, const PushClipRoundRect&) = default;
};
struct PopClip {
    friend bool operator==(const PopClip&, const PopClip&) = default;
};
struct Unused20 {
    friend bool operator==(const Unused20&, const Unused20&) = default;
};  // positions 20 and 21 have no command; the renderer skips them
struct Unused21 {
    friend bool operator==(const Unused21&, const Unused21&) = default;
};
struct RegionStart {
    Rect rect;
    friend bool operator==(const RegionStart&, const RegionStart&) = default;
};  // area marker; skipped by the renderer
struct RegionEnd {
    friend bool operator==(const RegionEnd&, const RegionEnd&) = default;
};
// Fills the ellipse inscribed in rect.
struct FillRadialGradient {
    Rect rect;
    std::vector<GradientStop> stops;
    friend bool operator==(const FillRadialGradient&, const FillRadialGradient&) = default;
};
struct DrawImage {
    bool cacheable = false;
    std::int32_t image_width = 0, image_height = 0;
    std::int32_t x = 0, y = 0, w = 0, h = 0;
    SharedPixels pixels;
    friend bool operator==(const DrawImage&, const DrawImage&) = default;
};
struct DrawImageInverted {
    std::int32_t image_width = 0, image_height = 0;
    std::int32_t x = 0, y = 0, w = 0, h = 0;
    SharedPixels pixels;
    friend bool operator==(const DrawImageInverted&, const DrawImageInverted&) = default;
};
struct DrawNv12Frame {
    Rect rect;
    FrameKey key;
    friend bool operator==(const DrawNv12Frame&, const DrawNv12Frame&) = default;
};
struct DrawSvg {
    float scale = 1.0f;
    Rect rect;
    std::string svg;
    friend bool operator==(const DrawSvg&, const DrawSvg&) = default;
};
struct DrawSvgTint {
    Color tint;
    float scale = 1.0f;
    Rect rect;
    std::string svg;
    friend bool operator==(const DrawSvgTint&, const DrawSvgTint&) = default;
};
}  // namespace cmd

using DrawCommand =
    std::variant<cmd::FillRect, cmd::FillRoundedRect, cmd::StrokeRoundedRect, cmd::DrawLine, cmd::FillCircle,
                 cmd::StrokeArc, cmd::StrokePolyline, cmd::FillPolygon, cmd::SetFont, cmd::SetTextColor,
                 cmd::SetTextFlag, cmd::DrawTextAt, cmd::DrawText, cmd::DrawTextEx, cmd::DrawChar,
                 cmd::DrawTextRun, cmd::DrawCellRun, cmd::PushClip, cmd::PushClipRoundRect, cmd::PopClip,
                 cmd::Unused20, cmd::Unused21, cmd::RegionStart, cmd::RegionEnd, cmd::FillRadialGradient,
                 cmd::DrawImage, cmd::DrawImageInverted, cmd::DrawNv12Frame, cmd::DrawSvg, cmd::DrawSvgTint>;

static_assert(std::variant_size_v<DrawCommand> == 30);

// "FillRect", "SetFont", ... (positions 20 and 21 give "Unused20"/"Unused21").
const char* command_name(const DrawCommand& c);

// Readable one-line form of a command, for test failure output and debugging.
std::string debug_string(const DrawCommand& c);

}  // namespace quarn::ui
