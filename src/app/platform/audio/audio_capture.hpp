#pragma once
// The audio-capture layer under the recorder: input devices, their configurations and input streams.
// One interface, implemented over SDL2's capture (PulseAudio or ALSA beneath it); tests substitute
// their own sources through the same interface.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/expected.hpp"

namespace quarn::app::platform::audio {

enum class SampleFormat : std::uint8_t { I16, U16, F32, Other };

// One supported input configuration: a channel count, a rate range and a sample format.
struct InputConfig {
    std::uint16_t channels = 1;
    std::uint32_t min_rate = 0;
    std::uint32_t max_rate = 0;
    SampleFormat format = SampleFormat::F32;
};

struct CaptureDevice {
    std::string name;
};

// A running input stream; releasing it stops the device (and waits for a callback in progress).
class InputStream {
public:
    virtual ~InputStream() = default;
    virtual bool start() = 0;
};

// Interleaved samples of the stream's format, on the layer's audio thread.
using DataCallback = std::function<void(const std::uint8_t* data, std::size_t bytes)>;
using ErrorCallback = std::function<void(const std::string& error)>;

class CaptureLayer {
public:
    virtual ~CaptureLayer() = default;
    // Input-capable devices, in a stable order.
    virtual std::vector<CaptureDevice> input_devices() = 0;
    virtual std::optional<CaptureDevice> default_input_device() = 0;
    virtual expected<std::vector<InputConfig>, std::string> supported_input_configs(
        const CaptureDevice& device) = 0;
    // Null when the layer refuses this shape.
    virtual std::unique_ptr<InputStream> build_input_stream(const CaptureDevice& device,
                                                            std::uint16_t channels, std::uint32_t sample_rate,
                                                            SampleFormat format, DataCallback on_data,
                                                            ErrorCallback on_error) = 0;
};

struct SdlLayerOptions {
    // What a device reports when SDL cannot tell its native spec (the disk and dummy drivers): SDL
    // converts for us, so any float rate in this range opens.
    InputConfig unknown_spec{1, 8000, 48000, SampleFormat::F32};
    // Refuse streams whose channel count differs from the device's configuration instead of letting
    // SDL convert (a device that only delivers its own layout).
    bool exact_channels = false;
};

std::unique_ptr<CaptureLayer> make_sdl_capture_layer(SdlLayerOptions options = {});
// The process's SDL layer with default options.
CaptureLayer& sdl_capture_layer();

// The device's name as UTF-8, U+FFFD for what is not; empty when it cannot be read.
std::string device_display_name(const CaptureDevice& device);

std::string_view format_name(SampleFormat format);

}  // namespace quarn::app::platform::audio
