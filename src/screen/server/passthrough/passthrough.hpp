#pragma once
// Relays video a device already encoded (H.264 access units) into a stream without decoding or
// re-encoding: keeps the stream's video record and pacing in step with the source's parameters, passes
// keyframe requests on, relays texts copied on the device, and leaves units in the source while the
// transport is behind.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "screen/server/capture/frame_source.hpp"
#include "screen/server/encoder/video_encoder.hpp"
#include "screen/server/mobile_input.hpp"
#include "screen/server/source.hpp"
#include "screen/server/streaming_event.hpp"
#include "screen/transport/server/media_server.hpp"

namespace quarn::screen::server::passthrough {

struct EncodedStreamParams {
    std::vector<std::uint8_t> parameter_sets;  // SPS then PPS, with their start codes
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::uint32_t bitrate = 0;   // bit/s
    std::uint16_t rotation = 0;  // degrees
    std::uint8_t codec = 0;      // 0 H.264
    bool operator==(const EncodedStreamParams&) const = default;
};

// A device-side encoder's output.
class EncodedFrameSource {
public:
    virtual ~EncodedFrameSource() = default;
    virtual EncodedStreamParams params() = 0;
    // The oldest unit, waiting at most `timeout`.
    virtual std::optional<encoder::EncodedFrame> next_access_unit(std::chrono::milliseconds timeout) = 0;
    virtual std::string name() = 0;
    // True when the source made the keyframe itself; false leaves the stream's flag set for it.
    virtual bool request_keyframe() = 0;
    virtual std::vector<std::string> take_clipboard_texts() = 0;
    // Why the source stopped delivering for good; nothing while it still runs.
    virtual std::optional<std::string> given_up() { return std::nullopt; }
};

struct Shared {
    SourceSelection source;
    std::shared_ptr<std::atomic<bool>> stop = std::make_shared<std::atomic<bool>>(false);
    std::shared_ptr<std::atomic<bool>> keyframe = std::make_shared<std::atomic<bool>>(false);
    std::shared_ptr<FrameSize> frame_size = std::make_shared<FrameSize>(0);
    std::uint16_t stream = 0;
    bool stats = true;
};

// How long a backlog may last before the source is asked for a keyframe to resync.
inline constexpr std::chrono::milliseconds kBehindLimit{500};

// The thread body; returns once the stop flag is set. A source that gave up, once its units are
// relayed, is reported on `ended` (once) so that the event loop ends the stream.
void run(std::unique_ptr<EncodedFrameSource> source, common::server::MediaServer& transport, Shared shared,
         std::shared_ptr<StreamingEventChannel> events, std::shared_ptr<capture::EndedChannel> ended);

}  // namespace quarn::screen::server::passthrough
