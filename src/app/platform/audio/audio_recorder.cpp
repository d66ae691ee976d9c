/*
 * Records speech from one input device. open picks a device and configuration and starts a stream
 * whose callback converts each buffer to mono floats and hands it to audio_callback. That cuts the
 * samples into 20 ms frames, keeps those around speech, and sends bar heights through
 * LevelChannel. The audio thread and the recorder meet in RecorderShared: capture_mu guards the
 * speech state, scratch_mu the level samples, and stop_flag ends intake. stop_recording sets the
 * flag, takes the kept samples and resamples them if needed.
 */
#include "app/platform/audio/audio_recorder.hpp"

#include <spdlog/spdlog.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>

namespace quarn::app::platform::audio {

namespace {
constexpr std::uint32_t kTargetRate = 16000;
// Half a second at 16000 Hz, and the size RecorderShared reserves for scratch.
constexpr std::size_t kScratchCap = 8000;
}  // namespace

std::string AudioInputDevice::stable_key() const {
    for (const std::string* s : {&id, &alt_id, &system_name})
        if (!s->empty()) return *s;
    return label;
}

void LevelChannel::send(const LevelBars& bars) {
    std::lock_guard lock(mu_);
    // When full, the oldest message makes room, so the audio thread does not wait for the reader
    // and the newest bars survive.
    if (queue_.size() >= kCapacity) queue_.pop_front();
    queue_.push_back(bars);
}

std::vector<LevelBars> LevelChannel::drain() {
    std::lock_guard lock(mu_);
    std::vector<LevelBars> out(queue_.begin(), queue_.end());
    queue_.clear();
    return out;
}

// Sizes follow from the rate: 16000 Hz gives frames of 320 samples (20 ms) and at most 4800000
// retained samples (five minutes). The class declares vad_rate before frame_len and max_retained,
// and must go on doing so, because both are computed from it.
AsrCapture::AsrCapture(std::uint32_t sample_rate)
    : vad_rate(std::max<std::uint32_t>(sample_rate, 8000)),
      frame_len(vad_rate / 50),
      max_retained(static_cast<std::size_t>(vad_rate) * 300) {
    pending.reserve(frame_len);
    // For a rate the detector does not support, vad stays null and frame_voiced judges by energy.
    if (fvad_rate_supported(vad_rate)) {
        Fvad* v = fvad_new();
        // Treated like exhausted memory: there is no sensible way on without it.
        if (v == nullptr || fvad_set_mode(v, 0) != 0 ||
            fvad_set_sample_rate(v, static_cast<int>(vad_rate)) != 0)
            std::abort();
        vad.reset(v);
    }
}

// Past the limit the oldest samples go, so a very long recording keeps its latest five minutes of
// speech.
void AsrCapture::append_retained(std::span<const float> samples) {
    retained.insert(retained.end(), samples.begin(), samples.end());
    if (retained.size() > max_retained)
        retained.erase(retained.begin(),
                       retained.begin() + static_cast<std::ptrdiff_t>(retained.size() - max_retained));
}

namespace {

// Decides whether one frame holds speech. pcm is a buffer lent by the caller so that its storage
// is reused from frame to frame.
bool frame_voiced(AsrCapture& c, std::span<const float> frame, std::vector<std::int16_t>& pcm) {
    if (!c.vad) return frame_rms(frame) >= kEnergyThreshold;
    pcm.resize(frame.size());
    for (std::size_t i = 0; i < frame.size(); ++i) {
        // A float device may deliver NaN or infinities; they must not reach the integer conversion.
        const float v = std::isfinite(frame[i]) ? std::clamp(frame[i], -1.0f, 1.0f) : 0.0f;
        // After clamping, the product lies within -32767 to 32767 and fits the 16-bit type.
        pcm[i] = static_cast<std::int16_t>(v * 32767.0f);
    }
    // The detector returns 1 for speech, 0 for none and a negative value on error; an error falls
    // back to the energy test for this frame.
    const int r = fvad_process(c.vad.get(), pcm.data(), pcm.size());
    if (r < 0) return frame_rms(frame) >= kEnergyThreshold;
    return r == 1;
}

// Consumes whole frames from pending and leaves the rest for the next buffer: with 320-sample
// frames, 700 pending samples give two frames and leave 60. The caller must hold capture_mu.
void process_frames(AsrCapture& c) {
    thread_local std::vector<std::int16_t> pcm;
    std::size_t offset = 0;
    while (c.pending.size() - offset >= c.frame_len) {
        // The span points into pending, so pending must not change until the loop is done; this is
        // why the erase comes last.
        std::span<const float> frame(c.pending.data() + offset, c.frame_len);
        offset += c.frame_len;
        const bool voiced = frame_voiced(c, frame, pcm);
        if (voiced) {
            c.speech_ms += 20;
            c.silence_ms = 0;
        } else {
            // One unvoiced frame restarts the count, so speech begins only after an unbroken run
            // of voiced frames.
            c.speech_ms = 0;
            c.silence_ms += 20;
        }
        if (c.in_speech) {
            // While in speech, silent frames are kept too, which preserves short pauses and the
            // tail. The 25th silent frame in a row brings silence_ms to 500 and closes the stretch
            // after being kept itself.
            c.append_retained(frame);
            if (c.silence_ms > 499) {
                c.speech_ms = 0;
                c.silence_ms = 0;
                c.in_speech = false;
                c.pre_roll.clear();
            }
        } else if (voiced && c.speech_ms > 149) {
            // Reached on the eighth voiced frame in a row (160 ms). The pre-roll then holds up to
            // ten earlier frames: the seven voiced ones before this and up to three that preceded
            // them, so the start of a word is not lost. They must be appended before the current
            // frame to keep time order.
            c.in_speech = true;
            for (const auto& f : c.pre_roll)
                c.append_retained(f);
            c.pre_roll.clear();
            c.append_retained(frame);
        } else {
            if (c.pre_roll.size() >= c.pre_roll_cap) {
                // Reuse the dropped frame's storage: no allocation on the audio thread once warm.
                auto recycled = std::move(c.pre_roll.front());
                c.pre_roll.pop_front();
                recycled.assign(frame.begin(), frame.end());
                c.pre_roll.push_back(std::move(recycled));
            } else {
                c.pre_roll.emplace_back(frame.begin(), frame.end());
            }
        }
    }
    c.pending.erase(c.pending.begin(), c.pending.begin() + static_cast<std::ptrdiff_t>(offset));
}

}  // namespace

// Runs on the audio thread for each buffer. The two locks are taken one after the other, never
// nested, so stop_recording does not wait for the bar computation.
void audio_callback(RecorderShared& shared, std::span<const float> mono) {
    if (shared.stop_flag.load(std::memory_order_acquire)) return;
    {
        std::lock_guard lock(shared.capture_mu);
        // Checked again under the lock: stop_recording flushes under it, and nothing may land after.
        if (shared.stop_flag.load(std::memory_order_acquire)) return;
        if (!mono.empty()) {
            AsrCapture& c = shared.capture;
            // Counted before any silence is discarded, so this grows even when nothing is
            // retained.
            c.samples_seen += mono.size();
            c.pending.insert(c.pending.end(), mono.begin(), mono.end());
            process_frames(c);
        }
    }
    LevelBars bars;
    {
        std::lock_guard lock(shared.scratch_mu);
        auto& s = shared.scratch;
        s.insert(s.end(), mono.begin(), mono.end());
        // Keeps a sliding window of the newest 8000 samples, so the bars cover more than the
        // current buffer.
        if (s.size() > kScratchCap)
            s.erase(s.begin(), s.begin() + static_cast<std::ptrdiff_t>(s.size() - kScratchCap));
        bars = compute_level_bars(s);
    }
    shared.levels.send(bars);
}

LevelBars compute_level_bars(std::span<const float> samples) {
    LevelBars bars;
    bars.fill(10);
    if (samples.size() < kLevelBars) return bars;
    // With a full window of 8000 samples each bar covers 95, using 7980; the remaining 20 at the
    // end are not read.
    const std::size_t chunk = samples.size() / kLevelBars;
    for (std::size_t i = 0; i < kLevelBars; ++i) {
        // Scales loudness to a height: an RMS of 0.05 gives 50, while 0.16 and above gives 160 and
        // 0.01 and below gives 10.
        const float v = frame_rms(samples.subspan(i * chunk, chunk)) * 1000.0f;
        // Written so that a NaN level (from a NaN sample) becomes the floor, never a cast of NaN.
        bars[i] = static_cast<std::int32_t>(v >= 160.0f ? 160.0f : (v >= 10.0f ? v : 10.0f));
    }
    return bars;
}

std::vector<float> samples_to_float(const std::uint8_t* data, std::size_t bytes, SampleFormat format) {
    std::vector<float> out;
    switch (format) {
        case SampleFormat::I16: {
            out.resize(bytes / 2);
            for (std::size_t i = 0; i < out.size(); ++i) {
                std::int16_t v;
                // memcpy avoids assuming that the byte pointer is aligned for 16-bit reads.
                std::memcpy(&v, data + i * 2, 2);
                // Maps -32768 to -1.0 and 32767 to just under 1.0.
                out[i] = static_cast<float>(v) * (1.0f / 32768.0f);
            }
            break;
        }
        case SampleFormat::U16: {
            out.resize(bytes / 2);
            for (std::size_t i = 0; i < out.size(); ++i) {
                std::uint16_t v;
                std::memcpy(&v, data + i * 2, 2);
                // Unsigned samples are centred on 32768, which becomes 0.0; 0 becomes -1.0.
                out[i] = (static_cast<float>(v) - 32768.0f) * (1.0f / 32768.0f);
            }
            break;
        }
        case SampleFormat::F32: {
            out.resize(bytes / 4);
            if (!out.empty()) std::memcpy(out.data(), data, out.size() * 4);
            break;
        }
        case SampleFormat::Other:
            break;
    }
    return out;
}

std::vector<float> downmix_interleaved_to_mono(std::span<const float> samples, std::size_t channels) {
    // Mono is copied as it is; a count of zero also leaves here, before the division below.
    if (channels <= 1) return {samples.begin(), samples.end()};
    std::vector<float> out(samples.size() / channels);
    for (std::size_t i = 0; i < out.size(); ++i) {
        float sum = 0.0f;
        for (std::size_t c = 0; c < channels; ++c)
            sum += samples[i * channels + c];
        out[i] = sum / static_cast<float>(channels);
    }
    return out;
}

// Steps through the input at sample_rate / 16000 samples per output and blends the two neighbours.
// At 44100 Hz the ratio is 2.75625, so 4410 samples become 1600, and output 1 lies 0.75625 of the
// way from sample 2 to sample 3.
std::vector<float> resample_to_16k(std::span<const float> samples, std::uint32_t sample_rate) {
    if (sample_rate == 0 || samples.empty()) return {};
    const double ratio = static_cast<double>(sample_rate) / kTargetRate;
    const auto n_out = static_cast<std::size_t>(std::llround(static_cast<double>(samples.size()) / ratio));
    std::vector<float> out(n_out);
    for (std::size_t i = 0; i < n_out; ++i) {
        const double pos = ratio * static_cast<double>(i);
        const auto idx = static_cast<std::size_t>(std::floor(pos));
        const float a = idx < samples.size() ? samples[idx] : 0.0f;
        // Positions beyond the end read as zero. From 8000 Hz, 100 samples become 200, and the
        // last, at position 99.5, blends the final sample with zero.
        const float b = idx + 1 < samples.size() ? samples[idx + 1] : 0.0f;
        out[i] = a + (b - a) * static_cast<float>(pos - static_cast<double>(idx));
    }
    return out;
}

std::optional<AudioRecorder> AudioRecorder::start(const std::optional<std::string>& device_name,
                                                  CaptureLayer& layer) {
    auto opened = open(device_name, layer);
    if (!opened) return std::nullopt;
    return std::move(*opened);
}

quarn::expected<AudioRecorder, std::string> AudioRecorder::open(const std::optional<std::string>& device_name,
                                                                CaptureLayer& layer) {
    std::optional<CaptureDevice> device;
    if (device_name) {
        spdlog::debug("[audio_recorder] looking for device: \"{}\"", *device_name);
        for (auto& d : layer.input_devices()) {
            // Names are compared in their display form, since the requested name is text and the
            // raw device name may not be valid UTF-8. With duplicate names the first device wins.
            if (device_display_name(d) == *device_name) {
                spdlog::debug("[audio_recorder] found device: \"{}\"", *device_name);
                device = d;
                break;
            }
        }
        if (!device) {
            spdlog::warn("[audio_recorder] device \"{}\" not found, using default", *device_name);
            device = layer.default_input_device();
        }
    } else {
        device = layer.default_input_device();
        if (device)
            spdlog::debug("[audio_recorder] using default device: \"{}\"", device_display_name(*device));
    }
    if (!device) return quarn::unexpected(std::string("No microphone was found."));

    auto configs = layer.supported_input_configs(*device);
    if (!configs || configs->empty()) {
        spdlog::warn("[audio_recorder] no supported input configs");
        return quarn::unexpected(std::string("The microphone offers no way to record."));
    }
    // Float counts 2 and a range containing 16000 Hz counts 1, so float at a fixed 48000 Hz (2)
    // beats I16 at 16000 Hz (1). The stable sort leaves ties in the layer's order.
    auto score = [](const InputConfig& c) {
        return (c.format == SampleFormat::F32 ? 2 : 0) +
               (c.min_rate <= kTargetRate && kTargetRate <= c.max_rate ? 1 : 0);
    };
    std::stable_sort(configs->begin(), configs->end(),
                     [&](const InputConfig& a, const InputConfig& b) { return score(a) > score(b); });
    const InputConfig config = configs->front();
    // Takes 16000 Hz if the range allows it, else the nearest end: a device fixed at 48000 Hz
    // records at 48000 and is resampled on stopping. The inner max keeps the upper bound from
    // falling below the lower one, which std::clamp does not permit.
    const std::uint32_t rate =
        std::clamp(kTargetRate, config.min_rate, std::max(config.min_rate, config.max_rate));
    spdlog::debug("[audio_recorder] config: format={}, rate={} (target={}), channels=1 (mono)",
                  format_name(config.format), rate, kTargetRate);
    if (config.format == SampleFormat::Other)
        return quarn::unexpected(std::string("The microphone records in a format this program cannot read."));

    AudioRecorder rec;
    rec.sample_rate_ = rate;
    // Must exist before the stream is built, because its callback captures this state.
    rec.shared_ = std::make_shared<RecorderShared>(rate);

    auto build = [&](std::uint16_t channels) -> std::unique_ptr<InputStream> {
        const SampleFormat format = config.format;
        // The stream's callbacks hold the shared state too, so it outlives a recorder dropped mid-buffer.
        std::shared_ptr<RecorderShared> held = rec.shared_;
        auto on_data = [held, format, channels](const std::uint8_t* data, std::size_t bytes) {
            // The stream stays open after stop_recording, so buffers can still arrive; this skips
            // converting them.
            if (held->stop_flag.load(std::memory_order_acquire)) return;
            auto samples = samples_to_float(data, bytes, format);
            if (channels > 1) samples = downmix_interleaved_to_mono(samples, channels);
            audio_callback(*held, samples);
        };
        auto on_error = [](const std::string& e) { spdlog::error("Audio capture error: {}", e); };
        return layer.build_input_stream(*device, channels, rate, format, std::move(on_data),
                                        std::move(on_error));
    };
    // Asks for mono first and leaves the mixing to the layer. If refused, the device's own channel
    // count is tried and on_data does the downmix.
    auto stream = build(1);
    if (!stream) {
        const std::uint16_t channels = std::max<std::uint16_t>(config.channels, 1);
        spdlog::warn("[audio_recorder] mono capture rejected; falling back to {} channels", channels);
        stream = build(channels);
    }
    if (!stream || !stream->start())
        return quarn::unexpected(std::string("The microphone could not be opened (it may be in use)."));
    spdlog::debug("[audio_recorder] recording started at {} Hz, device \"{}\"", rate,
                  device_display_name(*device));
    // Buffers may already be arriving by now. The callback refers to the shared state and not to
    // rec, so the recorder can be moved while it runs.
    rec.stream_ = std::move(stream);
    return rec;
}

AudioRecorder& AudioRecorder::operator=(AudioRecorder&& other) noexcept {
    if (this != &other) {
        // Ends this object's own recording before taking over the other one. The moved-from
        // recorder is left with null pointers, which release and stop_recording accept.
        release();
        stream_ = std::move(other.stream_);
        shared_ = std::move(other.shared_);
        sample_rate_ = other.sample_rate_;
    }
    return *this;
}

AudioRecorder::~AudioRecorder() {
    release();
}

// The order matters: the flag makes late callbacks return early, then the stream is closed, and
// last this object's hold on the shared state is dropped.
void AudioRecorder::release() {
    if (shared_) shared_->stop_flag.store(true, std::memory_order_release);
    stream_.reset();
    shared_.reset();
}

// The flag is set before the lock is taken, so a callback either finishes its samples first or
// sees the flag and adds nothing. Nothing here clears the flag, so the recorder cannot resume, and
// a second call returns an empty result.
std::vector<float> AudioRecorder::stop_recording() {
    if (!shared_) return {};
    shared_->stop_flag.store(true, std::memory_order_release);
    std::vector<float> samples;
    {
        std::lock_guard lock(shared_->capture_mu);
        AsrCapture& c = shared_->capture;
        // Saves the last partial frame, shorter than 20 ms, when recording stops in the middle of
        // speech; otherwise it is discarded.
        if (c.in_speech && !c.pending.empty()) c.append_retained(c.pending);
        c.pending.clear();
        c.pre_roll.clear();
        samples = std::move(c.retained);
        c.retained = {};
    }
    spdlog::debug("[audio_recorder] stopped: {} retained samples at {} Hz", samples.size(), sample_rate_);
    if (sample_rate_ == kTargetRate) return samples;
    auto out = resample_to_16k(samples, sample_rate_);
    if (!out.empty())
        spdlog::debug("[audio_recorder] resampled {} -> {} samples ({} -> {} Hz)", samples.size(), out.size(),
                      sample_rate_, kTargetRate);
    return out;
}

// Does not block: nullopt means the lock was busy, while 0 can also mean a moved-from recorder.
// The count is at the capture rate, before resampling.
std::optional<std::size_t> AudioRecorder::try_retained_samples() const {
    if (!shared_) return std::size_t{0};
    std::unique_lock lock(shared_->capture_mu, std::try_to_lock);
    if (!lock.owns_lock()) return std::nullopt;
    return shared_->capture.retained.size();
}

std::uint64_t AudioRecorder::samples_seen() const {
    if (!shared_) return 0;
    // Unlike try_retained_samples, this waits for the lock, and so possibly for a buffer being
    // processed.
    std::lock_guard lock(shared_->capture_mu);
    return shared_->capture.samples_seen;
}

}  // namespace quarn::app::platform::audio
