#pragma once
// What a window shows while none of its tabs holds a terminal: a terminal button, a title and a
// subtitle; a click on any of them asks for a new session.

#include <functional>

#include "app/ui/framework.hpp"

namespace quarn::app::ui {

class TabEmptyState : public UIComponent {
public:
    explicit TabEmptyState() {}

    void set_on_click(std::function<void()> callback) { on_click_ = std::move(callback); }

    Rect button_rect() const;
    Rect title_rect() const;
    Rect subtitle_rect() const;
    Rect interactive_rect() const;

    Size measure(const Constraints& c) override { return c.clamp(c.max_w, c.max_h); }
    void arrange(const Rect& rect) override { set_frame(rect); }
    void paint(DrawContext& ctx) override;
    bool hit_test(std::int32_t x, std::int32_t y) const override { return frame().contains(x, y); }
    EventResult on_mouse_down(const MouseEvent& e) override;
    EventResult on_mouse_move(const MouseEvent& e) override;
    EventResult on_mouse_up(const MouseEvent& e) override;
    void on_mouse_leave() override;

private:
    std::function<void()> on_click_;
    bool press_in_area_ = false;
};

}  // namespace quarn::app::ui
