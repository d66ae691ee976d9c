#pragma once
// Voice activity detection for the recorder: WebRTC's detector as Debian's audio-processing library
// exports it (the package ships no header for it, so the five functions are declared here), behind a
// small fvad-style interface, and the energy test used where the detector does not apply.

#include <cstddef>
#include <cstdint>
#include <span>

extern "C" {
struct WebRtcVadInst;
WebRtcVadInst* WebRtcVad_Create();
void WebRtcVad_Free(WebRtcVadInst* handle);
int WebRtcVad_Init(WebRtcVadInst* handle);
int WebRtcVad_set_mode(WebRtcVadInst* handle, int mode);
int WebRtcVad_Process(WebRtcVadInst* handle, int fs, const std::int16_t* audio_frame,
                      std::size_t frame_length);
}

namespace quarn::app::platform::audio {

// One detector instance; the rate is fixed at creation.
struct Fvad {
    WebRtcVadInst* inst = nullptr;
    int sample_rate = 8000;
};

// A new detector in mode 0 at 8000 Hz, or null when the library cannot allocate one.
Fvad* fvad_new();
void fvad_free(Fvad* vad);
// 0 on success, -1 for a mode outside 0..3.
int fvad_set_mode(Fvad* vad, int mode);
// 0 on success, -1 unless the rate is 8000, 16000, 32000 or 48000 Hz.
int fvad_set_sample_rate(Fvad* vad, int sample_rate);
// 1 voiced, 0 unvoiced, -1 for a frame that is not 10, 20 or 30 ms long at the detector's rate.
int fvad_process(Fvad* vad, const std::int16_t* frame, std::size_t length);

// Whether the detector handles this rate.
bool fvad_rate_supported(std::uint32_t sample_rate);

// 0 for no samples, else the root mean square, in single precision.
float frame_rms(std::span<const float> samples);

// The energy test: a frame is voiced when its RMS reaches this.
inline constexpr float kEnergyThreshold = 0.001f;

}  // namespace quarn::app::platform::audio
