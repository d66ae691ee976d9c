#pragma once
// The thin strip between two resizable panes; its parent moves the split while it is dragged.

#include "app/widgets/theme/style.hpp"
#include "ui/uicomponent.hpp"

namespace quarn::app::widgets {

class PaneDivider : public ui::UIComponent {
public:
    // SideBySide: panes left and right; Stacked: above and below.
    enum class Orientation : std::uint8_t { SideBySide = 0, Stacked = 1 };

    explicit PaneDivider(Orientation orientation = Orientation::SideBySide) : orientation_(orientation) {}

    bool is_dragging() const { return dragging_; }
    Orientation orientation() const { return orientation_; }
    // The resize pointer of the orientation.
    void apply_cursor() const;

    ui::Size measure(const ui::Constraints& constraints) override;
    void arrange(const ui::Rect& rect) override { set_frame(rect); }
    void paint(ui::DrawContext& ctx) override;
    ui::EventResult on_mouse_down(const ui::MouseEvent& e) override;
    ui::EventResult on_mouse_move(const ui::MouseEvent& e) override;
    ui::EventResult on_mouse_up(const ui::MouseEvent& e) override;
    void on_mouse_enter() override;
    void on_mouse_leave() override;

private:
    Orientation orientation_;
    bool dragging_ = false;
};

}  // namespace quarn::app::widgets
