// The recorder's device and configuration choice, speech keeping, levels and resampling, fed by a fake
// layer so every path runs without hardware.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <numbers>

#include "app/platform/audio/audio_recorder.hpp"
#include "app_audio/fake_layer.hpp"

namespace quarn::app::platform::audio {
namespace {

using test::FakeLayer;

// With the default amplitude the RMS is about 0.2 / sqrt(2) = 0.14, which the energy check must
// count as voiced. An 882-sample frame spans some 42 periods, so each frame is about equally loud
// wherever the tone is cut.
std::vector<float> tone(std::size_t n, float amp = 0.2f) {
    std::vector<float> v(n);
    for (std::size_t i = 0; i < n; ++i)
        v[i] = amp * std::sin(static_cast<float>(i) * 0.3f);
    return v;
}

// At 44100 Hz there is no detector: 882-sample frames, voiced by energy alone.
struct EnergyRecorder {
    // Declared before rec, so the recorder is destroyed while the layer still exists.
    FakeLayer layer;
    std::optional<AudioRecorder> rec;
    EnergyRecorder() {
        // Minimum and maximum are equal, which leaves no other rate to choose; this has to be set
        // before start reads it.
        layer.default_configs = {{1, 44100, 44100, SampleFormat::F32}};
        rec = AudioRecorder::start(std::nullopt, layer);
    }
    // 20 ms at 44100 Hz: 44100 * 0.02 = 882. Pushing whole multiples keeps each frame purely
    // voiced or purely silent.
    static constexpr std::size_t kFrame = 882;
    void voiced(int frames) { layer.push(tone(kFrame * static_cast<std::size_t>(frames))); }
    void silent(int frames) {
        layer.push(std::vector<float>(kFrame * static_cast<std::size_t>(frames), 0.0f));
    }
    std::size_t kept_frames() { return *rec->try_retained_samples() / kFrame; }
    // The 16 kHz length stop_recording gives for n samples kept at 44100 Hz.
    static std::size_t at_16k(std::size_t n) {
        // The ratio is 2.75625: 8 frames are 7056 samples and give 2560, and 100 samples more give
        // 2596.3, rounded to 2596.
        return static_cast<std::size_t>(std::llround(n / (44100.0 / 16000.0)));
    }
};

TEST(AudioRecorder, ConfigurationChoiceSetsRateDetectorAndFrames) {
    struct Case {
        const char* name;
        std::vector<InputConfig> configs;
        std::uint32_t rate;
        bool detector;
        std::size_t frame_len;
    };
    // Frames are 20 ms long at the usual rates, such as 48000 * 0.02 = 960 and 16000 * 0.02 = 320.
    // At 4000 Hz that would be 80 samples, yet 160 are expected. Of these rates, only 44100 Hz
    // goes without a detector.
    const Case cases[] = {
        {"48k float only", {{1, 48000, 48000, SampleFormat::F32}}, 48000, true, 960},
        {"44.1k only", {{2, 44100, 44100, SampleFormat::I16}}, 44100, false, 882},
        {"8k-48k range", {{1, 8000, 48000, SampleFormat::I16}}, 16000, true, 320},
        // Float at 16 kHz wins over the layer's first entry.
        {"scored",
         {{1, 44100, 44100, SampleFormat::I16}, {1, 8000, 48000, SampleFormat::F32}},
         16000,
         true,
         320},
        {"below 8k", {{1, 4000, 4000, SampleFormat::F32}}, 4000, true, 160},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FakeLayer layer;
        layer.default_configs = c.configs;
        auto rec = AudioRecorder::start(std::nullopt, layer);
        ASSERT_TRUE(rec);
        EXPECT_EQ(rec->sample_rate(), c.rate);
        AsrCapture cap(c.rate);
        EXPECT_EQ(cap.vad != nullptr, c.detector);
        EXPECT_EQ(cap.frame_len, c.frame_len);
        EXPECT_EQ(layer.built.back().rate, c.rate);
    }
}

TEST(AudioRecorder, DeviceChoiceAndFailures) {
    {
        FakeLayer layer;
        ASSERT_TRUE(AudioRecorder::start(std::string("USB Mic"), layer));
        // The recorder was a temporary and is gone by now; built keeps the request, so its last
        // entry tells which device was opened.
        EXPECT_EQ(layer.built.back().device, "USB Mic");
        ASSERT_TRUE(AudioRecorder::start(std::string("usb mic"), layer));  // exact match only
        EXPECT_EQ(layer.built.back().device, "Built-in Mic");
        ASSERT_TRUE(AudioRecorder::start(std::string("Gone"), layer));
        EXPECT_EQ(layer.built.back().device, "Built-in Mic");
    }
    // Each layer below breaks one step of start: no default device, no configuration, an unusable
    // sample format, a stream that won't start, and one that can't be built.
    FakeLayer no_default;
    no_default.default_device.reset();
    EXPECT_FALSE(AudioRecorder::start(std::nullopt, no_default));
    FakeLayer no_configs;
    no_configs.default_configs.clear();
    EXPECT_FALSE(AudioRecorder::start(std::nullopt, no_configs));
    FakeLayer other_format;
    other_format.default_configs = {{1, 16000, 16000, SampleFormat::Other}};
    EXPECT_FALSE(AudioRecorder::start(std::nullopt, other_format));
    FakeLayer start_fails;
    start_fails.start_ok = false;
    EXPECT_FALSE(AudioRecorder::start(std::nullopt, start_fails));
    FakeLayer refuses_all;
    refuses_all.min_channels = 9;
    EXPECT_FALSE(AudioRecorder::start(std::nullopt, refuses_all));
    EXPECT_EQ(refuses_all.built.size(), 2u);  // mono, then the configuration's channels
}

TEST(AudioRecorder, StereoFallbackDownmixesAndResamples) {
    FakeLayer layer;
    layer.default_configs = {{2, 48000, 48000, SampleFormat::I16}};
    // Refuses the mono request, which built[0] records, so that the second one uses the
    // configuration's two channels.
    layer.min_channels = 2;
    auto rec = AudioRecorder::start(std::nullopt, layer);
    ASSERT_TRUE(rec);
    ASSERT_EQ(layer.built.size(), 2u);
    EXPECT_EQ(layer.built[1].channels, 2);
    // Left loud, right inverted and half as loud: the mono mix is a quarter of the left's amplitude.
    const std::size_t n = 48000;  // one second per channel
    std::vector<std::int16_t> pcm(n * 2);
    for (std::size_t i = 0; i < n; ++i) {
        const double s = std::sin(2 * std::numbers::pi * 440.0 * static_cast<double>(i) / 48000.0);
        pcm[2 * i] = static_cast<std::int16_t>(16000 * s);
        pcm[2 * i + 1] = static_cast<std::int16_t>(-8000 * s);
    }
    layer.feed(reinterpret_cast<const std::uint8_t*>(pcm.data()), pcm.size() * 2 + 1);  // a stray byte too
    auto out = rec->stop_recording();
    ASSERT_FALSE(out.empty());
    // Kept from the 8th frame's lead-in on: whole 960-sample frames, a third as many at 16 kHz.
    EXPECT_EQ(out.size() % 320, 0u);
    float peak = 0;
    for (float v : out)
        peak = std::max(peak, std::abs(v));
    // (16000 - 8000) / 2 = 4000, or about 0.122 of full scale; taking one channel alone would give
    // 0.49 or 0.24.
    EXPECT_NEAR(peak, 4000.0f / 32768.0f, 0.01f);
}

TEST(AudioRecorder, SegmentsOpenAfterEightVoicedFramesWithLeadIn) {
    {
        EnergyRecorder r;
        r.silent(20);
        // One short of the eight that open a segment, so neither these frames nor their lead-in
        // are kept.
        r.voiced(7);
        r.silent(30);
        EXPECT_EQ(r.kept_frames(), 0u);
        EXPECT_TRUE(r.rec->stop_recording().empty());
    }
    EnergyRecorder r;
    // More silence than the lead-in can hold, so its limit shows: of the 27 frames before the
    // opening one, 10 stay.
    r.silent(20);
    r.voiced(8);
    // 10 frames of lead-in (3 silent, 7 voiced) and the 8th voiced frame.
    EXPECT_EQ(r.kept_frames(), 11u);
}

TEST(AudioRecorder, SilenceOf500msClosesASegmentAnd480msDoesNot) {
    EnergyRecorder r;
    r.voiced(8);
    r.silent(24);  // 480 ms
    // Restarts the count of silent frames. Otherwise the next silent frame would be the 25th and
    // close the segment at 34 frames instead of 58.
    r.voiced(1);
    EXPECT_EQ(r.kept_frames(), 8u + 24 + 1);
    r.silent(25);  // 500 ms, kept, then the segment closes
    EXPECT_EQ(r.kept_frames(), 33u + 25);
    r.silent(5);
    r.voiced(3);
    EXPECT_EQ(r.kept_frames(), 58u);
}

TEST(AudioRecorder, StopKeepsThePartialFrameOnlyInsideASegment) {
    {
        EnergyRecorder r;
        r.voiced(8);
        // Less than a frame, but the segment is still open, so 7056 + 100 samples are resampled;
        // the second stop finds nothing left.
        r.layer.push(tone(100));
        EXPECT_EQ(r.rec->stop_recording().size(), EnergyRecorder::at_16k(8 * 882 + 100));
        EXPECT_TRUE(r.rec->stop_recording().empty());
    }
    EnergyRecorder r;
    r.voiced(8);
    // The 25th silent frame closes the segment, so the 100 samples after it are dropped: 33 * 882
    // = 29106 samples give 10560.
    r.silent(25);
    r.layer.push(std::vector<float>(100, 0.0f));
    EXPECT_EQ(r.rec->stop_recording().size(), EnergyRecorder::at_16k(33 * 882));
}

TEST(AudioRecorder, BuffersAfterStopAreIgnored) {
    EnergyRecorder r;
    r.voiced(8);
    EXPECT_EQ(r.rec->stop_recording().size(), EnergyRecorder::at_16k(8 * 882));
    r.voiced(20);
    EXPECT_EQ(*r.rec->try_retained_samples(), 0u);
    EXPECT_TRUE(r.rec->levels().drain().size() <= 2u);
}

TEST(AudioRecorder, RetainedSpeechIsCappedAtThe300sNewest) {
    AsrCapture c(16000);
    ASSERT_EQ(c.max_retained, 16000u * 300);
    std::vector<float> chunk(16000 * 100);
    // Each 100 s chunk is filled with its own number. Of the 400 s the oldest 100 s, all zeros,
    // must go, leaving chunks 1 to 3.
    for (int i = 0; i < 4; ++i) {
        std::fill(chunk.begin(), chunk.end(), static_cast<float>(i));
        c.append_retained(chunk);
    }
    ASSERT_EQ(c.retained.size(), c.max_retained);
    EXPECT_EQ(c.retained.front(), 1.0f);
    EXPECT_EQ(c.retained.back(), 3.0f);
}

TEST(AudioRecorder, LevelBars) {
    // Fewer samples than the 84 bars, so a chunk would have length 0; the floor comes back even
    // though the input is at full scale.
    auto quiet = compute_level_bars(std::vector<float>(83, 1.0f));
    for (auto b : quiet)
        EXPECT_EQ(b, 10);
    // 170 samples: chunks of 2, the last two samples unused; RMS × 1000 clamped to [10, 160].
    std::vector<float> s(170, 0.0f);
    s[0] = s[1] = 0.05f;    // 50
    s[2] = s[3] = 1.0f;     // clamped to 160
    s[4] = s[5] = 0.0001f;  // clamped to 10
    // Past the 84 * 2 = 168 samples in use, so the last bar, taken from samples 166 and 167, stays
    // at 10.
    s[168] = s[169] = 1.0f;
    auto bars = compute_level_bars(s);
    EXPECT_EQ(bars[0], 50);
    EXPECT_EQ(bars[1], 160);
    EXPECT_EQ(bars[2], 10);
    EXPECT_EQ(bars[83], 10);
    // A NaN from a float device gives the floor, not an undefined conversion.
    s[0] = std::numeric_limits<float>::quiet_NaN();
    EXPECT_EQ(compute_level_bars(s)[0], 10);
}

TEST(AudioRecorder, LevelChannelStaysBoundedWhenNotDrained) {
    EnergyRecorder r;
    // Must deliver at least as many sets of bars as kCapacity holds; a capacity raised above 500
    // needs more rounds here.
    for (int i = 0; i < 500; ++i)
        r.voiced(1);
    auto got = r.rec->levels().drain();
    EXPECT_EQ(got.size(), LevelChannel::kCapacity);
    EXPECT_TRUE(r.rec->levels().drain().empty());
}

TEST(AudioRecorder, ConversionDownmixAndResampling) {
    const std::int16_t i16[] = {-32768, 0, 16384};
    EXPECT_EQ(samples_to_float(reinterpret_cast<const std::uint8_t*>(i16), sizeof i16, SampleFormat::I16),
              (std::vector<float>{-1.0f, 0.0f, 0.5f}));
    const std::uint16_t u16[] = {0, 32768, 49152};
    EXPECT_EQ(samples_to_float(reinterpret_cast<const std::uint8_t*>(u16), sizeof u16, SampleFormat::U16),
              (std::vector<float>{-1.0f, 0.0f, 0.5f}));
    // The pairs (1, 3) and (2, 4) average to 2 and 3; the 9 has no partner and is dropped.
    EXPECT_EQ(downmix_interleaved_to_mono(std::vector<float>{1, 3, 2, 4, 9}, 2), (std::vector<float>{2, 3}));

    EXPECT_TRUE(resample_to_16k(std::vector<float>{1, 2}, 0).empty());
    EXPECT_TRUE(resample_to_16k({}, 48000).empty());
    EXPECT_EQ(resample_to_16k(std::vector<float>(4800, 0.5f), 48000).size(), 1600u);
    EXPECT_EQ(resample_to_16k(std::vector<float>(5, 0.5f), 32000).size(), 3u);  // 2.5 rounds away from zero
    // 8 kHz doubles: odd outputs interpolate, the last one against the 0 past the end.
    EXPECT_EQ(resample_to_16k(std::vector<float>{0, 1, 2}, 8000),
              (std::vector<float>{0, 0.5f, 1, 1.5f, 2, 1}));
}

// Priority differs from the order in the braces: the id first, then the fourth field, the third,
// and the label last.
TEST(AudioRecorder, StableKeyTakesTheFirstNonEmptyField) {
    EXPECT_EQ((AudioInputDevice{"id", "label", "sys", "alt"}.stable_key()), "id");
    EXPECT_EQ((AudioInputDevice{"", "label", "sys", "alt"}.stable_key()), "alt");
    EXPECT_EQ((AudioInputDevice{"", "label", "sys", ""}.stable_key()), "sys");
    EXPECT_EQ((AudioInputDevice{"", "Default Microphone", "", ""}.stable_key()), "Default Microphone");
}

TEST(Vad, DetectorAnswersAndRefusesBadFrames) {
    Fvad* v = fvad_new();
    ASSERT_NE(v, nullptr);
    EXPECT_EQ(fvad_set_sample_rate(v, 44100), -1);
    EXPECT_EQ(fvad_set_mode(v, 4), -1);
    ASSERT_EQ(fvad_set_sample_rate(v, 48000), 0);
    std::vector<std::int16_t> silence(960, 0);
    // 960 samples are 20 ms at 48000 Hz; the 900 below are 18.75 ms, and the detector takes only
    // 10, 20 or 30 ms.
    EXPECT_EQ(fvad_process(v, silence.data(), silence.size()), 0);
    EXPECT_EQ(fvad_process(v, silence.data(), 900), -1);
    fvad_free(v);
    EXPECT_EQ(frame_rms({}), 0.0f);
    EXPECT_FLOAT_EQ(frame_rms(std::vector<float>{0.5f, -0.5f}), 0.5f);
}

}  // namespace
}  // namespace quarn::app::platform::audio
