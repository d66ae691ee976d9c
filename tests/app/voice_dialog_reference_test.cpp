// Reference images of the voice input dialog on a private Xvfb, one per look (light Amber, dark
// Cosmos) and phase (recording, processing, result) or step of its animation, from a fake microphone
// with the animation's clock and the particles' seed pinned. Compared with PNGs in tests/app/reference within
// a tolerance; regenerate them with QUARN_UPDATE_UI_REFERENCE=1 after an intended change of the look. The
// dialog gives up its modality to the microphone list while it is open and takes it back when it closes.

// Widget headers first: inside quarn::app they say `ui::` for the framework, which the namespace
// quarn::app::ui hides once declared (so the include sorter must leave them here).
// clang-format off
#include "app/app_state/model_event.hpp"
#include "app_widgets/support/reference_image.hpp"
#include "app_widgets/support/host_window.hpp"
#include "app/ui/voice_input_dialog.hpp"
// clang-format on

#include <cmath>

#include "app_audio/fake_layer.hpp"
#include "ui/platform/window.hpp"

namespace quarn::app::ui {
namespace {

using Dialog = VoiceInputDialog;

class VoiceDialogReference : public widgets::testing::ReferenceOnScreen {};

TEST_P(VoiceDialogReference, RecordingWithTheMicrophoneListInside) {
    pointer(1000, 740);
    widgets::testing::HostWindow owner(0, 0, Dialog::kWidth, Dialog::kHeight, look().colors());
    ASSERT_TRUE(wait([&] { return owner.window.is_shown(); }));
    const auto pinned = voice_input::Clock::time_point{} + std::chrono::hours(1);
    voice_input::visuals_clock = [pinned] { return pinned; };
    ::quarn::app::platform::audio::test::FakeLayer layer;
    layer.devices = {{"USB Microphone"}, {"Built-in Microphone"}};
    layer.default_device = ::quarn::app::platform::audio::CaptureDevice{"Built-in Microphone"};
    Dialog dialog(Dialog::Platform{&layer, [] { return true; }, [](bool) {}});
    dialog.open(owner.id(), 0, 0, Dialog::kWidth, Dialog::kHeight);
    ASSERT_TRUE(wait([&] { return dialog.is_open() && dialog.dialog()->is_open(); }));

    const quarn::ui::Rect window{0, 0, Dialog::kWidth, Dialog::kHeight};
    auto& list = dialog.microphone();
    EXPECT_EQ(list.frame().intersection(window), list.frame());
    EXPECT_EQ(list.value(), "Built-in Microphone");
    EXPECT_EQ(dialog.phase(), voice_input::VoicePhase::Recording);
    EXPECT_TRUE(dialog.has_recorder());

    expect_screen(Dialog::kWidth, Dialog::kHeight, QUARN_APP_REFERENCE_DIR, look().file_name("voice-dialog"));
    dialog.hide();
    voice_input::visuals_clock = [] { return voice_input::Clock::now(); };
    if (widgets::testing::updating_references()) GTEST_SKIP() << "reference image written";
}

// Speech through the fake microphone, stopped: the particles at a fixed step with the three captions;
// then the transcript with its timing line.
TEST_P(VoiceDialogReference, ProcessingAndResult) {
    pointer(1000, 740);
    widgets::testing::HostWindow owner(0, 0, Dialog::kWidth, Dialog::kHeight, look().colors());
    ASSERT_TRUE(wait([&] { return owner.window.is_shown(); }));
    const auto pinned = voice_input::Clock::time_point{} + std::chrono::hours(1);
    voice_input::visuals_clock = [pinned] { return pinned; };
    voice_input::reset_random_seed();
    ::quarn::app::platform::audio::test::FakeLayer layer;
    layer.devices = {{"Built-in Microphone"}};
    layer.default_device = layer.devices[0];
    // At 44.1 kHz the energy test alone decides, so the sine below is speech.
    layer.default_configs = {{1, 44100, 44100, ::quarn::app::platform::audio::SampleFormat::F32}};
    Dialog dialog(Dialog::Platform{&layer, [] { return true; }, [](bool) {}});
    std::vector<std::vector<float>> sent;
    dialog.on_transcribe = [&](std::vector<float> s) { sent.push_back(std::move(s)); };
    dialog.set_polish_available(true);
    dialog.open(owner.id(), 0, 0, Dialog::kWidth, Dialog::kHeight);
    ASSERT_TRUE(wait([&] { return dialog.is_open() && dialog.dialog()->is_open(); }));
    std::vector<float> speech(882 * 60);
    for (std::size_t i = 0; i < speech.size(); ++i)
        speech[i] = 0.2f * std::sin(static_cast<float>(i) * 0.3f);
    layer.push(speech);
    dialog.tick();
    ASSERT_TRUE(dialog.stop_button().enabled());
    dialog.stop();
    ASSERT_EQ(dialog.phase(), voice_input::VoicePhase::Processing);
    ASSERT_EQ(sent.size(), 1u);
    dialog.set_send_timings(21.4, 3.2);
    for (int i = 0; i < 12; ++i)
        dialog.tick();
    expect_screen(Dialog::kWidth, Dialog::kHeight, QUARN_APP_REFERENCE_DIR,
                  look().file_name("voice-dialog-processing"));

    ::quarn::ui::ModelEvent answer{app_state::model_event::VoiceTranscriptionResult{
        10.6, 812.5, "List the files in the current folder, newest first.", std::nullopt}};
    ::quarn::ui::UIEvent event(answer);
    dialog.handle_event(event);
    ASSERT_EQ(dialog.phase(), voice_input::VoicePhase::Result);
    expect_screen(Dialog::kWidth, Dialog::kHeight, QUARN_APP_REFERENCE_DIR,
                  look().file_name("voice-dialog-result"));
    dialog.hide();
    voice_input::visuals_clock = [] { return voice_input::Clock::now(); };
    if (widgets::testing::updating_references()) GTEST_SKIP() << "reference images written";
}

// The moving parts at fixed steps of a clock the test sets: the pulsing dot and the dashed waves
// while the microphone goes from quiet to speech, the particles and each of the three captions as
// they come in while the server transcribes, and the single polish caption once it has faded in.
// The particles' seed is reset before each step's turns, so what an earlier shot painted (painting
// draws random numbers too) cannot change them.
TEST_P(VoiceDialogReference, AnimationSteps) {
    pointer(1000, 740);
    widgets::testing::HostWindow owner(0, 0, Dialog::kWidth, Dialog::kHeight, look().colors());
    ASSERT_TRUE(wait([&] { return owner.window.is_shown(); }));
    auto now = voice_input::Clock::time_point{} + std::chrono::hours(1);
    voice_input::visuals_clock = [&now] { return now; };
    ::quarn::app::platform::audio::test::FakeLayer layer;
    layer.devices = {{"Built-in Microphone"}};
    layer.default_device = layer.devices[0];
    layer.default_configs = {{1, 44100, 44100, ::quarn::app::platform::audio::SampleFormat::F32}};
    Dialog dialog(Dialog::Platform{&layer, [] { return true; }, [](bool) {}});
    dialog.on_transcribe = [](std::vector<float>) {};
    dialog.on_polish = [](const std::string&, const std::string&, std::uint64_t) { return true; };
    dialog.set_polish_available(true);
    dialog.open(owner.id(), 0, 0, Dialog::kWidth, Dialog::kHeight);
    ASSERT_TRUE(wait([&] { return dialog.is_open() && dialog.dialog()->is_open(); }));

    // Turns of the main loop 16 ms apart until `until` after the phase began, each with 16 ms of
    // the microphone (a louder sine for `loud`, else near silence).
    auto began = now;
    float phase = 0;
    const auto turns = [&](std::chrono::milliseconds until, bool loud = false) {
        voice_input::reset_random_seed();
        while (now - began < until) {
            now += std::chrono::milliseconds(16);
            if (dialog.phase() == voice_input::VoicePhase::Recording) {
                std::vector<float> chunk(706);
                for (auto& s : chunk)
                    s = (loud ? 0.3f : 0.001f) * std::sin(phase += 0.3f);
                layer.push(chunk);
            }
            dialog.tick();
        }
    };
    const auto shot = [&](const std::string& step) {
        SCOPED_TRACE(step);
        expect_screen(Dialog::kWidth, Dialog::kHeight, QUARN_APP_REFERENCE_DIR,
                      look().file_name("voice-dialog-" + step));
    };

    turns(std::chrono::milliseconds(250));
    shot("recording-quiet");
    turns(std::chrono::milliseconds(500), true);
    shot("recording-rising");
    turns(std::chrono::milliseconds(1750), true);
    shot("recording-speaking");

    ASSERT_TRUE(dialog.stop_button().enabled());
    began = now;
    voice_input::reset_random_seed();
    dialog.stop();
    ASSERT_EQ(dialog.phase(), voice_input::VoicePhase::Processing);
    turns(std::chrono::milliseconds(100));
    shot("processing-encoding");
    turns(std::chrono::milliseconds(1300));
    shot("processing-uploading");
    turns(std::chrono::milliseconds(2500));
    shot("processing-transcribing");

    ::quarn::ui::ModelEvent answer{app_state::model_event::VoiceTranscriptionResult{
        std::nullopt, 640.0, "Open the terminal, please.", std::nullopt}};
    ::quarn::ui::UIEvent event(answer);
    dialog.handle_event(event);
    ASSERT_EQ(dialog.phase(), voice_input::VoicePhase::Result);
    began = now;
    voice_input::reset_random_seed();
    dialog.do_polish();
    ASSERT_EQ(dialog.phase(), voice_input::VoicePhase::Processing);
    turns(std::chrono::milliseconds(1500));
    shot("processing-polishing");

    dialog.hide();
    voice_input::visuals_clock = [] { return voice_input::Clock::now(); };
    if (widgets::testing::updating_references()) GTEST_SKIP() << "reference images written";
}

INSTANTIATE_TEST_SUITE_P(Looks, VoiceDialogReference,
                         widgets::testing::looks(widgets::WindowThemeConfig::Cosmos),
                         widgets::testing::look_test_name);

class VoiceDialogOnScreen : public widgets::testing::WidgetsOnScreen {};

// The microphone list is a modal pop-up over the dialog: while it is open the dialog is not modal,
// and once a microphone is picked the dialog is the modal window again, shown over its owner.
TEST_F(VoiceDialogOnScreen, TheMicrophoneListTakesAndGivesBackTheModality) {
    namespace platform = ::quarn::ui::platform;
    widgets::testing::HostWindow owner(0, 0, 700, 600, widgets::testing::Look{}.colors());
    ASSERT_TRUE(wait([&] { return owner.window.is_shown(); }));
    ::quarn::app::platform::audio::test::FakeLayer layer;
    layer.devices = {{"USB Microphone"}, {"Built-in Microphone"}};
    layer.default_device = layer.devices[1];
    Dialog dialog(Dialog::Platform{&layer, [] { return true; }, [](bool) {}});
    std::vector<std::string> remembered;
    dialog.on_device_selected = [&](const std::string& key) { remembered.push_back(key); };
    dialog.open(owner.id(), 0, 0, 700, 600);
    ASSERT_TRUE(wait([&] { return dialog.dialog()->is_open(); }));
    const auto view = dialog.dialog()->window()->view_key();
    EXPECT_EQ(platform::active_modal_view(), view);

    // The list opens under the picker's box; the dialog stays shown beneath it.
    const auto [x, y] = dialog.dialog()->window()->client_to_screen(200, 62);
    pointer(x, y, true);
    ASSERT_TRUE(wait([&] { return dialog.microphone().is_popup_open(); })) << "the list did not open";
    ASSERT_TRUE(dialog.microphone().popup().window());
    const auto list = dialog.microphone().popup().window()->view_key();
    EXPECT_EQ(platform::active_modal_view(), list);
    EXPECT_TRUE(dialog.dialog()->window()->is_shown());

    // The first row (USB Microphone) picked: the list closes and the dialog is modal again.
    const auto [lx, ly] = dialog.microphone().popup().window()->client_to_screen(40, 10);
    pointer(lx, ly, true);
    ASSERT_TRUE(wait([&] { return !dialog.microphone().is_popup_open(); })) << "the list stayed open";
    EXPECT_EQ(dialog.microphone().value(), "USB Microphone");
    EXPECT_EQ(platform::active_modal_view(), view);
    EXPECT_TRUE(dialog.dialog()->window()->is_shown());
    // The switch happens at the next turn of the main loop, and the choice is remembered.
    dialog.tick();
    ASSERT_FALSE(layer.built.empty());
    EXPECT_EQ(layer.built.back().device, "USB Microphone");
    EXPECT_EQ(remembered, std::vector<std::string>{"USB Microphone"});

    dialog.hide();
    EXPECT_FALSE(platform::active_modal_view().has_value());
}

}  // namespace
}  // namespace quarn::app::ui
