// The voice dialog over SDL's real capture path: with no audio driver to be had it records from
// nothing, stays at 00:00 and keeps Stop disabled; with SDL's disk driver reading 302 s of noise as fast
// as it can, the clock stops at 05:00 and Stop hands over exactly the newest 300 s, which compress to
// more than 10 MiB and stay below the 32 MiB a transcription may carry.
// clang-format off
#include "app_widgets/support/fixed_measurer.hpp"
#include "app/ui/voice_input/voice_input_dialog.hpp"
// clang-format on

#include <SDL.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include "app/ui/voice_input/speech_upload.hpp"

namespace quarn::app::ui::voice_input {
namespace {

namespace fs = std::filesystem;

class SdlVoiceDialog : public widgets::testing::FixedMeasurerTest {
protected:
    void SetUp() override {
        FixedMeasurerTest::SetUp();
        dialog.emplace(VoiceInputDialog::Platform{nullptr, [] { return true; }, [](bool) {}});
        dialog->register_children();
        dialog->on_transcribe = [this](std::vector<float> s) { sent.push_back(std::move(s)); };
    }
    void TearDown() override {
        dialog.reset();
        FixedMeasurerTest::TearDown();
    }
    // Ticks as the main loop would until `done` holds or the deadline passes.
    template <class F>
    bool tick_until(F&& done, std::chrono::seconds limit = std::chrono::seconds(300)) {
        for (const auto end = std::chrono::steady_clock::now() + limit;
             std::chrono::steady_clock::now() < end;) {
            dialog->tick();
            if (done()) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(16));
        }
        return false;
    }

    std::optional<VoiceInputDialog> dialog;
    std::vector<std::vector<float>> sent;
};

TEST_F(SdlVoiceDialog, NoCaptureDeviceKeepsRecordingAt0000WithStopDisabled) {
    // SDL chooses its driver when its audio starts, once per process.
    if (SDL_WasInit(SDL_INIT_AUDIO) != 0) GTEST_SKIP() << "SDL's audio already runs in this process";
    setenv("SDL_AUDIODRIVER", "quarn-no-such-driver", 1);
    dialog->refresh_devices();
    EXPECT_EQ(dialog->microphone().value(), "Default Microphone");
    dialog->start_recording(false);
    EXPECT_EQ(dialog->phase(), VoicePhase::Recording);
    EXPECT_FALSE(dialog->has_recorder());
    for (int i = 0; i < 5; ++i)
        dialog->tick();
    EXPECT_EQ(format_duration_mmss(dialog->elapsed_ms()), "00:00");
    EXPECT_FALSE(dialog->stop_button().enabled());
    // Reset tries again, and fails the same way.
    dialog->reset();
    EXPECT_FALSE(dialog->has_recorder());
    EXPECT_EQ(dialog->phase(), VoicePhase::Recording);
    unsetenv("SDL_AUDIODRIVER");
}

TEST_F(SdlVoiceDialog, AFiveMinuteRecordingIsCappedAndSentWhole) {
    setenv("SDL_AUDIODRIVER", "disk", 1);
    setenv("SDL_DISKAUDIODELAY", "0", 1);
    std::string pattern = (fs::temp_directory_path() / "quarn-voice-XXXXXX").string();
    const fs::path dir = ::mkdtemp(pattern.data());
    const fs::path noise = dir / "noise.raw";
    const std::string make = "sox -n -r 16000 -c 1 -e floating-point -b 32 -t raw '" + noise.string() +
                             "' synth 302 whitenoise vol 0.5";
    ASSERT_EQ(std::system(make.c_str()), 0) << make;
    setenv("SDL_DISKAUDIOFILEIN", noise.c_str(), 1);
    dialog->refresh_devices();
    dialog->start_recording(false);
    ASSERT_TRUE(dialog->has_recorder());
    EXPECT_TRUE(tick_until([&] { return dialog->elapsed_ms() >= 300000; }))
        << "kept " << dialog->elapsed_ms() << " ms";
    EXPECT_EQ(format_duration_mmss(dialog->elapsed_ms()), "05:00");
    EXPECT_TRUE(dialog->stop_button().enabled());
    dialog->stop();
    EXPECT_EQ(dialog->phase(), VoicePhase::Processing);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].size(), 16000u * 300);
    const auto packed = gzip_samples(sent[0]);
    EXPECT_GT(packed.size(), 10u << 20);
    EXPECT_LT(packed.size(), 32u << 20);
    fs::remove_all(dir);
}

}  // namespace
}  // namespace quarn::app::ui::voice_input
