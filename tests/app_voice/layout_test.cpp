// The dialog's frames, clock and timing line, the speech upload's encoding, the microphone list and
// the level reading.
#include "app/ui/voice_input/layout.hpp"

#include <gtest/gtest.h>
#include <zlib.h>

#include <bit>
#include <cmath>
#include <cstring>

#include "app/ui/voice_input/speech_upload.hpp"
#include "app_audio/fake_layer.hpp"

namespace quarn::app::ui::voice_input {
namespace {

using quarn::ui::Rect;

TEST(VoiceLayout, FramesPerPhase) {
    EXPECT_EQ(waveform_frame(VoicePhase::Recording), (Rect{16, 148, 448, 200}));
    EXPECT_EQ(particle_frame(VoicePhase::Processing), (Rect{16, 130, 448, 246}));
    EXPECT_EQ(processing_caption_frame(VoicePhase::Processing), (Rect{16, 376, 448, 24}));
    EXPECT_EQ(textarea_frame(false), (Rect{16, 132, 448, 268}));
    EXPECT_EQ(textarea_frame(true), (Rect{16, 132, 448, 250}));
    EXPECT_EQ(copy_overlay_frame(textarea_frame(false)), (Rect{430, 140, 26, 26}));
    EXPECT_EQ(auto_polish_chk_frame(100, false), (Rect{464, 96, 0, 24}));
    EXPECT_EQ(auto_polish_chk_frame(100, true), (Rect{348, 96, 116, 24}));
    EXPECT_EQ(stop_btn_frame(60), (Rect{404, 427, 60, 22}));
    EXPECT_EQ(reset_btn_frame(60, 50), (Rect{346, 427, 50, 22}));
    EXPECT_EQ(insert_btn_frame(80, 60), (Rect{104, 427, 60, 22}));
    EXPECT_EQ(polish_btn_frame(80, 60, 55), (Rect{172, 427, 55, 22}));
}

TEST(VoiceLayout, ClockAndTimingLine) {
    EXPECT_EQ(format_duration_mmss(999), "00:00");
    EXPECT_EQ(format_duration_mmss(65'000), "01:05");
    EXPECT_EQ(format_duration_mmss(3'600'000), "60:00");
    EXPECT_EQ(timing_line(7'000, VoiceTimings{1.2, 812.5, 30.0, 4.0}, 1'400),
              "00:07 (Prepare 35.2ms · Transcribe 812.5ms · Polish 1.4s)");
    EXPECT_EQ(timing_line(7'000, VoiceTimings{std::nullopt, std::nullopt, 3.0, 1.0}, std::nullopt),
              "00:07 (Prepare 4.0ms)");
    EXPECT_EQ(timing_line(0, std::nullopt, 2'050), "00:00 (Polish 2.0s)");
    EXPECT_EQ(timing_line(0, std::nullopt, std::nullopt), "00:00");
}

std::vector<std::uint8_t> gunzip(const std::vector<std::uint8_t>& in) {
    z_stream z{};
    EXPECT_EQ(inflateInit2(&z, 16 + 15), Z_OK);
    std::vector<std::uint8_t> out(1 << 20);
    z.next_in = const_cast<std::uint8_t*>(in.data());
    z.avail_in = static_cast<uInt>(in.size());
    z.next_out = out.data();
    z.avail_out = static_cast<uInt>(out.size());
    EXPECT_EQ(inflate(&z, Z_FINISH), Z_STREAM_END);
    out.resize(z.total_out);
    inflateEnd(&z);
    return out;
}

TEST(VoiceUpload, SamplesGoAsOneGzipMemberOfLittleEndianFloats) {
    const std::vector<float> samples{0.0f, -1.0f, 0.5f, 1e-7f};
    const auto packed = gzip_samples(samples);
    ASSERT_GE(packed.size(), 18u);
    EXPECT_EQ(packed[0], 0x1f);
    EXPECT_EQ(packed[1], 0x8b);
    const auto raw = gunzip(packed);
    ASSERT_EQ(raw.size(), 16u);
    EXPECT_EQ(raw[4], 0x00);  // -1.0f = 0xBF800000, low byte first
    EXPECT_EQ(raw[7], 0xBF);
    for (std::size_t i = 0; i < samples.size(); ++i) {
        std::uint32_t bits = 0;
        for (int b = 0; b < 4; ++b)
            bits |= std::uint32_t{raw[i * 4 + static_cast<std::size_t>(b)]} << (8 * b);
        EXPECT_EQ(std::bit_cast<float>(bits), samples[i]);
    }
    EXPECT_TRUE(gunzip(gzip_samples({})).empty());
}

TEST(VoiceUpload, MicrophoneListAndDefault) {
    ::quarn::app::platform::audio::test::FakeLayer layer;
    layer.default_device = ::quarn::app::platform::audio::CaptureDevice{"USB Mic"};
    std::size_t def = 9;
    auto list = build_device_list(layer, def);
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(def, 1u);
    EXPECT_EQ(list[1].id, "USB Mic");
    EXPECT_EQ(list[1].system_name, "USB Mic");
    EXPECT_TRUE(list[1].alt_id.empty());

    layer.default_device.reset();
    build_device_list(layer, def);
    EXPECT_EQ(def, 0u);

    layer.devices.clear();
    list = build_device_list(layer, def);
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0].label, "Default Microphone");
    EXPECT_EQ(list[0].stable_key(), "Default Microphone");
    EXPECT_TRUE(list[0].system_name.empty());
}

TEST(VoiceUpload, LevelFromBars) {
    ::quarn::app::platform::audio::LevelBars bars;
    bars.fill(10);
    EXPECT_FLOAT_EQ(level_from_bars(bars), 0.0f);
    bars.fill(160);
    EXPECT_FLOAT_EQ(level_from_bars(bars), 1.0f);  // 2.2 × 1, capped
    bars.fill(10);
    bars[0] = 85;  // p = 0.5^0.55
    EXPECT_NEAR(level_from_bars(bars), 2.2f * std::sqrt(std::pow(0.5f, 1.1f) / 84.0f), 1e-6);
}

}  // namespace
}  // namespace quarn::app::ui::voice_input
