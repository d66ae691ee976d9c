/*
 * A fixed-size button whose owner flips one flag and gets clicks through one callback, which may
 * stay empty.
 */
#pragma once
// The title bar's bell: red with a dot while notifications are shown or waiting.

#include <functional>

#include "app/ui/framework.hpp"

namespace quarn::app::ui::notification {

class BellButton : public UIComponent {
public:
    explicit BellButton(std::int32_t icon_size) : icon_size_(icon_size) {}

    bool active() const { return active_; }
    void set_active(bool active);
    void set_click_callback(std::function<void()> cb) { on_click_ = std::move(cb); }

    // Asks for 30 by 30 within the constraints, whatever the icon size.
    Size measure(const Constraints& c) override { return c.clamp(30, 30); }
    void arrange(const Rect& rect) override { set_frame(rect); }
    void paint(DrawContext& ctx) override;
    bool hit_test(std::int32_t x, std::int32_t y) const override { return frame().contains(x, y); }
    EventResult on_mouse_down(const MouseEvent& e) override;
    EventResult on_mouse_up(const MouseEvent& e) override;
    void on_mouse_enter() override;
    void on_mouse_leave() override;

private:
    // Side of the square the icon is drawn in; paint centres it in the frame.
    std::int32_t icon_size_;
    bool active_ = false;
    std::function<void()> on_click_;
};

}  // namespace quarn::app::ui::notification
