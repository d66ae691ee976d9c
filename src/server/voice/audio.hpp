#pragma once
// Recorded speech as the application sends it: 32-bit little-endian floats, mono, 16 kHz, optionally as
// one gzip member. Inflating stops past kMaxAudioBytes, the recorder's 300 s cap with room to spare, so
// a small compressed message cannot grow into an unbounded allocation; it measures first and then fills
// storage of exactly the right size, so the peak is the audio itself.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "core/expected.hpp"

namespace quarn::server::voice {

inline constexpr std::size_t kMaxAudioBytes = std::size_t{20} << 20;

// The bytes of one gzip member; the error is the text after "Decompression failed: ".
expected<std::vector<std::uint8_t>, std::string> inflate_audio(std::span<const std::uint8_t> gzip,
                                                               std::size_t limit = kMaxAudioBytes);

// The same, straight into samples (a trailing partial sample is ignored).
expected<std::vector<float>, std::string> inflate_samples(std::span<const std::uint8_t> gzip,
                                                          std::size_t limit = kMaxAudioBytes);

// Samples from little-endian float bytes; a trailing partial sample is ignored.
std::vector<float> audio_samples(std::span<const std::uint8_t> bytes);

}  // namespace quarn::server::voice
