#pragma once
// The action button of a commit card: a label and a chevron that opens the card's action menu.

#include <functional>
#include <string>

#include "app/ui/framework.hpp"

namespace quarn::app::ui::git::rebase {

class DropdownButton : public UIComponent {
public:
    explicit DropdownButton(std::string label) : label_(std::move(label)) {}

    void set_label(std::string label);
    const std::string& label() const { return label_; }
    std::function<void()> on_click;

    Size measure(const Constraints& c) override;
    void arrange(const Rect& rect) override { set_frame(rect); }
    void paint(DrawContext& ctx) override;
    EventResult on_mouse_down(const MouseEvent& e) override;
    EventResult on_mouse_up(const MouseEvent& e) override;
    void on_mouse_enter() override { set_hovered(true); }
    void on_mouse_leave() override { set_hovered(false); }

private:
    std::string label_;
};

}  // namespace quarn::app::ui::git::rebase
