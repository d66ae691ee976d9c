#pragma once
// The Android device window: a phone-shaped picture of one device or emulator with its device list,
// emulator boot and shut-down, Back, Home and Recents, and rotation.

#include "app/ui/screen_viewer/phone_frame.hpp"

namespace quarn::app::ui::debug::remote::android {

inline constexpr std::uint32_t kKeyBack = 4, kKeyHome = 3, kKeyRecents = 187;

class AndroidPhoneFrame : public PhoneFrameBase {
public:
    using PhoneFrameBase::PhoneFrameBase;

protected:
    bool starts_touch(MouseButton b) const override { return b == MouseButton::left(); }
    TouchState* touch_ended_by(MouseButton) override { return &touch_; }
    std::int32_t corner_radius() const override;
    std::string default_name() const override { return "Android"; }
    std::string status_text() const override;
    void paint_unsourced(DrawContext& ctx, const PhoneLayout& l, Rect screen) override;
    // The camera dot, over the picture too.
    void paint_over(DrawContext& ctx, const PhoneLayout& l) override;
};

class AndroidPanel : public PhonePanelBase {
public:
    explicit AndroidPanel(std::shared_ptr<StreamAccess> streams, RemoteStyle style = {});

    AndroidPhoneFrame& frame() { return frame_; }
    widgets::IconButton& back_button() { return *buttons_[0]; }
    widgets::IconButton& home_button() { return *buttons_[1]; }
    widgets::IconButton& recents_button() { return *buttons_[2]; }
    widgets::IconButton& rotate_button() { return *buttons_[3]; }
    widgets::IconButton& power_button() { return *buttons_[4]; }
    const std::optional<ScreenSize>& last_frame_size() const { return last_frame_size_; }

    void toggle_boot() override;
    void sync_device_state() override;
    // Follows a rotation the device made by itself as well as one the Rotate button asked for.
    void sync_orientation_from_stream();
    void paint(DrawContext& ctx) override;

private:
    void press_key(std::uint32_t code);

    AndroidPhoneFrame frame_;
    std::optional<ScreenSize> last_frame_size_;
};

class AndroidWindow : public PhoneWindowBase {
public:
    AndroidWindow(ThemeColors colors, std::shared_ptr<StreamAccess> streams);
    AndroidPanel& panel() { return panel_; }

protected:
    std::optional<ScreenSize> sizing_screen() const override;

private:
    AndroidPanel panel_;
};

}  // namespace quarn::app::ui::debug::remote::android
