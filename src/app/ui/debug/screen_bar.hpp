#pragma once
// The strip at the top of the debug tab: "SCREENS" and one button per display of the server, then an
// iOS and an Android button when the server has such sources. Clicks go to the owner's callbacks.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "app/ui/framework.hpp"

namespace quarn::app::ui::debug {

// The debug tab's remote windows.
enum class RemoteKind : std::uint8_t { Host = 0, Ios = 1, Android = 2 };

struct HostButton {
    std::string source;
    std::string title;
    std::unique_ptr<widgets::IconButton> button;
};

class ScreenBar : public UIComponent {
public:
    static constexpr std::int32_t kHeight = 40;
    static constexpr std::uint8_t kIosBit = 1, kAndroidBit = 2;

    ScreenBar();

    void set_active(RemoteKind kind, bool active);
    void set_host_active(const std::string& source, bool active);
    void layout_buttons();
    void register_button_children();
    // New host buttons when the (source, title) pairs differ from the current ones; whether it did.
    bool rebuild_host_buttons(const std::vector<std::pair<std::string, std::string>>& pairs);

    const std::vector<HostButton>& host_buttons() const { return host_buttons_; }
    widgets::IconButton& ios_button() { return ios_button_; }
    widgets::IconButton& android_button() { return android_button_; }
    std::uint8_t mobile_mask = 0;

    // Shared with the host buttons' click handlers.
    std::shared_ptr<std::function<void(const std::string&)>> on_host =
        std::make_shared<std::function<void(const std::string&)>>();
    std::shared_ptr<std::function<void()>> on_ios = std::make_shared<std::function<void()>>();
    std::shared_ptr<std::function<void()>> on_android = std::make_shared<std::function<void()>>();

    Size measure(const Constraints& c) override { return c.clamp(c.max_w, kHeight); }
    void arrange(const Rect& rect) override;
    bool hit_test(std::int32_t x, std::int32_t y) const override { return frame().contains(x, y); }
    void paint(DrawContext& ctx) override;
    void register_children() override;
    EventResult on_mouse_down(const MouseEvent& e) override;
    EventResult on_mouse_up(const MouseEvent& e) override;
    EventResult on_mouse_move(const MouseEvent& e) override;
    void on_mouse_leave() override;

private:
    // The shown buttons in layout order.
    std::vector<widgets::IconButton*> shown_buttons();
    widgets::IconButton* button_at(std::int32_t x, std::int32_t y);

    std::vector<HostButton> host_buttons_;
    widgets::IconButton ios_button_;
    widgets::IconButton android_button_;
};

}  // namespace quarn::app::ui::debug
