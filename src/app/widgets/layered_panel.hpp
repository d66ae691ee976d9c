#pragma once
// A panel whose children all fill its frame, painted in order one over the other: the root of a dialog
// or pop-up window, whose content registers as its children.

#include "ui/uicomponent.hpp"

namespace quarn::app::widgets {

class LayeredPanel : public ui::UIComponent {
public:
    // The largest size any child asks for, within the constraints.
    ui::Size measure(const ui::Constraints& constraints) override;
    // Every child gets the whole frame.
    void arrange(const ui::Rect& rect) override;
    // The children in order, clipped to the frame.
    void paint(ui::DrawContext& ctx) override;
};

}  // namespace quarn::app::widgets
