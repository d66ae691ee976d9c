#pragma once
// A check box with its label and an optional short note after it.

#include <functional>
#include <optional>
#include <string>

#include "app/widgets/theme/style.hpp"
#include "ui/uicomponent.hpp"

namespace quarn::app::widgets {

class Checkbox : public ui::UIComponent {
public:
    explicit Checkbox(std::string label);

    void set_flag(std::optional<std::string> flag);
    void set_label(std::string label);
    ui::Rect box_rect() const;
    // Box, gap, label and note: the natural width.
    std::int32_t measure_width() const;
    // Runs with the new value after a click toggled it.
    void set_change_callback(std::function<void(bool)> cb) { on_change_ = std::move(cb); }

    bool checked = false;  // set directly by the owner

    ui::Size measure(const ui::Constraints& constraints) override;
    void arrange(const ui::Rect& rect) override { set_frame(rect); }
    void paint(ui::DrawContext& ctx) override;
    ui::EventResult on_mouse_down(const ui::MouseEvent& e) override;
    ui::EventResult on_mouse_up(const ui::MouseEvent& e) override;
    void on_mouse_enter() override { set_hovered(true); }
    void on_mouse_leave() override { set_hovered(false); }

private:
    std::string label_;
    std::optional<std::string> flag_;
    std::function<void(bool)> on_change_;
};

}  // namespace quarn::app::widgets
