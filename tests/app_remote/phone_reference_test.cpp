// Reference images of the phone windows on a private Xvfb, one per look (light Amber, dark Cosmos):
// an iOS placeholder's home screen, a shut-down simulator with its Boot button, and a powered-off
// Android device, and the Android window with its device list open. Regenerate them with
// QUARN_UPDATE_UI_REFERENCE=1 after an intended change.

// Widget headers first: inside quarn::app they say `ui::` for the framework.
// clang-format off
#include "app_widgets/support/reference_image.hpp"
// clang-format on

#include "app/i18n/i18n.hpp"
#include "app/ui/screen_viewer/android.hpp"
#include "app/ui/screen_viewer/ios.hpp"

namespace quarn::app::ui::debug::remote {
namespace {

// A stream that never shows a picture.
class NoPicture : public StreamAccess {
public:
    std::optional<ScreenSize> frame_size(const std::string&) const override { return std::nullopt; }
    std::optional<app_state::screen::ScreenCursor> cursor(const std::string&) const override {
        return std::nullopt;
    }
    bool active(const std::string&) const override { return false; }
    bool refused(const std::string&) const override { return false; }
    std::optional<std::uint8_t> platform(const std::string&) const override { return std::nullopt; }
    std::optional<Rect> paint_frame(DrawContext&, Rect, const std::string&) override { return std::nullopt; }
    void frame_rendered(const std::string&) override {}
    void send_input(const std::string&, std::vector<InputEvent>) override {}
    void set_quality(const std::string&, std::uint8_t) override {}
    void local_cursor_moved(const std::string&, std::uint32_t, std::uint32_t, std::uint32_t,
                            std::uint32_t) override {}
};

using PhoneReference = widgets::testing::ReferenceOnScreen;

TEST_P(PhoneReference, PhoneFramesMatchTheirReferences) {
    i18n::set_current_locale(i18n::Locale::En);
    pointer(1000, 740);  // nothing hovered
    auto streams = std::make_shared<NoPicture>();
    ios::IosWindow ios(look().colors(), streams);
    auto& panel = ios.panel();
    panel.device_dropdown().set_devices(
        {{"iPhone 15 Pro", "iOS 17.4", true}, {"iPhone 15", "iOS 17.4", false}});
    panel.sync_device_state();
    panel.register_children();
    ios.window().ensure_window();
    ios.arrange_tree(264, 640);
    ios.window().show(0, 0, 264, 640);
    ASSERT_TRUE(wait([&] { return ios.window().is_open(); }));
    expect_screen(264, 640, QUARN_APP_REMOTE_REFERENCE_DIR, look().file_name("phone-ios-home"));
    panel.device_dropdown().choose(1);
    ios.window().request_repaint();
    expect_screen(264, 640, QUARN_APP_REMOTE_REFERENCE_DIR, look().file_name("phone-ios-shut-down"));
    ios.window().hide();

    android::AndroidWindow droid(look().colors(), streams);
    auto& ap = droid.panel();
    ap.device_dropdown().set_devices({{"Pixel 7", "", false}});
    ap.sync_device_state();
    ap.register_children();
    droid.window().ensure_window();
    droid.arrange_tree(264, 640);
    droid.window().show(0, 0, 264, 640);
    ASSERT_TRUE(wait([&] { return droid.window().is_open(); }));
    expect_screen(264, 640, QUARN_APP_REMOTE_REFERENCE_DIR, look().file_name("phone-android-off"));
    droid.window().hide();
    if (widgets::testing::updating_references()) GTEST_SKIP() << "reference images written";
}

// The Android window with its device list open.
TEST_P(PhoneReference, DeviceListOpen) {
    i18n::set_current_locale(i18n::Locale::En);
    pointer(1000, 740);
    android::AndroidWindow droid(look().colors(), std::make_shared<NoPicture>());
    auto& ap = droid.panel();
    ap.device_dropdown().set_devices(
        {{"Pixel 7", "Android 14", true}, {"Pixel Tablet", "", false}, {"Pixel_Fold_API_34", "", false}});
    ap.sync_device_state();
    ap.register_children();
    droid.window().ensure_window();
    droid.arrange_tree(264, 640);
    droid.window().show(0, 0, 264, 640);
    ASSERT_TRUE(wait([&] { return droid.window().is_open(); }));
    const Rect box = ap.device_dropdown().frame();
    pointer(box.x + 30, box.y + DeviceDropdown::kBoxH / 2, true);
    ASSERT_TRUE(wait([&] { return ap.device_dropdown().popup_open(); }));
    pointer(1000, 740);
    expect_screen(264, 640, QUARN_APP_REMOTE_REFERENCE_DIR, look().file_name("phone-android-device-list"));
    ap.device_dropdown().close_popup();
    droid.window().hide();
    if (widgets::testing::updating_references()) GTEST_SKIP() << "reference images written";
}

INSTANTIATE_TEST_SUITE_P(Looks, PhoneReference, widgets::testing::looks(widgets::WindowThemeConfig::Cosmos),
                         widgets::testing::look_test_name);

}  // namespace
}  // namespace quarn::app::ui::debug::remote
