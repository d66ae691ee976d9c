#pragma once
// Speech for recognition services: mono 16 kHz samples as a 16-bit PCM WAV file.

#include <cstddef>
#include <cstdint>
#include <span>

namespace quarn::server::addon {

inline constexpr std::uint32_t kSpeechSampleRate = 16000;
inline constexpr std::size_t kWavHeaderBytes = 44;

// 44 + 2 bytes per sample.
constexpr std::size_t wav_size(std::size_t samples) {
    return kWavHeaderBytes + 2 * samples;
}

// A sample clamped to -1..1, scaled by 32767 and rounded half away from zero; NaN is 0.
std::int16_t pcm16_sample(float sample);

// Writes the whole file, wav_size(samples.size()) bytes, to `out`.
void write_wav(std::span<const float> samples, std::uint8_t* out);

}  // namespace quarn::server::addon
