#pragma once
// A finished region screenshot as one image: the displays' pixels under the selection at the largest
// scale the selection touches, the annotations painted over them, and its PNG, JPEG and BMP forms.

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "core/expected.hpp"
#include "ui/platform/screenshot.hpp"
#include "ui/types.hpp"

namespace quarn::app::ui::screenshot {

using quarn::ui::platform::DisplaySnapshot;

// What the toolbar draws: kind 0 a filled rectangle, 1 a rectangle outline, 2 an ellipse.
struct Annotation {
    quarn::ui::Rect rect;  // global points
    quarn::ui::Color color;
    std::uint8_t kind = 1;
    friend bool operator==(const Annotation&, const Annotation&) = default;
};

// RGBA, 8 bits a channel, rows top to bottom.
struct RgbaImage {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::vector<std::uint8_t> pixels;
};

// Left, top, right, bottom.
struct Bounds {
    std::int64_t left = 0, top = 0, right = 0, bottom = 0;
    friend bool operator==(const Bounds&, const Bounds&) = default;
};

// The rectangle's pixels at `scale` from the origin (outer edges: floor of the start, ceil of the end).
Bounds scaled_bounds(const Bounds& rect, double origin_x, double origin_y, double scale);
// The same clamped to 0..width and 0..height.
Bounds output_bounds(const Bounds& rect, double origin_x, double origin_y, double scale, std::int64_t width,
                     std::int64_t height);
expected<std::uint32_t, std::string> output_dimension(double points, double scale);
// Source-over of `color` at `coverage` (0-255) onto one pixel; nothing outside the image.
void blend(RgbaImage& image, std::int64_t x, std::int64_t y, quarn::ui::Color color, std::uint8_t coverage);

expected<RgbaImage, std::string> render_image(const std::vector<DisplaySnapshot>& displays,
                                              const quarn::ui::Rect& selection,
                                              const std::vector<Annotation>& annotations);

enum class ImageFormat { Png, Jpeg, Bmp };
// By the file's extension, case ignored.
expected<ImageFormat, std::string> format_for_path(const std::filesystem::path& path);
expected<std::vector<std::uint8_t>, std::string> encode_png(const RgbaImage& image);
// Alpha dropped, quality 90.
expected<std::vector<std::uint8_t>, std::string> encode_jpeg(const RgbaImage& image);
// 24 bits a pixel, bottom-up rows.
expected<std::vector<std::uint8_t>, std::string> encode_bmp(const RgbaImage& image);
expected<std::vector<std::uint8_t>, std::string> render_png(const std::vector<DisplaySnapshot>& displays,
                                                            const quarn::ui::Rect& selection,
                                                            const std::vector<Annotation>& annotations);

// The encoder thread's work: renders, encodes by the extension and writes the whole file (a failed
// write leaves no partial file). The written path, or the error.
expected<std::filesystem::path, std::string> save_screenshot(const std::vector<DisplaySnapshot>& displays,
                                                             const quarn::ui::Rect& selection,
                                                             const std::vector<Annotation>& annotations,
                                                             const std::filesystem::path& path);

}  // namespace quarn::app::ui::screenshot
