// Reference images of the voice input dialog on a private Xvfb, one per look (light Amber, dark
// Cosmos), with its microphone list inside the window. Compared with PNGs in tests/app/reference
// within a tolerance; regenerate them with QUARN_UPDATE_UI_REFERENCE=1 after an intended change of the
// look.

// Widget headers first: inside quarn::app they say `ui::` for the framework, which the namespace
// quarn::app::ui hides once declared (so the include sorter must leave them here).
// clang-format off
#include "app_widgets/support/reference_image.hpp"
#include "app_widgets/support/host_window.hpp"
// clang-format on

#include "app/ui/voice_input_dialog.hpp"

namespace quarn::app::ui {
namespace {

using Dialog = VoiceInputDialog;

class VoiceDialogReference : public widgets::testing::ReferenceOnScreen {};

TEST_P(VoiceDialogReference, TheMicrophoneListLiesWhollyInsideTheDialog) {
    pointer(1000, 740);
    widgets::testing::HostWindow owner(0, 0, Dialog::kWidth, Dialog::kHeight, look().colors());
    ASSERT_TRUE(wait([&] { return owner.window.is_shown(); }));
    Dialog dialog;
    dialog.fill_microphones({{"usb", "USB Microphone", false}, {"built-in", "Built-in Microphone", true}},
                            std::nullopt);
    dialog.show(owner.id(), 0, 0, Dialog::kWidth, Dialog::kHeight);
    ASSERT_TRUE(wait([&] { return dialog.is_open(); }));

    // Its label and field whole, within the window's edges.
    const Rect window{0, 0, Dialog::kWidth, Dialog::kHeight};
    auto& list = dialog.microphone();
    const auto wanted = list.measure(Constraints{0, 0, Dialog::kWidth, Dialog::kHeight});
    EXPECT_EQ(list.frame().h, wanted.h);
    EXPECT_EQ(list.frame().intersection(window), list.frame());
    EXPECT_EQ(list.field_rect().intersection(list.frame()), list.field_rect());
    EXPECT_EQ(list.option_text(list.selected_index()), "Built-in Microphone");

    expect_screen(Dialog::kWidth, Dialog::kHeight, QUARN_APP_REFERENCE_DIR, look().file_name("voice-dialog"));
    if (widgets::testing::updating_references()) GTEST_SKIP() << "reference image written";
    dialog.hide();
}

INSTANTIATE_TEST_SUITE_P(Looks, VoiceDialogReference,
                         widgets::testing::looks(widgets::WindowThemeConfig::Cosmos),
                         widgets::testing::look_test_name);

}  // namespace
}  // namespace quarn::app::ui
