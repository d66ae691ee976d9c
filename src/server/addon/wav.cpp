#include "server/addon/wav.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace quarn::server::addon {

namespace {

std::uint8_t* put_u16(std::uint8_t* out, std::uint16_t value) {
    out[0] = static_cast<std::uint8_t>(value);
    out[1] = static_cast<std::uint8_t>(value >> 8);
    return out + 2;
}

std::uint8_t* put_u32(std::uint8_t* out, std::uint32_t value) {
    for (int i = 0; i < 4; ++i)
        out[i] = static_cast<std::uint8_t>(value >> (8 * i));
    return out + 4;
}

std::uint8_t* put_tag(std::uint8_t* out, const char (&tag)[5]) {
    std::memcpy(out, tag, 4);
    return out + 4;
}

}  // namespace

std::int16_t pcm16_sample(float sample) {
    if (std::isnan(sample)) return 0;
    const float clamped = std::clamp(sample, -1.0f, 1.0f);
    return static_cast<std::int16_t>(std::lround(clamped * 32767.0f));
}

void write_wav(std::span<const float> samples, std::uint8_t* out) {
    const auto data_bytes = static_cast<std::uint32_t>(2 * samples.size());
    out = put_tag(out, "RIFF");
    out = put_u32(out, 36 + data_bytes);
    out = put_tag(out, "WAVE");
    out = put_tag(out, "fmt ");
    out = put_u32(out, 16);
    out = put_u16(out, 1);  // PCM
    out = put_u16(out, 1);  // mono
    out = put_u32(out, kSpeechSampleRate);
    out = put_u32(out, kSpeechSampleRate * 2);  // byte rate
    out = put_u16(out, 2);                      // block align
    out = put_u16(out, 16);                     // bits per sample
    out = put_tag(out, "data");
    out = put_u32(out, data_bytes);
    for (const float sample : samples)
        out = put_u16(out, static_cast<std::uint16_t>(pcm16_sample(sample)));
}

}  // namespace quarn::server::addon
