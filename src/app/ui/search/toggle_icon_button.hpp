#pragma once
// The small icon toggles of the search box: inline option toggles inside the query field (18 × 18,
// bordered when on) and action buttons beside it (20 × 20).

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "app/ui/framework.hpp"

namespace quarn::app::ui::search {

class ToggleIconButton : public UIComponent {
public:
    // `icon` is static SVG text tinted through "currentColor"; `plain` gives the action style.
    ToggleIconButton(std::string_view icon, std::int32_t icon_size, bool plain);

    void set_active(bool active);
    bool is_active() const { return active_; }
    bool is_hovered() const { return hovered_; }
    void set_hover(bool hovered);
    // The tooltip reads "<key's text>: On" or ": Off".
    void set_toggle_tooltip_key(std::string key) { toggle_tooltip_key_ = std::move(key); }
    void set_on_click(std::function<void()> fn) { on_click_ = std::move(fn); }
    // The look of a release: flips, runs the callback, repaints.
    void click();

    std::string tooltip_text() const override;
    Size measure(const Constraints& c) override;
    void arrange(const Rect& rect) override { set_frame(rect); }
    void paint(DrawContext& ctx) override;
    EventResult on_mouse_down(const MouseEvent&) override { return EventResult::Consume; }
    EventResult on_mouse_up(const MouseEvent&) override {
        click();
        return EventResult::Consume;
    }
    void on_mouse_enter() override { set_hover(true); }
    void on_mouse_leave() override { set_hover(false); }

private:
    std::string_view icon_;
    std::int32_t icon_size_;
    bool plain_;
    bool active_ = false;
    bool hovered_ = false;
    std::optional<std::string> toggle_tooltip_key_;
    std::function<void()> on_click_;
};

}  // namespace quarn::app::ui::search
