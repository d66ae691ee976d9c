#pragma once
// The round, draggable button that stands in for the title bar of a full-screen host window: it pulses
// three times when full screen begins (and when asked again), then fades, and opens the menu.

#include <chrono>
#include <functional>
#include <optional>

#include "app/ui/framework.hpp"
#include "app/ui/screen_viewer/remote_style.hpp"

namespace quarn::app::ui::debug::remote::host {

inline constexpr std::int32_t kFullscreenButtonSize = 40;

// The colour with its alpha scaled by `factor` (clamped to 0..1; 1 or more leaves it).
Color with_opacity(Color c, float factor);
// The rectangle moved inside the container (as far as it fits).
Rect clamp_into(Rect r, Rect container);

class FullscreenButton : public UIComponent {
public:
    using Clock = std::chrono::steady_clock;

    explicit FullscreenButton(RemoteStyle style = {}) : style_(style) {}

    void arrange_in(Rect container);
    void start_attention() { attention_since_ = clock(); }
    void stop_attention() { attention_since_.reset(); }
    bool animating() const { return attention_since_.has_value(); }
    // Forgets press, hover and drag (the dragged position stays).
    void reset_interaction();
    bool pressing() const { return press_.has_value(); }

    Size measure(const Constraints& c) override {
        return c.clamp(kFullscreenButtonSize, kFullscreenButtonSize);
    }
    void arrange(const Rect& rect) override { arrange_in(rect); }
    void paint(DrawContext& ctx) override;
    EventResult on_mouse_down(const MouseEvent& e) override;
    EventResult on_mouse_move(const MouseEvent& e) override;
    void on_mouse_leave() override;
    EventResult on_mouse_up(const MouseEvent& e) override;

    std::function<void()> on_click;
    // The time source of the animation (tests replace it).
    std::function<Clock::time_point()> clock = [] { return Clock::now(); };

private:
    struct Press {
        std::int32_t x, y, origin_x, origin_y;
        bool moved = false;
    };

    RemoteStyle style_;
    Rect container_;
    std::optional<std::pair<std::int32_t, std::int32_t>> custom_position_;
    std::optional<Press> press_;
    bool hovered_ = false;
    std::optional<Clock::time_point> attention_since_;
};

}  // namespace quarn::app::ui::debug::remote::host
