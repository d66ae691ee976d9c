#pragma once
// Readers of H.264 and HEVC elementary streams in Annex-B form: NAL units between start codes, their
// types, key-frame detection and the parameter sets of an access unit. Nothing here allocates more
// than the list it returns, and nothing fails on malformed input.

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace quarn::screen::client::annexb {

using Nal = std::span<const std::uint8_t>;

// Codec flags: anything but kHevc reads as H.264.
inline constexpr std::uint8_t kH264 = 0;
inline constexpr std::uint8_t kHevc = 1;

// The NAL units between start codes (00 00 01 or 00 00 00 01), without them; bytes before the first
// start code and empty units are skipped.
std::vector<Nal> split_annexb(std::span<const std::uint8_t> bytes);

// H.264: first byte & 0x1F; HEVC: (first byte >> 1) & 0x3F. None when the unit is too short.
std::optional<std::uint8_t> nal_type(std::uint8_t codec, Nal nal);

// True when a unit is an IDR picture (H.264 type 5, HEVC types 19 and 20).
bool contains_idr(std::uint8_t codec, std::span<const std::uint8_t> access_unit);

// The parameter sets of an access unit in a stable order by kind: H.264 SPS before PPS; HEVC VPS, SPS,
// PPS. Units of one kind keep their order.
std::vector<Nal> parameter_sets(std::uint8_t codec, std::span<const std::uint8_t> access_unit);

// The units joined again, each behind a 4-byte start code.
std::vector<std::uint8_t> join(const std::vector<Nal>& units);

// Copies a NAL payload without its emulation-prevention bytes (an 03 after two 00 bytes).
std::vector<std::uint8_t> unescape(std::span<const std::uint8_t> payload);

}  // namespace quarn::screen::client::annexb
