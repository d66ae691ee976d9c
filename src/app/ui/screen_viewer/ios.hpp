#pragma once
// The iOS simulator window: a phone-shaped picture of one simulator with its device list, boot and
// shut-down, home button, rotation and clipboard copy.

#include "app/ui/screen_viewer/phone_frame.hpp"

namespace quarn::app::ui::debug::remote::ios {

class PhoneFrame : public PhoneFrameBase {
public:
    using PhoneFrameBase::PhoneFrameBase;
    const TouchState& second_touch() const { return second_touch_; }

protected:
    bool starts_touch(MouseButton b) const override;
    TouchState* touch_ended_by(MouseButton b) override;
    std::int32_t corner_radius() const override;
    std::string default_name() const override { return "iPhone"; }
    std::string status_text() const override;
    // A placeholder device's static home screen.
    void paint_unsourced(DrawContext& ctx, const PhoneLayout& l, Rect screen) override;
};

class IosPanel : public PhonePanelBase {
public:
    explicit IosPanel(std::shared_ptr<StreamAccess> streams, RemoteStyle style = {});

    PhoneFrame& frame() { return frame_; }
    widgets::IconButton& home_button() { return *buttons_[0]; }
    widgets::IconButton& rotate_button() { return *buttons_[1]; }
    widgets::IconButton& power_button() { return *buttons_[2]; }
    widgets::IconButton& copy_button() { return *buttons_[3]; }

    void toggle_boot() override;
    void sync_device_state() override;
    // The stream's picture decides the orientation; run when painting.
    void sync_orientation_from_stream();
    void paint(DrawContext& ctx) override;

private:
    PhoneFrame frame_;
};

class IosWindow : public PhoneWindowBase {
public:
    IosWindow(ThemeColors colors, std::shared_ptr<StreamAccess> streams);
    IosPanel& panel() { return panel_; }

private:
    IosPanel panel_;
};

}  // namespace quarn::app::ui::debug::remote::ios
