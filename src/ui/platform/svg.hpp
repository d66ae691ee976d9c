#pragma once
// SVG rasterising (librsvg), icon tinting and the RGBA → premultiplied BGRA conversion.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace quarn::ui::platform {

struct RasterizedSvg {
    std::vector<std::uint8_t> pixels;  // premultiplied BGRA, rows top to bottom, no padding
    std::uint32_t width = 0, height = 0;
};

// Renders the whole document stretched into (width × height) points at `scale` device pixels per
// point; none when the bytes are not a valid SVG.
std::optional<RasterizedSvg> rasterize_svg(std::span<const std::uint8_t> svg, std::int32_t width,
                                           std::int32_t height, float scale);

// Replaces every quoted value of the attributes fill and stroke (except "none") with "#rrggbb" of the
// tint (red in the low byte of `tint_rgba`); none when nothing was replaced.
std::optional<std::string> tint_svg(std::string_view svg, std::uint32_t tint_rgba);

// (R, G, B, A) pixels to premultiplied (B, G, R, A); trailing bytes of a partial pixel are dropped.
std::vector<std::uint8_t> rgba_to_bgra_premultiplied(std::span<const std::uint8_t> rgba);

}  // namespace quarn::ui::platform
