#pragma once
// The fields of an H.264 sequence parameter set up to and including its frame cropping, shared by the
// dimension and colour readers.

#include <cstdint>
#include <optional>

#include "screen/client/bit_reader.hpp"

namespace quarn::screen::client::detail {

struct H264SpsHead {
    std::uint32_t width_mbs = 0;     // pic_width_in_mbs_minus1 + 1
    std::uint32_t height_units = 0;  // pic_height_in_map_units_minus1 + 1
    bool frame_mbs_only = true;
    std::uint32_t crop_left = 0, crop_right = 0, crop_top = 0, crop_bottom = 0;
};

// Reads from the byte after the NAL header; `r` stands after frame cropping on success.
std::optional<H264SpsHead> read_h264_sps_head(BitReader& r);

}  // namespace quarn::screen::client::detail
