/*
 * Declares the fixed 30-pixel bar with its single button. The owner sets one callback for going
 * back and forwards mouse events, including the leave that cancels hover and press.
 */
#pragma once
// The AI search view's 30-pixel header: microphone icon, "AI SEARCH" and the back button.

#include <functional>

#include "app/ui/framework.hpp"

namespace quarn::app::ui::search {

class AiSearchHeader : public UIComponent {
public:
    void set_on_back(std::function<void()> fn) { on_back_ = std::move(fn); }
    // Takes the same coordinates as the frame, so it is meaningful only after arrange().
    bool hit_test_back(std::int32_t x, std::int32_t y) const;
    bool back_hovered() const { return back_hovered_; }

    Size measure(const Constraints& c) override { return c.clamp(c.max_w, 30); }
    void arrange(const Rect& rect) override { set_frame(rect); }
    void paint(DrawContext& ctx) override;
    EventResult on_mouse_down(const MouseEvent& e) override;
    EventResult on_mouse_up(const MouseEvent& e) override;
    EventResult on_mouse_move(const MouseEvent& e) override;
    void on_mouse_leave() override;

private:
    std::function<void()> on_back_;
    bool back_hovered_ = false;
    // True from a press on the button until the release or until the pointer leaves.
    bool back_pressed_ = false;
};

}  // namespace quarn::app::ui::search
