#pragma once
// The colour description (matrix and range) from the video usability information of an H.264 or HEVC
// sequence parameter set.

#include <cstdint>
#include <optional>
#include <span>
#include <utility>

namespace quarn::screen::client::vui {

// In this order: the numeric codes 0, 1, 2 of colour descriptors.
enum class YuvMatrix : std::uint8_t { Bt601 = 0, Bt709 = 1, Bt2020 = 2 };

using Colour = std::pair<YuvMatrix, bool>;  // matrix, full range

// The colour of the first NAL unit of `parameter_sets` (Annex-B), read as a sequence parameter set of
// `codec` (1 HEVC, else H.264); none when the stream does not signal both its range and its matrix.
std::optional<Colour> sps_colour(std::uint8_t codec, std::span<const std::uint8_t> parameter_sets);

// matrix + 4 × full range; 255 when not signalled.
std::uint8_t colour_descriptor(const std::optional<Colour>& colour);

// The matrix of matrix_coefficients: 1, 7 BT.709; 2 to 6 BT.601; 9 BT.2020; else none.
std::optional<YuvMatrix> matrix_from_coefficients(std::uint32_t coefficients);

}  // namespace quarn::screen::client::vui
