/*
 * Holds what the owner sets (label, colours and click callback) and turns mouse events into the
 * hovered and pressed flags that paint reads.
 */
#pragma once
// The small text button of the conflict screens: 11 pt label, 8 x 2 padding, radius 4, colours per
// state set by its owner.

#include <functional>
#include <optional>
#include <string>

#include "app/ui/framework.hpp"

namespace quarn::app::ui::git::rebase {

class CompactButton : public UIComponent {
public:
    explicit CompactButton(std::string label = {}) : label_(std::move(label)) {}

    void set_label(std::string label);
    const std::string& label() const { return label_; }
    void set_colors(Color bg, Color bg_hover, Color bg_pressed, Color text, Color text_hover,
                    Color text_pressed, std::optional<Color> border);
    void set_click_callback(std::function<void()> cb) { on_click_ = std::move(cb); }
    // Runs the callback without looking at visibility, the enabled state or the mouse; does
    // nothing if no callback is set.
    void click() {
        if (on_click_) on_click_();
    }

    Size measure(const Constraints& c) override;
    void arrange(const Rect& rect) override { set_frame(rect); }
    void paint(DrawContext& ctx) override;
    EventResult on_mouse_down(const MouseEvent& e) override;
    EventResult on_mouse_up(const MouseEvent& e) override;
    void on_mouse_enter() override { set_hovered(true); }
    // Drops the press too, so a release after the pointer has left finds nothing pressed and
    // bubbles without a click.
    void on_mouse_leave() override {
        set_hovered(false);
        set_pressed(false);
    }

private:
    std::string label_;
    std::function<void()> on_click_;
    Color bg_{}, bg_hover_{}, bg_pressed_{}, text_{}, text_hover_{}, text_pressed_{};
    std::optional<Color> border_;
};

}  // namespace quarn::app::ui::git::rebase
