#pragma once
// Mouse cursors: the framework's cursor kinds, custom bitmap cursors from the shared cursor-shape
// registry (remote pointers), and the cache of built custom cursors.

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <vector>

#include "ui/draw_context.hpp"

namespace quarn::ui::platform {

struct CursorIcon {
    enum class Kind : std::uint8_t {
        Arrow = 0,
        Text,
        Crosshair,
        Hand,
        ResizeLeftRight,
        ResizeUpDown,
        Shape6,
        Shape7,
        Shape8,
        Shape9,
        Shape10,
        Shape11,
        Shape12,
        Shape13,
        Shape14,
        Shape15,
        Shape16,
        Hidden = 17,
        Custom = 18,
    };
    Kind kind = Kind::Arrow;
    std::uint64_t shape_key = 0;  // Custom only

    static constexpr CursorIcon of(Kind k) { return CursorIcon{k, 0}; }
    static constexpr CursorIcon custom(std::uint64_t key) { return CursorIcon{Kind::Custom, key}; }
    friend constexpr bool operator==(CursorIcon, CursorIcon) = default;
};

// The system cursor a kind shows (Arrow, Text, Crosshair, Hand, ResizeLeftRight or ResizeUpDown);
// Hidden and Custom give Arrow.
CursorIcon::Kind platform_cursor_kind(CursorIcon icon);

// A remote pointer image: straight-alpha RGBA rows top to bottom, an optional invert mask in the same
// layout (a pixel inverts where the mask's alpha is non-zero).
struct CursorShapeBitmap {
    std::shared_ptr<const std::vector<std::uint8_t>> rgba;
    std::shared_ptr<const std::vector<std::uint8_t>> invert_mask;
    std::uint32_t width = 0, height = 0;
    std::int32_t hot_x = 0, hot_y = 0;
    std::uint64_t generation = 0;
};

struct CursorPosition {
    std::int32_t hot_x = 0, hot_y = 0;
    std::int32_t pointer_x = 0, pointer_y = 0;
    std::int32_t reference_width = 0, reference_height = 0;  // 0: the image's own size
    std::uint8_t scale_percent = 100;
    bool visible = false;
};

struct CursorShapeEntry {
    std::optional<CursorShapeBitmap> shape;
    std::optional<CursorPosition> position;
    std::optional<std::pair<float, float>> scale;  // remote pixels to local pixels
};

// The process-wide registry of remote pointer shapes (written by the remote-screen viewer).
class CursorShapeRegistry {
public:
    static CursorShapeRegistry& global();

    // Stores a shape with a new generation unless an identical shape is already stored.
    void store_shape(std::uint64_t key, CursorShapeBitmap shape);
    void store_cursor_pos(std::uint64_t key, CursorPosition pos);
    void store_scale(std::uint64_t key, float sx, float sy);
    void remove(std::uint64_t key);
    bool cursor_has_invert(std::uint64_t key);
    std::optional<CursorPosition> position(std::uint64_t key);
    std::optional<CursorShapeBitmap> shape(std::uint64_t key);
    std::optional<std::pair<float, float>> scale(std::uint64_t key);

private:
    std::mutex mu_;
    std::unordered_map<std::uint64_t, CursorShapeEntry> entries_;
    std::uint64_t next_generation_ = 1;
};

// Resamples a shape to tw × th straight-alpha RGBA: bilinear when enlarging on both axes, area
// average otherwise; masked pixels read as half-transparent grey.
std::vector<std::uint8_t> resample_shape_rgba(const CursorShapeBitmap& shape, std::uint32_t tw,
                                              std::uint32_t th);

// Target size, hot spot and scale key of a custom cursor built for a shape at (sx, sy); none when
// the arrow must be shown instead (no shape, empty shape, invalid scale).
struct CustomCursorPlan {
    std::uint32_t width = 0, height = 0;
    std::int32_t hot_x = 0, hot_y = 0;
    std::uint32_t qx = 256, qy = 256;
};
std::optional<CustomCursorPlan> plan_custom_cursor(const CursorShapeBitmap& shape, float sx, float sy);

// Applies a cursor now (main thread). Hiding is balanced: Hidden twice, then any other icon, shows
// the cursor again.
void set_cursor(CursorIcon icon);
bool cursor_hidden();
// Number of custom cursors built so far (cache misses), for tests.
std::uint64_t custom_cursors_built();

// Where a remote pointer lands over a frame drawn at (x, y, w, h) points from an image of
// image_width × image_height pixels; none when nothing is drawn.
struct CursorOverlayPlacement {
    std::int32_t x = 0, y = 0, w = 0, h = 0;
};
std::optional<CursorOverlayPlacement> cursor_overlay_placement(const CursorPosition& pos,
                                                               std::uint32_t shape_w, std::uint32_t shape_h,
                                                               float context_scale, std::int32_t x,
                                                               std::int32_t y, std::int32_t w, std::int32_t h,
                                                               std::int32_t image_width,
                                                               std::int32_t image_height);

// Installs the DrawContext's overlay painter, which draws remote pointers from the registry.
void install_cursor_overlay_painter();

}  // namespace quarn::ui::platform
