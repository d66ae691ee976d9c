#pragma once
// NV12 to pixels in B, G, R, A order with fixed-point BT.601/709/2020 tables, rows spread over a pool
// of worker threads.

#include <cstddef>
#include <cstdint>
#include <span>

namespace quarn::screen::client {

// Bytes an NV12 picture of this size needs: the luma plane, then ceil(h / 2) chroma rows of
// 2 × ceil(w / 2) bytes.
std::size_t nv12_size(std::uint32_t width, std::uint32_t height);

// Converts with the table of `colour` (bits 0-1 matrix: 0 BT.601, 1 BT.709, 2 BT.2020, 3 as BT.601;
// bit 2 full range; 255 BT.601 limited). `out` holds width × height × 4 bytes. False, with nothing
// written, when the width or height is zero or `nv12` is shorter than nv12_size.
bool nv12_to_bgra(std::span<const std::uint8_t> nv12, std::uint32_t width, std::uint32_t height,
                  std::uint8_t colour, std::uint8_t* out);

}  // namespace quarn::screen::client
