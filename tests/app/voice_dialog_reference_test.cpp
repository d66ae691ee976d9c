// Reference images of the voice input dialog on a private Xvfb, one per look (light Amber, dark
// Cosmos), recording from a fake microphone with the animation's clock pinned. Compared with PNGs in
// tests/app/reference within a tolerance; regenerate them with QUARN_UPDATE_UI_REFERENCE=1 after an
// intended change of the look.

// Widget headers first: inside quarn::app they say `ui::` for the framework, which the namespace
// quarn::app::ui hides once declared (so the include sorter must leave them here).
// clang-format off
#include "app_widgets/support/reference_image.hpp"
#include "app_widgets/support/host_window.hpp"
#include "app/ui/voice_input_dialog.hpp"
// clang-format on

#include "app_audio/fake_layer.hpp"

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

INSTANTIATE_TEST_SUITE_P(Looks, VoiceDialogReference,
                         widgets::testing::looks(widgets::WindowThemeConfig::Cosmos),
                         widgets::testing::look_test_name);

}  // namespace
}  // namespace quarn::app::ui
