#pragma once
// The stream settings that set_stream_config accepts, known to both ends: the screen server checks
// commands against them, quarn-server checks the Web UI's choices and maps stored settings onto them.

#include <array>
#include <cstdint>
#include <string_view>

namespace quarn::screen_ctl {

inline constexpr std::array<std::string_view, 4> kEncoderIds = {"auto", "vendor", "d3d12", "mf"};
inline constexpr std::array<std::uint32_t, 3> kFrameRates = {15, 30, 60};
inline constexpr std::array<std::string_view, 3> kMaxResolutions = {"4k", "2.5k", "2k"};
inline constexpr std::array<std::uint32_t, 11> kBitratesMbps = {50, 45, 40, 35, 30, 25, 20, 15, 10, 5, 3};

// The `bitrate_kbps` for a bitrate of whole Mbit/s: 0 (no bitrate set) stays 0, a listed rate is sent
// as it is, any other becomes the largest listed rate below it, or the smallest one when none is below.
// The screen server refuses the whole command for an unlisted rate, so a hand-edited 12 or 100 would
// otherwise keep every stream setting from reaching it.
constexpr std::uint32_t bitrate_kbps_for(std::uint32_t mbps) {
    if (mbps == 0) return 0;
    for (const std::uint32_t listed : kBitratesMbps)  // largest first
        if (listed <= mbps) return listed * 1000;
    return kBitratesMbps.back() * 1000;
}

// The `fps` for a stored frame rate, by the same rule: a listed rate as it is, any other the largest listed
// rate below it, or the smallest one when none is below (a hand-edited 24 becomes 15, 120 becomes 60).
constexpr std::uint32_t frame_rate_for(std::uint32_t fps) {
    std::uint32_t best = 0;
    for (const std::uint32_t listed : kFrameRates)
        if (listed <= fps && listed > best) best = listed;
    return best != 0 ? best : kFrameRates.front();
}

}  // namespace quarn::screen_ctl
