/*
 * Packs recorded samples for sending, lists the microphones and turns level bars into one loudness
 * figure. The three functions are independent and share no state. Failure to compress is reported
 * as an empty vector, and the device list has at least one entry, so its default index can be used
 * directly.
 */
#include "app/ui/voice_input/speech_upload.hpp"

#include <spdlog/spdlog.h>
#include <zlib.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>

namespace quarn::app::ui::voice_input {

namespace audio = ::quarn::app::platform::audio;

std::vector<std::uint8_t> gzip_samples(std::span<const float> samples) {
    std::vector<std::uint8_t> raw(samples.size() * 4);
    // Shifting the bit pattern fixes the byte order on any host: 1.0f is 0x3F800000 and is stored
    // as 00 00 80 3F.
    for (std::size_t i = 0; i < samples.size(); ++i) {
        const auto bits = std::bit_cast<std::uint32_t>(samples[i]);
        for (int b = 0; b < 4; ++b)
            raw[i * 4 + static_cast<std::size_t>(b)] = static_cast<std::uint8_t>(bits >> (8 * b));
    }
    z_stream z{};
    // 16 + 15 window bits: a gzip header and trailer around the deflate stream.
    if (deflateInit2(&z, Z_BEST_SPEED, Z_DEFLATED, 16 + 15, 8, Z_DEFAULT_STRATEGY) != Z_OK) return {};
    // The single deflate call with Z_FINISH must fit all its output, so the buffer takes zlib's
    // upper bound plus some slack.
    std::vector<std::uint8_t> out(deflateBound(&z, static_cast<uLong>(raw.size())) + 32);
    z.next_in = raw.data();
    z.avail_in = static_cast<uInt>(raw.size());
    z.next_out = out.data();
    z.avail_out = static_cast<uInt>(out.size());
    const int rc = deflate(&z, Z_FINISH);
    out.resize(z.total_out);
    deflateEnd(&z);
    // Anything but Z_STREAM_END means an incomplete stream, which is discarded. No samples still
    // give a valid, non-empty gzip member, so empty means failure.
    return rc == Z_STREAM_END ? out : std::vector<std::uint8_t>{};
}

std::vector<audio::AudioInputDevice> build_device_list(audio::CaptureLayer& layer,
                                                       std::size_t& default_index) {
    std::vector<audio::AudioInputDevice> list;
    for (const auto& d : layer.input_devices()) {
        const std::string name = audio::device_display_name(d);
        list.push_back({name, name, name, ""});
    }
    default_index = 0;
    if (list.empty()) {
        list.push_back({"", "Default Microphone", "", ""});
    } else if (auto def = layer.default_input_device()) {
        // The default is matched by display name, so among devices with equal names the first
        // wins; without a match the index stays 0.
        const std::string name = audio::device_display_name(*def);
        for (std::size_t i = 0; i < list.size(); ++i)
            if (list[i].system_name == name) {
                default_index = i;
                break;
            }
    }
    spdlog::debug("[audio_devices] final: {} devices, default index: {}", list.size(), default_index);
    for (std::size_t i = 0; i < list.size(); ++i)
        spdlog::debug("[audio_devices] {}: {} ({}){}", i, list[i].label, list[i].system_name,
                      i == default_index ? " [DEFAULT]" : "");
    return list;
}

// Bars are clamped to 10..160, scaled to 0..1, lifted by the 0.55 power, then combined as a root
// mean square times 2.2. All bars at 10 give 0; all at 25 give 0.1^0.55 = 0.28, so about 0.62; the
// cap at 1 is reached near 46.
float level_from_bars(const audio::LevelBars& bars) {
    float sum = 0;
    for (auto v : bars) {
        const float p = std::pow((static_cast<float>(std::clamp(v, 10, 160)) - 10.0f) / 150.0f, 0.55f);
        sum += p * p;
    }
    return std::min(2.2f * std::sqrt(sum / static_cast<float>(bars.size())), 1.0f);
}

}  // namespace quarn::app::ui::voice_input
