#pragma once
// The video decoder behind the decode loop: H.264 and HEVC access units in, NV12 pictures out, either
// as CPU frames for the BGRA conversion or as GPU frames that the renderer uploads itself.

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "core/expected.hpp"

namespace quarn::screen::client::decoder {

// Picture size from an H.264 SPS NAL unit (with or without its start code); crops in 4:2:0 units.
std::optional<std::pair<std::uint32_t, std::uint32_t>> h264_sps_dimensions(std::span<const std::uint8_t> sps);

// NV12 in one buffer: the luma plane (width × height bytes), then the interleaved Cb/Cr plane of
// ceil(height / 2) rows of 2 × ceil(width / 2) bytes, rows packed.
struct DecodedFrame {
    std::vector<std::uint8_t> data;
    std::uint64_t pts = 0;
    std::uint32_t width = 0, height = 0;
};

// A picture for the renderer's NV12 path: the two planes apart, as its frame cache holds them. Taken
// (moved) by whoever acquires it, so the planes are never copied again.
struct GpuFrame {
    std::vector<std::uint8_t> y;   // width × height
    std::vector<std::uint8_t> uv;  // ceil(height / 2) rows of 2 × ceil(width / 2) bytes
    std::uint32_t width = 0, height = 0;
};

inline constexpr std::uint8_t kPreferHardware = 0;
inline constexpr std::uint8_t kPreferSoftware = 1;
inline constexpr std::uint8_t kPreferAutomatic = 2;

// "hardware" 0, "software" 1, anything else 2.
std::uint8_t decoder_preference(const char* value);

struct DecoderConfig {
    std::vector<std::uint8_t> parameter_sets;  // Annex-B, known when the stream starts
    std::shared_ptr<std::atomic<bool>> gpu_output = std::make_shared<std::atomic<bool>>(false);
    std::uint8_t codec = 0;  // 0 H.264, 1 HEVC
    std::uint8_t preference = kPreferAutomatic;
    int threads = 0;  // decoding threads; 0: one per core
    // Frame threads hold back a picture per thread until more units arrive: a still screen would never
    // show. Streams decode with slice threads; whole files (benchmarks, tests) may use frame threads.
    bool frame_threads = false;
};

class VideoDecoder {
public:
    virtual ~VideoDecoder() = default;
    // The CPU frames this unit completed; GPU frames wait for acquire_frame.
    virtual quarn::expected<std::vector<DecodedFrame>, std::string> decode(
        std::span<const std::uint8_t> unit) = 0;
    virtual std::string name() const = 0;
    virtual std::pair<std::uint32_t, std::uint32_t> dimensions() const = 0;
    virtual bool delivers_gpu_frames() const = 0;
    // The newest GPU frame, taken.
    virtual std::optional<GpuFrame> acquire_frame() = 0;
    // Pictures the decoder still holds (frame threads keep a few in flight), at the end of a stream.
    virtual quarn::expected<std::vector<DecodedFrame>, std::string> flush() = 0;
};

// A libavcodec decoder for the configuration. Fails when no decoder of the preference opens; the text
// names each one tried.
quarn::expected<std::unique_ptr<VideoDecoder>, std::string> create(const DecoderConfig& config);

}  // namespace quarn::screen::client::decoder
