/*
 * Keeps the icon, the active flag and an optional tint here, while hover and press go through the
 * base class; paint combines them, and a completed press runs the stored callback.
 */
#pragma once
// A square icon-only button with a toggled "active" look.

#include <functional>
#include <optional>
#include <string_view>

#include "app/widgets/theme/style.hpp"
#include "ui/uicomponent.hpp"

namespace quarn::app::widgets {

class IconButton : public ui::UIComponent {
public:
    // `svg` is static source text, tinted through "currentColor".
    IconButton(std::string_view svg, std::int32_t icon_size);

    void set_icon(std::string_view svg);
    void set_active(bool active);
    bool is_active() const { return active_; }
    void set_icon_color(Color c);
    void set_click_callback(std::function<void()> cb) { on_click_ = std::move(cb); }

    ui::Size measure(const ui::Constraints& constraints) override;
    void arrange(const ui::Rect& rect) override { set_frame(rect); }
    void paint(ui::DrawContext& ctx) override;
    ui::EventResult on_mouse_down(const ui::MouseEvent& e) override;
    ui::EventResult on_mouse_up(const ui::MouseEvent& e) override;
    void on_mouse_enter() override { set_hovered(true); }
    void on_mouse_leave() override { set_hovered(false); }

private:
    // A view, not a copy: the text passed in must outlive the button.
    std::string_view svg_;
    std::int32_t icon_size_;
    bool active_ = false;
    // Empty means the tint follows the active and hover state; a set colour overrides both.
    std::optional<Color> icon_color_;
    std::function<void()> on_click_;
};

}  // namespace quarn::app::widgets
