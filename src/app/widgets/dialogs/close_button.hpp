#pragma once
// The cross in the corner of a dialog's header. A click is only recorded; the dialog takes it on its
// mouse-up.

#include "app/widgets/theme/style.hpp"
#include "ui/uicomponent.hpp"

namespace quarn::app::widgets {

class CloseButton : public ui::UIComponent {
public:
    // The recorded click, cleared.
    bool take_action();

    ui::Size measure(const ui::Constraints& constraints) override { return constraints.clamp(32, 32); }
    void arrange(const ui::Rect& rect) override { set_frame(rect); }
    void paint(ui::DrawContext& ctx) override;
    ui::EventResult on_mouse_down(const ui::MouseEvent& e) override;
    ui::EventResult on_mouse_up(const ui::MouseEvent& e) override;
    void on_mouse_enter() override { set_hovered(true); }
    void on_mouse_leave() override { set_hovered(false); }

private:
    bool clicked_ = false;
};

}  // namespace quarn::app::widgets
