#pragma once
// Pieces the headless panel and window tests share (outside quarn::app, whose `ui::` the model's
// test support reads before quarn::app::ui exists): a press or move at a point, and a window root
// that lays out and paints nothing of its own.

#include <cstdint>

#include "ui/uicomponent.hpp"

namespace quarn::ui::testing {

inline MouseEvent mouse_at(std::int32_t x, std::int32_t y, MouseButton b = MouseButton::left()) {
    MouseEvent e;
    e.button = b;
    e.x = x;
    e.y = y;
    return e;
}

class BareRoot : public UIComponent {
public:
    Size measure(const Constraints& c) override { return c.clamp(c.max_w, c.max_h); }
    void arrange(const Rect& r) override { set_frame(r); }
    void paint(DrawContext&) override {}
};

}  // namespace quarn::ui::testing
