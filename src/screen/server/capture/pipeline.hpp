#pragma once
// The capture pipeline of one desktop stream: it picks up the newest frame of its source, drops it when
// the transport is backed up, (re)creates the encoder when the frame size or the bitrate changes,
// encodes, and hands the access units to the media transport.

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "screen/server/capture/frame_source.hpp"
#include "screen/server/encoder/policy.hpp"
#include "screen/server/platform/virtual_display.hpp"
#include "screen/server/streaming_event.hpp"
#include "screen/transport/server/media_server.hpp"

namespace quarn::screen::server::capture {

// The captured display's id as text, read by the cursor and input mapping.
struct DisplaySlot {
    std::mutex mutex;
    std::optional<std::string> id;
};

struct CaptureShared {
    SourceSelection source;
    std::shared_ptr<std::atomic<bool>> stop = std::make_shared<std::atomic<bool>>(false);
    std::shared_ptr<std::atomic<bool>> keyframe = std::make_shared<std::atomic<bool>>(false);
    std::shared_ptr<DisplaySlot> display = std::make_shared<DisplaySlot>();
    // The X display captured: a virtual display's name, empty for the one named by DISPLAY.
    std::string x_display;
    std::uint32_t fps = 60;
    std::uint32_t bitrate_kbps = 5000;  // before effective_bitrate
    std::uint16_t stream = 0;
    encoder::VideoCodec codec = encoder::VideoCodec::H264;
    std::uint8_t pixel_format = 0;
    bool stats = true;
};

struct PipelineDeps {
    SourceOpener open;
    encoder::EncoderFactory factory;
    // Asked before a display stream starts: an error fails the start at once.
    std::function<quarn::expected<void, Error>(const SourceSelection&)> check;
    // Keep a streamed display lit and the machine awake (the X display's power guard).
    bool keep_awake = false;
    // The size of the main display of DISPLAY; none when the host has no usable X display.
    std::function<std::optional<std::pair<std::uint32_t, std::uint32_t>>()> main_display;
    // Makes a virtual display of that many points; unset when none can be made.
    std::function<quarn::expected<std::shared_ptr<platform::virtual_display::VirtualDisplay>, Error>(
        std::uint32_t points_width, std::uint32_t points_height, bool hidpi)>
        make_virtual;
};
// The X11 capture and the libavcodec encoders.
PipelineDeps default_deps();

// How long frames of a new size wait after a failed encoder creation, and how many encode errors in
// a row end the pipeline.
inline constexpr std::chrono::seconds kEncoderRetry{1};
inline constexpr unsigned kMaxEncodeErrors = 16;

// The drain estimate over which a capture is dropped: 2000 ÷ fps ms (fps 0 as 1, over 240 as 240),
// at least 20 ms.
std::uint32_t drain_limit_ms(std::uint32_t fps);

// The thread body; returns when the stop flag is set or the pipeline fails (then (stream, message)
// goes to `ended`).
void run(CaptureShared shared, common::server::MediaServer& transport,
         std::shared_ptr<StreamingEventChannel> events, std::shared_ptr<EndedChannel> ended,
         PipelineDeps deps);

}  // namespace quarn::screen::server::capture
