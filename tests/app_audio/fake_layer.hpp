/*
 * Stands in for the audio hardware: code under test asks it for devices and configurations, then
 * for a stream, and gets its answers from public fields. Each build request is logged, and an
 * accepted one leaves its data callback in the layer, where push or a direct call to feed runs it
 * in the caller's thread. A stream therefore has to be built before samples are pushed, and a
 * later build replaces the callback.
 */
#pragma once
// A capture layer whose devices and configurations a test states, and whose stream the test feeds.

#include <map>

#include "app/platform/audio/audio_capture.hpp"

namespace quarn::app::platform::audio::test {

class FakeLayer : public CaptureLayer {
public:
    struct Stream : InputStream {
        bool start() override { return start_ok; }
        bool start_ok = true;
    };
    struct Built {
        std::string device;
        std::uint16_t channels;
        std::uint32_t rate;
        SampleFormat format;
    };

    std::vector<CaptureDevice> devices{{"Built-in Mic"}, {"USB Mic"}};
    std::optional<CaptureDevice> default_device = CaptureDevice{"Built-in Mic"};
    std::map<std::string, std::vector<InputConfig>> configs;
    std::vector<InputConfig> default_configs{{1, 8000, 48000, SampleFormat::F32}};
    std::uint16_t min_channels = 1;  // refuse fewer channels than this
    bool start_ok = true;
    std::vector<Built> built;
    DataCallback feed;

    std::vector<CaptureDevice> input_devices() override { return devices; }
    std::optional<CaptureDevice> default_input_device() override { return default_device; }
    expected<std::vector<InputConfig>, std::string> supported_input_configs(const CaptureDevice& d) override {
        auto it = configs.find(d.name);
        return it != configs.end() ? it->second : default_configs;
    }
    std::unique_ptr<InputStream> build_input_stream(const CaptureDevice& d, std::uint16_t channels,
                                                    std::uint32_t rate, SampleFormat format,
                                                    DataCallback on_data, ErrorCallback) override {
        // Logged before the channel check, so refused requests count too: with min_channels at 9,
        // both of the recorder's attempts appear here.
        built.push_back({d.name, channels, rate, format});
        if (channels < min_channels) return nullptr;
        feed = std::move(on_data);
        auto s = std::make_unique<Stream>();
        s->start_ok = start_ok;
        return s;
    }

    // Sends raw float bytes, so it suits a stream built as mono F32; other layouts go through feed
    // directly.
    void push(const std::vector<float>& mono) {
        feed(reinterpret_cast<const std::uint8_t*>(mono.data()), mono.size() * sizeof(float));
    }
};

}  // namespace quarn::app::platform::audio::test
