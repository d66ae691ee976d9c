#pragma once
// What the voice dialog sends and reads besides its widgets: the kept speech as one gzip member of
// little-endian floats, the microphone list, and the level the waveform follows.

#include <cstdint>
#include <span>
#include <vector>

#include "app/platform/audio/audio_recorder.hpp"

namespace quarn::app::ui::voice_input {

// Each sample's four bytes little-endian, compressed at the fastest level as one gzip member.
std::vector<std::uint8_t> gzip_samples(std::span<const float> samples);

// The picker's entries: every input device by its display name, and the index of the default one
// (0 without one); "Default Microphone" alone when there is no device.
std::vector<::quarn::app::platform::audio::AudioInputDevice> build_device_list(
    ::quarn::app::platform::audio::CaptureLayer& layer, std::size_t& default_index);

// The microphone level (0 to 1) of one level message.
float level_from_bars(const ::quarn::app::platform::audio::LevelBars& bars);

}  // namespace quarn::app::ui::voice_input
