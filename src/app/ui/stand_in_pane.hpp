#pragma once
// The common body of a pane whose subsystem is not built yet: it fills its frame and names itself,
// so that layouts can be seen and tested. The panes' own issues replace the body, not the class.

#include <string>

#include "app/ui/framework.hpp"

namespace quarn::app::ui {

class StandInPane : public UIComponent {
public:
    StandInPane(std::string label, const ThemeColors& colors) : label_(std::move(label)), colors_(colors) {}

    void set_colors(const ThemeColors& colors);
    const std::string& label() const { return label_; }

    Size measure(const Constraints& c) override { return c.clamp(c.max_w, c.max_h); }
    void arrange(const Rect& rect) override { set_frame(rect); }
    void paint(DrawContext& ctx) override;
    EventResult on_mouse_down(const MouseEvent&) override { return EventResult::Consume; }
    EventResult on_mouse_up(const MouseEvent&) override { return EventResult::Consume; }

protected:
    const ThemeColors& colors() const { return colors_; }

private:
    std::string label_;
    ThemeColors colors_;
};

}  // namespace quarn::app::ui
