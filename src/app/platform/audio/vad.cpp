/*
 * Wraps WebRTC's detector in a heap handle that pairs it with a sample rate, and reports bad
 * modes, rates and frame lengths as -1. A handle from fvad_new must go back through fvad_free, and
 * its mode and rate are set before frames are processed. frame_rms needs no handle.
 */
#include "app/platform/audio/vad.hpp"

#include <cmath>

namespace quarn::app::platform::audio {

Fvad* fvad_new() {
    WebRtcVadInst* inst = WebRtcVad_Create();
    if (inst == nullptr) return nullptr;
    if (WebRtcVad_Init(inst) != 0 || WebRtcVad_set_mode(inst, 0) != 0) {
        // The instance exists but is not yet owned by an Fvad, so a failed setup frees it here.
        WebRtcVad_Free(inst);
        return nullptr;
    }
    return new Fvad{inst, 8000};
}

void fvad_free(Fvad* vad) {
    if (vad == nullptr) return;
    WebRtcVad_Free(vad->inst);
    delete vad;
}

int fvad_set_mode(Fvad* vad, int mode) {
    if (mode < 0 || mode > 3) return -1;
    return WebRtcVad_set_mode(vad->inst, mode) == 0 ? 0 : -1;
}

bool fvad_rate_supported(std::uint32_t sample_rate) {
    return sample_rate == 8000 || sample_rate == 16000 || sample_rate == 32000 || sample_rate == 48000;
}

int fvad_set_sample_rate(Fvad* vad, int sample_rate) {
    if (sample_rate <= 0 || !fvad_rate_supported(static_cast<std::uint32_t>(sample_rate))) return -1;
    // The rate is just stored; the library receives it with each processed frame.
    vad->sample_rate = sample_rate;
    return 0;
}

int fvad_process(Fvad* vad, const std::int16_t* frame, std::size_t length) {
    // The library checks the length itself, but only for 8/16/32 kHz in some builds: check it here for
    // every rate so a bad length never reaches its filters.
    const auto per_ms = static_cast<std::size_t>(vad->sample_rate / 1000);
    // At 16000 Hz per_ms is 16, so 160, 320 and 480 samples pass.
    if (length != per_ms * 10 && length != per_ms * 20 && length != per_ms * 30) return -1;
    const int r = WebRtcVad_Process(vad->inst, vad->sample_rate, frame, length);
    return r < 0 ? -1 : (r > 0 ? 1 : 0);
}

float frame_rms(std::span<const float> samples) {
    // Avoids dividing by zero.
    if (samples.empty()) return 0.0f;
    float sum = 0.0f;
    for (float s : samples)
        sum += s * s;
    return std::sqrt(sum / static_cast<float>(samples.size()));
}

}  // namespace quarn::app::platform::audio
