#pragma once
// The records that pass between capture and encoding, and the interface every video encoder has.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "core/expected.hpp"
#include "screen/server/error.hpp"

namespace quarn::screen::server::encoder {

using Instant = std::chrono::steady_clock::time_point;

// One captured picture: BGRA, 4 bytes a pixel, rows of exactly width × 4 bytes, top row first. Copies
// share the pixels.
struct RawFrame {
    Instant captured{};
    std::shared_ptr<const std::vector<std::uint8_t>> pixels;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
};

// One access unit in Annex-B form with 4-byte start codes.
struct EncodedFrame {
    std::vector<std::uint8_t> bytes;
    std::optional<Instant> captured;
    bool keyframe = false;
};

enum class VideoCodec : std::uint8_t { H264 = 0, Hevc = 1 };

struct EncoderConfig {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::uint32_t fps = 60;  // 0 counts as 1
    std::uint32_t bitrate_kbps = 0;
    std::uint8_t hardware_preference = 2;  // 0 hardware only, 1 software only, 2 auto
    std::uint8_t color_space = 0;          // 0 BT.601; others are refused
    VideoCodec codec = VideoCodec::H264;
    std::uint8_t pixel_format = 0;  // 0 NV12, 1 P010
};

class VideoEncoder {
public:
    virtual ~VideoEncoder() = default;
    // Converts the BGRA frame and encodes it; the units completed so far come back.
    virtual quarn::expected<std::vector<EncodedFrame>, Error> encode(const RawFrame& frame,
                                                                     bool force_keyframe) = 0;
    // Units completed since the last call.
    virtual quarn::expected<std::vector<EncodedFrame>, Error> poll() = 0;
    // The parameter sets of the last keyframe, Annex-B; may be empty.
    virtual std::vector<std::uint8_t> sps_pps() const = 0;
    virtual std::string name() const = 0;
    virtual std::pair<std::uint32_t, std::uint32_t> dimensions() const = 0;
    virtual std::uint32_t bitrate_kbps() const = 0;
    virtual VideoCodec codec() const = 0;
};

}  // namespace quarn::screen::server::encoder
