#pragma once
// Payload records of the media protocol that both ends encode.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace quarn::screen::common {

enum class VideoCodec : std::uint8_t { H264 = 0, Hevc = 1 };

struct VideoInfo {
    std::uint16_t stream = 0;
    std::vector<std::uint8_t> parameter_sets;  // Annex-B SPS/PPS (and VPS for HEVC)
    std::uint16_t width = 0;
    std::uint16_t height = 0;
    std::uint8_t codec = 0;
    std::uint8_t pixel_format = 0;
    std::uint8_t portrait = 0;
    std::uint8_t source_kind = 0;
    std::string source_spec;

    // [stream][P][parameter sets][width][height][codec][pixel format][portrait][kind][S][spec]
    std::vector<std::uint8_t> encode() const;
    // At least 14 bytes, the exact total length and a UTF-8 spec.
    static std::optional<VideoInfo> decode(std::span<const std::uint8_t> bytes);
    bool operator==(const VideoInfo&) const = default;
};

}  // namespace quarn::screen::common
