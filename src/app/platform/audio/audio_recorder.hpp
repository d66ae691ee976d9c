#pragma once
// The microphone recorder of the voice dialog: opens one input device, turns what it delivers into mono
// floats, keeps only the stretches with speech (a short lead-in and a half-second tail around each),
// publishes 84 bar heights per buffer for the visuals, and hands back the kept speech at 16 kHz.

#include <array>
#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "app/platform/audio/audio_capture.hpp"
#include "app/platform/audio/vad.hpp"
#include "core/expected.hpp"

namespace quarn::app::platform::audio {

// One entry of the microphone picker.
struct AudioInputDevice {
    std::string id;
    std::string label;
    std::string system_name;  // what AudioRecorder::start opens
    std::string alt_id;
    // The key the chosen microphone is remembered by: the first non-empty of id, alt_id, system_name,
    // else the label.
    std::string stable_key() const;
};

inline constexpr std::size_t kLevelBars = 84;
using LevelBars = std::array<std::int32_t, kLevelBars>;

// Level messages from the audio thread to the UI. The UI only uses the newest, so a UI that stops
// draining costs at most kCapacity messages.
class LevelChannel {
public:
    static constexpr std::size_t kCapacity = 64;
    void send(const LevelBars& bars);
    // Every message waiting, oldest first.
    std::vector<LevelBars> drain();

private:
    std::mutex mu_;
    std::deque<LevelBars> queue_;
};

struct FvadDeleter {
    void operator()(Fvad* v) const { fvad_free(v); }
};

// The speech-keeping state.
struct AsrCapture {
    explicit AsrCapture(std::uint32_t sample_rate);

    void append_retained(std::span<const float> samples);

    std::unique_ptr<Fvad, FvadDeleter> vad;  // null: the energy test alone decides
    std::vector<float> pending;
    std::deque<std::vector<float>> pre_roll;
    std::vector<float> retained;
    std::uint32_t vad_rate = 8000;
    std::size_t frame_len = 160;
    std::size_t max_retained = 0;
    std::size_t pre_roll_cap = 10;
    std::uint32_t speech_ms = 0;
    std::uint32_t silence_ms = 0;
    bool in_speech = false;
    std::uint64_t samples_seen = 0;  // every mono sample handed to audio_callback
};

// What the audio thread and the recorder share.
struct RecorderShared {
    explicit RecorderShared(std::uint32_t sample_rate) : capture(sample_rate) { scratch.reserve(8000); }
    std::mutex capture_mu;
    AsrCapture capture;
    std::atomic<bool> stop_flag{false};
    std::mutex scratch_mu;
    std::vector<float> scratch;
    LevelChannel levels;
};

class AudioRecorder {
public:
    // Opens the named device (the default one when absent or not found) and starts capturing; absent on
    // any failure, with the reason in the log only.
    static std::optional<AudioRecorder> start(const std::optional<std::string>& device_name,
                                              CaptureLayer& layer = sdl_capture_layer());
    // The same, with why it could not record as a sentence for the user.
    static quarn::expected<AudioRecorder, std::string> open(const std::optional<std::string>& device_name,
                                                            CaptureLayer& layer = sdl_capture_layer());

    AudioRecorder(AudioRecorder&&) noexcept = default;
    AudioRecorder& operator=(AudioRecorder&&) noexcept;
    ~AudioRecorder();

    // Ends the recording and returns the kept speech at 16000 Hz; the stream stays open, idle.
    std::vector<float> stop_recording();

    std::uint32_t sample_rate() const { return sample_rate_; }
    LevelChannel& levels() { return shared_->levels; }
    // Samples kept so far and the detector's rate, or absent when the audio thread holds the lock.
    std::optional<std::size_t> try_retained_samples() const;
    std::uint32_t vad_rate() const { return shared_->capture.vad_rate; }
    // Mono samples the callback has seen (tests wait on this).
    std::uint64_t samples_seen() const;

private:
    AudioRecorder() = default;
    void release();

    std::unique_ptr<InputStream> stream_;
    std::shared_ptr<RecorderShared> shared_;
    std::uint32_t sample_rate_ = 0;
};

// The per-callback processing on mono samples: speech keeping, then the level bars.
void audio_callback(RecorderShared& shared, std::span<const float> mono);
// Raw interleaved bytes of one format to floats; a trailing partial sample is dropped.
std::vector<float> samples_to_float(const std::uint8_t* data, std::size_t bytes, SampleFormat format);
// Means of each group of `channels` samples; a trailing incomplete group is dropped.
std::vector<float> downmix_interleaved_to_mono(std::span<const float> samples, std::size_t channels);
// 84 bar heights from the newest samples (84 of height 10 for fewer than 84).
LevelBars compute_level_bars(std::span<const float> samples);
// Linear resampling to 16000 Hz; empty for a zero rate or no samples.
std::vector<float> resample_to_16k(std::span<const float> samples, std::uint32_t sample_rate);

}  // namespace quarn::app::platform::audio
