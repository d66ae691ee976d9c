#pragma once
// The AI search view's large microphone button: 56 pixels, 59 under the pointer, 53 while pressed,
// red with a pulse ring while recording.

#include <chrono>
#include <functional>
#include <optional>

#include "app/ui/framework.hpp"

namespace quarn::app::ui::search {

// The side of the hero's visible circle.
inline std::int32_t hero_visual_size(bool pressed, bool hovered, bool recording) {
    if (pressed) return 53;
    if (hovered && !recording) return 59;
    return 56;
}

class AiHeroButton : public UIComponent {
public:
    void set_recording(bool recording);
    bool recording() const { return recording_; }
    bool is_pressed() const { return pressed_; }
    bool is_hovered() const { return hovered_; }
    void set_on_click(std::function<void()> fn) { on_click_ = std::move(fn); }
    Rect visual_rect() const;

    bool hit_test(std::int32_t x, std::int32_t y) const override;
    Size measure(const Constraints& c) override { return c.clamp(56, 56); }
    void arrange(const Rect& rect) override { set_frame(rect); }
    void paint(DrawContext& ctx) override;
    EventResult on_mouse_down(const MouseEvent& e) override;
    EventResult on_mouse_up(const MouseEvent& e) override;
    EventResult on_mouse_move(const MouseEvent& e) override;
    void on_mouse_leave() override;

private:
    bool recording_ = false;
    std::optional<std::chrono::steady_clock::time_point> recording_since_;
    bool hovered_ = false;
    bool pressed_ = false;
    std::function<void()> on_click_;
};

}  // namespace quarn::app::ui::search
